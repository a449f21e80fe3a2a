// Per-instance inputs of the leaves of Turbid boundary instances, as views
// that the scene tables hand to the transport kernels.
#pragma once

#include <cstdint>

namespace orvik {

// The per-instance thermal state of Turbid boundary instances: four arrays of
// `count` values, or count 0 when the scene has none.
struct InstanceThermalView {
    const float* temperature_sunlit_k = nullptr;
    const float* temperature_shaded_k = nullptr;
    const float* sunlit_fraction = nullptr;
    const float* emissivity = nullptr;
    int64_t count = 0;
};

// The per-instance SIF spectra and source fields of a scene (arrays with
// their element counts; an absent array has count 0). base is [band]
// [instance]; spatial [band][instance][stride]; orientation [band][instance]
// [theta x phi]; joint and direct_joint [band][instance][stride][theta x phi];
// bounds and grid dimensions three per instance.
struct InstanceSifView {
    const float* base = nullptr;
    int64_t base_count = 0;
    const float* spatial = nullptr;
    int64_t spatial_count = 0;
    const float* orientation = nullptr;
    int64_t orientation_count = 0;
    const float* joint = nullptr;
    int64_t joint_count = 0;
    const float* direct_joint = nullptr;
    int64_t direct_joint_count = 0;
    const float* bounds_min = nullptr;
    int64_t bounds_min_count = 0;
    const float* bounds_max = nullptr;
    int64_t bounds_max_count = 0;
    const int32_t* grid_dims = nullptr;
    int64_t grid_dims_count = 0;
    int32_t stride = 0;
    int32_t theta_bins = 0;
    int32_t phi_bins = 0;
    int32_t instances = 0;
};

}  // namespace orvik
