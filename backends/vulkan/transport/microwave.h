// The host side of the microwave wavefront (active_microwave.spv): what the
// caller hands over, the checks of its sizes and indices, and the dispatch
// of a batch. VulkanSceneManager::run_microwave_wavefront runs it; the table
// layouts are those of shaders/shared/microwave_records.h.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/shaders/shared/microwave_records.h"

namespace orvik::vulkan {

struct MicrowaveWavefrontRequest {
    bool active_mode = false;
    int32_t max_depth = 1;
    float air_temperature = 0.0f;
    float atmosphere_tau = 0.0f;
    int32_t soil_count = 0;        // S
    int32_t vegetation_count = 0;  // V
    int32_t trunk_count = 0;       // T
    int32_t response_table_size = 2;  // R
    std::vector<float> origins;     // 4 per ray
    std::vector<float> directions;  // 4 per ray
    std::vector<int32_t> material_map;
    std::vector<float> passive_soil_table;         // 4 R S
    std::vector<float> active_soil_table;          // 4 R S
    std::vector<float> smooth_soil_table;          // 2 R S
    std::vector<float> vegetation_parameters;      // 8 V
    std::vector<float> trunk_parameters;           // 8 T
    std::vector<float> trunk_response_table;       // 4 R T
    std::vector<float> trunk_dihedral_scattering;  // 131,584 T
    std::vector<float> dihedral_ground_table;      // 2 R S
    std::vector<uint32_t> lut_info;                // 8 (V + T)
    std::vector<float> mueller_lut;
    std::vector<float> cosine_cdf;
    std::vector<float> azimuth_cdf;
};

// Values of one class's trunk dihedral table.
inline constexpr uint64_t kTrunkDihedralValues = uint64_t{MICROWAVE_DIHEDRAL_COSINES} * MICROWAVE_DIHEDRAL_AZIMUTHS * 2;

// The checks that need no scene, in order (each std::invalid_argument):
// "Vulkan microwave wavefront received invalid dimensions" (max_depth < 1,
// R < 2, a negative class count), "Vulkan microwave origins and directions
// must have shape (N, 4)", the atmosphere (orvik::check_microwave_atmosphere),
// rays without a finite origin or a direction (orvik::require_microwave_rays);
// then, for a batch of at least one ray, "Vulkan microwave soil response
// tables have invalid sizes", "Vulkan microwave vegetation/trunk data has
// invalid sizes", "Vulkan microwave <table> contains a non-finite value"
// for any table in argument order, a material-map entry outside
// -1 .. S + V + T - 1 and a LUT record whose tables reach past the tables
// given (their indices reach device memory unchecked). Returns the number
// of rays N.
uint64_t check_microwave_request(const MicrowaveWavefrontRequest& request);

// The dispatch of a part of `rays` rays: ceil(rays / 64) workgroups folded
// within 65,535 in x.
DispatchGrid microwave_dispatch_grid(uint32_t rays);

// The push block of a part of `rays` rays (pass 0; the passes set theirs)
// over a scene repeated num_repetitions times on a tile of the given sizes,
// its geometry between the heights bottom_height and top_height (world z).
MicrowavePushConstants microwave_push(const MicrowaveWavefrontRequest& request, uint32_t rays, int32_t num_repetitions,
                                      float scene_x_size, float scene_y_size, float bottom_height, float top_height);

}  // namespace orvik::vulkan
