/*
 * Translates between Python dicts and the native records of the homogeneous-water LiDAR
 * diagnostic, in both directions. On the way in, the request starts as the default record, and
 * each key that is present overwrites its field, with the boolean keys collected as bits in one
 * flags word. On the way out, a finished run is copied field by field into a fresh dict, together
 * with how and how fast it ran. No state is kept between calls, and no physical range is checked
 * here. Both directions handle Python objects, so the interpreter lock must be held.
 */
#include "models/bindings/homogeneous_water_lidar.h"

#include "core/bindings/request_keys.h"
#include "core/module_backend.h"

#include <cstdint>

namespace py = pybind11;

namespace orvik::integrator {
namespace {

// request[key] as a 32-bit float, or fallback when absent.
float request_float(const py::dict& request, const char* key, float fallback) {
    // Only absence selects the fallback; a key holding None goes on to the cast.
    if (!request.contains(key)) return fallback;
    // Python floats are doubles, so the value is narrowed here: 0.1 becomes the nearest 32-bit
    // float.
    return py::cast<float>(py::object(request[key]));
}

// request[key] as a 32-bit int, or fallback when absent.
std::int32_t request_int(const py::dict& request, const char* key, std::int32_t fallback) {
    if (!request.contains(key)) return fallback;
    // The cast takes neither a Python float nor a value outside 32 bits, so 3.0 and 2147483648
    // both raise instead of being rounded or wrapped.
    return py::cast<std::int32_t>(py::object(request[key]));
}

// request[key] as a bool; false when absent or None.
bool request_bool(const py::dict& request, const char* key) {
    if (!request.contains(key)) return false;
    const py::object value = request[key];
    // Numbers pass by their truth value, so 1 is true and 0 is false, while a string such as "yes"
    // is a cast error.
    return !value.is_none() && py::cast<bool>(value);
}

}  // namespace

HomogeneousWaterLidarRequest parse_water_lidar_request(const py::dict& d) {
    // This list has to match the keys read below: a key that is read but not listed here would be
    // reported as unknown although it takes effect.
    bindings::warn_unknown_request_keys(d, "homogeneous water LiDAR",
                                        {"exterior_refractive_index",
                                         "interior_refractive_index",
                                         "exterior_region_id",
                                         "interior_region_id",
                                         "absorption",
                                         "scattering",
                                         "density_scale",
                                         "majorant",
                                         "phase_function_id",
                                         "medium_provenance_id",
                                         "group_refractive_index",
                                         "phase_asymmetry",
                                         "phase_provenance_id",
                                         "air_path_m",
                                         "water_depth_m",
                                         "sample_depth_m",
                                         "sample_thickness_m",
                                         "incident_cosine_air",
                                         "pulse_energy",
                                         "receiver_geometric_factor",
                                         "bottom_projected_response",
                                         "waveform_minimum_range_m",
                                         "waveform_range_resolution_m",
                                         "waveform_num_bins",
                                         "deep_water_leaving",
                                         "macro_wave_mesh",
                                         "cox_munk_micro_roughness",
                                         "mesh_contains_micro_roughness"});
    // The defaults must be in place before the reads, because each read passes the field's current
    // value as its own fallback.
    HomogeneousWaterLidarRequest r = water_lidar_request_defaults();
    r.exterior_refractive_index = request_float(d, "exterior_refractive_index", r.exterior_refractive_index);
    r.interior_refractive_index = request_float(d, "interior_refractive_index", r.interior_refractive_index);
    r.exterior_region_id = request_int(d, "exterior_region_id", r.exterior_region_id);
    r.interior_region_id = request_int(d, "interior_region_id", r.interior_region_id);
    r.absorption = request_float(d, "absorption", r.absorption);
    r.scattering = request_float(d, "scattering", r.scattering);
    r.density_scale = request_float(d, "density_scale", r.density_scale);
    r.majorant = request_float(d, "majorant", r.majorant);
    // The one default that depends on another field: it is derived from the scattering just read,
    // not from the default record's value. This line therefore has to stay after the scattering
    // read, or a request that sets scattering but no phase function would get the id chosen for
    // the default scattering.
    r.phase_function_id = request_int(d, "phase_function_id", default_water_lidar_phase_function(r.scattering));
    r.medium_provenance_id = request_int(d, "medium_provenance_id", r.medium_provenance_id);
    r.group_refractive_index = request_float(d, "group_refractive_index", r.group_refractive_index);
    r.phase_asymmetry = request_float(d, "phase_asymmetry", r.phase_asymmetry);
    r.phase_provenance_id = request_int(d, "phase_provenance_id", r.phase_provenance_id);
    r.air_path_m = request_float(d, "air_path_m", r.air_path_m);
    r.water_depth_m = request_float(d, "water_depth_m", r.water_depth_m);
    r.sample_depth_m = request_float(d, "sample_depth_m", r.sample_depth_m);
    r.sample_thickness_m = request_float(d, "sample_thickness_m", r.sample_thickness_m);
    r.incident_cosine_air = request_float(d, "incident_cosine_air", r.incident_cosine_air);
    r.pulse_energy = request_float(d, "pulse_energy", r.pulse_energy);
    r.receiver_geometric_factor = request_float(d, "receiver_geometric_factor", r.receiver_geometric_factor);
    r.bottom_projected_response = request_float(d, "bottom_projected_response", r.bottom_projected_response);
    r.waveform_minimum_range_m = request_float(d, "waveform_minimum_range_m", r.waveform_minimum_range_m);
    r.waveform_range_resolution_m = request_float(d, "waveform_range_resolution_m", r.waveform_range_resolution_m);
    r.waveform_num_bins = request_int(d, "waveform_num_bins", r.waveform_num_bins);
    // The bits are only ever added. A bit already set by the defaults survives, and passing False
    // leaves the word as it was rather than clearing anything.
    if (request_bool(d, "deep_water_leaving")) r.flags |= kWaterLidarFlagDeepWaterLeaving;
    if (request_bool(d, "macro_wave_mesh")) r.flags |= kWaterLidarFlagMacroWaveMesh;
    if (request_bool(d, "cox_munk_micro_roughness")) r.flags |= kWaterLidarFlagCoxMunkMicroRoughness;
    if (request_bool(d, "mesh_contains_micro_roughness")) r.flags |= kWaterLidarFlagMeshContainsMicroRoughness;
    return r;
}

py::dict water_lidar_result_dict(const HomogeneousWaterLidarRun& run) {
    // A reference is enough, since the values are converted to Python objects before the function
    // returns and the dict keeps no link to the run.
    const HomogeneousWaterLidarResult& r = run.result;
    py::dict d;
    d["interface_reflectance"] = r.interface_reflectance;
    d["interface_transmission_product"] = r.interface_transmission_product;
    d["volume_backscatter"] = r.volume_backscatter;
    d["bottom_echo"] = r.bottom_echo;
    d["interface_arrival_time_seconds"] = r.interface_arrival_time_seconds;
    d["volume_arrival_time_seconds"] = r.volume_arrival_time_seconds;
    d["bottom_arrival_time_seconds"] = r.bottom_arrival_time_seconds;
    // The status leaves as its bare integer code, so callers compare numbers, not names.
    d["status"] = py::int_(r.status);
    // The record stores validity as a number; any nonzero value becomes True.
    d["valid"] = py::bool_(r.valid != 0);
    d["interface_bin"] = r.interface_bin;
    d["volume_bin"] = r.volume_bin;
    d["bottom_bin"] = r.bottom_bin;
    // This names the backend the module was built for, whereas "executor" and "native" below come
    // from the run itself and describe what carried it out.
    d["backend"] = backend_name(module_backend());
    d["workflow"] = "_homogeneous_water_lidar_debug";
    d["executor"] = run.execution.executor;
    d["native"] = run.execution.native;
    d["pipeline_create_jit_seconds"] = run.execution.pipeline_create_jit_seconds;
    d["dispatch_seconds"] = run.execution.dispatch_seconds;
    return d;
}

}  // namespace orvik::integrator
