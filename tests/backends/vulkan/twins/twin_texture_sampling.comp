#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "texture_twin_records.h"
#include "shared/material_records.h"

layout(std430, binding = 2) readonly buffer Fields { DevicePropertyField property_fields[]; };
layout(std430, binding = 3) readonly buffer Textures { DeviceTextureRecord texture_records[]; };
layout(std430, binding = 4) readonly buffer Texels { float texels[]; };
layout(std430, binding = 5) readonly buffer Wavelengths { float texture_wavelengths[]; };
// The closures are not read: one zero record each.
layout(std430, binding = 6) readonly buffer Spectral { float spectral_table[]; };
layout(std430, binding = 7) readonly buffer Closures { DeviceSurfaceClosure surface_closures[]; };
layout(std430, binding = 8) readonly buffer Thermal { DeviceThermalClosure thermal_closures[]; };

#define ORVIK_TEXTURES
#define ORVIK_TEXTURES_RGB2SPEC
#include "lib/material_closure.glsl"

TWIN_TABLES(TextureCase, TextureResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    TextureCase c = cases[i];
    MaterialTablesView view = MaterialTablesView(SpectralParamsView(0), c.field_count, 0, 0, 1, 0, false, -1);
    ShadingContext ctx = default_shading_context();
    ctx.uv = c.uv_position.xy;
    ctx.position = vec3(c.uv_position.zw, 0.0);
    ctx.has_uv = c.has_uv != 0u;
    ctx.dudx = c.derivatives.x;
    ctx.dvdx = c.derivatives.y;
    ctx.dudy = c.derivatives.z;
    ctx.dvdy = c.derivatives.w;
    ctx.footprint_xy = c.footprint_xy;
    ctx.band_wavelength_nm = c.wavelength_nm;
    PropertyValue s = resolve_spectral_property(view, c.field, ctx, c.quantity);
    results[i].spectral_value = s.value;
    results[i].spectral_valid = s.valid ? 1u : 0u;
    PropertyValue r = resolve_scalar_property(view, c.field, ctx, c.quantity);
    results[i].scalar_value = r.value;
    results[i].scalar_valid = r.valid ? 1u : 0u;
    DeviceTextureRecord tex = texture_records[c.texture];
    results[i].lambda = texture_mip_lambda(tex, ctx);
    PropertyValue a = texture_sample(tex, ctx, c.channel);
    results[i].sample_value = a.value;
    results[i].sample_valid = a.valid ? 1u : 0u;
    PropertyValue b = texture_sample_level(tex, ctx, c.channel, c.level);
    results[i].level_value = b.value;
    results[i].level_valid = b.valid ? 1u : 0u;
}
