/*
 * Checks a Turbid state against its own rules and against its domain, compares it with a new
 * input, and packs its host values into flat arrays. A host state is first turned from one vector
 * per field into one record per sample, because the view that makes the full check reads records.
 * A state whose values live in device buffers is checked on token, ids, weights and stage data
 * instead. The checks compare lengths before they index by sample. The public methods are const,
 * so a state is only read here.
 */
#include "turbid/state.h"

#include "core/checked_size.h"
#include "turbid/aggregation_request.h"
#include "turbid/contract_checks.h"
#include "turbid/domain_registry.h"
#include "turbid/state_view.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvik::turbid {

namespace {

// Where each TurbidStateField lands in a sample record.
constexpr float TurbidStateSampleRecord::* kRecordMember[kTurbidStateFieldCount] = {
    &TurbidStateSampleRecord::absorbed_sw_top,
    &TurbidStateSampleRecord::absorbed_sw_bottom,
    &TurbidStateSampleRecord::absorbed_sw_direct,
    &TurbidStateSampleRecord::apar,
    &TurbidStateSampleRecord::absorbed_lw_top,
    &TurbidStateSampleRecord::absorbed_lw_bottom,
    &TurbidStateSampleRecord::temperature,
    &TurbidStateSampleRecord::an,
    &TurbidStateSampleRecord::gs,
    &TurbidStateSampleRecord::ci,
    &TurbidStateSampleRecord::phi_f,
    &TurbidStateSampleRecord::sensible_heat,
    &TurbidStateSampleRecord::latent_heat,
    &TurbidStateSampleRecord::emitted_longwave,
    &TurbidStateSampleRecord::apar_total,
};

std::string field_name(int f) { return std::string(turbid_state_field_name(static_cast<std::uint8_t>(f))); }

// The bands are compared first, then the fluxes pairwise; the flux array has a fixed size, so an
// index valid for one spectrum is valid for the other.
bool equal_spectra(const TurbidRadiationSpectrum& a, const TurbidRadiationSpectrum& b) {
    if (!equal_float_vectors(a.wavelengths, b.wavelengths) || !equal_float_vectors(a.band_widths, b.band_widths)) {
        return false;
    }
    for (std::size_t k = 0; k < a.fluxes.size(); ++k) {
        if (!equal_float_vectors(a.fluxes[k], b.fluxes[k])) return false;
    }
    return true;
}

// Transposes one side: element i of field vector f goes to the member kRecordMember[f] of record
// i, so the table must stay in TurbidStateField order. The records are copies and do not follow
// later changes to the side.
std::vector<TurbidStateSampleRecord> sample_records(const TurbidStateSoA& side, std::uint64_t n) {
    // Publication guarantees the lengths; a state assembled elsewhere must
    // not be read past its vectors.
    if (side.converged.size() != n) refuse("Turbid convergence count mismatch");
    for (int f = 0; f < kTurbidStateFieldCount; ++f) {
        if (side.fields[f].size() != n) refuse("Turbid state field count mismatch: " + field_name(f));
    }
    std::vector<TurbidStateSampleRecord> records(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        for (int f = 0; f < kTurbidStateFieldCount; ++f) records[i].*kRecordMember[f] = side.fields[f][i];
        records[i].converged = side.converged[i];
    }
    return records;
}

// Works without the sampled values, which are not in host memory for such a state. What remains to
// compare is the identity: token, domain ids, sample ids and weights, and whatever host data the
// stage carries.
void validate_device_state(const TurbidState& s, const TurbidDomain& domain) {
    s.token.validate();
    const std::vector<TurbidLeafAreaSample>& samples = domain.pool.samples;
    // The two size tests also guard the loop at the end, which indexes ids and weights by the
    // pool's sample count.
    if (s.domain_id != domain.domain_id || s.token.domain_id != domain.domain_id ||
        s.sample_ids.size() != samples.size() || s.sample_weights.size() != samples.size()) {
        refuse("device TurbidState/domain identity mismatch");
    }
    switch (static_cast<TurbidWorkflowStage>(s.token.stage)) {
        case TurbidWorkflowStage::radiation:
            s.spectrum.validate_bands();
            // The bands may stay on the host, but the six flux arrays must all be empty: values in
            // both places could disagree.
            for (const std::vector<float>& flux : s.spectrum.fluxes) {
                if (!flux.empty()) refuse("device TurbidState cannot retain host spectral samples");
            }
            break;
        case TurbidWorkflowStage::static_physiology: {
            // One byte per pool owner, each 0, 1 or 255. The loop keeps going after a bad byte and
            // only the final flag decides, so the message is the same for a wrong count and a
            // wrong code.
            bool ok = s.formulation.size() == domain.pool.owners.size();
            for (const std::uint8_t code : s.formulation) ok = ok && (code == 0 || code == 1 || code == 255);
            if (!ok) refuse("device TurbidState formulation identity mismatch");
            break;
        }
        case TurbidWorkflowStage::energy_balance: break;
        default: refuse("unsupported device TurbidState workflow stage");
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Weights are copied from the pool, so exact equality is expected and no tolerance is
        // applied. The negated comparison also refuses a NaN weight, which a plain != would do as
        // well but a test for a difference above some limit would not.
        if (s.sample_ids[i] != samples[i].sample_id || !(s.sample_weights[i] == samples[i].weight)) {
            refuse("device TurbidState sample provenance mismatch");
        }
    }
}

// The view of a host state, with the sample records it borrows.
struct HostStateView {
    // Declared ahead of the view and filled by the initialiser list, so the records exist before
    // the constructor body points the view at them.
    std::vector<TurbidStateSampleRecord> sunlit;
    std::vector<TurbidStateSampleRecord> shaded;
    TurbidStateView view;

