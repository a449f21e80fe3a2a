// Property values and the optical and thermal closures of a material at a
// shading context and band: the twin of core/shading/
// property_values.h, property_resolution.h and material_closure.h for
// constant fields (blocks of the spectral parameter table and the fields'
// own constants). Texture and StateField fields resolve only in programs
// that ask for them (below).
//
// A program that includes this file declares first the float array
// `spectral_table` and the record arrays `property_fields`
// (DevicePropertyField), `surface_closures` (DeviceSurfaceClosure) and
// `thermal_closures` (DeviceThermalClosure). A program that defines
// ORVIK_STATE_FIELDS also resolves per-primitive StateField fields, the twin
// of statefield_property_value in core/shading/property_values.h:
// it declares `state_field_rows` (two ivec4 per resource: value kind,
// quantity, domain, topology; value offset, elements, bands, 0) and the
// float array `state_field_values`. A program that defines ORVIK_TEXTURES
// resolves texture fields through lib/texture_sampling.glsl and declares its
// tables.
#ifndef ORVIK_LIB_MATERIAL_CLOSURE_GLSL
#define ORVIK_LIB_MATERIAL_CLOSURE_GLSL

#include "lib/shading_context.glsl"
#include "lib/spectral_params.glsl"
#include "lib/surface_lobes.glsl"
#include "lib/vec3.glsl"
#include "shared/material_records.h"
#include "shared/optical_records.h"

const uint kFieldSourceConstant = 0u;
const uint kFieldSourceStateField = 2u;
const uint kFieldValueScalar = 0u;
const uint kFieldValueSpectral = 1u;

const uint kQuantityFrontReflectance = 1u;
const uint kQuantityBackReflectance = 2u;
const uint kQuantityTransmittance = 3u;
const uint kQuantityEmissivity = 4u;
const uint kQuantityTemperature = 5u;
const uint kQuantityRpvRho0 = 10u;
const uint kQuantityWaterSpecularWeight = 14u;

const int kMaterialRegisteredSurface = 14;
const int kEnergyPolicyRescale = 1;

// The counts of the material tables; band wavelengths follow the parameters
// in spectral_table.
struct MaterialTablesView {
    SpectralParamsView params;
    int field_count;
    int surface_closure_count;
    int thermal_closure_count;
    int band_count;
    int band_wavelength_count;
    bool constant_profile;
    int published_temperature_field;  // -1 when none is published
};

bool has_field(MaterialTablesView view, int i) { return i >= 0 && i < view.field_count; }

// The wavelength of a band in nm, 0 when the scene has none for it.
float band_wavelength(MaterialTablesView view, int band) {
    return band >= 0 && band < view.band_wavelength_count ? spectral_table[view.params.count + band] : 0.0;
}

// Element `element` of a constant field: a block of the parameter table, or
// the field's constant for a negative offset, count 1 and element 0.
PropertyValue constant_property_value(MaterialTablesView view, DevicePropertyField field, int element) {
    if (field.offset >= 0) {
        if (element < 0 || uint(element) >= field.count) return invalid_property();
        if (field.count > 0x7FFFFFFFu || !contains(view.params, field.offset, int(field.count))) {
            return invalid_property();
        }
        return finite_property(spectral_table[field.offset + element]);
    }
    if (field.count == 1u && element == 0) return finite_property(field.constant);
    return invalid_property();
}

// Element 0 when the count is 1, else the context's band.
PropertyValue constant_property_at(MaterialTablesView view, DevicePropertyField field, ShadingContext ctx) {
    return constant_property_value(view, field, field.count == 1u ? 0 : ctx.band);
}

#ifdef ORVIK_TEXTURES
#include "lib/texture_sampling.glsl"
#endif

