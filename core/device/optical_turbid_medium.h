// The optical turbid medium record: a closed volume filled with statistically
// described leaves (vegetation) or with a homogeneous participating medium.
//
// The record is 101 four-byte words in fixed positions; device backends upload
// the table unchanged, so the layout is checked below and must not change.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/device/host_device.h"
#include "core/device/leaf_projection.h"
#include "core/device/vec3.h"

namespace orvik {

// medium_kind of a homogeneous medium; every other value is vegetation.
inline constexpr int32_t kMediumKindHomogeneous = 1;
inline constexpr int32_t kMediumKindVegetation = 0;

struct OpticalTurbidMediumRecord {
    float leaf_area_density = 0.0f;           // m^2 leaf per m^3; 0 when homogeneous
    float leaf_characteristic_length = 0.0f;  // m, hotspot leaf size; 0 when homogeneous
    int32_t leaf_angle_type = 0;              // 0 to 5
    int32_t orientation = 1;                  // -1 or 1
    int32_t material_id = -1;                 // material whose meshes bound the medium, -1 none
    float projection_g[kProjectionTableSize] = {};  // G at view zenith j degrees
    int32_t medium_kind = kMediumKindVegetation;
    int32_t homogeneous_spectral_offset = 0;  // element offset in the spectral parameter table
    float homogeneous_temperature = 0.0f;     // K
    float extinction_majorant = 0.0f;         // 1/m
    float maximum_scattering = 0.0f;          // 1/m, <= extinction_majorant
};

static_assert(sizeof(OpticalTurbidMediumRecord) == 101 * 4, "OpticalTurbidMediumRecord is 101 words");
static_assert(std::is_standard_layout_v<OpticalTurbidMediumRecord>);
static_assert(std::is_trivially_copyable_v<OpticalTurbidMediumRecord>);
static_assert(offsetof(OpticalTurbidMediumRecord, material_id) == 4 * 4);
static_assert(offsetof(OpticalTurbidMediumRecord, projection_g) == 5 * 4);
static_assert(offsetof(OpticalTurbidMediumRecord, medium_kind) == 96 * 4);
static_assert(offsetof(OpticalTurbidMediumRecord, maximum_scattering) == 100 * 4);

// Returns true when the record is a homogeneous medium.
ORVIK_HD inline bool is_homogeneous_medium(const OpticalTurbidMediumRecord& medium) {
    return medium.medium_kind == kMediumKindHomogeneous;
}

// Returns the extinction coefficient in 1/m of the medium along direction d:
// the majorant of a homogeneous medium, else leaf area density x G(zenith of
// d), G interpolated linearly between whole degrees. d is used as given:
// callers pass unit vectors (|d.z| is clamped to 1 so a longer vector cannot
// leave acos' domain).
ORVIK_HD inline float optical_turbid_extinction(const OpticalTurbidMediumRecord& medium, Vec3f d) {
    if (is_homogeneous_medium(medium)) {
        return medium.extinction_majorant;
    }
    const float abs_z = std::fabs(d.z);
    const float theta_deg = std::acos(abs_z > 1.0f ? 1.0f : abs_z) * 57.29578f;
    float whole_deg = std::floor(theta_deg);
    // A NaN direction must not reach the integer cast (undefined behaviour);
    // it keeps index 0 and yields NaN through u.
    if (!(whole_deg >= 0.0f)) {
        whole_deg = 0.0f;
    }
    const int32_t i = whole_deg < 90.0f ? static_cast<int32_t>(whole_deg) : 90;
    const float u = theta_deg - static_cast<float>(i);
    const int32_t i2 = i < 90 ? i + 1 : 90;
    return medium.leaf_area_density * ((1.0f - u) * medium.projection_g[i] + u * medium.projection_g[i2]);
}

}  // namespace orvik
