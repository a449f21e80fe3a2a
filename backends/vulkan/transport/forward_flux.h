// The host side of the forward photon modes (VulkanSceneManager::
// simulate_flux and simulate_forward_radiation): the checks and layouts
// that need no device.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "backends/vulkan/shaders/shared/forward_flux_params.h"

namespace orvik::vulkan {

// Most photons of one run: the program numbers them with 32 bits.
inline constexpr int64_t kMaxFluxPhotons = 4294967295;

// Returns when nx x ny x num_bands cells (all at least 1) can be indexed
// by the program's signed 32-bit cell numbers; else throws
// std::overflow_error "irradiance-map grid element count exceeds signed
// device index range".
void check_flux_cell_count(int32_t nx, int32_t ny, int32_t num_bands);

// The same for layers x ny x nx x num_bands cells of the radiation field
// ("Vulkan radiation-field grid element count exceeds signed device index
// range").
void check_radiation_field_cell_count(int64_t layers, int32_t nx, int32_t ny, int32_t num_bands);

// The seven accumulator ranges of the radiation field in one buffer, in
// this order.
enum RadiationFieldRange : size_t {
    kRangeGrid = 0,
    kRangeLeaf,
    kRangeTerrain,
    kRangeEscaped,
    kRangeIncident,
    kRangeGridDirect,
    kRangeGridDiffuse,
    kRadiationFieldRangeCount,
};

struct RadiationFieldLayout {
    std::array<VkDeviceSize, kRadiationFieldRangeCount> offset{};  // bytes
    std::array<uint64_t, kRadiationFieldRangeCount> count{};       // accumulators
    VkDeviceSize bytes = 0;                                        // of the whole buffer
};

// Places the ranges of `cells` grid cells (layers x ny x nx), `leaf_rows`
// primitive and medium rows (at least one row is kept) and `bands` bands:
// each range starts at the end of the one before, rounded up to
// max(4, min_offset_alignment).
RadiationFieldLayout radiation_field_layout(uint64_t cells, uint64_t leaf_rows, uint32_t bands,
                                            VkDeviceSize min_offset_alignment);

// The power that enters the tile per band when only the sun and an
// isotropic sky light it (S: the spectral parameters): the sun's irradiance
// on the horizontal, |sun z| S[sun + j], when sun photons are emitted, plus
// pi S[sky + j] when sky photons are, times the emission area
// (photon_emission_area: the tile, or an unrepeated scene's footprint,
// whose ground meets that power through the box's top and sides alike).
struct AnalyticIncident {
    const float* spectral = nullptr;
    int32_t sun_offset = -1;
    int32_t sky_offset = -1;  // negative: no sky
    float sun_z = 0.0f;       // of the emitter direction, as stored
    float prob_sun = 1.0f;
    float extent_x = 0.0f;
    float extent_y = 0.0f;
};
std::vector<float> analytic_incident(const AnalyticIncident& source, int32_t bands);

// Escaped power per band: max(0, incident - (terrain + every cell's
// absorption)), the absorption summed in double and rounded to float first.
// `terrain` may be empty.
std::vector<float> analytic_escaped(const std::vector<float>& incident, const std::vector<float>& terrain,
                                    const std::vector<float>& grid, int32_t bands);

// The recording of one batch: binds the pipeline and the set, dispatches
// ((batch_photons + 63) / 64, bands, 1) (one invocation per photon and
// band) and makes the shader writes visible to later dispatches and the host.
std::function<void(VkCommandBuffer)> record_forward_flux_dispatch(VkPipeline pipeline, VkPipelineLayout layout,
                                                                  VkDescriptorSet set, uint32_t batch_photons,
                                                                  uint32_t bands);

}  // namespace orvik::vulkan
