#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "closure_twin_records.h"
#include "shared/material_records.h"

layout(std430, binding = 2) readonly buffer Fields { DevicePropertyField property_fields[]; };
layout(std430, binding = 3) readonly buffer Rows { ivec4 state_field_rows[]; };
layout(std430, binding = 4) readonly buffer Values { float state_field_values[]; };
// The closures and the parameter table are not read: one zero record each.
layout(std430, binding = 5) readonly buffer Spectral { float spectral_table[]; };
layout(std430, binding = 6) readonly buffer Closures { DeviceSurfaceClosure surface_closures[]; };
layout(std430, binding = 7) readonly buffer Thermal { DeviceThermalClosure thermal_closures[]; };

#define ORVIK_STATE_FIELDS
#include "lib/material_closure.glsl"

TWIN_TABLES(StateFieldCase, StateFieldResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    StateFieldCase c = cases[i];
    MaterialTablesView view = MaterialTablesView(SpectralParamsView(0), c.field_count, 0, 0, 4, 0, false, -1);
    ShadingContext ctx = default_shading_context();
    ctx.global_primitive_id = c.global_primitive_id;
    ctx.primitive_id = c.primitive_id;
    ctx.band = c.band;
    PropertyValue s = resolve_spectral_property(view, c.field, ctx, c.quantity);
    results[i].spectral_value = s.value;
    results[i].spectral_valid = s.valid ? 1u : 0u;
    PropertyValue r = resolve_scalar_property(view, c.field, ctx, c.quantity);
    results[i].scalar_value = r.value;
    results[i].scalar_valid = r.valid ? 1u : 0u;
}
