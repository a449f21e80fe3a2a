#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "closure_twin_records.h"
#include "shared/material_records.h"
#include "shared/optical_records.h"

layout(std430, binding = 2) readonly buffer Spectral { float spectral_table[]; };
layout(std430, binding = 3) readonly buffer Fields { DevicePropertyField property_fields[]; };
layout(std430, binding = 4) readonly buffer Closures { DeviceSurfaceClosure surface_closures[]; };
layout(std430, binding = 5) readonly buffer Thermal { DeviceThermalClosure thermal_closures[]; };
layout(std430, binding = 6) readonly buffer Materials { BackwardOpticalMaterialRecord materials[]; };

#include "lib/field_surface.glsl"

TWIN_TABLES(FieldSurfaceCase, FieldSurfaceResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    FieldSurfaceCase c = cases[i];
    // Three bands, their wavelengths after the parameters.
    MaterialTablesView view = MaterialTablesView(SpectralParamsView(c.param_count), c.field_count,
                                                 c.surface_closure_count, c.thermal_closure_count, 3, 3,
                                                 c.constant_profile != 0u, -1);
    BackwardOpticalMaterialRecord material = materials[c.material];
    ShadingContext site = default_shading_context();
    site.shading_normal = c.shading_normal.xyz;
    results[i].value = evaluate_field_surface(view, material, c.band, c.first.xyz, c.second.xyz, c.side != 0u,
                                              c.thermal != 0u, site, c.has_hit != 0u);
    results[i].albedo = field_surface_albedo(view, material, c.band, c.side != 0u, site);
    FieldScatteringRequest request;
    request.has_hit = c.has_hit != 0u;
    request.side = c.side != 0u;
    request.direction_only = c.direction_only != 0u;
    request.first = c.first.xyz;
    request.uniforms = c.uniforms.xyz;
    sample_field_surface_scattering(view, material, site, request);
    results[i].sample_direction = vec4(request.sample_out.direction, 0.0);
    results[i].world = vec4(rotate_to_normal_frame(request.sample_out.direction, c.shading_normal.xyz), 0.0);
    results[i].pdf = request.pdf;
    results[i].sample_valid = request.sample_out.valid ? 1u : 0u;
}
