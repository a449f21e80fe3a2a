// What a Turbid leaf reverse-transfer run asks for, and its checks against
// the scene. Per-band arrays are band-major.
#pragma once

#include "core/energy_balance_arguments.h"
#include "core/scene/scene_description.h"

#include <cstdint>
#include <vector>

namespace orvik {

// Leaf samples inside optical turbid media and the radiation to trace to
// them. Every pointer is borrowed for the call; counts say how many values
// lie behind each.
struct TurbidLeafRrtRequest {
    const float* positions = nullptr;             // n x 3, world space
    const float* normals = nullptr;               // n x 3, upper leaf face
    const std::int32_t* medium_ids = nullptr;     // n, optical turbid medium or -1
    const std::int32_t* instance_ids = nullptr;   // n, instance of the medium; null means -1
    const std::int32_t* active_medium_offsets = nullptr;  // n + 1, compressed rows into the two lists below
    const std::int32_t* active_medium_ids = nullptr;      // n_active
    const std::int32_t* active_instance_ids = nullptr;    // n_active
    std::int32_t n = 0;
    std::int32_t n_active = 0;
    std::int32_t n_bands = 0;
    std::int32_t rays_per_sample = 64;
    std::int32_t max_depth = 8;  // most events of a ray; 0: the sun terms only
    std::uint64_t seed = 0;
    const float* sun_irradiance = nullptr;        // n_bands, W m^-2; null disables the sun
    const float* sky_diffuse_radiance = nullptr;  // n_bands, W m^-2 sr^-1
    const float* sky_directional_table = nullptr;  // n_bands x 16 x 32, W m^-2 sr^-1
    const float* medium_reflectance = nullptr;     // n_media x n_bands
    const float* medium_back_reflectance = nullptr;
    const float* medium_transmittance = nullptr;
    bool thermal_mode = false;
    const float* instance_lw_radiance = nullptr;  // per scene instance, W m^-2 sr^-1
    const float* instance_emissivity = nullptr;   // per scene instance
    const float* primitive_temperatures = nullptr;   // primitive_count, K
    const float* primitive_emissivities = nullptr;   // primitive_count
    std::int32_t primitive_count = 0;
    float sun_dir[3] = {0.0f, 0.0f, 1.0f};  // towards the sun
    // Extents of the caller's arrays; check fills in the scene's counts.
    TurbidLeafRrtArgumentShapes shapes;
};

// Checks the shapes against the scene's media and instances
// (orvik::check_turbid_leaf_rrt_shapes), then the index values
// (orvik::check_turbid_leaf_rrt_indices), "rays_per_sample must be
// positive", the depth (check_reverse_transfer_depth), then the values. The
// pointers are read only once the shapes passed.
void check(const TurbidLeafRrtRequest& request, const SceneDescription& scene);

// The request with its sample normals as unit vectors (orvik::unit_directions):
// the kernels' own normalisation overflows single precision past a length of
// about 1e19 and underflows below 1e-19. `storage` holds the copy, left
// empty (and the caller's array kept) where every normal is already unit.
// After check(request).
TurbidLeafRrtRequest with_unit_normals(const TurbidLeafRrtRequest& request, std::vector<float>& storage);

// Checks the values of a request whose shapes passed
// (orvik::check_leaf_transfer_values over the arrays its shapes state).
void check_turbid_leaf_rrt_values(const TurbidLeafRrtRequest& request);

// What both modules' leaf transfers say, after their own prefix, of a scene
// with materials and without spectral parameters outside thermal mode.
inline constexpr const char* kLeafTransferNeedsSpectralParameters =
    "needs the scene's spectral parameters: upload_spectral_params has uploaded none";

}  // namespace orvik
