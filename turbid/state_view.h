// The borrowed view of one Turbid state: per sample the sunlit probability
// and a sunlit and a shaded record, under the state's token.
#pragma once

#include "turbid/domain_view.h"
#include "turbid/sample_pool.h"
#include "turbid/state_token.h"

#include <cstdint>

namespace orvik::turbid {

// One side (sunlit or shaded) of one sample. apar_total follows apar here,
// unlike in TurbidStateField.
struct TurbidStateSampleRecord {
    float absorbed_sw_top = 0.0f;
    float absorbed_sw_bottom = 0.0f;
    float absorbed_sw_direct = 0.0f;
    float apar = 0.0f;
    float apar_total = 0.0f;
    float absorbed_lw_top = 0.0f;
    float absorbed_lw_bottom = 0.0f;
    float temperature = 0.0f;
    float an = 0.0f;
    float gs = 0.0f;
    float ci = 0.0f;
    float phi_f = 0.0f;
    float sensible_heat = 0.0f;
    float latent_heat = 0.0f;
    float emitted_longwave = 0.0f;
    std::uint8_t converged = 0;  // 0 or 1
};

// Throws std::invalid_argument "<value> contains a non-finite value" at the
// first non-finite value, then for a convergence flag above 1.
void validate_turbid_state_sample_record(const TurbidStateSampleRecord& record);

inline constexpr std::uint32_t kTurbidStateContractRevision = 3;

struct TurbidStateView {
    std::uint32_t contract_revision = kTurbidStateContractRevision;
    TurbidStateToken token;
    TurbidBuffer<std::uint64_t> sample_ids;  // its count is the view's sample count
    TurbidBuffer<float> p_sun;
    TurbidBuffer<TurbidStateSampleRecord> sunlit;
    TurbidBuffer<TurbidStateSampleRecord> shaded;

    // Throws std::invalid_argument at the first broken rule.
    void validate() const;
    // Validates both, then throws "<member> mismatch" at the first member
    // of given that differs from this view's token; the scientific
    // fingerprint is not compared.
    void require_token(const TurbidStateToken& given) const;
    // The pool against the domain, this view against token and the token's
    // domain revisions against the domain's, then the sampling revision,
    // sample count and ids (position by position) against the pool.
    // Returns the sample count; throws std::invalid_argument at the first
    // broken rule.
    std::uint64_t validate_against_pool(const TurbidSamplePoolView& pool, const TurbidDomainView& domain,
                                        const TurbidStateToken& token) const;
};

}  // namespace orvik::turbid
