/*
 * Pins how a state field descriptor is built, hashed and validated. The factory fills in codes,
 * axes, validity counts and a stored content hash from a few numbers; callers may then edit the
 * fields, and must refresh the hash before validate will accept the result. The tests follow that
 * path: build a sample, apply an edit, refresh if wanted, and compare either the hash or the
 * message of the refusal. Two tables of edits, one refused and one accepted, mark both sides of
 * the validation limits.
 */
#include "turbid/state_field_descriptor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik::turbid {
namespace {

using Edit = std::function<void(StateFieldDescriptor&)>;

// A temperature field over 7 primitives, as the scene's temperature setter publishes it.
StateFieldDescriptor scalar_temperature() { return make_state_field_descriptor(2, 1, 3, 0, 5, 0, 0, 7, 1); }
// A 4-band APAR field over 7 primitives.
StateFieldDescriptor banded_apar() { return make_state_field_descriptor(4, 1, 3, 1, 9, 0, 1, 7, 4); }
// A Turbid sample field with both axis identities set, as its producer leaves it.
StateFieldDescriptor turbid_banded() {
    // For quantity 19 the factory leaves quantity, unit and normalization codes at zero and the
    // axis identities unset. Validation refuses that state, so the lines below supply all of them.
    StateFieldDescriptor d = make_state_field_descriptor(1, 1, 2, 1, 19, 1, 0, 512, 3);
    d.quantity_code = kTurbidStateFieldQuantityCode;
    d.quantity_identity = 0x1234;
    d.unit_code = 7;
    d.normalization_code = 9;
    d.axes[0].identity = 11;
    d.axes[1].identity = 12;
    // The stored hash dates from construction and no longer fits the edited fields.
    d.refresh_content_hash();
    return d;
}

// Turns a refusal into its text, with an empty string for an accepted descriptor. Only
// invalid_argument is caught, so another exception type escapes and fails the test instead of
// passing as a message.
std::string validation_message(const StateFieldDescriptor& d) {
    try {
        d.validate();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Compares the codes the factory writes with the lookup functions for the same code, so the two
// cannot drift apart. Quantities 10 and 19 yield code 0, and with it no unit and no normalization.
TEST(StateFieldQuantityTable, CodesUnitsAndNormalizations) {
    struct Row {
        std::int32_t quantity;
        std::uint8_t code, unit, normalization;
    };
    const Row rows[] = {
        {5, 5, 2, 1},  {6, 6, 1, 2}, {7, 7, 1, 2},
        {8, 8, 5, 4},  {9, 9, 3, 3}, {1, 1, 0, 0},   // a quantity below 5 keeps its number but has no unit
        {19, 0, 0, 0},  // the Turbid quantity gets its code from the Turbid catalogue, not here
        {10, 0, 0, 0},
    };
    for (const Row& r : rows) {
        const StateFieldDescriptor d = make_state_field_descriptor(2, 1, 1, 0, r.quantity, 0, 0, 3, 1);
        SCOPED_TRACE(r.quantity);
        EXPECT_EQ(d.quantity_code, r.code);
        // Outside the Turbid catalogue the identity simply repeats the code.
        EXPECT_EQ(d.quantity_identity, r.code);
        EXPECT_EQ(d.unit_code, r.unit);
        EXPECT_EQ(d.normalization_code, r.normalization);
        EXPECT_EQ(state_field_unit_code(r.code), r.unit);
        EXPECT_EQ(state_field_normalization_code(r.code), r.normalization);
    }
    // The lookup has no unit for the Turbid code; a producer has to set its own non-zero unit, as
    // turbid_banded does.
    EXPECT_EQ(state_field_unit_code(kTurbidStateFieldQuantityCode), 0);
}

// Checks the values derived from the dimensions. A banded field gets an element axis of kind 1 and
// a band axis of kind 2; a Turbid field gets axes of kinds 3 and 4 first, and the band axis third.
TEST(MakeStateFieldDescriptor, DerivesHostResidencyAxesAndDefaults) {
    const StateFieldDescriptor d = banded_apar();
    EXPECT_EQ(d.residency, 0);
    EXPECT_EQ(d.native_backend, 0);
    // The OR is zero only when both identity words are zero.
    EXPECT_EQ(d.native_identity[0] | d.native_identity[1], 0u);
    EXPECT_EQ(d.provenance_schema, 1u);
    EXPECT_EQ(d.domain_code, 1);
    ASSERT_EQ(d.axis_count, 2);
    EXPECT_EQ(d.axes[0].kind, 1);
    EXPECT_EQ(d.axes[0].extent, 7);
    EXPECT_EQ(d.axes[1].kind, 2);
    EXPECT_EQ(d.axes[1].extent, 4);
    EXPECT_EQ(d.validity.kind, 1);
    // Counts cover elements times bands, here 7 * 4 = 28, and a new field starts with all of them
    // valid.
    EXPECT_EQ(d.validity.valid_count, 28u);
    EXPECT_EQ(d.validity.total_count, 28u);
    EXPECT_EQ(d.convergence.kind, 1);
    EXPECT_EQ(d.uncertainty.kind, 1);
    // -1 stands for no index. Index 0 is a real value and is refused while the uncertainty kind is
    // 1.
    EXPECT_EQ(d.uncertainty.index, -1);
    EXPECT_EQ(d.upstream_count, 0);
    EXPECT_EQ(d.content_hash_value, d.content_hash());
    // On success validate returns the content hash it has checked.
    EXPECT_EQ(d.validate(), d.content_hash_value);
    EXPECT_EQ(scalar_temperature().validate(), scalar_temperature().content_hash());

    // One band and value kind 0, so no band axis is added: extent 1 on the second axis belongs to
    // kind 4.
    const StateFieldDescriptor turbid = make_state_field_descriptor(1, 1, 1, 0, 19, 1, 0, 9, 1);
    EXPECT_EQ(turbid.domain_code, 2);
    ASSERT_EQ(turbid.axis_count, 2);
    EXPECT_EQ(turbid.axes[0].kind, 3);
    EXPECT_EQ(turbid.axes[1].kind, 4);
    EXPECT_EQ(turbid.axes[1].extent, 1);
    EXPECT_EQ(turbid_banded().axis_count, 3);
    EXPECT_EQ(turbid_banded().axes[2].kind, 2);

    // Non-positive dimensions give empty validity counts (the descriptor is then refused).
    EXPECT_EQ(make_state_field_descriptor(2, 1, 1, 0, 5, 0, 0, -3, 1).validity.total_count, 0u);
}

// Where the data resides is not part of what it is, so a host copy and a native copy share one
// hash. Everything else that is in use must influence it.
TEST(StateFieldDescriptorHash, ExcludesResidencyOnly) {
    const StateFieldDescriptor base = banded_apar();
    StateFieldDescriptor native = base;
    native.residency = 1;
    native.native_backend = 3;
    native.native_identity = {5, 6};
    EXPECT_EQ(native.content_hash(), base.content_hash());

    // Every other hashed field must move the hash.
    const std::vector<std::pair<const char*, Edit>> edits = {
        {"producer", [](auto& d) { d.producer = 3; }},
        {"producer_revision", [](auto& d) { d.producer_revision = 2; }},
        {"state_revision", [](auto& d) { d.state_revision = 4; }},
        {"value_kind", [](auto& d) { d.value_kind = 0; }},
        {"quantity", [](auto& d) { d.quantity = 6; }},
        {"domain", [](auto& d) { d.domain = 1; }},
        {"topology", [](auto& d) { d.topology = 0; }},
        {"elements", [](auto& d) { d.elements = 8; }},
        {"bands", [](auto& d) { d.bands = 5; }},
        {"dependency_mask", [](auto& d) { d.dependency_mask = 1; }},
        {"dependency slot 8", [](auto& d) { d.dependency_revisions[8] = 1; }},
        {"provenance_schema", [](auto& d) { d.provenance_schema = 2; }},
        {"quantity_code", [](auto& d) { d.quantity_code = 8; }},
        {"quantity_identity", [](auto& d) { d.quantity_identity = 99; }},
        {"unit_code", [](auto& d) { d.unit_code = 4; }},
        {"domain_code", [](auto& d) { d.domain_code = 2; }},
        {"normalization_code", [](auto& d) { d.normalization_code = 4; }},
        {"axis_count", [](auto& d) { d.axis_count = 1; }},
        {"axis identity", [](auto& d) { d.axes[1].identity = 1; }},
        {"validity kind", [](auto& d) { d.validity.kind = 2; }},
        {"valid_count", [](auto& d) { d.validity.valid_count = 1; }},
        {"total_count", [](auto& d) { d.validity.total_count = 1; }},
        {"mask_identity", [](auto& d) { d.validity.mask_identity = 1; }},
        {"convergence kind", [](auto& d) { d.convergence.kind = 4; }},
        {"iterations", [](auto& d) { d.convergence.iterations = 1; }},
        {"residual", [](auto& d) { d.convergence.residual = 0.5; }},
        {"tolerance", [](auto& d) { d.convergence.tolerance = 0.5; }},
        {"uncertainty kind", [](auto& d) { d.uncertainty.kind = 2; }},
        {"uncertainty index", [](auto& d) { d.uncertainty.index = 0; }},
        {"uncertainty identity", [](auto& d) { d.uncertainty.identity = 1; }},
        {"uncertainty value", [](auto& d) { d.uncertainty.value = 0.25; }},
        {"upstream", [](auto& d) { d.add_upstream(17, 1); }},
    };
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        StateFieldDescriptor d = base;
        edit(d);
        // content_hash recomputes from the fields, whereas content_hash_value would still hold the
        // old number after a plain field edit.
        EXPECT_NE(d.content_hash(), base.content_hash());
    }
    // Axes beyond axis_count and upstreams beyond upstream_count are not content.
    StateFieldDescriptor unused = base;
    // The sample has two axes and no upstreams, so index 3 and index 7 are spare array entries.
    unused.axes[3].identity = 42;
    unused.upstreams[7].hash = 42;
    EXPECT_EQ(unused.content_hash(), base.content_hash());
}

// The counts are plain fields that anyone can set to nonsense, and the hash is computed before
// validate can object. It therefore has to limit them itself: 1000 axes to the size of the array,
// and -5 upstreams to none.
TEST(StateFieldDescriptorHash, HandEditedCountsStayInBounds) {
    StateFieldDescriptor d = banded_apar();
    d.axis_count = 1000;
    d.upstream_count = -5;
    EXPECT_NE(d.content_hash(), 0u);  // reads at most the four axes, no upstream
    // With the hash refreshed, a stale value cannot be the reason for the refusal.
    d.refresh_content_hash();
    EXPECT_EQ(validation_message(d), "StateField axes do not match dimensions");
}

// add_upstream reports by its return value whether an entry was stored. A stored entry refreshes
// the content hash at once; a refused one leaves count and hash as they were.
TEST(StateFieldDescriptorUpstreams, RefusesZeroDuplicatesAndANinth) {
    StateFieldDescriptor d = scalar_temperature();
    const std::uint64_t before = d.content_hash_value;
    EXPECT_FALSE(d.add_upstream(0, 1));
    EXPECT_EQ(d.upstream_count, 0);
    EXPECT_TRUE(d.add_upstream(10, 1));
    EXPECT_NE(d.content_hash_value, before);
    EXPECT_EQ(d.content_hash_value, d.content_hash());
    EXPECT_FALSE(d.add_upstream(10, 1));  // same hash and kind: one entry stays
    EXPECT_TRUE(d.add_upstream(10, 2));   // same hash, other kind: a second entry
    EXPECT_EQ(d.upstream_count, 2);
    // Six more hashes, 11 to 16, join the two entries for hash 10 and fill all eight places.
    for (std::uint64_t h = 11; h < 17; ++h) EXPECT_TRUE(d.add_upstream(h, 1));
    EXPECT_EQ(d.upstream_count, 8);
    const std::uint64_t full = d.content_hash_value;
    EXPECT_FALSE(d.add_upstream(99, 1));
    EXPECT_EQ(d.upstream_count, 8);
    EXPECT_EQ(d.content_hash_value, full);
    // A full list is still valid, and no separate refresh was needed after the additions.
    EXPECT_EQ(d.validate(), full);
    d.upstream_count = -1;
    // A negative count must be refused before it is used as an index, or the entry would land in
    // front of the array.
    EXPECT_FALSE(d.add_upstream(5, 1));
}

// The mask says which revisions matter: 0b101 activates slots 0 and 2. Reading a slot ignores the
// mask and gives its stored number, while an index beyond the last slot, 8, gives nullopt.
TEST(StateFieldDescriptorDependencies, SlotAccessAndMask) {
    StateFieldDependencies deps;
    deps.mask = 0b101;
    deps.revisions[0] = 4;
    deps.revisions[2] = 6;
    StateFieldDescriptor d = make_state_field_descriptor(2, 1, 1, 0, 5, 0, 0, 3, 1, deps);
    EXPECT_EQ(d.dependency_revision(2), std::optional<std::uint64_t>(6));
    EXPECT_EQ(d.dependency_revision(1), std::optional<std::uint64_t>(0));  // inactive slots may hold 0
    EXPECT_EQ(d.dependency_revision(9), std::nullopt);
    EXPECT_NO_THROW(d.validate());
    // Slot 8 still holds revision 0, so activating it makes the descriptor invalid.
    d.dependency_mask |= 1u << 8;  // slot 8 is the last examined bit
    d.refresh_content_hash();
    EXPECT_EQ(validation_message(d), "active StateField dependency revision must be non-zero");
    // This assignment replaces the whole mask, so slots 0, 2 and 8 become inactive as well.
    d.dependency_mask = 1u << 9;  // bits above 8 are not examined
    d.refresh_content_hash();
    EXPECT_EQ(validation_message(d), "");
}

// One refusal: a valid sample, the edit that spoils it and the exact message expected. make is a
// plain function pointer, so an inline lambda used there cannot capture anything.
struct ValidationCase {
    const char* name;
    StateFieldDescriptor (*make)();
    Edit edit;
    bool rehash;  // recompute the hash after the edit (else the hash is stale too)
    const char* message;
};

TEST(StateFieldDescriptorValidation, RefusesWithTheFirstFailingCheck) {
    // Several edits break more than one rule, and the message fixes which is reported. Zero
    // elements also contradict the stored axis extent and validity counts of 7, yet the dimension
    // message must win. Convergence is written as kind, iterations, residual, tolerance, and
    // uncertainty as kind, index, identity, value. A residual equal to the tolerance belongs to
    // kind 2, converged, so kind 3 with 0.1 and 0.1 is refused.
    const std::vector<ValidationCase> cases = {
        {"unknown producer", scalar_temperature, [](auto& d) { d.producer = 0; }, true,
         "StateField producer is unknown"},
        {"zero producer revision", scalar_temperature, [](auto& d) { d.producer_revision = 0; }, true,
         "StateField producer and state revisions must be non-zero"},
        {"zero state revision", scalar_temperature, [](auto& d) { d.state_revision = 0; }, true,
         "StateField producer and state revisions must be non-zero"},
        {"zero quantity", scalar_temperature, [](auto& d) { d.quantity = 0; }, true,
         "StateField quantity and dimensions must be defined"},
        {"no elements", scalar_temperature, [](auto& d) { d.elements = 0; }, true,
         "StateField quantity and dimensions must be defined"},
        {"negative bands", banded_apar, [](auto& d) { d.bands = -1; }, true,
         "StateField quantity and dimensions must be defined"},
        {"scalar with two bands", scalar_temperature, [](auto& d) { d.bands = 2; }, true,
         "scalar StateField must contain exactly one band"},
        {"active zero dependency", scalar_temperature,
         [](auto& d) {
             // Bit 1 activates slot 1, which stays 0, while the 5 sits in inactive slot 0. A
             // non-zero revision elsewhere must not satisfy the check.
             d.dependency_mask = 0b10;
             d.dependency_revisions[0] = 5;
         },
         true, "active StateField dependency revision must be non-zero"},
        {"host advertising a backend", scalar_temperature, [](auto& d) { d.native_backend = 1; }, true,
         "host StateField cannot advertise native residency"},
        {"host advertising an identity", scalar_temperature, [](auto& d) { d.native_identity[1] = 3; }, true,
         "host StateField cannot advertise native residency"},
        {"native with identity (5, 0)", scalar_temperature,
         [](auto& d) {
             // The backend and first word are filled in, leaving the zero second word as the sole
             // gap. Both words must be non-zero.
             d.residency = 1;
             d.native_backend = 3;
             d.native_identity = {5, 0};
         },
         true, "native StateField residency identity is incomplete"},
        {"native without backend", scalar_temperature,
         [](auto& d) {
             // The reverse case: the identity is complete, but the backend is still 0 from the
             // factory.
             d.residency = 1;
             d.native_identity = {5, 6};
         },
         true, "native StateField residency identity is incomplete"},
        {"provenance schema 2", scalar_temperature, [](auto& d) { d.provenance_schema = 2; }, true,
         "StateField provenance schema is invalid"},
        {"quantity 10 from the constructor", [] { return make_state_field_descriptor(2, 1, 1, 0, 10, 0, 0, 3, 1); },
         [](auto&) {}, true, "StateField unit or normalization does not match quantity"},
        {"wrong unit", scalar_temperature, [](auto& d) { d.unit_code = 3; }, true,
         "StateField unit or normalization does not match quantity"},
        {"zero quantity identity", scalar_temperature, [](auto& d) { d.quantity_identity = 0; }, true,
         "StateField unit or normalization does not match quantity"},
        {"Turbid code without unit", turbid_banded, [](auto& d) { d.unit_code = 0; }, true,
         "StateField unit or normalization does not match quantity"},
        {"primitive domain with Turbid code", scalar_temperature, [](auto& d) { d.domain_code = 2; }, true,
         "StateField domain/topology combination is invalid"},
        {"unknown domain", scalar_temperature,
         [](auto& d) {
             // Domain code 1 is right for domain 0, so it is the domain number 2 itself that has
             // no valid combination.
             d.domain = 2;
             d.domain_code = 1;
         },
         true, "StateField domain/topology combination is invalid"},
        {"element axis extent", scalar_temperature, [](auto& d) { d.axes[0].extent = 6; }, true,
         "StateField axes do not match dimensions"},
        {"banded without band axis", banded_apar, [](auto& d) { d.axis_count = 1; }, true,
         "StateField axes do not match dimensions"},
        {"band axis kind", banded_apar, [](auto& d) { d.axes[1].kind = 4; }, true,
         "StateField axes do not match dimensions"},
        {"Turbid from constructor alone", [] { return make_state_field_descriptor(1, 1, 1, 0, 19, 1, 0, 9, 1); },
         [](auto& d) {
             // Non-zero codes are needed to get past the unit and normalization check, which would
             // otherwise refuse the factory's zeros first. What remains wrong is the pair of axis
             // identities, still unset.
             d.quantity_code = 10;
             d.quantity_identity = 7;
             d.unit_code = 1;
             d.normalization_code = 1;
         },
         true, "Turbid StateField axes do not match dimensions"},
        {"Turbid side identity missing", turbid_banded, [](auto& d) { d.axes[1].identity = 0; }, true,
         "Turbid StateField axes do not match dimensions"},
        {"Turbid band extent", turbid_banded, [](auto& d) { d.axes[2].extent = 2; }, true,
         "Turbid StateField axes do not match dimensions"},
        {"validity kind 0", scalar_temperature, [](auto& d) { d.validity.kind = 0; }, true,
         "StateField validity metadata is invalid"},
        {"validity total off", scalar_temperature, [](auto& d) { d.validity.total_count = 8; }, true,
         "StateField validity metadata is invalid"},
        {"validity kind 1 with a mask", scalar_temperature, [](auto& d) { d.validity.mask_identity = 3; }, true,
         "StateField validity metadata is invalid"},
        {"validity kind 2 all valid", scalar_temperature,
         [](auto& d) {
             // Kind 2 means partly valid. The mask is present, but valid_count is still 7 of 7,
             // and a partial field must have fewer valid values than its total.
             d.validity.kind = 2;
             d.validity.mask_identity = 3;
         },
         true, "StateField validity metadata is invalid"},
        {"validity kind 2 without mask", scalar_temperature,
         [](auto& d) {
             // Now 3 of 7 is a proper partial count, but the mask identity that would tell which
             // three is still zero.
             d.validity.kind = 2;
             d.validity.valid_count = 3;
         },
         true, "StateField validity metadata is invalid"},
        {"validity kind 3 with values", scalar_temperature,
         [](auto& d) {
             // Kind 3 means that nothing is valid, so even a single valid value contradicts it.
             d.validity.kind = 3;
             d.validity.valid_count = 1;
         },
         true, "StateField validity metadata is invalid"},
        {"convergence kind 0", scalar_temperature, [](auto& d) { d.convergence.kind = 0; }, true,
         "StateField convergence metadata is invalid"},
        {"convergence NaN residual", scalar_temperature,
         [](auto& d) { d.convergence = {2, 3, std::numeric_limits<double>::quiet_NaN(), 1e-3}; }, true,
         "StateField convergence metadata is invalid"},
        {"kind 1 with iterations", scalar_temperature, [](auto& d) { d.convergence.iterations = 1; }, true,
         "StateField convergence metadata is invalid"},
        {"converged above tolerance", scalar_temperature, [](auto& d) { d.convergence = {2, 3, 0.2, 0.1}; }, true,
         "StateField convergence metadata is invalid"},
        {"not converged at tolerance", scalar_temperature, [](auto& d) { d.convergence = {3, 3, 0.1, 0.1}; }, true,
         "StateField convergence metadata is invalid"},
        {"converged without iterations", scalar_temperature, [](auto& d) { d.convergence = {2, 0, 0.0, 0.1}; }, true,
         "StateField convergence metadata is invalid"},
        {"uncertainty kind 0", scalar_temperature, [](auto& d) { d.uncertainty.kind = 0; }, true,
         "StateField uncertainty metadata is invalid"},
        {"uncertainty none with index", scalar_temperature, [](auto& d) { d.uncertainty.index = 0; }, true,
         "StateField uncertainty metadata is invalid"},
        {"uncertainty without identity", scalar_temperature, [](auto& d) { d.uncertainty = {2, 0, 0, 0.5}; }, true,
         "StateField uncertainty metadata is invalid"},
        {"uncertainty negative value", scalar_temperature, [](auto& d) { d.uncertainty = {2, 0, 9, -0.5}; }, true,
         "StateField uncertainty metadata is invalid"},
        {"nine upstreams", scalar_temperature, [](auto& d) { d.upstream_count = 9; }, true,
         "StateField upstream count is invalid"},
        {"zero upstream hash", scalar_temperature, [](auto& d) { d.upstream_count = 1; }, true,
         "StateField upstream hash is zero"},
        {"duplicated upstream", scalar_temperature,
         [](auto& d) {
             // The entries are written directly because add_upstream would turn the duplicate
             // away, and validate has to find it by itself.
             d.upstreams[0] = {5, 1};
             d.upstreams[1] = {5, 1};
             d.upstream_count = 2;
         },
         true, "StateField upstream identity is duplicated"},
        {"edited without rehash", scalar_temperature, [](auto& d) { d.topology = 4; }, false,
         "StateField content hash is stale"},
        {"zero hash", scalar_temperature, [](auto& d) { d.content_hash_value = 0; }, false,
         "StateField content hash is stale"},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        StateFieldDescriptor d = c.make();
        c.edit(d);
        // Cases about the hash itself skip this, as refreshing would repair the very thing they
        // test.
        if (c.rehash) d.refresh_content_hash();
        EXPECT_EQ(validation_message(d), c.message);
    }
}

// The counterpart to the refusals: values that lie just inside a limit, or complete a group of
// fields that was refused when partly filled.
TEST(StateFieldDescriptorValidation, AcceptsTheBoundaryCases) {
    // Validity is written as kind, valid count, total count, mask identity. The total must stay 7,
    // the sample's 7 elements times one band; {2, 3, 7, 77} is partly valid with a mask, and {3,
    // 0, 7, 0} has no valid values and needs no mask.
    const std::vector<std::pair<const char*, Edit>> accepted = {
        {"native residency complete",
         [](auto& d) {
             // Native residency needs all three together: the flag, a backend and two non-zero
             // identity words.
             d.residency = 1;
             d.native_backend = 2;
             d.native_identity = {5, 6};
         }},
        {"validity kind 2 partly valid", [](auto& d) { d.validity = {2, 3, 7, 77}; }},
        {"validity kind 3 none valid", [](auto& d) { d.validity = {3, 0, 7, 0}; }},
        {"converged at tolerance", [](auto& d) { d.convergence = {2, 4, 0.1, 0.1}; }},
        {"not converged above tolerance", [](auto& d) { d.convergence = {3, 4, 0.2, 0.1}; }},
        {"convergence kind 4", [](auto& d) { d.convergence.kind = 4; }},
        {"uncertainty with identity", [](auto& d) { d.uncertainty = {2, 3, 9, 0.5}; }},
        {"same hash other kind",
         [](auto& d) {
             // Upstreams are distinct by hash and kind together, so hash 5 may appear once under
             // each kind.
             d.upstreams[0] = {5, 1};
             d.upstreams[1] = {5, 2};
             d.upstream_count = 2;
         }},
    };
    for (const auto& [name, edit] : accepted) {
        SCOPED_TRACE(name);
        StateFieldDescriptor d = scalar_temperature();
        edit(d);
        // Without this the edits that alter hashed fields would be refused as stale.
        d.refresh_content_hash();
        EXPECT_EQ(validation_message(d), "");
    }
    // Checked apart from the table, whose edits all start from the scalar sample; this one covers
    // the Turbid domain with its three axes.
    EXPECT_EQ(validation_message(turbid_banded()), "");
}

}  // namespace
}  // namespace orvik::turbid
