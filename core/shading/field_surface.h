// Registered Surface materials (type 14) at a hit: the lobe value for a pair
// of directions, the albedo, and the sampling of a scattered direction.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/frame.h"
#include "core/shading/material_closure.h"
#include "core/shading/material_tables.h"
#include "core/shading/pcg32.h"
#include "core/shading/shading_context.h"
#include "core/shading/surface_lobes.h"
#include "core/device/host_device.h"
#include "core/device/vec3.h"
#include "core/scene/material.h"

namespace orvik {

inline constexpr float kDegreesToRadians = 0.017453292f;

// Returns `site` set to band `band` (with the scene's wavelength of it) and
// the hit face.
ORVIK_HD inline ShadingContext band_context(const MaterialTablesView& view, const ShadingContext& site,
                                            std::int32_t band, std::uint8_t back_face) {
    ShadingContext ctx = site;
    ctx.band = band;
    ctx.band_wavelength_nm = view.band_wavelength(band);
    ctx.back_face = back_face;
    return ctx;
}

// Returns the lobe state of a Surface model from its closure: Lambertian
// (reflectance), diffuse transmitter (reflectance, back reflectance,
// transmittance), RPV (rho0, k, theta, rho_c), water (weight, refractive
// index, slope variances along and across) with, at a hit, the orientation
// azimuth projected into the frame of the hit's shading normal. Other models
// give an invalid state.
ORVIK_HD inline LobeState lobe_state_from_closure(std::uint32_t surface_model_id, const ClosureEvaluation& e,
                                                  const ShadingContext& site, bool has_hit) {
    LobeState s;
    s.valid = 1;
    switch (builtin_surface_model(surface_model_id)) {
        case kSurfaceModelLambertian: s.params[0] = e.reflectance; break;
        case kSurfaceModelDiffuseTransmitter:
            s.params[0] = e.reflectance;
            s.params[1] = e.back_reflectance;
            s.params[2] = e.transmittance;
            break;
        case kSurfaceModelRpv:
            s.params[0] = e.rpv_rho0;
            s.params[1] = e.rpv_k;
            s.params[2] = e.rpv_theta;
            s.params[3] = e.rpv_rho_c;
            break;
        case kSurfaceModelWater:
            s.params[0] = e.specular_weight;
            s.params[1] = e.refractive_index;
            s.params[2] = e.roughness_u;
            s.params[3] = e.roughness_v;
            if (has_hit) {
                const float a = e.orientation * kDegreesToRadians;
                const Vec3f d{std::sin(a), -std::cos(a), 0.0f};
                const ShadingFrame frame = make_frame(site.shading_normal);
                s.orientation[0] = dot(d, frame.tangent);
                s.orientation[1] = dot(d, frame.bitangent);
            }
            break;
        default: s.valid = 0; break;
    }
    return s;
}

// Returns the value (sr^-1, without the cosine) of a type-14 material for the
// local directions first and second from its closure `e` in the band of
// `ctx` (band_context), seen from the back face when `side`: the reflective
// part of evaluate_field_surface, for a caller that evaluates one closure for
// several pairs of directions.
ORVIK_HD inline float field_closure_value(const SceneMaterial& material, const ClosureEvaluation& e, Vec3f first,
                                          Vec3f second, std::uint8_t side, const ShadingContext& ctx, bool has_hit) {
    if (!e.valid) return 0.0f;
    LobeState s = lobe_state_from_closure(material.surface_model_id, e, ctx, has_hit);
    s.first = first;
    s.second = second;
    s.side = side;
    return evaluate_field_lobe(material.surface_model_id, s);
}

// Returns the albedo (side reflectance + transmittance) of a type-14
// material with a built-in model from its closure `e` (field_surface_albedo).
ORVIK_HD inline float field_closure_albedo(const SceneMaterial& material, const ClosureEvaluation& e) {
    if (material.type != kMaterialRegisteredSurface || !is_builtin_surface_model_id(material.surface_model_id)) {
        return 0.0f;
    }
    return e.valid ? e.side_reflectance + e.transmittance : 0.0f;
}

// Returns the value (sr^-1, without the cosine) of a type-14 material for the
// local directions wi = first and wo = second in band `band` at `site` (a hit
// when has_hit, else a bare point), seen from the back face when `side`.
// With `thermal` set the lobe is that of reflectance 1 - emissivity. 0 for
// any other material or an invalid closure.
ORVIK_HD_INLINE float evaluate_field_surface(const MaterialTablesView& view, const SceneMaterial& material,
                                             std::int32_t band, Vec3f first, Vec3f second, std::uint8_t side,
                                             bool thermal, const ShadingContext& site, bool has_hit) {
    if (material.type != kMaterialRegisteredSurface) return 0.0f;
    if (!thermal) {
        if (const float* v = view.resolved_diffuse_values(material, band, side)) {
            // The diffuse lobes see only the sides of the two directions.
            if (!(first.z > 0.0f)) return 0.0f;
            return second.z > 0.0f ? v[0] : v[1];
        }
    }
    const ShadingContext ctx = band_context(view, site, band, side);
    LobeState s;
    if (thermal) {
        const ThermalEvaluation t = evaluate_thermal_material(view, material, ctx);
        if (!t.valid) return 0.0f;
        s.params[0] = 1.0f - t.emissivity;
        s.valid = 1;
    } else {
        return field_closure_value(material, evaluate_surface_closure(view, material, ctx), first, second, side, ctx,
                                   has_hit);
    }
    s.first = first;
    s.second = second;
    s.side = side;
    return evaluate_field_lobe(material.surface_model_id, s);
}

// Returns the albedo (side reflectance + transmittance) of a type-14
// material with a built-in model in band `band`, 0 otherwise or when its
// closure is invalid.
ORVIK_HD inline float field_surface_albedo(const MaterialTablesView& view, const SceneMaterial& material,
                                           std::int32_t band, std::uint8_t side, const ShadingContext& site) {
    if (material.type != kMaterialRegisteredSurface || !is_builtin_surface_model_id(material.surface_model_id)) {
        return 0.0f;
    }
    if (const float* v = view.resolved_diffuse_values(material, band, side)) return v[2];
    return field_closure_albedo(material,
                                evaluate_surface_closure(view, material, band_context(view, site, band, side)));
}

// A request to sample a scattered direction at a registered Surface.
struct FieldScatteringRequest {
    const MaterialTablesView* view = nullptr;
    const SceneMaterial* material = nullptr;
    const ShadingContext* site = nullptr;  // null: neither hit nor point
    bool has_hit = false;
    std::uint8_t side = 0;            // back face hit
    std::uint8_t direction_only = 0;  // only the direction matters, not the band-averaged albedo
    Vec3f first;                      // local incident direction
    float uniforms[3] = {0.0f, 0.0f, 0.0f};  // u0, u1, u2
    LobeSample sample;                // out
    float pdf = 0.0f;                 // out, 0 when not sampled
};

// Sets the request's uniforms (u0, u1, u2) from one next3 jump as the
// backward tracer draws them: (third, second, first).
ORVIK_HD inline void set_scattering_uniforms(FieldScatteringRequest& request, Uniform3 u) {
    request.uniforms[0] = u.third;
    request.uniforms[1] = u.second;
    request.uniforms[2] = u.first;
}

// Returns the lobe state (parameters and validity; orientation at a hit)
// that the material samples a direction from at band 0, seen from the back
// face when `side`: with direction_only clear the face's reflectance and the
// transmittance are replaced by their band averages (when valid); with
// direction_only set an invalid Lambertian closure samples as a white one.
// Invalid when nothing can be sampled.
ORVIK_HD inline LobeState field_scattering_lobe(const MaterialTablesView& view, const SceneMaterial& material,
                                                const ShadingContext& site, bool has_hit, std::uint8_t side,
                                                std::uint8_t direction_only) {
    const ShadingContext ctx = band_context(view, site, 0, side);
    ClosureEvaluation e = evaluate_surface_closure(view, material, ctx);
    if (!e.valid) {
        if (!direction_only || builtin_surface_model(material.surface_model_id) != kSurfaceModelLambertian) {
            return LobeState{};
        }
        e.reflectance = 1.0f;
        e.back_reflectance = 1.0f;
        e.transmittance = 0.0f;
    }
    if (!direction_only) {
        const BandAverage avg = band_average_closure(view, material, ctx);
        if (avg.valid) {
            if (side) {
                e.back_reflectance = avg.side_reflectance;
            } else {
                e.reflectance = avg.side_reflectance;
            }
            e.transmittance = avg.transmittance;
        }
    }
    return lobe_state_from_closure(material.surface_model_id, e, ctx, has_hit);
}

// Samples the lobe of the request's material (field_scattering_lobe, or the
// lobe its run resolved). Fills sample and pdf (0 when nothing could be
// sampled).
ORVIK_HD inline void sample_field_surface_scattering(FieldScatteringRequest& request) {
    request.sample = LobeSample{};
    request.pdf = 0.0f;
    if (request.view == nullptr || request.material == nullptr || request.site == nullptr) return;
    const MaterialTablesView& view = *request.view;
    const SceneMaterial& material = *request.material;
    const DiffuseSurfaceRecord* resolved = request.direction_only ? nullptr : view.diffuse_surface(material);
    LobeState s;
    if (resolved != nullptr) {
        const int face = request.side ? 1 : 0;
        s.valid = resolved->lobe_valid[face];
        for (int i = 0; i < 3; ++i) s.params[i] = resolved->lobe[face][i];
    } else {
        s = field_scattering_lobe(view, material, *request.site, request.has_hit, request.side, request.direction_only);
    }
    if (!s.valid) return;
    s.first = request.first;
    s.second = Vec3f{request.uniforms[0], request.uniforms[1], request.uniforms[2]};
    s.side = request.side;
    request.sample = sample_field_lobe(material.surface_model_id, s);
    request.pdf = request.sample.valid ? request.sample.pdf : 0.0f;
}

// Returns the world direction of a local direction in the frame of the unit
// shading normal, normalised.
ORVIK_HD inline Vec3f rotate_to_normal_frame(Vec3f local, Vec3f shading_normal) {
    return normalize(make_frame(shading_normal).to_world(local));
}

}  // namespace orvik