    explicit HostStateView(const TurbidState& s)
        : sunlit(sample_records(s.sunlit, s.sample_ids.size())), shaded(sample_records(s.shaded, s.sample_ids.size())) {
        view.token = s.token;
        // Ids and probabilities are taken from the state's own vectors, with no copy held in this
        // object, so the state has to outlive the view.
        view.sample_ids = buffer_of(s.sample_ids);
        view.p_sun = buffer_of(s.p_sun);
        view.sunlit = buffer_of(sunlit);
        view.shaded = buffer_of(shaded);
    }
    HostStateView(const HostStateView&) = delete;  // the view points into this object
    HostStateView& operator=(const HostStateView&) = delete;
};

// Building the view comes first because it refuses wrong convergence and field counts before any
// later check relies on them. The spectrum and the formulation are checked separately, since the
// view is not given either of them.
void validate_host_state(const TurbidState& s, const TurbidDomain& domain) {
    const HostStateView host(s);
    s.spectrum.validate(s.sample_ids.size());
    const TurbidSamplePool& pool = domain.pool;
    if (is_turbid_stage(s.token.stage, TurbidWorkflowStage::static_physiology) &&
        s.formulation.size() != pool.owners.size()) {
        refuse("TurbidState formulation identity mismatch");
    }
    host.view.validate_against_pool(pool.view(), domain.request.view().view, s.token);
}

}  // namespace

void TurbidStateSoA::validate(std::uint64_t sample_count) const {
    // The counts are checked field by field, not all up front, so a non-finite value in an early
    // field is reported before a wrong count in a later one.
    if (converged.size() != sample_count) refuse("Turbid convergence count mismatch");
    for (int f = 0; f < kTurbidStateFieldCount; ++f) {
        if (fields[f].size() != sample_count) refuse("Turbid state field count mismatch: " + field_name(f));
        for (const float v : fields[f]) {
            if (!std::isfinite(v)) refuse("non-finite Turbid state field: " + field_name(f));
        }
    }
    for (const std::uint8_t flag : converged) {
        // same_values compares these bytes directly while packing only asks whether they are
        // non-zero; a flag of 2 would pack like 1 yet compare as different.
        if (flag > 1) refuse("Turbid convergence flag must be zero or one");
    }
}

