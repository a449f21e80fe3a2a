#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "shared/material_records.h"
#include "tile_twin_records.h"

layout(std430, binding = 2) readonly buffer Spectral { float spectral_table[]; };
layout(std430, binding = 3) readonly buffer Fields { DevicePropertyField property_fields[]; };
layout(std430, binding = 4) readonly buffer Closures { DeviceSurfaceClosure surface_closures[]; };
layout(std430, binding = 5) readonly buffer Thermal { DeviceThermalClosure thermal_closures[]; };
layout(std430, binding = 6) readonly buffer Sided { float sided_sif_spectra[]; };

#include "lib/fluorescence.glsl"

TWIN_TABLES(FluorescenceCase, FluorescenceResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    FluorescenceCase c = cases[i];
    MaterialTablesView view = MaterialTablesView(SpectralParamsView(c.param_count), c.field_count, 0, 0, 4, 0, false, -1);
    FluorescenceInputsView inputs =
        FluorescenceInputsView(c.sided_count, c.sif_bands, c.n_primitives, c.source_index, c.absorption_partition_field,
                               c.fluorescence_yield_field, c.sif_normal_field, c.sif_reverse_field);
    ShadingContext ctx = default_shading_context();
    ctx.global_primitive_id = c.global_primitive_id;
    ctx.primitive_id = c.primitive_id;
    ctx.band = c.band;
    ctx.back_face = c.back_face != 0u;
    FluorescenceSample f = primitive_fluorescence(view, inputs, ctx);
    results[i] = FluorescenceResult(f.normal_face, f.reverse_face, f.value, f.source, f.valid ? 1u : 0u,
                                    uint[3](0u, 0u, 0u));
}