#ifdef ORVIK_STATE_FIELDS
// The value of a field that reads a per-primitive StateField resource at
// the context's primitive and band (band 0 for a scalar); invalid unless
// the row matches the value kind and quantity, covers the primitive domain
// with positive counts (bands equal to the field's count) and lies inside
// the value table.
PropertyValue statefield_property_value(DevicePropertyField field, ShadingContext ctx, bool spectral, uint quantity) {
    int resources = int(state_field_rows.length()) / 2;
    if (field.offset < 0 || field.offset >= resources) return invalid_property();
    ivec4 head = state_field_rows[2 * field.offset];
    ivec4 tail = state_field_rows[2 * field.offset + 1];
    if (head.x != (spectral ? 1 : 0) || head.y != int(quantity) || head.z != 0) return invalid_property();
    int d = tail.y;
    int e = tail.z;
    int f = tail.x;
    if (d <= 0 || e <= 0 || uint(e) != field.count || f < 0) return invalid_property();
    int element = ctx.global_primitive_id >= 0 ? ctx.global_primitive_id : ctx.primitive_id;
    int band = spectral ? ctx.band : 0;
    if (element < 0 || element >= d || band < 0 || band >= e) return invalid_property();
    // Counts and offsets of the host's int32 rows: their products fit 64 bits only.
    if (d > (0x7FFFFFFF - f) / e || f + d * e > int(state_field_values.length())) return invalid_property();
    int index = f + (head.w != 0 ? element + d * band : band + e * element);
    return finite_property(state_field_values[index]);
}
#endif

PropertyValue resolve_spectral_property(MaterialTablesView view, int field_index, ShadingContext ctx, uint quantity) {
    if (!has_field(view, field_index)) return invalid_property();
    DevicePropertyField field = property_fields[field_index];
    if (field.quantity != quantity || field.value_type != kFieldValueSpectral) return invalid_property();
    if (field.source == kFieldSourceConstant) return constant_property_at(view, field, ctx);
#ifdef ORVIK_STATE_FIELDS
    if (field.source == kFieldSourceStateField) return statefield_property_value(field, ctx, true, quantity);
#endif
#ifdef ORVIK_TEXTURES
    if (field.source == kFieldSourceTexture) return texture_spectral_value(view, field, ctx, quantity);
#endif
    return invalid_property();
}

PropertyValue resolve_scalar_property(MaterialTablesView view, int field_index, ShadingContext ctx, uint quantity) {
    if (!has_field(view, field_index)) return invalid_property();
    DevicePropertyField field = property_fields[field_index];
    if (field.quantity != quantity || field.value_type != kFieldValueScalar || field.count != 1u) {
        return invalid_property();
    }
#ifdef ORVIK_STATE_FIELDS
    if (field.source == kFieldSourceStateField) return statefield_property_value(field, ctx, false, quantity);
#endif
#ifdef ORVIK_TEXTURES
    if (field.source == kFieldSourceTexture) return texture_scalar_value(view, field, ctx);
#endif
    if (field.source != kFieldSourceConstant) return invalid_property();
    if (field.offset < 0) return finite_property(field.constant);
    if (!contains(view.params, field.offset, 1)) return invalid_property();
    return finite_property(spectral_table[field.offset]);
}

bool in_unit_interval(float v) { return v >= 0.0 && v <= 1.0; }

// Policy 1 rescales a face that reflects and transmits more than 1; any
// other policy refuses it.
ClosureEvaluation diffuse_closure(float r, float rb, float t, int energy_policy, ShadingContext ctx) {
    if (!in_unit_interval(r) || !in_unit_interval(rb) || !in_unit_interval(t)) return invalid_closure();
    float front = r + t;
    float back = rb + t;
    if (front > 1.0 || back > 1.0) {
        if (energy_policy != kEnergyPolicyRescale) return invalid_closure();
        float scale = 1.0 / (front > back ? front : back);
        r *= scale;
        rb *= scale;
        t *= scale;
    }
    ClosureEvaluation e = invalid_closure();
    e.kind = kClosureKindDiffuse;
    e.reflectance = r;
    e.back_reflectance = rb;
    e.transmittance = t;
    e.side_reflectance = ctx.back_face ? rb : r;
    e.absorptance = 1.0 - e.side_reflectance - t;
    e.valid = true;
    return e;
}

ClosureEvaluation rpv_closure(float rho0, float k, float theta, float rho_c) {
    if (!in_unit_interval(rho0) || !(k >= 0.0 && k <= 2.0) || !(theta > -1.0 && theta < 1.0) ||
        !in_unit_interval(rho_c)) {
        return invalid_closure();
    }
    ClosureEvaluation e = invalid_closure();
    e.kind = kClosureKindRpv;
    e.reflectance = rho0;
    e.back_reflectance = rho0;
    e.side_reflectance = rho0;
    e.absorptance = 1.0 - rho0;
    e.rpv_rho0 = rho0;
    e.rpv_k = k;
    e.rpv_theta = theta;
    e.rpv_rho_c = rho_c;
    e.valid = true;
    return e;
}

