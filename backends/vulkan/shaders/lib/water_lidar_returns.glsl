// Closed-form bathymetric LiDAR returns of one pulse, the twin of
// models/water_lidar_returns.h. Arrival times are formed in single
// precision (the host sums in double and rounds once), so a time may differ
// from the host's in its last place.
#ifndef ORVIK_LIB_WATER_LIDAR_RETURNS_GLSL
#define ORVIK_LIB_WATER_LIDAR_RETURNS_GLSL

#include "lib/phase.glsl"
#include "models/water_lidar_device_records.h"

struct WaterInterfaceCrossing {
    float reflectance;
    float transmittance;
    float transmitted_cosine;
    float index_ratio;
    int far_region_id;
    bool total_internal_reflection;
    bool valid;
};

bool water_lidar_finite(float x) { return !isnan(x) && !isinf(x); }

bool water_lidar_finite_non_negative(float x) { return water_lidar_finite(x) && x >= 0.0; }

bool water_interface_valid(HomogeneousWaterLidarRequest r) {
    return water_lidar_finite(r.exterior_refractive_index) && r.exterior_refractive_index > 0.0 &&
           water_lidar_finite(r.interior_refractive_index) && r.interior_refractive_index > 0.0 &&
           r.exterior_region_id >= -1 && r.interior_region_id >= 0 && r.exterior_region_id != r.interior_region_id;
}

WaterInterfaceCrossing water_interface_fresnel(HomogeneousWaterLidarRequest r, float cosine, bool from_exterior) {
    WaterInterfaceCrossing c = WaterInterfaceCrossing(0.0, 0.0, 0.0, 1.0, -1, false, false);
    if (!water_interface_valid(r) || !water_lidar_finite(cosine)) return c;
    float n_in = from_exterior ? r.exterior_refractive_index : r.interior_refractive_index;
    float n_out = from_exterior ? r.interior_refractive_index : r.exterior_refractive_index;
    c.index_ratio = n_in / n_out;
    float cos_i = min(max(abs(cosine), 0.0), 1.0);
    float sin2_t = (1.0 - cos_i * cos_i) * c.index_ratio * c.index_ratio;
    if (sin2_t >= 1.0) {
        c.total_internal_reflection = true;
        c.reflectance = 1.0;
        c.transmitted_cosine = 0.0;
    } else {
        float cos_t = sqrt(1.0 - sin2_t);
        float r_s = (n_in * cos_i - n_out * cos_t) / max(abs(n_out * cos_t + n_in * cos_i), 1e-20);
        float r_p = (n_out * cos_i - n_in * cos_t) / max(abs(n_out * cos_i + n_in * cos_t), 1e-20);
        c.reflectance = (r_s * r_s + r_p * r_p) / 2.0;
        c.transmitted_cosine = cos_t;
    }
    c.transmittance = 1.0 - c.reflectance;
    bool stays = c.total_internal_reflection;
    if (from_exterior) {
        c.far_region_id = stays ? r.exterior_region_id : r.interior_region_id;
    } else {
        c.far_region_id = stays ? r.interior_region_id : r.exterior_region_id;
    }
    c.valid = true;
    return c;
}

bool water_lidar_request_valid(HomogeneousWaterLidarRequest r) {
    if (!water_interface_valid(r)) return false;
    if (!water_lidar_finite_non_negative(r.absorption) || !water_lidar_finite_non_negative(r.scattering) ||
        !water_lidar_finite_non_negative(r.density_scale) || !water_lidar_finite_non_negative(r.majorant)) {
        return false;
    }
    if (r.phase_function_id < -1 || r.medium_provenance_id < -1 || r.phase_provenance_id < -1) return false;
    float sigma_a = r.absorption * r.density_scale;
    float sigma_s = r.scattering * r.density_scale;
    float sigma_t = sigma_a + sigma_s;
    if (!water_lidar_finite_non_negative(sigma_t)) return false;
    if (!(abs(sigma_t - sigma_a - sigma_s) <= max(1.0, sigma_t) * 1e-6)) return false;
    if (sigma_s > 0.0 && r.phase_function_id < 0) return false;
    if (r.reserved[0] != 0u || r.reserved[1] != 0u) return false;
    if (!water_lidar_finite(r.group_refractive_index) || !(r.group_refractive_index >= 1.0)) return false;
    if (!water_lidar_finite(r.phase_asymmetry) || !(abs(r.phase_asymmetry) < 1.0)) return false;
    if (!water_lidar_finite_non_negative(r.air_path_m) || !water_lidar_finite_non_negative(r.water_depth_m) ||
        !water_lidar_finite_non_negative(r.sample_depth_m) || !water_lidar_finite_non_negative(r.sample_thickness_m)) {
        return false;
    }
    if (r.sample_depth_m > r.water_depth_m) return false;
    if (!water_lidar_finite(r.incident_cosine_air)) return false;
    if (!water_lidar_finite_non_negative(r.pulse_energy) ||
        !water_lidar_finite_non_negative(r.receiver_geometric_factor) ||
        !water_lidar_finite_non_negative(r.bottom_projected_response)) {
        return false;
    }
    if (!water_lidar_finite_non_negative(r.waveform_minimum_range_m)) return false;
    if (!water_lidar_finite(r.waveform_range_resolution_m) || !(r.waveform_range_resolution_m > 0.0)) return false;
    return r.waveform_num_bins > 0;
}

