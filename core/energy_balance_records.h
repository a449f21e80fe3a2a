// Request and result records of the per-primitive energy-balance transport,
// the multiband radiation-field process and the Turbid leaf reverse ray
// tracing. Every backend fills the same records; the bindings package them.
//
// Per-band arrays are band-major: the value of band b and element e (a
// primitive or a leaf sample) lies at b x count + e.
#pragma once

#include "core/execution_record.h"

#include <cstdint>
#include <vector>

namespace orvik {

// Irradiances per primitive face (W m^-2 per band) of the energy-balance
// transport and the radiation-field process. Every vector starts empty; a
// producer sizes only the ones its run makes (the single-band transport
// fills `top` and, two-sided, `bottom`).
struct MultibandEnergyBalanceResult {
    std::vector<float> top;          // bands x primitives, front face
    std::vector<float> bottom;       // bands x primitives, back face; two-sided runs only
    std::vector<float> direct_top;   // bands x primitives, direct sun on the front face
    std::vector<float> direct_bottom;  // bands x primitives; two-sided runs only
    std::vector<float> partitioned_top;  // the four terms above weighted by the absorption partition
    std::vector<float> partitioned_bottom;
    std::vector<float> partitioned_direct_top;
    std::vector<float> partitioned_direct_bottom;
    std::vector<std::uint8_t> partition_valid;  // per primitive: 1 when its material has a partition field
    std::vector<float> sunlit_fraction;  // per primitive, mean sun transmittance of its sample points
    ExecutionRecord execution;
    // TransportFailureCode bits of a run that a region query stopped; the
    // arrays then hold zeros.
    std::uint32_t native_error_flags = 0;
};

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
    std::int32_t max_depth = 8;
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
};

// Absorbed irradiance of the two faces of every leaf sample (W m^-2 per band).
struct TurbidLeafRrtResult {
    std::vector<float> top;            // bands x n
    std::vector<float> bottom;         // bands x n
    std::vector<float> direct_top;     // bands x n, sun on the upper face when nothing opaque blocks it
    std::vector<float> direct_bottom;  // bands x n
    std::vector<float> sunlit_probability;  // n, sun transmittance in band 0; 0 when blocked
    // TransportFailureCode bits of a run that a region query stopped; the
    // arrays then hold zeros.
    std::uint32_t native_error_flags = 0;
};

}  // namespace orvik
