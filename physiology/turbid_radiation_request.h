// The request of the Turbid radiation stage: the bands, the sun and sky,
// and the leaf optics of every owner of a domain; and the per-owner summary
// every backend's radiation run returns. Validated against the domain
// before any backend reads it.
#pragma once

#include "turbid/domain_view.h"
#include "turbid/staged_state.h"
#include "turbid/state_store.h"
#include "turbid/state_token.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace orvik::turbid {

inline constexpr std::uint32_t kTurbidRadiationContractRevision = 4;

// One owner per domain component, in component order; its per-band optics
// live in the request's owner-major tables (validated, but the transport
// takes leaf optics from the scene's medium materials).
struct TurbidRadiationOwner {
    std::uint64_t instance_id = 0;
    std::uint64_t model_id = 0;
    std::uint64_t medium_id = 0;
    std::int32_t transport_medium_id = 0;    // optical turbid medium carrying the owner's leaves
    std::int32_t transport_instance_id = 0;  // scene instance standing for the owner
};

// The owning request. The head (scalars and views) is what the hooks read;
// refresh_views points the views at the owned vectors below it.
struct TurbidRadiationRequest {
    std::uint32_t contract_revision = kTurbidRadiationContractRevision;
    std::uint64_t workflow_revision = 0;  // becomes the published state's
    const float* wavelengths = nullptr;   // nm, strictly increasing
    const float* band_widths = nullptr;
    std::uint64_t band_count = 0;
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};  // towards the sun
    const float* direct_irradiance = nullptr;     // W m-2 per band
    const float* sky_radiance = nullptr;          // W m-2 sr-1 per band
    const TurbidRadiationOwner* owners = nullptr;
    std::uint64_t owner_count = 0;
    // Owner-major [owners x bands].
    const float* reflectance = nullptr;
    const float* back_reflectance = nullptr;
    const float* transmittance = nullptr;
    std::uint64_t optics_count = 0;
    const float* absorption_driver_fraction = nullptr;  // share of the absorbed driving photosynthesis
    std::uint64_t absorption_driver_count = 0;
    std::uint32_t rays_per_sample = 0;
    std::uint32_t max_depth = 0;
    std::uint64_t seed = 0;

    std::vector<float> owned_wavelengths;
    std::vector<float> owned_band_widths;
    std::vector<float> owned_direct_irradiance;
    std::vector<float> owned_sky_radiance;
    std::vector<TurbidRadiationOwner> owned_owners;
    std::vector<float> owned_reflectance;
    std::vector<float> owned_back_reflectance;
    std::vector<float> owned_transmittance;
    std::vector<float> owned_absorption_driver_fraction;

    TurbidRadiationRequest() = default;
    // Copies re-point their views at their own vectors.
    TurbidRadiationRequest(const TurbidRadiationRequest& other) { *this = other; }
    TurbidRadiationRequest& operator=(const TurbidRadiationRequest& other);
    TurbidRadiationRequest(TurbidRadiationRequest&& other) noexcept { *this = std::move(other); }
    TurbidRadiationRequest& operator=(TurbidRadiationRequest&& other) noexcept;

    // Points every view at its owned vector, and the counts at their sizes.
    void refresh_views();

    // Throws std::invalid_argument at the first broken rule, in the order
    // of the contract; the domain's own check comes third.
    void validate(const TurbidDomainView& domain) const;

    // Owner k's value of band b in an owner-major table.
    float of(const float* table, std::uint64_t k, std::uint64_t b) const { return table[k * band_count + b]; }
};

}  // namespace orvik::turbid
