/*
 * Builds, fingerprints and checks the metadata record that travels with a published array. A
 * record starts in make_state_field_descriptor, which derives codes, axes and statistics from a
 * few arguments and stamps a content hash. A producer may then edit fields or append upstreams,
 * and must restamp the hash after editing any hashed field by hand. validate() checks identity,
 * dimensions, dependencies and residency first, then validate_metadata() runs one helper per
 * metadata group and compares the stored hash with a fresh one last. The first broken rule throws
 * std::invalid_argument, and checking changes nothing in the record.
 */
#include "turbid/state_field_descriptor.h"

#include <bit>
#include <cmath>
#include <stdexcept>

namespace orvik::turbid {

namespace {

// Sign-extends before folding, so -1 enters the hash as 64 one-bits whatever the platform. The
// uncertainty index relies on this, since its default is -1.
std::uint64_t fold_i32(std::uint64_t h, std::int32_t v) {
    return state_field_hash_fold(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

// Folds the exact bit pattern rather than a rounded value, so two doubles that differ in the last
// bit give different input, and so do 0.0 and -0.0.
std::uint64_t fold_f64(std::uint64_t h, double v) { return state_field_hash_fold(h, std::bit_cast<std::uint64_t>(v)); }

[[noreturn]] void refuse_descriptor(const char* message) { throw std::invalid_argument(message); }

bool is_scalar(const StateFieldDescriptor& d) { return d.value_kind == kStateFieldScalar; }

bool axis_is(const StateFieldAxis& axis, StateFieldAxisKind kind, std::int32_t extent) {
    return axis.kind == static_cast<std::uint8_t>(kind) && axis.extent == extent;
}

// For the Turbid code 10 the tables below return 0, so unit and normalization need only be
// non-zero here. Other codes must match the tables exactly: code 5 requires unit 2 and
// normalization 1, while code 3, which has no table entry, requires 0 for both.
void validate_codes(const StateFieldDescriptor& d) {
    bool ok = d.quantity_code != 0 && d.quantity_identity != 0;
    if (ok && d.quantity_code == kTurbidStateFieldQuantityCode) {
        ok = d.unit_code != 0 && d.normalization_code != 0;
    } else if (ok) {
        ok = d.unit_code == state_field_unit_code(d.quantity_code) &&
             d.normalization_code == state_field_normalization_code(d.quantity_code);
    }
    if (!ok) refuse_descriptor("StateField unit or normalization does not match quantity");
}

// Ties domain, domain code and axis list together. A scalar field has no band axis, so a primitive
// field of 100 elements and 3 bands needs two axes, (element, 100) and (band, 3), while its scalar
// form needs just the first. The axis order is fixed, because each position is compared with one
// expected kind.
void validate_axes(const StateFieldDescriptor& d) {
    const bool scalar = is_scalar(d);
    if (d.domain == static_cast<std::int32_t>(StateFieldDomain::primitive)) {
        if (d.domain_code != 1) refuse_descriptor("StateField domain/topology combination is invalid");
        bool ok = d.axis_count == (scalar ? 1 : 2) && axis_is(d.axes[0], StateFieldAxisKind::element, d.elements);
        if (ok && !scalar) ok = axis_is(d.axes[1], StateFieldAxisKind::band, d.bands);
        if (!ok) refuse_descriptor("StateField axes do not match dimensions");
        return;
    }
    if (d.domain == static_cast<std::int32_t>(StateFieldDomain::turbid_sample)) {
        // Both sample and side axes must name what they index: the producer sets
        // these identities, so a bare constructor result is not yet publishable.
        bool ok = d.domain_code == 2 && d.axis_count == (scalar ? 2 : 3) &&
                  axis_is(d.axes[0], StateFieldAxisKind::turbid_sample, d.elements) && d.axes[0].identity != 0 &&
                  axis_is(d.axes[1], StateFieldAxisKind::side, 1) && d.axes[1].identity != 0;
        if (ok && !scalar) ok = axis_is(d.axes[2], StateFieldAxisKind::band, d.bands);
        if (!ok) refuse_descriptor("Turbid StateField axes do not match dimensions");
        return;
    }
    refuse_descriptor("StateField domain/topology combination is invalid");
}

void validate_validity(const StateFieldDescriptor& d) {
    // Widening before multiplying keeps the product exact for large fields. It relies on both
    // dimensions being positive, which validate() establishes before it gets here.
    const std::uint64_t total = static_cast<std::uint64_t>(d.elements) * static_cast<std::uint64_t>(d.bands);
    const StateFieldValidity& v = d.validity;
    bool ok = v.kind != 0 && v.total_count == total && v.valid_count <= total;
    if (ok) {
        // For 4 elements and 3 bands the total is 12: kind 1 needs a valid count of 12, kind 2 a
        // count from 1 to 11 plus a mask identity, and kind 3 a count of 0. A mask identity is
        // refused for kinds 1 and 3, where the count already tells the whole story.
        switch (v.kind) {
            case 1: ok = v.valid_count == total && v.mask_identity == 0; break;
            case 2: ok = v.valid_count > 0 && v.valid_count < total && v.mask_identity != 0; break;
            case 3: ok = v.valid_count == 0 && v.mask_identity == 0; break;
            default: break;
        }
    }
    if (!ok) refuse_descriptor("StateField validity metadata is invalid");
}

void validate_convergence(const StateFieldDescriptor& d) {
    const StateFieldConvergence& c = d.convergence;
    // The finiteness tests reject NaN and infinity before the comparisons below depend on the two
    // numbers.
    bool ok = c.kind != 0 && std::isfinite(c.residual) && std::isfinite(c.tolerance) && c.iterations >= 0 &&
              c.residual >= 0.0 && c.tolerance >= 0.0;
    if (ok) {
        switch (c.kind) {
            case 1:
            case 4: ok = c.iterations == 0 && c.residual == 0.0 && c.tolerance == 0.0; break;
            // Kinds 2 and 3 split at the tolerance, with equality counting as converged: residual
            // 0.001 against tolerance 0.001 is kind 2, and 0.002 is kind 3. Both need at least one
            // iteration and a positive tolerance.
            case 2: ok = c.iterations > 0 && c.tolerance > 0.0 && c.residual <= c.tolerance; break;
            case 3: ok = c.iterations > 0 && c.tolerance > 0.0 && c.residual > c.tolerance; break;
            default: break;
        }
    }
    if (!ok) refuse_descriptor("StateField convergence metadata is invalid");
}

void validate_uncertainty(const StateFieldDescriptor& d) {
    const StateFieldUncertainty& u = d.uncertainty;
    bool ok = u.kind != 0 && std::isfinite(u.value) && u.value >= 0.0;
    if (ok) {
        // Kind 1 must carry the exact defaults, index -1 with zero identity and value, so that a
        // record without uncertainty has one form. Other kinds must identify their source.
        ok = u.kind == 1 ? (u.index == -1 && u.identity == 0 && u.value == 0.0) : u.identity != 0;
    }
    if (!ok) refuse_descriptor("StateField uncertainty metadata is invalid");
}

void validate_upstreams(const StateFieldDescriptor& d) {
    // The range check has to come first, because the loops below use the count to index a fixed
    // array of 8.
    if (d.upstream_count < 0 || d.upstream_count > kStateFieldMaxUpstreams)
        refuse_descriptor("StateField upstream count is invalid");
    for (int i = 0; i < d.upstream_count; ++i) {
        if (d.upstreams[i].hash == 0) refuse_descriptor("StateField upstream hash is zero");
        for (int j = 0; j < i; ++j) {
            // The pair is the identity, so one hash may appear twice under different kinds.
            // Comparing each entry with the earlier ones takes at most 28 comparisons for a full
            // list.
            if (d.upstreams[j].hash == d.upstreams[i].hash && d.upstreams[j].kind == d.upstreams[i].kind) {
                refuse_descriptor("StateField upstream identity is duplicated");
            }
        }
    }
}

}  // namespace

std::uint8_t state_field_unit_code(std::uint8_t quantity_code) {
    switch (quantity_code) {
        case 5: return 2;
        case 6: return 1;
        case 7: return 1;
        case 8: return 5;
        case 9: return 3;
        default: return 0;
    }
}

std::uint8_t state_field_normalization_code(std::uint8_t quantity_code) {
    switch (quantity_code) {
        case 5: return 1;
        case 6: return 2;
        case 7: return 2;
        case 8: return 4;
        case 9: return 3;
        default: return 0;
    }
}

// The fold depends on order, so moving, adding or dropping a line here changes the hash of
// existing descriptors. The residency, backend and native identity are left out, as is the stored
// hash itself, which could not otherwise be compared with a fresh result. Topology is included
// although validation ignores it.
std::uint64_t StateFieldDescriptor::content_hash() const {
    std::uint64_t h = kStateFieldHashSeed;
    h = state_field_hash_fold(h, producer);
    h = state_field_hash_fold(h, producer_revision);
    h = state_field_hash_fold(h, state_revision);
    h = fold_i32(h, value_kind);
    h = fold_i32(h, quantity);
    h = fold_i32(h, domain);
    h = fold_i32(h, topology);
    h = fold_i32(h, elements);
    h = fold_i32(h, bands);
    h = state_field_hash_fold(h, dependency_mask);
    for (std::uint64_t revision : dependency_revisions) h = state_field_hash_fold(h, revision);
    h = state_field_hash_fold(h, provenance_schema);
    h = state_field_hash_fold(h, quantity_code);
    h = state_field_hash_fold(h, quantity_identity);
    h = state_field_hash_fold(h, unit_code);
    h = state_field_hash_fold(h, domain_code);
    h = state_field_hash_fold(h, normalization_code);
    // The raw count is folded before the entries, so lists of different length differ even before
    // their contents are mixed in.
    h = fold_i32(h, axis_count);
    // A hand-edited count outside the arrays is refused by validation; the hash
    // only has to stay within bounds for it.
    const int used_axes = axis_count < 0 ? 0 : (axis_count > kStateFieldMaxAxes ? kStateFieldMaxAxes : axis_count);
    for (int i = 0; i < used_axes; ++i) {
        h = state_field_hash_fold(h, axes[i].kind);
        h = fold_i32(h, axes[i].extent);
        h = state_field_hash_fold(h, axes[i].identity);
    }
    h = state_field_hash_fold(h, validity.kind);
    h = state_field_hash_fold(h, validity.valid_count);
    h = state_field_hash_fold(h, validity.total_count);
    h = state_field_hash_fold(h, validity.mask_identity);
    h = state_field_hash_fold(h, convergence.kind);
    h = fold_i32(h, convergence.iterations);
    h = fold_f64(h, convergence.residual);
    h = fold_f64(h, convergence.tolerance);
    h = state_field_hash_fold(h, uncertainty.kind);
    h = fold_i32(h, uncertainty.index);
    h = state_field_hash_fold(h, uncertainty.identity);
    h = fold_f64(h, uncertainty.value);
    h = fold_i32(h, upstream_count);
    const int used_upstreams =
        upstream_count < 0 ? 0 : (upstream_count > kStateFieldMaxUpstreams ? kStateFieldMaxUpstreams : upstream_count);
    for (int i = 0; i < used_upstreams; ++i) {
        h = state_field_hash_fold(h, upstreams[i].hash);
        h = state_field_hash_fold(h, upstreams[i].kind);
    }
    // Zero is reserved for a hash that has not been stamped, which validate_metadata() refuses, so
    // a computed 0 is mapped to 1.
    return h == 0 ? 1 : h;
}

std::uint64_t StateFieldDescriptor::refresh_content_hash() {
    content_hash_value = content_hash();
    return content_hash_value;
}

// The mask is not consulted: an inactive slot returns whatever revision it holds, by default 0.
// Callers that care about activity must test the mask bit themselves.
std::optional<std::uint64_t> StateFieldDescriptor::dependency_revision(std::uint8_t slot) const {
    if (slot >= kStateFieldDependencySlots) return std::nullopt;
    return dependency_revisions[slot];
}

bool StateFieldDescriptor::add_upstream(std::uint64_t hash, std::uint32_t kind) {
    // The count is checked at both ends before it is used as an index; at 8 the list is full.
    if (hash == 0 || upstream_count < 0 || upstream_count >= kStateFieldMaxUpstreams) return false;
    for (int i = 0; i < upstream_count; ++i) {
        if (upstreams[i].hash == hash && upstreams[i].kind == kind) return false;
    }
    upstreams[upstream_count] = StateFieldUpstream{hash, kind};
    ++upstream_count;
    // The restamp covers the whole record, so it also takes in hand edits made since the last
    // stamp.
    refresh_content_hash();
    return true;
}

std::uint64_t StateFieldDescriptor::validate() const {
    if (producer == 0) refuse_descriptor("StateField producer is unknown");
    if (producer_revision == 0 || state_revision == 0)
        refuse_descriptor("StateField producer and state revisions must be non-zero");
    if (quantity == 0 || elements <= 0 || bands <= 0)
        refuse_descriptor("StateField quantity and dimensions must be defined");
    if (value_kind == kStateFieldScalar && bands != 1)
        refuse_descriptor("scalar StateField must contain exactly one band");
    for (int slot = 0; slot < kStateFieldDependencySlots; ++slot) {
        // A mask of 5 has bits 0 and 2 set, so slots 0 and 2 need non-zero revisions. Inactive
        // slots are not checked here, yet their revisions still enter the hash.
        if ((dependency_mask >> slot) & 1u) {
            if (dependency_revisions[slot] == 0)
                refuse_descriptor("active StateField dependency revision must be non-zero");
        }
    }
    // Residency is checked in both directions: a native field needs a backend and both identity
    // words, and a host field must have none of them. Switching residency needs no restamp,
    // because these fields lie outside the hash.
    if (residency != kStateFieldHostResidency) {
        if (native_backend == 0 || native_identity[0] == 0 || native_identity[1] == 0) {
            refuse_descriptor("native StateField residency identity is incomplete");
        }
    } else if (native_backend != 0 || native_identity[0] != 0 || native_identity[1] != 0) {
        refuse_descriptor("host StateField cannot advertise native residency");
    }
    return validate_metadata();
}

std::uint64_t StateFieldDescriptor::validate_metadata() const {
    if (provenance_schema != 1) refuse_descriptor("StateField provenance schema is invalid");
    validate_codes(*this);
    validate_axes(*this);
    validate_validity(*this);
    validate_convergence(*this);
    validate_uncertainty(*this);
    validate_upstreams(*this);
    // Comparing last lets a malformed field report its own message instead of a stale hash. A
    // field edited without refresh_content_hash() is caught here even when its new value is valid.
    const std::uint64_t fresh = content_hash();
    if (content_hash_value == 0 || content_hash_value != fresh) refuse_descriptor("StateField content hash is stale");
    return fresh;
}

StateFieldDescriptor make_state_field_descriptor(std::uint8_t producer, std::uint64_t producer_revision,
                                                 std::uint64_t state_revision, std::int32_t value_kind,
                                                 std::int32_t quantity, std::int32_t domain, std::int32_t topology,
                                                 std::int32_t elements, std::int32_t bands,
                                                 const StateFieldDependencies& dependencies) {
    StateFieldDescriptor d;
    d.producer = producer;
    d.producer_revision = producer_revision;
    d.state_revision = state_revision;
    d.value_kind = value_kind;
    d.quantity = quantity;
    d.domain = domain;
    d.topology = topology;
    d.elements = elements;
    d.bands = bands;
    d.dependency_mask = dependencies.mask;
    d.dependency_revisions = dependencies.revisions;

    d.residency = kStateFieldHostResidency;
    d.native_backend = 0;
    d.native_identity = {0, 0};
    d.provenance_schema = 1;

    // Quantities 1 to 9 double as their own code. Quantity 19 yields code 0, and with it zero
    // identity, unit and normalization, so the producer must set those four and restamp before
    // validation passes.
    d.quantity_code = (quantity >= 1 && quantity <= 9) ? static_cast<std::uint8_t>(quantity) : 0;
    d.quantity_identity = d.quantity_code;
    d.unit_code = state_field_unit_code(d.quantity_code);
    d.normalization_code = state_field_normalization_code(d.quantity_code);
    // Codes are one above the domain number: 0 gives 1 and 1 gives 2. Any other domain gets 0,
    // falls into the element-axis branch below and is refused by validate_axes().
    d.domain_code = domain == 0 ? 1 : (domain == 1 ? 2 : 0);

    const bool scalar = value_kind == kStateFieldScalar;
    if (domain == static_cast<std::int32_t>(StateFieldDomain::turbid_sample)) {
        d.axis_count = scalar ? 2 : 3;
        d.axes[0] = {static_cast<std::uint8_t>(StateFieldAxisKind::turbid_sample), elements, 0};
        d.axes[1] = {static_cast<std::uint8_t>(StateFieldAxisKind::side), 1, 0};
        if (!scalar) d.axes[2] = {static_cast<std::uint8_t>(StateFieldAxisKind::band), bands, 0};
    } else {
        d.axis_count = scalar ? 1 : 2;
        d.axes[0] = {static_cast<std::uint8_t>(StateFieldAxisKind::element), elements, 0};
        if (!scalar) d.axes[1] = {static_cast<std::uint8_t>(StateFieldAxisKind::band), bands, 0};
    }

    // The guard matters because a negative dimension would sign-extend to a huge unsigned value.
    // 100 elements and 3 bands give 300; bad dimensions give 0 and are left for validate() to
    // refuse.
    const std::uint64_t total =
        (elements >= 1 && bands >= 1) ? static_cast<std::uint64_t>(elements) * static_cast<std::uint64_t>(bands) : 0;
    // These three defaults are the plainest forms that the validators accept: everything valid
    // without a mask, no iteration data, and no uncertainty.
    d.validity = {1, total, total, 0};
    d.convergence = {1, 0, 0.0, 0.0};
    d.uncertainty = {1, -1, 0, 0.0};
    d.upstream_count = 0;
    // Must follow the last assignment, since the hash covers the fields set above.
    d.refresh_content_hash();
    return d;
}

}  // namespace orvik::turbid
