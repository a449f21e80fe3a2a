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

#include "lib/material_closure.glsl"

TWIN_TABLES(ClosureCase, ClosureResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    ClosureCase c = cases[i];
    MaterialTablesView view =
        MaterialTablesView(SpectralParamsView(c.param_count), c.field_count, c.surface_closure_count,
                           c.thermal_closure_count, c.band_count, c.band_wavelength_count, c.constant_profile != 0u,
                           c.published_temperature_field);
    ShadingContext ctx = default_shading_context();
    ctx.band = c.band;
    ctx.band_wavelength_nm = band_wavelength(view, c.band);
    ctx.back_face = c.back_face != 0u;
    BackwardOpticalMaterialRecord material = materials[c.material];
    ClosureEvaluation e = evaluate_surface_closure(view, material, ctx);
    results[i].closure = float[14](e.reflectance, e.back_reflectance, e.transmittance, e.side_reflectance,
                                   e.absorptance, e.rpv_rho0, e.rpv_k, e.rpv_theta, e.rpv_rho_c, e.specular_weight,
                                   e.roughness_u, e.roughness_v, e.orientation, e.refractive_index);
    results[i].kind = e.kind;
    results[i].valid = e.valid ? 1u : 0u;
    BandAverage a = band_average_closure(view, material, ctx);
    results[i].average[0] = a.side_reflectance;
    results[i].average[1] = a.transmittance;
    results[i].average_valid = a.valid ? 1u : 0u;
    ThermalEvaluation t = evaluate_thermal_material(view, material, ctx);
    results[i].thermal = float[4](t.temperature[0], t.temperature[1], t.temperature[2], t.emissivity);
    results[i].three_temperature = t.three_temperature ? 1u : 0u;
    results[i].thermal_valid = t.valid ? 1u : 0u;
    if (c.field >= 0 && c.field < c.field_count) {
        PropertyValue v = constant_property_value(view, property_fields[c.field], c.element);
        results[i].constant_value = v.value;
        results[i].constant_valid = v.valid ? 1u : 0u;
    }
    PropertyValue s = resolve_spectral_property(view, c.field, ctx, c.quantity);
    results[i].spectral_value = s.value;
    results[i].spectral_valid = s.valid ? 1u : 0u;
    PropertyValue r = resolve_scalar_property(view, c.field, ctx, c.quantity);
    results[i].scalar_value = r.value;
    results[i].scalar_valid = r.valid ? 1u : 0u;
    results[i].band_value = band_value(view.params, c.offset, c.band);
    results[i].wavelength = ctx.band_wavelength_nm;
}