ClosureEvaluation rough_specular_closure(float weight, float roughness_u, float roughness_v, float orientation_deg,
                                         float refractive_index) {
    bool ok = in_unit_interval(weight) && is_finite(roughness_u) && roughness_u > 0.0 && is_finite(roughness_v) &&
              roughness_v > 0.0 && orientation_deg >= 0.0 && orientation_deg < 360.0 && refractive_index > 1.0 &&
              refractive_index < 2.0;
    if (!ok) return invalid_closure();
    ClosureEvaluation e = invalid_closure();
    e.kind = kClosureKindRoughSpecular;
    e.reflectance = weight;
    e.back_reflectance = weight;
    e.side_reflectance = weight;
    e.absorptance = 1.0 - weight;
    e.specular_weight = weight;
    e.roughness_u = roughness_u;
    e.roughness_v = roughness_v;
    e.orientation = orientation_deg;
    e.refractive_index = refractive_index;
    e.valid = true;
    return e;
}

// The quantity of slot i of a closure kind.
uint closure_slot_quantity(int kind, int i) {
    if (kind == kClosureKindDiffuse) return kQuantityFrontReflectance + uint(i);
    if (kind == kClosureKindRpv) return kQuantityRpvRho0 + uint(i);
    return kQuantityWaterSpecularWeight + uint(i);
}

// Every parameter of the closure resolved from its field at the context's
// band. The slots share one resolution in a loop: the compiler inlines every
// call, and a texture lookup per slot would multiply the program's size.
ClosureEvaluation evaluate_compiled_closure(MaterialTablesView view, DeviceSurfaceClosure closure,
                                            ShadingContext ctx) {
    int slots = closure.kind == kClosureKindDiffuse ? 3
                : closure.kind == kClosureKindRpv   ? 4
                : closure.kind == kClosureKindRoughSpecular ? 5
                                                            : 0;
    float p[5] = float[5](0.0, 0.0, 0.0, 0.0, 0.0);
    for (int i = 0; i < slots; ++i) {
        int field = i < 4 ? closure.fields[i] : closure.last;
        PropertyValue v = resolve_spectral_property(view, field, ctx, closure_slot_quantity(closure.kind, i));
        if (!v.valid) return invalid_closure();
        p[i] = v.value;
    }
    if (closure.kind == kClosureKindDiffuse) return diffuse_closure(p[0], p[1], p[2], closure.energy_policy, ctx);
    if (closure.kind == kClosureKindRpv) return rpv_closure(p[0], p[1], p[2], p[3]);
    if (closure.kind == kClosureKindRoughSpecular) return rough_specular_closure(p[0], p[1], p[2], p[3], p[4]);
    return invalid_closure();
}

// Parameter j of a registered Surface in a constant-profile scene; NaN
// beyond the table, which fails the range tests.
float surface_block_value(MaterialTablesView view, BackwardOpticalMaterialRecord material, int band, int j) {
    int at = material.spectral_offset + band + j * view.band_count;
    return contains(view.params, at, 1) ? spectral_table[at] : intBitsToFloat(0x7FC00000);
}

// The compiled closure, or for a registered Surface with a built-in model in
// a constant-profile scene, its parameter blocks read directly.
ClosureEvaluation evaluate_surface_closure(MaterialTablesView view, BackwardOpticalMaterialRecord material,
                                           ShadingContext ctx) {
    if (material.closure_index < 0 || material.closure_index >= view.surface_closure_count) {
        return invalid_closure();
    }
    DeviceSurfaceClosure closure = surface_closures[material.closure_index];
    if (!view.constant_profile || material.type != kMaterialRegisteredSurface) {
        return evaluate_compiled_closure(view, closure, ctx);
    }
    int model = builtin_surface_model(material.surface_model_id);
    int band = ctx.band;
    if (model == kSurfaceModelNone || band < 0 || band >= view.band_count || material.spectral_offset < 0) {
        return invalid_closure();
    }
    if (closure.kind == kClosureKindDiffuse) {
        float r = surface_block_value(view, material, band, 0);
        bool two_sided = model >= kSurfaceModelDiffuseTransmitter;
        float rb = two_sided ? surface_block_value(view, material, band, 1) : r;
        float t = two_sided ? surface_block_value(view, material, band, 2) : 0.0;
        return diffuse_closure(r, rb, t, closure.energy_policy, ctx);
    }
    if (closure.kind == kClosureKindRpv) {
        float k = surface_block_value(view, material, band, 1);
        float theta = surface_block_value(view, material, band, 2);
        if (!is_finite(k) || !is_finite(theta)) return invalid_closure();
        return rpv_closure(surface_block_value(view, material, band, 0), k, theta,
                           surface_block_value(view, material, band, 3));
    }
    if (closure.kind == kClosureKindRoughSpecular) {
        return rough_specular_closure(
            surface_block_value(view, material, band, 0), surface_block_value(view, material, band, 1),
            surface_block_value(view, material, band, 2), surface_block_value(view, material, band, 3),
            surface_block_value(view, material, band, 4));
    }
    return invalid_closure();
}

