// A published TurbidState: per accepted sample of its domain the sunlit
// probability and fifteen values per side with a convergence flag, plus the
// radiation spectrum and formulation bytes of the stages that carry them.
#pragma once

#include "turbid/state_token.h"
#include "turbid/workflow_words.h"

#include <array>
#include <cstdint>
#include <vector>

namespace orvik::turbid {

struct TurbidDomain;

// One side (sunlit or shaded): a vector per field in TurbidStateField
// order, one value per sample, and a 0/1 flag per sample.
struct TurbidStateSoA {
    std::array<std::vector<float>, kTurbidStateFieldCount> fields;
    std::vector<std::uint8_t> converged;

    std::vector<float>& field(TurbidStateField f) { return fields[static_cast<std::size_t>(f)]; }
    const std::vector<float>& field(TurbidStateField f) const { return fields[static_cast<std::size_t>(f)]; }

    // Throws std::invalid_argument for a convergence count, then per field
    // a count or a non-finite value, then a flag that is not 0 or 1.
    void validate(std::uint64_t sample_count) const;
};

// Wholly empty or wholly present. The six fluxes are sample-major
// (sample x bands + band): total, diffuse, top, bottom, diffuse top,
// diffuse bottom.
struct TurbidRadiationSpectrum {
    std::vector<float> wavelengths;  // nm, increasing
    std::vector<float> band_widths;
    std::array<std::vector<float>, 6> fluxes;

    bool empty() const { return wavelengths.empty(); }
    // Throws std::invalid_argument for a partial pair, a count mismatch, or
    // a band that is not finite, increasing and positive.
    void validate_bands() const;
    // The band check, then six flux arrays of sample_count x bands finite,
    // non-negative values.
    void validate(std::uint64_t sample_count) const;
};

// What a host publication receives; consumed by it.
struct TurbidStateInput {
    std::vector<float> p_sun;
    TurbidStateSoA sunlit;
    TurbidStateSoA shaded;
    TurbidRadiationSpectrum spectrum;
    std::uint8_t stage = 0;  // TurbidWorkflowStage
    std::uint64_t workflow_revision = 1;
    std::vector<std::uint8_t> formulation;  // one per pool owner, static physiology only
    std::uint64_t scientific_fingerprint = 0;
};

inline bool is_turbid_stage(std::uint8_t stage, TurbidWorkflowStage expected) {
    return stage == static_cast<std::uint8_t>(expected);
}

// Planes of the packed host state (kStatePlanes, as a count of values).
inline constexpr std::uint64_t kTurbidStatePlaneCount = kStatePlanes;

struct TurbidState {
    std::uint64_t domain_id = 0;
    TurbidStateToken token;
    std::vector<std::uint64_t> sample_ids;  // pool order
    std::vector<float> sample_weights;      // copied from the pool
    std::vector<float> p_sun;
    TurbidStateSoA sunlit;
    TurbidStateSoA shaded;
    TurbidRadiationSpectrum spectrum;
    std::vector<std::uint8_t> formulation;
    std::uint8_t device_authoritative = 0;  // values live only in a backend's device buffers

    // Whether the input carries exactly this state's values, stage,
    // workflow revision, fingerprint, formulation and spectrum; NaN is
    // never equal, -0 equals +0. Ids and weights are not compared.
    bool same_values(const TurbidStateInput& input) const;
    // Throws std::invalid_argument at the first way this state does not
    // belong to the domain as it now is; device-authoritative states are
    // checked on ids, weights and stage identity only.
    void validate_against_domain(const TurbidDomain& domain) const;
    // Ids and revisions against the domain and its pool; never throws.
    bool matches_domain(const TurbidDomain& domain) const noexcept;
    // Derives the default aggregation of this host state over the domain's
    // pool (one group per owner, leaf-area weights normalised per owner)
    // and checks it in full; throws std::invalid_argument.
    void validate_default_aggregation(const TurbidDomain& domain) const;
    // 32 planes of n values, plane-major. std::logic_error for a
    // device-authoritative state.
    std::vector<float> pack_host_values() const;
    // One word per sample: bit 0 set when the sunlit side converged, bit 1
    // when the shaded side did. std::logic_error as above.
    std::vector<std::uint32_t> pack_host_convergence() const;
};

// Same length and IEEE-equal element by element.
bool equal_float_vectors(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace orvik::turbid
