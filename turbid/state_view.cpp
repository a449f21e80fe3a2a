/*
 * Checks a borrowed state in widening circles: one record, the whole view, the view against a
 * token, and the view against its sample pool and domain. Each wider check runs the narrower ones
 * first, so later steps can index the buffers and compare tokens without testing them again.
 * Nothing is copied or changed, and the first broken rule ends the check.
 */
#include "turbid/state_view.h"

#include "core/checked_size.h"
#include "turbid/contract_checks.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace orvik::turbid {

namespace {

struct RecordValue {
    float TurbidStateSampleRecord::* member;
    const char* name;
};
// Table order decides which value is reported when several are non-finite. A float added to the
// record goes unchecked until it has an entry here.
constexpr RecordValue kRecordValues[] = {
    {&TurbidStateSampleRecord::absorbed_sw_top, "absorbed_sw_top"},
    {&TurbidStateSampleRecord::absorbed_sw_bottom, "absorbed_sw_bottom"},
    {&TurbidStateSampleRecord::absorbed_sw_direct, "absorbed_sw_direct"},
    {&TurbidStateSampleRecord::apar, "apar"},
    {&TurbidStateSampleRecord::apar_total, "apar_total"},
    {&TurbidStateSampleRecord::absorbed_lw_top, "absorbed_lw_top"},
    {&TurbidStateSampleRecord::absorbed_lw_bottom, "absorbed_lw_bottom"},
    {&TurbidStateSampleRecord::temperature, "temperature"},
    {&TurbidStateSampleRecord::an, "An"},
    {&TurbidStateSampleRecord::gs, "gs"},
    {&TurbidStateSampleRecord::ci, "Ci"},
    {&TurbidStateSampleRecord::phi_f, "Phi_f"},
    {&TurbidStateSampleRecord::sensible_heat, "sensible_heat"},
    {&TurbidStateSampleRecord::latent_heat, "latent_heat"},
    {&TurbidStateSampleRecord::emitted_longwave, "emitted_longwave"},
};

}  // namespace

void validate_turbid_state_sample_record(const TurbidStateSampleRecord& record) {
    for (const RecordValue& v : kRecordValues) {
        // Only finiteness is tested, so negative values pass.
        if (!std::isfinite(record.*v.member)) refuse(std::string(v.name) + " contains a non-finite value");
    }
    if (record.converged > 1) refuse("Turbid convergence flag must be zero or one");
}

void TurbidStateView::validate() const {
    if (contract_revision != kTurbidStateContractRevision) refuse("unsupported Turbid state contract revision");
    token.validate();
    // The id buffer defines the sample count, so below it needs only a null test while the other
    // buffers must also match its length.
    const std::uint64_t n = sample_ids.count;
    if (n == 0) refuse("Turbid state must contain samples");
    check_native_device_indexing(n, "Turbid state sample");
    if (sample_ids.data == nullptr) refuse("state sample_ids buffer length mismatch");
    if (p_sun.count != n || p_sun.data == nullptr) refuse("p_sun buffer length mismatch");
    if (sunlit.count != n || sunlit.data == nullptr) refuse("sunlit state buffer length mismatch");
    if (shaded.count != n || shaded.data == nullptr) refuse("shaded state buffer length mismatch");
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t id = sample_ids.data[i];
        // insert reports false for an id already seen, so ids 4, 9, 4 fail at the third sample.
        if (id == kMissingStableId || !seen.insert(id).second) refuse("duplicate or missing stable state sample id");
        const float p = p_sun.data[i];
        // Must precede the range test: a NaN compares false with both limits and would pass it.
        if (!std::isfinite(p)) refuse("p_sun contains a non-finite value");
        if (p < 0.0f || p > 1.0f) refuse("p_sun must be within [0, 1]");
        validate_turbid_state_sample_record(sunlit.data[i]);
        validate_turbid_state_sample_record(shaded.data[i]);
    }
}

void TurbidStateView::require_token(const TurbidStateToken& given) const {
    validate();
    given.validate();
    if (given.state_id != token.state_id) refuse("state token id mismatch");
    if (given.domain_id != token.domain_id) refuse("state token domain id mismatch");
    if (given.stage != token.stage) refuse("Turbid workflow stage mismatch");
    // Tokens that differ only in their fingerprint pass here but fail
    // TurbidStateToken::require_equal.
    for (const TurbidTokenRevision& r : kTurbidTokenRevisions) {
        if (given.*r.member != token.*r.member) refuse(std::string(r.name) + " mismatch");
    }
}

std::uint64_t TurbidStateView::validate_against_pool(const TurbidSamplePoolView& pool, const TurbidDomainView& domain,
                                                     const TurbidStateToken& given) const {
    // The pool comes first because its revision, count and sample ids are read below.
    pool.validate_against(domain);
    require_token(given);
    token.require_domain_revisions(domain.revisions);
    if (token.sampling_revision != pool.sampling_revision) refuse("sampling revision mismatch");
    const std::uint64_t n = sample_ids.count;
    // Equal counts keep the loop inside both buffers.
    if (n != pool.samples.count) refuse("Turbid state sample count is incompatible with sample pool");
    for (std::uint64_t i = 0; i < n; ++i) {
        // Order matters as well as membership: state ids 5, 7 do not match pool ids 7, 5, since
        // samples are paired by index.
        if (sample_ids.data[i] != pool.samples.data[i].sample_id) {
            refuse("Turbid state stable sample ids do not match sample pool");
        }
    }
    return n;
}

}  // namespace orvik::turbid
