// Closed-form bathymetric LiDAR returns for one pulse over a flat air-water
// interface above a homogeneous water column with a bottom: Fresnel crossings
// down and up (unpolarised, with total internal reflection), a slant factor
// from the refracted cosine, single backscatter from a Henyey-Greenstein
// medium at 180 degrees, two-way Beer-Lambert attenuation, a bottom echo, and
// arrival times with the group index in water. Shared by the CPU diagnostic and
// the device kernels; invalid input yields valid = 0, never an exception.
#pragma once

#include "core/shading/phase.h"
#include "core/device/host_device.h"
#include "models/water_lidar_records.h"

#include <cmath>
#include <cstdint>

namespace orvik::integrator {

// One crossing of the interface.
struct WaterInterfaceCrossing {
    float reflectance;           // Fresnel reflectance R
    float transmittance;         // 1 - R
    float transmitted_cosine;    // cosine of the refracted direction; 0 after total internal reflection
    float index_ratio;           // n_in / n_out
    std::int32_t far_region_id;  // region the pulse continues in
    bool total_internal_reflection;
    bool valid;
};

namespace water_lidar_detail {

ORVIK_HD inline bool finite(float x) {
#if defined(__CUDA_ARCH__)
    return isfinite(x);
#else
    return std::isfinite(x);
#endif
}

ORVIK_HD inline bool finite_non_negative(float x) { return finite(x) && x >= 0.0f; }

ORVIK_HD inline float max_f(float a, float b) { return a > b ? a : b; }

ORVIK_HD inline float min_f(float a, float b) { return a < b ? a : b; }

}  // namespace water_lidar_detail

// Speed of light used for water-LiDAR travel times, m/s.
inline constexpr double kWaterLidarSpeedOfLight = 299792458.0;

// True when both refractive indices are finite and positive and the region
// ids name two different regions (exterior >= -1, interior >= 0).
ORVIK_HD inline bool water_interface_valid(const HomogeneousWaterLidarRequest& r) {
    using namespace water_lidar_detail;
    return finite(r.exterior_refractive_index) && r.exterior_refractive_index > 0.0f &&
           finite(r.interior_refractive_index) && r.interior_refractive_index > 0.0f && r.exterior_region_id >= -1 &&
           r.interior_region_id >= 0 && r.exterior_region_id != r.interior_region_id;
}

// The crossing at incidence cosine `cosine` (sign ignored, clamped to [0, 1]),
// downwards when from_exterior. Not valid (R = 0, ratio 1, region -1) for an
// invalid interface or a non-finite cosine.
ORVIK_HD inline WaterInterfaceCrossing water_interface_fresnel(const HomogeneousWaterLidarRequest& r, float cosine,
                                                               bool from_exterior) {
    using namespace water_lidar_detail;
    WaterInterfaceCrossing c{0.0f, 0.0f, 0.0f, 1.0f, -1, false, false};
    if (!water_interface_valid(r) || !finite(cosine)) return c;
    const float n_in = from_exterior ? r.exterior_refractive_index : r.interior_refractive_index;
    const float n_out = from_exterior ? r.interior_refractive_index : r.exterior_refractive_index;
    c.index_ratio = n_in / n_out;
    const float cos_i = min_f(max_f(fabsf(cosine), 0.0f), 1.0f);
    const float sin2_t = (1.0f - cos_i * cos_i) * c.index_ratio * c.index_ratio;
    if (sin2_t >= 1.0f) {
        c.total_internal_reflection = true;
        c.reflectance = 1.0f;
        c.transmitted_cosine = 0.0f;
    } else {
        const float cos_t = sqrtf(1.0f - sin2_t);
        // The 1e-20 floors only guard a zero denominator at grazing incidence.
        const float r_s = (n_in * cos_i - n_out * cos_t) / max_f(fabsf(n_out * cos_t + n_in * cos_i), 1e-20f);
        const float r_p = (n_out * cos_i - n_in * cos_t) / max_f(fabsf(n_out * cos_i + n_in * cos_t), 1e-20f);
        c.reflectance = (r_s * r_s + r_p * r_p) / 2.0f;
        c.transmitted_cosine = cos_t;
    }
    c.transmittance = 1.0f - c.reflectance;
    const bool stays = c.total_internal_reflection;
    if (from_exterior) {
        c.far_region_id = stays ? r.exterior_region_id : r.interior_region_id;
    } else {
        c.far_region_id = stays ? r.interior_region_id : r.exterior_region_id;
    }
    c.valid = true;
    return c;
}

// True when the request describes an evaluable configuration: a valid
// interface, a consistent homogeneous medium, |g| < 1, a group index >= 1,
// finite non-negative geometry with the sample inside the water column, and a
// waveform with positive bin width and count.
ORVIK_HD inline bool water_lidar_request_valid(const HomogeneousWaterLidarRequest& r) {
    using namespace water_lidar_detail;
    if (!water_interface_valid(r)) return false;
    if (!finite_non_negative(r.absorption) || !finite_non_negative(r.scattering) ||
        !finite_non_negative(r.density_scale) || !finite_non_negative(r.majorant)) {
        return false;
    }
    if (r.phase_function_id < -1 || r.medium_provenance_id < -1 || r.phase_provenance_id < -1) return false;
    const float sigma_a = r.absorption * r.density_scale;
    const float sigma_s = r.scattering * r.density_scale;
    const float sigma_t = sigma_a + sigma_s;
    if (!finite_non_negative(sigma_t)) return false;
    if (!(fabsf(sigma_t - sigma_a - sigma_s) <= max_f(1.0f, sigma_t) * 1e-6f)) return false;
    if (sigma_s > 0.0f && r.phase_function_id < 0) return false;
    if (r.reserved[0] != 0u || r.reserved[1] != 0u) return false;
    if (!finite(r.group_refractive_index) || !(r.group_refractive_index >= 1.0f)) return false;
    if (!finite(r.phase_asymmetry) || !(fabsf(r.phase_asymmetry) < 1.0f)) return false;
    if (!finite_non_negative(r.air_path_m) || !finite_non_negative(r.water_depth_m) ||
        !finite_non_negative(r.sample_depth_m) || !finite_non_negative(r.sample_thickness_m)) {
        return false;
    }
    if (r.sample_depth_m > r.water_depth_m) return false;
    if (!finite(r.incident_cosine_air)) return false;
    if (!finite_non_negative(r.pulse_energy) || !finite_non_negative(r.receiver_geometric_factor) ||
        !finite_non_negative(r.bottom_projected_response)) {
        return false;
    }
    if (!finite_non_negative(r.waveform_minimum_range_m)) return false;
    if (!finite(r.waveform_range_resolution_m) || !(r.waveform_range_resolution_m > 0.0f)) return false;
    return r.waveform_num_bins > 0;
}

// Two-way travel time (s) over an air path and a water path (m); the water
// path is slowed by the group refractive index.
ORVIK_HD inline double water_lidar_arrival_seconds(float air_path_m, float water_path_m, float group_index) {
    using namespace water_lidar_detail;
    return (static_cast<double>(max_f(air_path_m, 0.0f)) +
            static_cast<double>(max_f(water_path_m, 0.0f)) * static_cast<double>(group_index)) *
           2.0 / kWaterLidarSpeedOfLight;
}

// Waveform bin of a two-way time (s): floor((range - minimum) / resolution),
// or -1 when the time is negative or the range falls outside the waveform,
// including ranges less than one bin below its minimum.
ORVIK_HD inline std::int32_t water_lidar_bin(float time_seconds, const HomogeneousWaterLidarRequest& r) {
    if (!(time_seconds >= 0.0f) || !(r.waveform_range_resolution_m > 0.0f) || r.waveform_num_bins <= 0) return -1;
    const float range_m = time_seconds * 0.5f * 299792458.0f;
    const float position = (range_m - r.waveform_minimum_range_m) / r.waveform_range_resolution_m;
    // Compared before the conversion, which is undefined outside the int range.
    if (!(position >= 0.0f) || !(static_cast<double>(position) < static_cast<double>(r.waveform_num_bins))) return -1;
    return static_cast<std::int32_t>(position);
}

// The share of a layer's slant path x = 2 c L that single backscatter keeps,
// (1 - exp(-x)) / x: a thin layer weighs its full path, a thick one the
// attenuation inside it. The series avoids the cancellation as x -> 0.
ORVIK_HD inline float water_layer_attenuation_share(float x) {
    if (x < 0.03f) return 1.0f - x * (0.5f - x * (1.0f / 6.0f - x * (1.0f / 24.0f)));
    return (1.0f - expf(-x)) / x;
}

// The thickness (m) of the sample layer that lies in the water: a layer
// reaching past the bottom backscatters down to the bottom only.
ORVIK_HD inline float water_sample_layer_thickness(const HomogeneousWaterLidarRequest& r) {
    return water_lidar_detail::min_f(r.sample_thickness_m, r.water_depth_m - r.sample_depth_m);
}

// scale times the layer's slant path L times that share at attenuation c. A
// layer whose 2 c L overflows float is thick: its limit 1 / (2 c), or the
// largest float without attenuation.
ORVIK_HD inline float water_layer_backscatter(float scale, float layer_path_m, float sigma_t) {
    const float x = 2.0f * layer_path_m * sigma_t;
    if (water_lidar_detail::finite(x)) return scale * layer_path_m * water_layer_attenuation_share(x);
    return scale * (sigma_t > 0.0f ? 0.5f / sigma_t : 3.40282347e38f);
}

// The returns of one pulse: interface reflectance and two-way transmission,
// volume backscatter of the water in the layer at sample_depth_m (down to
// the bottom at most) and the bottom echo (in
// units of pulse_energy), two-way arrival times (s) and their bins. Status 1
// to 3 and invalid requests come back with valid 0, zero values and bins -1.
ORVIK_HD inline HomogeneousWaterLidarResult evaluate_water_lidar_returns(const HomogeneousWaterLidarRequest& r) {
    using namespace water_lidar_detail;
    HomogeneousWaterLidarResult out{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, kWaterLidarStatusEvaluated,
                                    0,    -1,   -1,   -1};
    if ((r.flags & kWaterLidarFlagEvaluate) == 0u) {
        out.status = kWaterLidarStatusNotRequested;
        return out;
    }
    if ((r.flags & kWaterLidarFlagDeepWaterLeaving) != 0u) {
        out.status = kWaterLidarStatusDeepWaterLeaving;
        return out;
    }
    constexpr std::uint32_t double_roughness =
        kWaterLidarFlagMacroWaveMesh | kWaterLidarFlagCoxMunkMicroRoughness | kWaterLidarFlagMeshContainsMicroRoughness;
    if ((r.flags & double_roughness) == double_roughness) {
        out.status = kWaterLidarStatusDoubleMicroRoughness;
        return out;
    }
    if (!water_lidar_request_valid(r)) return out;

    const WaterInterfaceCrossing down = water_interface_fresnel(r, r.incident_cosine_air, true);
    const WaterInterfaceCrossing up = water_interface_fresnel(r, down.transmitted_cosine, false);
    if (!down.valid || !up.valid || down.total_internal_reflection || up.total_internal_reflection) return out;

    const float sigma_a = r.absorption * r.density_scale;
    const float sigma_s = r.scattering * r.density_scale;
    const float transmission = down.transmittance * up.transmittance;
    // Vertical depths become slant paths along the refracted direction; the
    // floor guards a division by zero at grazing refraction.
    const float slant = 1.0f / max_f(down.transmitted_cosine, 1e-20f);
    const float backscatter_per_m = henyey_greenstein(r.phase_asymmetry, -1.0f) * sigma_s;
    const float sample_path_m = slant * r.sample_depth_m;
    const float bottom_path_m = slant * r.water_depth_m;
    const float sample_attenuation = expf(-2.0f * max_f(sample_path_m, 0.0f) * (sigma_s + sigma_a));
    const float bottom_attenuation = expf(-2.0f * max_f(bottom_path_m, 0.0f) * (sigma_s + sigma_a));
    const float gain = r.pulse_energy * r.receiver_geometric_factor * transmission;

    out.interface_reflectance = down.reflectance;
    out.interface_transmission_product = transmission;
    const float layer_path_m = slant * water_sample_layer_thickness(r);
    out.volume_backscatter =
        water_layer_backscatter(sample_attenuation * gain * backscatter_per_m, layer_path_m, sigma_s + sigma_a);
    out.bottom_echo = bottom_attenuation * gain * r.bottom_projected_response;
    out.interface_arrival_time_seconds =
        static_cast<float>(water_lidar_arrival_seconds(r.air_path_m, 0.0f, r.group_refractive_index));
    out.volume_arrival_time_seconds =
        static_cast<float>(water_lidar_arrival_seconds(r.air_path_m, sample_path_m, r.group_refractive_index));
    out.bottom_arrival_time_seconds =
        static_cast<float>(water_lidar_arrival_seconds(r.air_path_m, bottom_path_m, r.group_refractive_index));
    out.interface_bin = water_lidar_bin(out.interface_arrival_time_seconds, r);
    out.volume_bin = water_lidar_bin(out.volume_arrival_time_seconds, r);
    out.bottom_bin = water_lidar_bin(out.bottom_arrival_time_seconds, r);
    out.valid = 1;
    return out;
}

}  // namespace orvik::integrator
