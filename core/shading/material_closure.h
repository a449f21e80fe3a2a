// Evaluation of a material's compiled optical and thermal closures at a
// shading context and band.
//
// Two roads lead to the optical closure: the compiled fields (constants,
// textures, StateFields), and, for registered Surfaces (type 14) in a scene
// whose field program is constant, the material's blocks of the spectral
// parameter table read directly. Both give the same numbers for constant
// fields. Built-in material types (0, 1, 13) always take the compiled road,
// in the optical path as in the thermal one, so a constant field program
// serves them too.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/material_tables.h"
#include "core/shading/property_resolution.h"
#include "core/shading/shading_context.h"
#include "core/shading/surface_lobes.h"
#include "core/device/host_device.h"
#include "core/device/property_field.h"
#include "core/scene/material.h"

namespace orvik {

// Energy policy that rescales a diffuse closure whose reflectance plus
// transmittance exceeds 1 (any other policy refuses it).
inline constexpr std::int32_t kEnergyPolicyRescale = 1;

// Returns the evaluation that marks "no closure": all zero, refractive index 1.34.
ORVIK_HD inline ClosureEvaluation invalid_closure() { return ClosureEvaluation{}; }

// Returns true when v lies in [0, 1] (false for NaN).
ORVIK_HD inline bool in_unit_interval(float v) { return v >= 0.0f && v <= 1.0f; }

// Returns the diffuse closure of front reflectance r, back reflectance rb and
// transmittance t (each in [0, 1]): when a face reflects and transmits more
// than 1, policy 1 scales all three by 1 / max(r + t, rb + t) and any other
// policy makes it invalid.
ORVIK_HD_INLINE ClosureEvaluation diffuse_closure(float r, float rb, float t, std::int32_t energy_policy,
                                                  const ShadingContext& ctx) {
    if (!in_unit_interval(r) || !in_unit_interval(rb) || !in_unit_interval(t)) return invalid_closure();
    const float front = r + t;
    const float back = rb + t;
    if (front > 1.0f || back > 1.0f) {
        if (energy_policy != kEnergyPolicyRescale) return invalid_closure();
        const float scale = 1.0f / (front > back ? front : back);
        r *= scale;
        rb *= scale;
        t *= scale;
    }
    ClosureEvaluation e;
    e.kind = kClosureKindDiffuse;
    e.reflectance = r;
    e.back_reflectance = rb;
    e.transmittance = t;
    e.side_reflectance = ctx.back_face ? rb : r;
    e.absorptance = 1.0f - e.side_reflectance - t;
    e.valid = 1;
    return e;
}

// Returns the RPV closure (rho0 in [0, 1], k in [0, 2], theta in (-1, 1),
// rho_c in [0, 1]), or the invalid one.
ORVIK_HD inline ClosureEvaluation rpv_closure(float rho0, float k, float theta, float rho_c) {
    if (!in_unit_interval(rho0) || !(k >= 0.0f && k <= 2.0f) || !(theta > -1.0f && theta < 1.0f) ||
        !in_unit_interval(rho_c)) {
        return invalid_closure();
    }
    ClosureEvaluation e;
    e.kind = kClosureKindRpv;
    e.reflectance = e.back_reflectance = e.side_reflectance = rho0;
    e.absorptance = 1.0f - rho0;
    e.rpv_rho0 = rho0;
    e.rpv_k = k;
    e.rpv_theta = theta;
    e.rpv_rho_c = rho_c;
    e.valid = 1;
    return e;
}

// Returns the rough specular (water) closure (weight in [0, 1], positive
// finite slope variances, orientation in [0, 360) degrees, refractive index
// in (1, 2)), or the invalid one.
ORVIK_HD inline ClosureEvaluation rough_specular_closure(float weight, float roughness_u, float roughness_v,
                                                         float orientation_deg, float refractive_index) {
    const bool ok = in_unit_interval(weight) && std::isfinite(roughness_u) && roughness_u > 0.0f &&
                    std::isfinite(roughness_v) && roughness_v > 0.0f && orientation_deg >= 0.0f &&
                    orientation_deg < 360.0f && refractive_index > 1.0f && refractive_index < 2.0f;
    if (!ok) return invalid_closure();
    ClosureEvaluation e;
    e.kind = kClosureKindRoughSpecular;
    e.reflectance = e.back_reflectance = e.side_reflectance = weight;
    e.absorptance = 1.0f - weight;
    e.specular_weight = weight;
    e.roughness_u = roughness_u;
    e.roughness_v = roughness_v;
    e.orientation = orientation_deg;
    e.refractive_index = refractive_index;
    e.valid = 1;
    return e;
}

// Returns the optical closure of a compiled SurfaceClosure at the context's
// band, every parameter resolved from its slot's field (constant, texture or
// StateField); invalid when a field does not resolve, a value is out of its
// range, or the kind is unknown.
ORVIK_HD inline ClosureEvaluation evaluate_compiled_closure(const MaterialTablesView& view,
                                                            const SurfaceClosure& closure, const ShadingContext& ctx) {
    const std::int32_t* s = closure.slots;
    switch (s[surface_slot::kKind]) {
        case kClosureKindDiffuse: {
            const PropertyValue r = resolve_spectral_property(view, s[0], ctx, quantity::kFrontReflectance);
            const PropertyValue rb = resolve_spectral_property(view, s[1], ctx, quantity::kBackReflectance);
            const PropertyValue t = resolve_spectral_property(view, s[2], ctx, quantity::kTransmittance);
            if (!r.valid || !rb.valid || !t.valid) return invalid_closure();
            return diffuse_closure(r.value, rb.value, t.value, s[surface_slot::kEnergyPolicy], ctx);
        }
        case kClosureKindRpv: {
            PropertyValue p[4];
            for (int i = 0; i < 4; ++i) {
                p[i] = resolve_spectral_property(view, s[surface_slot::kRpvFirst + i], ctx,
                                                 static_cast<std::uint32_t>(quantity::kRpvRho0 + i));
                if (!p[i].valid) return invalid_closure();
            }
            return rpv_closure(p[0].value, p[1].value, p[2].value, p[3].value);
        }
        case kClosureKindRoughSpecular: {
            PropertyValue p[5];
            for (int i = 0; i < 5; ++i) {
                p[i] = resolve_spectral_property(view, s[surface_slot::kWaterFirst + i], ctx,
                                                 static_cast<std::uint32_t>(quantity::kWaterSpecularWeight + i));
                if (!p[i].valid) return invalid_closure();
            }
            return rough_specular_closure(p[0].value, p[1].value, p[2].value, p[3].value, p[4].value);
        }
        default: return invalid_closure();
    }
}

// Returns the optical closure of `material` at the context: the compiled
// closure, or, for a registered Surface (type 14, built-in model) in a
// constant-profile scene, the closure read from the material's parameter
// blocks (p(j) = params[offset + band + j bands]; a Lambertian's back face
// equals its front and it transmits nothing). Invalid when the material has
// no closure, the band or offset is out of range, or a parameter fails its
// range test.
ORVIK_HD inline ClosureEvaluation evaluate_surface_closure(const MaterialTablesView& view,
                                                           const SceneMaterial& material, const ShadingContext& ctx) {
    const SurfaceClosure* closure = view.surface_closure(material.closure_index);
    if (closure == nullptr) return invalid_closure();
    if (!view.constant_profile || material.type != kMaterialRegisteredSurface) {
        return evaluate_compiled_closure(view, *closure, ctx);
    }
    const std::int32_t model = builtin_surface_model(material.surface_model_id);
    const std::int32_t bands = view.band_count;
    const std::int32_t band = ctx.band;
    if (model == kSurfaceModelNone || band < 0 || band >= bands || material.spectral_offset < 0) {
        return invalid_closure();
    }
    // Values beyond the table read as NaN and fail the range tests.
    auto p = [&](std::int32_t j) -> float {
        const std::int64_t at =
            static_cast<std::int64_t>(material.spectral_offset) + band + static_cast<std::int64_t>(j) * bands;
        return view.params.contains(at, 1) ? view.params.values[at] : NAN;
    };
    switch (closure->slots[surface_slot::kKind]) {
        case kClosureKindDiffuse: {
            const float r = p(0);
            const bool two_sided = model >= kSurfaceModelDiffuseTransmitter;
            const float rb = two_sided ? p(1) : r;
            const float t = two_sided ? p(2) : 0.0f;
            return diffuse_closure(r, rb, t, closure->slots[surface_slot::kEnergyPolicy], ctx);
        }
        case kClosureKindRpv: {
            const float k = p(1);
            const float theta = p(2);
            if (!std::isfinite(k) || !std::isfinite(theta)) return invalid_closure();
            return rpv_closure(p(0), k, theta, p(3));
        }
        case kClosureKindRoughSpecular: return rough_specular_closure(p(0), p(1), p(2), p(3), p(4));
        default: return invalid_closure();
    }
}

// Returns the hit face's reflectance and the transmittance of the compiled
// closure averaged over all bands (each at its own wavelength); invalid when
// any band is invalid or both means are 0.
ORVIK_HD inline BandAverage band_average_closure(const MaterialTablesView& view, const SceneMaterial& material,
                                                 const ShadingContext& ctx) {
    BandAverage avg;
    const SurfaceClosure* closure = view.surface_closure(material.closure_index);
    if (closure == nullptr || view.band_count <= 0) return avg;
    double side = 0.0;
    double trans = 0.0;
    ShadingContext band_ctx = ctx;
    for (std::int32_t b = 0; b < view.band_count; ++b) {
        band_ctx.band = b;
        band_ctx.band_wavelength_nm = view.band_wavelength(b);
        const ClosureEvaluation e = evaluate_compiled_closure(view, *closure, band_ctx);
        if (!e.valid) return BandAverage{};
        side += e.side_reflectance;
        trans += e.transmittance;
    }
    avg.side_reflectance = static_cast<float>(side / view.band_count);
    avg.transmittance = static_cast<float>(trans / view.band_count);
    avg.valid = (avg.side_reflectance + avg.transmittance > 0.0f) ? 1 : 0;
    return avg;
}

// Returns the material's optional quantity-6 property at the context's band
// (closure slot 14); invalid when it has none or it does not resolve.
ORVIK_HD inline PropertyValue evaluate_quantity6_field(const MaterialTablesView& view, const SceneMaterial& material,
                                                       const ShadingContext& ctx) {
    const SurfaceClosure* closure = view.surface_closure(material.closure_index);
    if (closure == nullptr) return PropertyValue{};
    return resolve_spectral_property(view, closure->slots[surface_slot::kRadiationFieldExtra], ctx,
                                     quantity::kRadiationFieldExtra);
}

// Returns the temperatures (K) and emissivity of `material` at the context.
// Compiled road (any scene that is not constant-profile, and every material
// that is not type 14): the published per-primitive temperature when the
// scene publishes one, else the closure's first temperature field, then its
// second and third fields and its emissivity field. Parameter-table road:
// params[2..4] (params[2] thrice unless params[3] and params[4] are both
// positive) and the emissivity block. Valid when all resolve, every
// temperature is finite and positive and the emissivity lies in [0, 1].
ORVIK_HD inline ThermalEvaluation evaluate_thermal_material(const MaterialTablesView& view,
                                                            const SceneMaterial& material, const ShadingContext& ctx) {
    ThermalEvaluation out;
    const ThermalClosure* closure = view.thermal_closure(material.closure_index);
    if (closure == nullptr) return out;
    if (!view.constant_profile || material.type != kMaterialRegisteredSurface) {
        const std::int32_t first =
            view.published_temperature_field >= 0 ? view.published_temperature_field : closure->temperature_fields[0];
        const PropertyValue t0 = resolve_scalar_property(view, first, ctx, quantity::kTemperature);
        const PropertyValue t1 =
            resolve_scalar_property(view, closure->temperature_fields[1], ctx, quantity::kTemperature);
        const PropertyValue t2 =
            resolve_scalar_property(view, closure->temperature_fields[2], ctx, quantity::kTemperature);
        const PropertyValue e = resolve_spectral_property(view, closure->emissivity_field, ctx, quantity::kEmissivity);
        if (!t0.valid || !t1.valid || !t2.valid || !e.valid) return out;
        out.temperature[0] = t0.value;
        out.temperature[1] = t1.value;
        out.temperature[2] = t2.value;
        out.emissivity = e.value;
        out.three_temperature = closure->three_temperature;
    } else {
        const float* p = material.params;
        if (p[3] > 0.0f && p[4] > 0.0f) {
            out.temperature[0] = p[2];
            out.temperature[1] = p[3];
            out.temperature[2] = p[4];
            out.three_temperature = 1;
        } else {
            out.temperature[0] = out.temperature[1] = out.temperature[2] = p[2];
            out.three_temperature = 0;
        }
        const std::int64_t at = static_cast<std::int64_t>(material.spectral_offset) + ctx.band;
        if (ctx.band < 0 || ctx.band >= view.band_count || material.spectral_offset < 0 ||
            !view.params.contains(at, 1)) {
            return ThermalEvaluation{};
        }
        out.emissivity = view.params.values[at];
    }
    for (const float t : out.temperature) {
        if (!std::isfinite(t) || !(t > 0.0f)) return ThermalEvaluation{};
    }
    if (!in_unit_interval(out.emissivity)) return ThermalEvaluation{};
    out.valid = 1;
    return out;
}

}  // namespace orvik