// The hit face's reflectance and the transmittance of the compiled closure
// averaged over the bands; invalid when any band is, or both means are 0.
// The host sums in double; the compensated float sums here round to the
// same means within an ulp or two.
BandAverage band_average_closure(MaterialTablesView view, BackwardOpticalMaterialRecord material, ShadingContext ctx) {
    BandAverage none = BandAverage(0.0, 0.0, false);
    if (material.closure_index < 0 || material.closure_index >= view.surface_closure_count || view.band_count <= 0) {
        return none;
    }
    DeviceSurfaceClosure closure = surface_closures[material.closure_index];
    precise vec2 sum = vec2(0.0);
    precise vec2 carry = vec2(0.0);
    ShadingContext band_ctx = ctx;
    for (int b = 0; b < view.band_count; ++b) {
        band_ctx.band = b;
        band_ctx.band_wavelength_nm = band_wavelength(view, b);
        ClosureEvaluation e = evaluate_compiled_closure(view, closure, band_ctx);
        if (!e.valid) return none;
        precise vec2 term = vec2(e.side_reflectance, e.transmittance) - carry;
        precise vec2 next = sum + term;
        carry = (next - sum) - term;
        sum = next;
    }
    BandAverage avg;
    avg.side_reflectance = sum.x / float(view.band_count);
    avg.transmittance = sum.y / float(view.band_count);
    avg.valid = avg.side_reflectance + avg.transmittance > 0.0;
    return avg;
}

// The temperatures (K) and emissivity of a material at the context: from
// its thermal closure's fields (or the published per-primitive temperature),
// or for a registered Surface in a constant-profile scene from params[2..4]
// and its emissivity block.
ThermalEvaluation evaluate_thermal_material(MaterialTablesView view, BackwardOpticalMaterialRecord material,
                                            ShadingContext ctx) {
    ThermalEvaluation thermal = invalid_thermal();
    if (material.closure_index < 0 || material.closure_index >= view.thermal_closure_count) return thermal;
    DeviceThermalClosure closure = thermal_closures[material.closure_index];
    if (!view.constant_profile || material.type != kMaterialRegisteredSurface) {
        int first = view.published_temperature_field >= 0 ? view.published_temperature_field
                                                           : closure.temperature_fields[0];
        // One resolution for the three temperatures, as for the closure slots.
        for (int i = 0; i < 3; ++i) {
            int field = i == 0 ? first : closure.temperature_fields[i];
            PropertyValue t = resolve_scalar_property(view, field, ctx, kQuantityTemperature);
            if (!t.valid) return invalid_thermal();
            thermal.temperature[i] = t.value;
        }
        PropertyValue e = resolve_spectral_property(view, closure.emissivity_field, ctx, kQuantityEmissivity);
        if (!e.valid) return invalid_thermal();
        thermal.emissivity = e.value;
        thermal.three_temperature = closure.three_temperature != 0u;
    } else {
        if (material.params[3] > 0.0 && material.params[4] > 0.0) {
            thermal.temperature = float[3](material.params[2], material.params[3], material.params[4]);
            thermal.three_temperature = true;
        } else {
            thermal.temperature = float[3](material.params[2], material.params[2], material.params[2]);
            thermal.three_temperature = false;
        }
        int at = material.spectral_offset + ctx.band;
        if (ctx.band < 0 || ctx.band >= view.band_count || material.spectral_offset < 0 ||
            !contains(view.params, at, 1)) {
            return invalid_thermal();
        }
        thermal.emissivity = spectral_table[at];
    }
    for (int i = 0; i < 3; ++i) {
        if (!is_finite(thermal.temperature[i]) || !(thermal.temperature[i] > 0.0)) return invalid_thermal();
    }
    if (!in_unit_interval(thermal.emissivity)) return invalid_thermal();
    thermal.valid = true;
    return thermal;
}

#endif
