#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "sky_twin_records.h"

layout(std430, binding = 2) readonly buffer Spectral { float spectral_table[]; };

#include "lib/emission.glsl"
#include "lib/sky.glsl"

TWIN_TABLES(SkyCase, SkyResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    SkyCase c = cases[i];
    SpectralParamsView params = SpectralParamsView(c.param_count);
    SkyView sky = SkyView(c.isotropic_offset, c.directional_offset, c.hosek_wilkie_offset, c.hosek_wilkie_sun.xyz);
    vec3 d = c.direction.xyz;
    results[i].table = lookup_sky_table(params, c.directional_offset, d, c.band);
    results[i].hosek_wilkie = hosek_wilkie_radiance(params, c.hosek_wilkie_offset, c.hosek_wilkie_sun.xyz, d, c.band);
    results[i].isotropic = isotropic_sky_radiance(params, c.isotropic_offset, c.band);
    results[i].sky = sky_radiance(params, sky, d, c.band);
    results[i].thermal_sky = thermal_sky_radiance(params, sky, d, c.band);
    results[i].sun = sun_irradiance(params, c.sun_spectral_offset, c.band);
    EmissionPlaneSample s =
        sample_sky_emission_plane(c.box_min.xyz, c.box_max.xyz, c.u[0], c.u[1], c.u[2], c.u[3], c.u[4]);
    results[i].sky_plane_origin = vec4(s.origin, 0.0);
    results[i].sky_plane_direction = vec4(s.direction, 0.0);
    results[i].sky_area_ratio = s.area_ratio;
    EmissionPlaneSample t =
        sample_sun_emission_plane(c.box_min.xyz, c.box_max.xyz, -c.sun_direction.xyz, c.u[0], c.u[1], c.u[2]);
    results[i].sun_plane_origin = vec4(t.origin, 0.0);
    results[i].sun_area_ratio = t.area_ratio;
    EmissionSceneView scene =
        EmissionSceneView(params, c.sun_direction.xyz, c.sun_spectral_offset, sky, c.num_repetitions, c.scene_x_size,
                          c.scene_y_size, c.box_min.xyz, c.box_max.xyz);
    Pcg32 stream = Pcg32(uvec2(0u), uvec2(1u, 0u));
    PhotonStart start;
    bool emitted = emit_photon(scene, c.photon, c.extent_x, c.extent_y, c.total_weight, c.sun_probability,
                               c.band_count, stream, start);
    results[i].emitted = emitted ? 1u : 0u;
    if (emitted) {
        results[i].photon_origin = vec4(start.origin, 0.0);
        results[i].photon_direction = vec4(start.direction, 0.0);
        results[i].photon_weight = start.weight;
        results[i].from_sun = start.from_sun ? 1u : 0u;
        results[i].repetitive = start.repetitive ? 1u : 0u;
        results[i].repetitions = start.repetitions;
        for (int b = 0; b < 4; ++b) results[i].spectrum[b] = b < c.band_count ? photon_spectrum(scene, start, b) : 0.0;
    }
    results[i].state = stream.state;
    results[i].inc = stream.inc;
}