float water_lidar_arrival_seconds(float air_path_m, float water_path_m, float group_index) {
    return (max(air_path_m, 0.0) + max(water_path_m, 0.0) * group_index) * (2.0 / 299792458.0);
}

int water_lidar_bin(float time_seconds, HomogeneousWaterLidarRequest r) {
    if (!(time_seconds >= 0.0) || !(r.waveform_range_resolution_m > 0.0) || r.waveform_num_bins <= 0) return -1;
    float range_m = time_seconds * 0.5 * 299792458.0;
    float position = (range_m - r.waveform_minimum_range_m) / r.waveform_range_resolution_m;
    // A bin count above 2^24 rounds as a float; no waveform is that long.
    if (!(position >= 0.0) || !(position < float(r.waveform_num_bins))) return -1;
    return int(position);
}

// The share of a layer's slant path x = 2 c L that single backscatter keeps,
// (1 - exp(-x)) / x; the series avoids the cancellation as x -> 0.
float water_layer_attenuation_share(float x) {
    if (x < 0.03) return 1.0 - x * (0.5 - x * (1.0 / 6.0 - x * (1.0 / 24.0)));
    return (1.0 - exp(-x)) / x;
}

// The thickness (m) of the sample layer that lies in the water: a layer
// reaching past the bottom backscatters down to the bottom only.
float water_sample_layer_thickness(HomogeneousWaterLidarRequest r) {
    return min(r.sample_thickness_m, r.water_depth_m - r.sample_depth_m);
}

// scale times the layer's slant path L times that share at attenuation c; a
// layer whose 2 c L overflows float is thick: 1 / (2 c), or the largest float
// without attenuation.
float water_layer_backscatter(float scale, float layer_path_m, float sigma_t) {
    float x = 2.0 * layer_path_m * sigma_t;
    if (water_lidar_finite(x)) return scale * layer_path_m * water_layer_attenuation_share(x);
    return scale * (sigma_t > 0.0 ? 0.5 / sigma_t : 3.40282347e38);
}

HomogeneousWaterLidarResult evaluate_water_lidar_returns(HomogeneousWaterLidarRequest r) {
    HomogeneousWaterLidarResult result =
        HomogeneousWaterLidarResult(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, kWaterLidarStatusEvaluated, 0, -1, -1, -1);
    if ((r.flags & kWaterLidarFlagEvaluate) == 0u) {
        result.status = kWaterLidarStatusNotRequested;
        return result;
    }
    if ((r.flags & kWaterLidarFlagDeepWaterLeaving) != 0u) {
        result.status = kWaterLidarStatusDeepWaterLeaving;
        return result;
    }
    const uint double_roughness =
        kWaterLidarFlagMacroWaveMesh | kWaterLidarFlagCoxMunkMicroRoughness | kWaterLidarFlagMeshContainsMicroRoughness;
    if ((r.flags & double_roughness) == double_roughness) {
        result.status = kWaterLidarStatusDoubleMicroRoughness;
        return result;
    }
    if (!water_lidar_request_valid(r)) return result;

    WaterInterfaceCrossing down = water_interface_fresnel(r, r.incident_cosine_air, true);
    WaterInterfaceCrossing up = water_interface_fresnel(r, down.transmitted_cosine, false);
    if (!down.valid || !up.valid || down.total_internal_reflection || up.total_internal_reflection) return result;

    float sigma_a = r.absorption * r.density_scale;
    float sigma_s = r.scattering * r.density_scale;
    float transmission = down.transmittance * up.transmittance;
    float slant = 1.0 / max(down.transmitted_cosine, 1e-20);
    float backscatter_per_m = henyey_greenstein(r.phase_asymmetry, -1.0) * sigma_s;
    float sample_path_m = slant * r.sample_depth_m;
    float bottom_path_m = slant * r.water_depth_m;
    float sample_attenuation = exp(-2.0 * max(sample_path_m, 0.0) * (sigma_s + sigma_a));
    float bottom_attenuation = exp(-2.0 * max(bottom_path_m, 0.0) * (sigma_s + sigma_a));
    float gain = r.pulse_energy * r.receiver_geometric_factor * transmission;

    result.interface_reflectance = down.reflectance;
    result.interface_transmission_product = transmission;
    float layer_path_m = slant * water_sample_layer_thickness(r);
    result.volume_backscatter =
        water_layer_backscatter(sample_attenuation * gain * backscatter_per_m, layer_path_m, sigma_s + sigma_a);
    result.bottom_echo = bottom_attenuation * gain * r.bottom_projected_response;
    result.interface_arrival_time_seconds = water_lidar_arrival_seconds(r.air_path_m, 0.0, r.group_refractive_index);
    result.volume_arrival_time_seconds =
        water_lidar_arrival_seconds(r.air_path_m, sample_path_m, r.group_refractive_index);
    result.bottom_arrival_time_seconds =
        water_lidar_arrival_seconds(r.air_path_m, bottom_path_m, r.group_refractive_index);
    result.interface_bin = water_lidar_bin(result.interface_arrival_time_seconds, r);
    result.volume_bin = water_lidar_bin(result.volume_arrival_time_seconds, r);
    result.bottom_bin = water_lidar_bin(result.bottom_arrival_time_seconds, r);
    result.valid = 1;
    return result;
}

#endif
