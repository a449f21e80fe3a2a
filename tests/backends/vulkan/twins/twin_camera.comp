#version 460
#extension GL_GOOGLE_include_directive : require
#include "lib/camera.glsl"
#include "lib/radiometer.glsl"
#include "harness.glsl"
#include "camera_twin_records.h"

TWIN_TABLES(CameraCase, CameraResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    CameraCase c = cases[i];
    CameraRay ray = generate_camera_ray(c.sensor, c.x, c.y, c.jx, c.jy);
    RayDifferential diff = camera_ray_differentials(c.sensor, c.x, c.y, c.jx, c.jy, ray.origin, ray.direction);
    SurfaceFootprint f = project_ray_differentials(diff, c.position.xyz, c.normal.xyz, c.du.xyz, c.dv.xyz);
    vec3 cone = vec3(0.0);
    float cone_weight = sample_sun_or_sensor_cone(c.sensor, c.sun.xyz, c.ua, c.ub, c.uc, cone);
    Pcg32 rng = photon_stream(c.photon);
    vec3 drawn = vec3(0.0);
    float drawn_weight = sample_radiometer_direction(c.sensor, c.sun.xyz, rng, drawn);
    results[i].origin = vec4(ray.origin, 0.0);
    results[i].direction = vec4(ray.direction, 0.0);
    results[i].x_origin = vec4(diff.x_origin, 0.0);
    results[i].x_direction = vec4(diff.x_direction, 0.0);
    results[i].y_origin = vec4(diff.y_origin, 0.0);
    results[i].y_direction = vec4(diff.y_direction, 0.0);
    results[i].axis = vec4(camera_axis(c.sensor), 0.0);
    results[i].cone = vec4(cone, 0.0);
    results[i].drawn = vec4(drawn, 0.0);
    results[i].footprint =
        float[8](f.dudx, f.dvdx, f.dudy, f.dvdy, f.dpdx_x, f.dpdx_y, f.dpdy_x, f.dpdy_y);
    results[i].ray_valid = ray.valid ? 1u : 0u;
    results[i].differential_valid = diff.valid ? 1u : 0u;
    results[i].footprint_valid = f.valid ? 1u : 0u;
    results[i].cone_weight = cone_weight;
    results[i].drawn_weight = drawn_weight;
}
