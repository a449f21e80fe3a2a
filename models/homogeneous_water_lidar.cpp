/*
 * Fills the default request record of the homogeneous-water LiDAR diagnostic; its phase function
 * is derived from the default scattering, so the two cannot disagree.
 */
#include "models/homogeneous_water_lidar.h"

namespace orvik::integrator {

std::int32_t default_water_lidar_phase_function(float scattering) {
    // Only a scattering medium needs a phase function, so only then does the
    // default name one.
    return scattering > 0.0f ? 0 : -1;
}

HomogeneousWaterLidarRequest water_lidar_request_defaults() {
    // Value-initialisation comes first, so a member not assigned below is not left indeterminate.
    HomogeneousWaterLidarRequest r{};
    r.exterior_refractive_index = 1.0f;
    r.interior_refractive_index = 1.333f;
    r.exterior_region_id = -1;
    r.interior_region_id = 0;
    r.absorption = 0.0f;
    r.scattering = 0.0f;
    r.density_scale = 1.0f;
    r.majorant = 0.0f;
    // Must follow the assignment of scattering, which it reads; 0 gives -1 here.
    r.phase_function_id = default_water_lidar_phase_function(r.scattering);
    r.medium_provenance_id = -1;
    r.reserved[0] = 0;
    r.reserved[1] = 0;
    r.group_refractive_index = 1.34f;
    r.phase_asymmetry = 0.0f;
    r.phase_provenance_id = -1;
    r.flags = kWaterLidarFlagEvaluate;
    r.air_path_m = 0.0f;
    r.water_depth_m = 0.0f;
    r.sample_depth_m = 0.0f;
    r.sample_thickness_m = 0.0f;
    r.incident_cosine_air = 1.0f;
    r.pulse_energy = 1.0f;
    r.receiver_geometric_factor = 1.0f;
    r.bottom_projected_response = 0.0f;
    r.waveform_minimum_range_m = 0.0f;
    r.waveform_range_resolution_m = 0.1f;
    // With a minimum range of 0 and a resolution of 0.1 m, this many bins reach 10,000 m.
    r.waveform_num_bins = 100000;
    return r;
}

}  // namespace orvik::integrator
