#include "models/homogeneous_water_lidar.h"

#include "core/module_backend.h"

namespace py = pybind11;

namespace orvik::integrator {

float request_float(const py::dict& request, const char* key, float fallback) {
    if (!request.contains(key)) return fallback;
    return py::cast<float>(py::object(request[key]));
}

std::int32_t request_int(const py::dict& request, const char* key, std::int32_t fallback) {
    if (!request.contains(key)) return fallback;
    return py::cast<std::int32_t>(py::object(request[key]));
}

bool request_bool(const py::dict& request, const char* key) {
    if (!request.contains(key)) return false;
    const py::object value = request[key];
    return !value.is_none() && py::cast<bool>(value);
}

HomogeneousWaterLidarRequest parse_water_lidar_request(const py::dict& d) {
    HomogeneousWaterLidarRequest r{};
    r.exterior_refractive_index = request_float(d, "exterior_refractive_index", 1.0f);
    r.interior_refractive_index = request_float(d, "interior_refractive_index", 1.333f);
    r.exterior_region_id = request_int(d, "exterior_region_id", -1);
    r.interior_region_id = request_int(d, "interior_region_id", 0);
    r.absorption = request_float(d, "absorption", 0.0f);
    r.scattering = request_float(d, "scattering", 0.0f);
    r.density_scale = request_float(d, "density_scale", 1.0f);
    r.majorant = request_float(d, "majorant", 0.0f);
    // Only a scattering medium needs a phase function, so only then does the
    // default name one.
    r.phase_function_id = request_int(d, "phase_function_id", r.scattering > 0.0f ? 0 : -1);
    r.medium_provenance_id = request_int(d, "medium_provenance_id", -1);
    r.reserved[0] = 0;
    r.reserved[1] = 0;
    r.group_refractive_index = request_float(d, "group_refractive_index", 1.34f);
    r.phase_asymmetry = request_float(d, "phase_asymmetry", 0.0f);
    r.phase_provenance_id = request_int(d, "phase_provenance_id", -1);
    r.flags = kWaterLidarFlagEvaluate;
    r.air_path_m = request_float(d, "air_path_m", 0.0f);
    r.water_depth_m = request_float(d, "water_depth_m", 0.0f);
    r.sample_depth_m = request_float(d, "sample_depth_m", 0.0f);
    r.sample_thickness_m = request_float(d, "sample_thickness_m", 0.0f);
    r.incident_cosine_air = request_float(d, "incident_cosine_air", 1.0f);
    r.pulse_energy = request_float(d, "pulse_energy", 1.0f);
    r.receiver_geometric_factor = request_float(d, "receiver_geometric_factor", 1.0f);
    r.bottom_projected_response = request_float(d, "bottom_projected_response", 0.0f);
    r.waveform_minimum_range_m = request_float(d, "waveform_minimum_range_m", 0.0f);
    r.waveform_range_resolution_m = request_float(d, "waveform_range_resolution_m", 0.1f);
    r.waveform_num_bins = request_int(d, "waveform_num_bins", 100000);
    if (request_bool(d, "deep_water_leaving")) r.flags |= kWaterLidarFlagDeepWaterLeaving;
    if (request_bool(d, "macro_wave_mesh")) r.flags |= kWaterLidarFlagMacroWaveMesh;
    if (request_bool(d, "cox_munk_micro_roughness")) r.flags |= kWaterLidarFlagCoxMunkMicroRoughness;
    if (request_bool(d, "mesh_contains_micro_roughness")) r.flags |= kWaterLidarFlagMeshContainsMicroRoughness;
    return r;
}

py::dict water_lidar_result_dict(const HomogeneousWaterLidarRun& run) {
    const HomogeneousWaterLidarResult& r = run.result;
    py::dict d;
    d["interface_reflectance"] = r.interface_reflectance;
    d["interface_transmission_product"] = r.interface_transmission_product;
    d["volume_backscatter"] = r.volume_backscatter;
    d["bottom_echo"] = r.bottom_echo;
    d["interface_arrival_time_seconds"] = r.interface_arrival_time_seconds;
    d["volume_arrival_time_seconds"] = r.volume_arrival_time_seconds;
    d["bottom_arrival_time_seconds"] = r.bottom_arrival_time_seconds;
    d["status"] = py::int_(r.status);
    d["valid"] = py::bool_(r.valid != 0);
    d["interface_bin"] = r.interface_bin;
    d["volume_bin"] = r.volume_bin;
    d["bottom_bin"] = r.bottom_bin;
    d["backend"] = backend_name(module_backend());
    d["workflow"] = "_homogeneous_water_lidar_debug";
    d["executor"] = run.execution.executor;
    d["native"] = run.execution.native;
    d["pipeline_create_jit_seconds"] = run.execution.pipeline_create_jit_seconds;
    d["dispatch_seconds"] = run.execution.dispatch_seconds;
    return d;
}

}  // namespace orvik::integrator