void TurbidRadiationSpectrum::validate_bands() const {
    // Looks at the band vectors alone. Fluxes without bands are caught by validate(), and for
    // device states by the empty-flux rule.
    if (wavelengths.empty()) {
        if (!band_widths.empty()) refuse("partial resident Turbid radiation spectrum");
        return;
    }
    if (wavelengths.size() != band_widths.size()) refuse("Turbid radiation wavelength/band-width count mismatch");
    // Starting at minus infinity lets any finite first wavelength pass the order test. After that
    // the order is strict: 400, 500, 500 is refused at the third band.
    float previous = -std::numeric_limits<float>::infinity();
    for (std::size_t b = 0; b < wavelengths.size(); ++b) {
        const float w = wavelengths[b];
        const float width = band_widths[b];
        // The order and width tests are written as negated comparisons so that NaN, for which
        // every ordering comparison is false, ends in a refusal.
        if (!std::isfinite(w) || !(w > previous) || !std::isfinite(width) || !(width > 0.0f)) {
            refuse("Turbid radiation bands must be finite, increasing, and positive");
        }
        previous = w;
    }
}

void TurbidRadiationSpectrum::validate(std::uint64_t sample_count) const {
    if (wavelengths.empty()) {
        // With no wavelengths, everything else must be empty too; a single leftover flux array
        // makes the spectrum partial.
        bool empty = band_widths.empty();
        for (const std::vector<float>& flux : fluxes) empty = empty && flux.empty();
        if (!empty) refuse("partial resident Turbid radiation spectrum");
        return;
    }
    validate_bands();
    // Each flux array holds one value per sample and band: 1000 samples with 5 bands need 5000
    // values in each of the six. The product goes through the size and indexing checks before it
    // is used as an expected length.
    const std::uint64_t expected = checked_shape_size({sample_count, wavelengths.size()}, "Turbid radiation spectrum");
    check_native_device_indexing(expected, "Turbid radiation spectrum");
    for (const std::vector<float>& flux : fluxes) {
        if (flux.size() != expected) refuse("Turbid radiation spectral sample count mismatch");
    }
    for (const std::vector<float>& flux : fluxes) {
        for (const float v : flux) {
            // The finite test is needed beside the sign test, because NaN < 0 is false. Negative
            // zero passes.
            if (!std::isfinite(v) || v < 0.0f) refuse("Turbid radiation branch flux must be finite and non-negative");
        }
    }
}

