// The optical turbid medium record: a closed volume filled with statistically
// described leaves (vegetation) or with a homogeneous participating medium.
//
// The record (optical_turbid_medium_record.h) is 101 four-byte words in fixed
// positions; device backends upload the table unchanged, so the layout is
// checked below and must not change.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/device/host_device.h"
#include "core/device/leaf_projection.h"
#include "core/device/optical_turbid_medium_record.h"
#include "core/device/vec3.h"

namespace orvik {

static_assert(sizeof(OpticalTurbidMediumRecord) == 101 * 4, "OpticalTurbidMediumRecord is 101 words");
static_assert(std::is_standard_layout_v<OpticalTurbidMediumRecord>);
static_assert(std::is_trivially_copyable_v<OpticalTurbidMediumRecord>);
static_assert(offsetof(OpticalTurbidMediumRecord, leaf_characteristic_length) == 1 * 4);
static_assert(offsetof(OpticalTurbidMediumRecord, leaf_angle_type) == 2 * 4);
static_assert(offsetof(OpticalTurbidMediumRecord, orientation) == 3 * 4);
static_assert(offsetof(OpticalTurbidMediumRecord, material_id) == 4 * 4);
static_assert(offsetof(OpticalTurbidMediumRecord, projection_g) == 5 * 4);
static_assert(offsetof(OpticalTurbidMediumRecord, medium_kind) == 96 * 4);
static_assert(offsetof(OpticalTurbidMediumRecord, homogeneous_spectral_offset) == 97 * 4);
static_assert(offsetof(OpticalTurbidMediumRecord, homogeneous_temperature) == 98 * 4);
static_assert(offsetof(OpticalTurbidMediumRecord, extinction_majorant) == 99 * 4);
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
