// Registered Surface materials (type 14) at a hit: the lobe value for a pair
// of directions, the albedo and the sampling of a scattered direction; the
// twin of core/shading/field_surface.h. The material tables are read
// as lib/material_closure.glsl reads them.
#ifndef ORVIK_LIB_FIELD_SURFACE_GLSL
#define ORVIK_LIB_FIELD_SURFACE_GLSL

#include "lib/frame.glsl"
#include "lib/material_closure.glsl"
#include "lib/pcg32.glsl"
#include "lib/shading_context.glsl"
#include "lib/surface_lobes.glsl"
#include "lib/vec3.glsl"

const float kDegreesToRadians = 0.017453292;

// `site` set to band `band` with the scene's wavelength of it, and the hit face.
ShadingContext band_context(MaterialTablesView view, ShadingContext site, int band, bool back_face) {
    ShadingContext ctx = site;
    ctx.band = band;
    ctx.band_wavelength_nm = band_wavelength(view, band);
    ctx.back_face = back_face;
    return ctx;
}

// The lobe state of a Surface model from its closure; for water at a hit,
// the orientation azimuth projected into the frame of the shading normal.
LobeState lobe_state_from_closure(uint surface_model_id, ClosureEvaluation e, ShadingContext site, bool has_hit) {
    LobeState s = default_lobe_state();
    s.valid = true;
    int model = builtin_surface_model(surface_model_id);
    if (model == kSurfaceModelLambertian) {
        s.params[0] = e.reflectance;
    } else if (model == kSurfaceModelDiffuseTransmitter) {
        s.params[0] = e.reflectance;
        s.params[1] = e.back_reflectance;
        s.params[2] = e.transmittance;
    } else if (model == kSurfaceModelRpv) {
        s.params = float[4](e.rpv_rho0, e.rpv_k, e.rpv_theta, e.rpv_rho_c);
    } else if (model == kSurfaceModelWater) {
        s.params = float[4](e.specular_weight, e.refractive_index, e.roughness_u, e.roughness_v);
        if (has_hit) {
            float a = e.orientation * kDegreesToRadians;
            vec3 d = vec3(sin(a), -cos(a), 0.0);
            ShadingFrame frame = make_frame(site.shading_normal);
            s.orientation = vec2(dot(d, frame.tangent), dot(d, frame.bitangent));
        }
    } else {
        s.valid = false;
    }
    return s;
}

// The value (sr^-1, without the cosine) of a type-14 material for the local
// directions wi = first and wo = second in band `band`; with `thermal` the
// lobe of reflectance 1 - emissivity. 0 for other materials or an invalid
// closure.
float evaluate_field_surface(MaterialTablesView view, BackwardOpticalMaterialRecord material, int band, vec3 first,
                             vec3 second, bool side, bool thermal, ShadingContext site, bool has_hit) {
    if (material.type != kMaterialRegisteredSurface) return 0.0;
    ShadingContext ctx = band_context(view, site, band, side);
    LobeState s = default_lobe_state();
    if (thermal) {
        ThermalEvaluation t = evaluate_thermal_material(view, material, ctx);
        if (!t.valid) return 0.0;
        s.params[0] = 1.0 - t.emissivity;
        s.valid = true;
    } else {
        ClosureEvaluation e = evaluate_surface_closure(view, material, ctx);
        if (!e.valid) return 0.0;
        s = lobe_state_from_closure(material.surface_model_id, e, ctx, has_hit);
    }
    s.first = first;
    s.second = second;
    s.side = side;
    return evaluate_field_lobe(material.surface_model_id, s);
}

// Side reflectance plus transmittance of a type-14 material with a built-in
// model in band `band`; 0 otherwise or for an invalid closure.
float field_surface_albedo(MaterialTablesView view, BackwardOpticalMaterialRecord material, int band, bool side,
                           ShadingContext site) {
    if (material.type != kMaterialRegisteredSurface ||
        builtin_surface_model(material.surface_model_id) == kSurfaceModelNone) {
        return 0.0;
    }
    ClosureEvaluation e = evaluate_surface_closure(view, material, band_context(view, site, band, side));
    return e.valid ? e.side_reflectance + e.transmittance : 0.0;
}

// A request to sample a scattered direction at a registered Surface. The
// host's request points at its view, material and site; a program always
// has them and passes them beside it.
struct FieldScatteringRequest {
    bool has_hit;
    bool side;            // back face hit
    bool direction_only;  // only the direction matters, not the band-averaged albedo
    vec3 first;           // local incident direction
    vec3 uniforms;        // u0, u1, u2
    LobeSample sample_out;
    float pdf;  // 0 when not sampled
};

// The uniforms from one next3 jump as the backward tracer draws them.
void set_scattering_uniforms(inout FieldScatteringRequest request, Uniform3 u) {
    request.uniforms = vec3(u.third, u.second, u.first);
}

// Samples the lobe at band 0: without direction_only the hit face's
// reflectance and the transmittance are their band averages (when valid);
// with it an invalid Lambertian closure samples as a white one.
void sample_field_surface_scattering(MaterialTablesView view, BackwardOpticalMaterialRecord material,
                                     ShadingContext site, inout FieldScatteringRequest request) {
    request.sample_out = invalid_lobe_sample();
    request.pdf = 0.0;
    ShadingContext ctx = band_context(view, site, 0, request.side);
    ClosureEvaluation e = evaluate_surface_closure(view, material, ctx);
    if (!e.valid) {
        if (!request.direction_only || builtin_surface_model(material.surface_model_id) != kSurfaceModelLambertian) {
            return;
        }
        e.reflectance = 1.0;
        e.back_reflectance = 1.0;
        e.transmittance = 0.0;
    }
    if (!request.direction_only) {
        BandAverage avg = band_average_closure(view, material, ctx);
        if (avg.valid) {
            if (request.side) {
                e.back_reflectance = avg.side_reflectance;
            } else {
                e.reflectance = avg.side_reflectance;
            }
            e.transmittance = avg.transmittance;
        }
    }
    LobeState s = lobe_state_from_closure(material.surface_model_id, e, ctx, request.has_hit);
    s.first = request.first;
    s.second = request.uniforms;
    s.side = request.side;
    request.sample_out = sample_field_lobe(material.surface_model_id, s);
    request.pdf = request.sample_out.valid ? request.sample_out.pdf : 0.0;
}

// The world direction of a local direction in the frame of the unit shading
// normal, normalised.
vec3 rotate_to_normal_frame(vec3 local, vec3 shading_normal) {
    return vec3_normalize(to_world(make_frame(shading_normal), local));
}

#endif
