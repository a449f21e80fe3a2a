// The request of the Turbid energy balance: per-owner leaf parameters, the
// microclimate and the closure controls that turn a radiation or
// static-physiology state of a domain into leaf temperatures. Validated
// against the domain before any backend reads it.
#pragma once

#include "turbid/domain_view.h"
#include "turbid/state_token.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvik::turbid {

inline constexpr std::uint32_t kTurbidEnergyBalanceContractRevision = 4;

// One record per domain component, in component order. Device kernels read
// this layout as it is.
struct TurbidEnergyBalanceOwnerParameters {
    std::int32_t transport_medium_id = -1;    // optical turbid medium of the owner's leaves
    std::int32_t transport_instance_id = -1;  // scene instance standing for the owner
    std::uint8_t active = 0;                  // 1: the owner's samples are solved
    std::uint8_t padding[3] = {};
    float emissivity = 0.0f;
    float sidedness = 0.0f;  // emitting faces, 1 to 2
    float leaf_width = 0.0f;
    float stomata_sides = 0.0f;
    float sensible_derivative = 0.0f;   // W m-2 K-1 of leaf-air difference
    float latent_coefficient = 0.0f;    // W m-2 Pa-1 of vapour-pressure difference
    float ground_heat = 0.0f;           // W m-2, constant part of the ground heat flux
    float ground_heat_fraction = 0.0f;  // share of the net radiation into the ground
};
static_assert(sizeof(TurbidEnergyBalanceOwnerParameters) == 44);
static_assert(offsetof(TurbidEnergyBalanceOwnerParameters, transport_medium_id) == 0);
static_assert(offsetof(TurbidEnergyBalanceOwnerParameters, transport_instance_id) == 4);
static_assert(offsetof(TurbidEnergyBalanceOwnerParameters, active) == 8);
static_assert(offsetof(TurbidEnergyBalanceOwnerParameters, emissivity) == 12);
static_assert(offsetof(TurbidEnergyBalanceOwnerParameters, sidedness) == 16);
static_assert(offsetof(TurbidEnergyBalanceOwnerParameters, leaf_width) == 20);
static_assert(offsetof(TurbidEnergyBalanceOwnerParameters, stomata_sides) == 24);
static_assert(offsetof(TurbidEnergyBalanceOwnerParameters, sensible_derivative) == 28);
static_assert(offsetof(TurbidEnergyBalanceOwnerParameters, latent_coefficient) == 32);
static_assert(offsetof(TurbidEnergyBalanceOwnerParameters, ground_heat) == 36);
static_assert(offsetof(TurbidEnergyBalanceOwnerParameters, ground_heat_fraction) == 40);

// The owned request. owner_view is what the executors read; copies point it
// at their own owners when the original's pointed at its own.
struct TurbidEnergyBalanceRequest {
    std::uint32_t contract_revision = kTurbidEnergyBalanceContractRevision;
    std::uint64_t workflow_revision = 0;  // becomes the produced state's
    TurbidStateToken source_token;        // radiation or static-physiology stage
    TurbidBuffer<TurbidEnergyBalanceOwnerParameters> owner_view;
    float air_temperature = 0.0f;  // K
    float vapor_pressure = 0.0f;   // Pa
    float pressure = 101.325f;
    float wind = 0.0f;
    float sky_lw_radiance = 0.0f;  // downwelling, W m-2 sr-1
    std::uint32_t rays_per_sample = 0;
    std::uint32_t max_depth = 0;
    std::uint32_t max_iterations = 0;
    float convergence_tolerance = 0.0f;  // K
    float damping = 0.0f;
    std::int32_t newton_max_iterations = 0;
    float newton_tolerance = 0.0f;  // K
    std::vector<TurbidEnergyBalanceOwnerParameters> owners;

    TurbidEnergyBalanceRequest() = default;
    TurbidEnergyBalanceRequest(const TurbidEnergyBalanceRequest& other);
    TurbidEnergyBalanceRequest& operator=(const TurbidEnergyBalanceRequest& other);
    // A moved vector keeps its buffer, so the view stays right.
    TurbidEnergyBalanceRequest(TurbidEnergyBalanceRequest&&) noexcept = default;
    TurbidEnergyBalanceRequest& operator=(TurbidEnergyBalanceRequest&&) noexcept = default;

    // Points owner_view at owners.
    void view_owners() { owner_view = {owners.empty() ? nullptr : owners.data(), owners.size()}; }

    // Throws std::invalid_argument at the first broken rule, domain and
    // token checks included. max_iterations above 2147483647 is refused with
    // the budget message: the closure counts its iterations in 32-bit signed
    // integers, where such a budget would wrap negative and skip the loop.
    void validate(const TurbidDomainView& domain) const;
};

// The longwave tables both backends hand their transport. Per scene medium
// one band: reflectance and back reflectance 1 - emissivity of the owners
// whose transport medium it is (0 where none is), transmittance 0. Two
// owners on one medium must agree, else std::invalid_argument "shared
// Turbid transport medium has conflicting optics": the medium's
// absorptivity and its leaves' emissivity would disagree. Per instance the
// grey body 0.98 sigma T_air^4 / pi with emissivity 0.98, the emissivity of
// the owner naming it where one does (ids outside a table name nothing).
struct TurbidEnergyBalanceLongwaveTables {
    std::vector<float> medium_reflectance;
    std::vector<float> instance_lw_radiance;
    std::vector<float> instance_emissivity;
};
TurbidEnergyBalanceLongwaveTables make_turbid_energy_balance_longwave_tables(const TurbidEnergyBalanceRequest& request,
                                                                             std::uint64_t n_media,
                                                                             std::uint64_t n_instances);

}  // namespace orvik::turbid