bool equal_float_vectors(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

// Any single difference ends the comparison, so the order of the tests affects only the cost. A
// state that holds a NaN does not even match an input made from its own values.
bool TurbidState::same_values(const TurbidStateInput& input) const {
    if (!equal_float_vectors(p_sun, input.p_sun)) return false;
    if (sunlit.converged != input.sunlit.converged || shaded.converged != input.shaded.converged) return false;
    if (token.stage != input.stage || token.workflow_revision != input.workflow_revision ||
        token.scientific_fingerprint != input.scientific_fingerprint) {
        return false;
    }
    if (formulation != input.formulation || !equal_spectra(spectrum, input.spectrum)) return false;
    for (int f = 0; f < kTurbidStateFieldCount; ++f) {
        if (!equal_float_vectors(sunlit.fields[f], input.sunlit.fields[f]) ||
            !equal_float_vectors(shaded.fields[f], input.shaded.fields[f])) {
            return false;
        }
    }
    return true;
}

void TurbidState::validate_against_domain(const TurbidDomain& domain) const {
    // The host path would refuse a device state with samples, because the host vectors it turns
    // into records are empty there.
    if (device_authoritative != 0) {
        validate_device_state(*this, domain);
    } else {
        validate_host_state(*this, domain);
    }
}

bool TurbidState::matches_domain(const TurbidDomain& domain) const noexcept {
    if (domain_id != domain.domain_id || token.domain_id != domain.domain_id) return false;
    // Each revision must match exactly, so a change to the illumination alone is enough to make
    // the state stale. The sampling revision is compared with the pool, not with the request.
    const TurbidDomainRevisions& r = domain.request.view().view.revisions;
    if (token.domain_revision != r.domain || token.geometry_revision != r.geometry ||
        token.transport_revision != r.transport || token.property_revision != r.property ||
        token.illumination_revision != r.illumination || token.microclimate_revision != r.microclimate) {
        return false;
    }
    const TurbidSamplePool& pool = domain.pool;
    // The size test comes before the loop because the loop reads the pool at the state's indices.
    if (token.sampling_revision != pool.sampling_revision || sample_ids.size() != pool.samples.size()) return false;
    for (std::size_t i = 0; i < sample_ids.size(); ++i) {
        if (sample_ids[i] != pool.samples[i].sample_id) return false;
    }
    return true;
}

void TurbidState::validate_default_aggregation(const TurbidDomain& domain) const {
    // Also refuses a state whose host vectors are not filled, before any of the aggregation is
    // built.
    const HostStateView host(*this);
    const TurbidSamplePool& pool = domain.pool;
    std::vector<TurbidAggregationGroup> groups;
    groups.reserve(pool.owners.size());
    for (const TurbidSampleOwner& owner : pool.owners) groups.push_back({owner.instance_id, owner.model_id});
    // Each sample's share of its owner's leaf area. The pool's own offsets
    // are checked by the request, so they are read here only within range.
    const std::size_t n = pool.samples.size();
    std::vector<std::uint32_t> indices(n);
    std::vector<float> weights(n, 0.0f);
    // Writing k + 1 < size, not k < size - 1, keeps an empty offset vector from wrapping round to
    // a huge limit.
    for (std::size_t k = 0; k + 1 < pool.owner_offsets.size(); ++k) {
        const std::size_t begin = std::min<std::size_t>(pool.owner_offsets[k], n);
        // Offsets are clamped to the sample count and a falling pair becomes an empty range. With
        // 4 samples and offsets 0, 5, 3 the ranges are 0 to 4 and 4 to 4, so nothing outside the
        // pool is read; the raw offsets still go to the request, which judges them.
        const std::size_t end = std::min<std::size_t>(std::max(pool.owner_offsets[k + 1], pool.owner_offsets[k]), n);
        double area = 0.0;
        for (std::size_t s = begin; s < end; ++s) area += pool.samples[s].weight;
        // Summed and divided in double, then narrowed once. An owner with weights 1 and 3 has area
        // 4 and gets shares 0.25 and 0.75.
        for (std::size_t s = begin; s < end; ++s) weights[s] = static_cast<float>(pool.samples[s].weight / area);
    }
    // The default aggregation takes the samples in pool order, so sample s sits at position s and
    // the pool's owner offsets can serve as group offsets unchanged.
    for (std::size_t s = 0; s < n; ++s) indices[s] = static_cast<std::uint32_t>(s);

    TurbidAggregationRequest request;
    request.token = token;
    request.sampling_revision = token.sampling_revision;
    request.source_sample_count = sample_ids.size();
    request.groups = buffer_of(groups);
    request.group_offsets = buffer_of(pool.owner_offsets);
    request.sample_indices = buffer_of(indices);
    request.weights = buffer_of(weights);
    // The request holds buffers made from the local vectors, so the check has to run before they
    // go out of scope.
    request.validate_against(host.view, pool.view(), domain.request.view().view);
}

std::vector<float> TurbidState::pack_host_values() const {
    if (device_authoritative != 0) throw std::logic_error("device-authoritative TurbidState cannot be host-packed");
    std::vector<float> planes;
    // 32 planes: p_sun is plane 0, the sunlit fields 1 to 15, the shaded fields 16 to 30 and the
    // weights 31. Plane k starts at k * n only if every vector has n values, which is taken as
    // given here.
    planes.reserve(kTurbidStatePlaneCount * sample_ids.size());
    planes.insert(planes.end(), p_sun.begin(), p_sun.end());
    for (const TurbidStateSoA* side : {&sunlit, &shaded}) {
        for (const std::vector<float>& field : side->fields) planes.insert(planes.end(), field.begin(), field.end());
    }
    planes.insert(planes.end(), sample_weights.begin(), sample_weights.end());
    return planes;
}

std::vector<std::uint32_t> TurbidState::pack_host_convergence() const {
    if (device_authoritative != 0) throw std::logic_error("device-authoritative TurbidState cannot be host-packed");
    std::vector<std::uint32_t> words(sample_ids.size(), 0u);
    for (std::size_t k = 0; k < words.size(); ++k) {
        // Both sides converged gives 3, only the shaded side gives 2. The checked access throws
        // std::out_of_range if a flag vector is shorter than the ids.
        words[k] = (sunlit.converged.at(k) != 0 ? 1u : 0u) | (shaded.converged.at(k) != 0 ? 2u : 0u);
    }
    return words;
}

}  // namespace orvik::turbid
