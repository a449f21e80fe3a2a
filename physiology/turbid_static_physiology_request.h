// The request of the Turbid static physiology: per-owner leaf parameters,
// leaf temperatures and microclimate that turn a radiation-stage state of a
// domain into the photosynthesis of its sunlit and shaded leaves. Validated
// against the domain before any backend reads it.
#pragma once

#include "turbid/domain_view.h"
#include "turbid/state_token.h"

#include <cstdint>
#include <vector>

namespace orvik::turbid {

inline constexpr std::uint32_t kStaticPhysiologyContractRevision = 4;
// Scope solves refuse more Ci iterations than this.
inline constexpr std::uint32_t kStaticPhysiologyScopeIterationLimit = 100;

// One record per domain component, in component order.
struct StaticPhysiologyOwnerParameters {
    float vcmax25 = 0.0f;
    float jmax25 = 0.0f;  // 0 for Scope, positive for Farquhar
    float rd25 = 0.0f;
    float ball_berry_slope = 0.0f;
    float ball_berry_intercept = 0.0f;
    float quantum_yield = 0.0f;  // used only by fluorescent owners
    std::uint8_t active = 0;
    std::uint8_t fluorescent = 0;
    float temperature_sunlit = 0.0f;  // K
    float temperature_shaded = 0.0f;  // K
    std::uint8_t formulation = 0;     // 0 Scope, 1 Farquhar
};

// The owning request: the views point at the owned vectors after
// refresh_views, which every change must be followed by.
struct StaticPhysiologyRequest {
    std::uint32_t contract_revision = kStaticPhysiologyContractRevision;
    std::uint64_t workflow_revision = 0;  // becomes the produced state's
    TurbidStateToken radiation_token;
    TurbidBuffer<StaticPhysiologyOwnerParameters> owner_view;
    TurbidBuffer<float> co2_view;                // ppm
    TurbidBuffer<float> relative_humidity_view;  // 0..1
    TurbidBuffer<float> pressure_view;           // Pa
    TurbidBuffer<float> oxygen_view;             // per mille
    TurbidBuffer<float> vapor_pressure_view;     // Pa
    std::uint64_t environment_fingerprint = 0;
    std::uint32_t max_iterations = 0;
    float tolerance = 0.0f;
    std::vector<StaticPhysiologyOwnerParameters> owners;
    std::vector<float> co2;
    std::vector<float> relative_humidity;
    std::vector<float> pressure;
    std::vector<float> oxygen;
    std::vector<float> vapor_pressure;

    StaticPhysiologyRequest() = default;
    StaticPhysiologyRequest(const StaticPhysiologyRequest& other) { *this = other; }
    StaticPhysiologyRequest& operator=(const StaticPhysiologyRequest& other);
    // A moved vector keeps its buffer, so the views stay right.
    StaticPhysiologyRequest(StaticPhysiologyRequest&&) noexcept = default;
    StaticPhysiologyRequest& operator=(StaticPhysiologyRequest&&) noexcept = default;

    void refresh_views();

    // Throws std::invalid_argument at the first broken rule; the token's
    // stage is checked before any owner.
    void validate(const TurbidDomainView& domain) const;
};

// FNV-1a 64 over the u32 schema version 2, the u64 owner count, then per
// owner its formulation and active bytes and its co2, relative humidity,
// pressure, oxygen and vapour pressure (little-endian f32); 0 becomes 1 and
// all ones all ones minus 1. Reads the views.
std::uint64_t static_physiology_environment_fingerprint(const StaticPhysiologyRequest& request);

}  // namespace orvik::turbid
