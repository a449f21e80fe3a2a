#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "models/water_lidar_device_records.h"

// The request read field by field and written back as raw words in
// declaration order; its first twelve words are then written through the
// fields of a result record.
struct WaterLidarEcho {
    uint request_words[27];
    HomogeneousWaterLidarResult result;
};

TWIN_TABLES(HomogeneousWaterLidarRequest, WaterLidarEcho)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    HomogeneousWaterLidarRequest r = cases[i];
    uint w[27];
    w[0] = floatBitsToUint(r.exterior_refractive_index);
    w[1] = floatBitsToUint(r.interior_refractive_index);
    w[2] = uint(r.exterior_region_id);
    w[3] = uint(r.interior_region_id);
    w[4] = floatBitsToUint(r.absorption);
    w[5] = floatBitsToUint(r.scattering);
    w[6] = floatBitsToUint(r.density_scale);
    w[7] = floatBitsToUint(r.majorant);
    w[8] = uint(r.phase_function_id);
    w[9] = uint(r.medium_provenance_id);
    w[10] = r.reserved[0];
    w[11] = r.reserved[1];
    w[12] = floatBitsToUint(r.group_refractive_index);
    w[13] = floatBitsToUint(r.phase_asymmetry);
    w[14] = uint(r.phase_provenance_id);
    w[15] = r.flags;
    w[16] = floatBitsToUint(r.air_path_m);
    w[17] = floatBitsToUint(r.water_depth_m);
    w[18] = floatBitsToUint(r.sample_depth_m);
    w[19] = floatBitsToUint(r.sample_thickness_m);
    w[20] = floatBitsToUint(r.incident_cosine_air);
    w[21] = floatBitsToUint(r.pulse_energy);
    w[22] = floatBitsToUint(r.receiver_geometric_factor);
    w[23] = floatBitsToUint(r.bottom_projected_response);
    w[24] = floatBitsToUint(r.waveform_minimum_range_m);
    w[25] = floatBitsToUint(r.waveform_range_resolution_m);
    w[26] = uint(r.waveform_num_bins);
    results[i].result.interface_reflectance = uintBitsToFloat(w[0]);
    results[i].result.interface_transmission_product = uintBitsToFloat(w[1]);
    results[i].result.volume_backscatter = uintBitsToFloat(w[2]);
    results[i].result.bottom_echo = uintBitsToFloat(w[3]);
    results[i].result.interface_arrival_time_seconds = uintBitsToFloat(w[4]);
    results[i].result.volume_arrival_time_seconds = uintBitsToFloat(w[5]);
    results[i].result.bottom_arrival_time_seconds = uintBitsToFloat(w[6]);
    results[i].result.status = w[7];
    results[i].result.valid = int(w[8]);
    results[i].result.interface_bin = int(w[9]);
    results[i].result.volume_bin = int(w[10]);
    results[i].result.bottom_bin = int(w[11]);
    results[i].request_words = w;
}
