// Scattering lobes of the four registered Surface models, in the local
// shading frame (z along the shading normal): value, sampling and density.
//
// Values are BRDF/BTDF values in sr^-1 without the cosine factor. The RPV
// lobe follows Rahman, Pinty and Verstraete (1993) with a Henyey-Greenstein
// phase term; the RPV expression is a reflectance factor, so it is divided by
// pi here to make it a BRDF (a constant RPV of rho0 then reflects rho0 of the
// incident flux, matching the closure's absorptance 1 - rho0). The water lobe
// is a microfacet BRDF with an anisotropic Gaussian slope distribution (Cox
// and Munk), Smith shadowing in the rational approximation of Walter et al.
// (2007) and dielectric Fresnel, plus a Lambertian term of weight w.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/frame.h"
#include "core/shading/phase.h"
#include "core/shading/sampling.h"
#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/vec3.h"
#include "core/surface_model_id.h"

namespace orvik {

// Model codes of builtin_surface_model (2 is not produced).
inline constexpr std::int32_t kSurfaceModelNone = 0;
inline constexpr std::int32_t kSurfaceModelLambertian = 1;
inline constexpr std::int32_t kSurfaceModelDiffuseTransmitter = 3;
inline constexpr std::int32_t kSurfaceModelRpv = 4;
inline constexpr std::int32_t kSurfaceModelWater = 5;

// Returns the model code of a surface_model_id: 1 Lambertian, 3 diffuse
// transmitter, 4 RPV, 5 water, 0 for any other id.
ORVIK_HD inline std::int32_t builtin_surface_model(std::uint32_t surface_model_id) {
    switch (surface_model_id) {
        case kSurfaceLambertianId: return kSurfaceModelLambertian;
        case kSurfaceDiffuseTransmitterId: return kSurfaceModelDiffuseTransmitter;
        case kSurfaceRpvId: return kSurfaceModelRpv;
        case kSurfaceWaterId: return kSurfaceModelWater;
        default: return kSurfaceModelNone;
    }
}

// Input of the lobe functions. For evaluation `first` is the incident
// direction wi and `second` the outgoing direction wo (both unit, local,
// pointing away from the surface). For sampling `first` is wi and `second`
// holds the three uniforms (u0, u1, u2) in x, y, z. `side` is set when the
// back face was hit.
struct LobeState {
    float params[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float orientation[2] = {1.0f, 0.0f};  // unit tangent-plane vector of the water orientation
    std::uint8_t valid = 0;
    Vec3f first;
    Vec3f second;
    std::uint8_t side = 0;
};

struct LobeSample {
    Vec3f direction{0.0f, 0.0f, 1.0f};  // local
    float pdf = 0.0f;                   // per steradian
    std::uint8_t valid = 0;             // pdf > 0
};

// Returns a sample with its validity set from the pdf.
ORVIK_HD inline LobeSample make_lobe_sample(Vec3f direction, float pdf) {
    LobeSample s;
    s.direction = direction;
    s.pdf = pdf;
    s.valid = pdf > 0.0f ? 1 : 0;
    return s;
}

// Returns the RPV BRDF (sr^-1) for params (rho0, k, theta, rho_c): the RPV
// reflectance factor rho0 (mi mv)^(k-1) HG(theta) (1 + (1 - rho_c)/(1 + G))
// divided by pi. 0 when either direction is at or below the horizon.
ORVIK_HD inline float rpv_brdf(const float params[4], Vec3f wi, Vec3f wo) {
    if (!(wi.z > 0.0f) || !(wo.z > 0.0f)) return 0.0f;
    const float rho0 = params[0];
    const float k = params[1];
    const float theta = params[2];
    const float rho_c = params[3];
    const float mi = wi.z;
    const float mv = wo.z;
    // The RPV phase term is the Henyey-Greenstein function times 4 pi, of the
    // angle between the reversed incident direction and the view.
    const float hg = kFourPiF * henyey_greenstein(theta, -dot(wi, wo));
    const float tan_i = tan_theta_from_cos(mi);
    const float tan_v = tan_theta_from_cos(mv);
    const float sin_i = sin_theta_from_cos(mi);
    const float sin_v = sin_theta_from_cos(mv);
    float cos_dphi = 0.0f;
    if (sin_i > 1e-6f && sin_v > 1e-6f) {
        cos_dphi = (wi.x / sin_i) * (wo.x / sin_v) + (wi.y / sin_i) * (wo.y / sin_v);
        cos_dphi = cos_dphi < -1.0f ? -1.0f : (cos_dphi > 1.0f ? 1.0f : cos_dphi);
    }
    const float g2 = tan_i * tan_i + tan_v * tan_v - 2.0f * tan_i * tan_v * cos_dphi;
    const float g = std::sqrt(g2 > 0.0f ? g2 : 0.0f);
    const float factor =
        rho0 * std::pow(mi, k - 1.0f) * std::pow(mv, k - 1.0f) * hg * (1.0f + (1.0f - rho_c) / (1.0f + g));
    const float value = factor * kInvPiF;
    return value > 0.0f ? value : 0.0f;
}

// Returns the Fresnel reflectance of unpolarised light at a dielectric of
// relative index n (clamped above 1) for the incidence cosine ci.
ORVIK_HD inline float fresnel_dielectric(float ci, float n) {
    ci = std::fabs(ci);
    ci = ci > 1.0f ? 1.0f : ci;
    n = n > 1.000001f ? n : 1.000001f;
    const float s2 = 1.0f - ci * ci;
    const float t2 = 1.0f - (s2 > 0.0f ? s2 : 0.0f) / (n * n);
    const float ct = std::sqrt(t2 > 0.0f ? t2 : 0.0f);
    const float dp = std::fabs(n * ci + ct);
    const float ds = std::fabs(n * ct + ci);
    const float rp = (n * ci - ct) / (dp > 1e-12f ? dp : 1e-12f);
    const float rs = (ci - n * ct) / (ds > 1e-12f ? ds : 1e-12f);
    return 0.5f * (rp * rp + rs * rs);
}

// Returns the unit orientation vector, (1, 0) when it is (nearly) zero.
ORVIK_HD inline void unit_orientation(const float orientation[2], float& o0, float& o1) {
    const float l2 = orientation[0] * orientation[0] + orientation[1] * orientation[1];
    if (l2 <= 1e-12f) {
        o0 = 1.0f;
        o1 = 0.0f;
        return;
    }
    const float inv = 1.0f / std::sqrt(l2);
    o0 = orientation[0] * inv;
    o1 = orientation[1] * inv;
}

// Returns the microfacet normal density D(h) per unit projected area (sr^-1)
// of a Gaussian slope distribution with slope variances su along and sv
// across the orientation; 0 for h at or below the horizon or non-positive
// variances.
ORVIK_HD inline float anisotropic_slope_density(Vec3f h, float su, float sv, const float orientation[2]) {
    if (!(h.z > 0.0f) || !(su > 0.0f) || !(sv > 0.0f)) return 0.0f;
    float o0, o1;
    unit_orientation(orientation, o0, o1);
    const float x = h.x / h.z;
    const float y = h.y / h.z;
    const float along = x * o0 + y * o1;
    const float across = y * o0 - x * o1;
    const float z2 = h.z * h.z;
    const float norm = 2.0f * kPiF * std::sqrt(su * sv) * z2 * z2;
    return std::exp(-0.5f * (across * across / sv + along * along / su)) / (norm > 1e-20f ? norm : 1e-20f);
}

// Returns Smith's masking G1 of direction w for the slope variances su
// (along) and sv (across the orientation): 0 at or below the horizon, 1 at
// the pole.
ORVIK_HD inline float smith_g1(Vec3f w, float su, float sv, const float orientation[2]) {
    if (!(w.z > 0.0f)) return 0.0f;
    const float r2 = w.x * w.x + w.y * w.y;
    if (r2 <= 1e-14f) return 1.0f;
    float o0, o1;
    unit_orientation(orientation, o0, o1);
    const float r = std::sqrt(r2);
    const float cx = w.x / r;
    const float cy = w.y / r;
    const float c = cx * o0 + cy * o1;  // azimuth along the orientation
    const float e = cy * o0 - cx * o1;  // and across it
    float s = c * c * su + e * e * sv;
    if (!std::isfinite(s)) s = su > sv ? su : sv;
    const float tan_theta = r / w.z;
    const float denom = tan_theta * std::sqrt(2.0f * s);
    const float a = 1.0f / (denom > 1e-12f ? denom : 1e-12f);
    if (a >= 1.6f) return 1.0f;
    return (3.535f * a + 2.181f * a * a) / (1.0f + 2.276f * a + 2.577f * a * a);
}

// Returns the water BRDF (sr^-1) for params (w, n, su, sv): the microfacet
// reflection plus the Lambertian term max(w, 0) / pi. 0 seen from below
// (side set) and for directions at or below the horizon.
ORVIK_HD inline float water_brdf(const float params[4], const float orientation[2], Vec3f wi, Vec3f wo,
                                 std::uint8_t side) {
    if (side || !(wi.z > 0.0f) || !(wo.z > 0.0f)) return 0.0f;
    const float w = params[0];
    const float n = params[1];
    const float su = params[2];
    const float sv = params[3];
    const float diffuse = (w > 0.0f ? w : 0.0f) * kInvPiF;
    Vec3f h = wi + wo;
    const float h2 = dot(h, h);
    if (h2 <= 1e-16f) return diffuse;
    h = h / std::sqrt(h2);
    const float hi = dot(h, wi);
    if (!(h.z > 0.0f) || !(hi > 0.0f)) return diffuse;
    const float denom = 4.0f * wi.z * wo.z;
    const float specular = smith_g1(wi, su, sv, orientation) * smith_g1(wo, su, sv, orientation) *
                           anisotropic_slope_density(h, su, sv, orientation) * fresnel_dielectric(hi, n) /
                           (denom > 1e-12f ? denom : 1e-12f);
    return specular + diffuse;
}

// Returns the probability of sampling the Lambertian part of the water lobe,
// w / (F(normal incidence) + w) clamped to [0.05, 0.95]; 0 when w <= 0.
ORVIK_HD inline float water_diffuse_probability(float w, float n) {
    if (!(w > 0.0f)) return 0.0f;
    const float d = fresnel_dielectric(1.0f, n) + w;
    const float p = w / (d > 1e-8f ? d : 1e-8f);
    return p < 0.05f ? 0.05f : (p > 0.95f ? 0.95f : p);
}

// Returns the density (per steradian) with which water_sample draws wo from wi.
ORVIK_HD inline float water_pdf(Vec3f wi, Vec3f wo, float w, float n, float su, float sv, const float orientation[2]) {
    if (!(wo.z > 0.0f)) return 0.0f;
    const float p = water_diffuse_probability(w, n);
    float g = 0.0f;
    const Vec3f sum = wi + wo;
    const float s2 = dot(sum, sum);
    if (wi.z > 0.0f && s2 > 1e-16f) {
        const Vec3f h = sum / std::sqrt(s2);
        const float ho = std::fabs(dot(h, wo));
        if (h.z > 0.0f && ho > 1e-12f && dot(wi, h) > 0.0f) {
            g = anisotropic_slope_density(h, su, sv, orientation) * h.z / (4.0f * ho);
        }
    }
    return (1.0f - p) * g + p * wo.z * kInvPiF;
}

// Returns a direction drawn from the water lobe for incident wi: the
// Lambertian part with probability water_diffuse_probability (u0), else a
// mirror reflection about a microfacet normal drawn from the slope
// distribution (u1 radius, u2 azimuth). Failed draws have pdf 0.
ORVIK_HD inline LobeSample water_sample(Vec3f wi, float w, float n, float su, float sv, const float orientation[2],
                                        float u0, float u1, float u2) {
    const float p = water_diffuse_probability(w, n);
    const float phi = kTwoPiF * u2;
    if (p > u0) {
        const Vec3f d = sample_cosine_hemisphere(u1, u2);
        return make_lobe_sample(d, water_pdf(wi, d, w, n, su, sv, orientation));
    }
    float o0, o1;
    unit_orientation(orientation, o0, o1);
    // u1 = 1 would give an infinite slope.
    const float uc = u1 < 0.0f ? 0.0f : (u1 > 0.9999999f ? 0.9999999f : u1);
    const float one_minus = 1.0f - uc;
    const float r = std::sqrt(-std::log(one_minus > 1e-12f ? one_minus : 1e-12f));
    const float along = std::sqrt(2.0f * su) * r * std::cos(phi);
    const float across = std::sqrt(2.0f * sv) * r * std::sin(phi);
    const float x = along * o0 - across * o1;
    const float y = along * o1 + across * o0;
    const Vec3f m = Vec3f{x, y, 1.0f} / std::sqrt(x * x + y * y + 1.0f);
    const float mi = dot(m, wi);
    if (!(mi > 0.0f)) return make_lobe_sample(Vec3f{0.0f, 0.0f, 1.0f}, 0.0f);
    Vec3f d = m * (2.0f * mi) - wi;
    if (!(d.z > 0.0f)) return make_lobe_sample(d, 0.0f);
    d = normalize(d);
    return make_lobe_sample(d, water_pdf(wi, d, w, n, su, sv, orientation));
}

// Returns the lobe value (sr^-1, without the cosine) of the Surface model
// `surface_model_id` for state.first = wi and state.second = wo; 0 for an
// invalid state, an unknown model or directions the lobe does not reach.
ORVIK_HD inline float evaluate_field_lobe(std::uint32_t surface_model_id, const LobeState& state) {
    if (!state.valid) return 0.0f;
    const Vec3f wi = state.first;
    const Vec3f wo = state.second;
    switch (builtin_surface_model(surface_model_id)) {
        case kSurfaceModelLambertian: return (wi.z > 0.0f && wo.z > 0.0f) ? state.params[0] * kInvPiF : 0.0f;
        case kSurfaceModelDiffuseTransmitter:
            if (!(wi.z > 0.0f)) return 0.0f;
            if (wo.z > 0.0f) return (state.side ? state.params[1] : state.params[0]) * kInvPiF;
            return state.params[2] * kInvPiF;
        case kSurfaceModelRpv: return rpv_brdf(state.params, wi, wo);
        case kSurfaceModelWater: return water_brdf(state.params, state.orientation, wi, wo, state.side);
        default: return 0.0f;
    }
}

// Returns a direction drawn from the lobe of `surface_model_id` for wi =
// state.first and uniforms (u0, u1, u2) = state.second, with its density per
// steradian; the default (invalid) sample for an invalid state or an unknown
// model.
ORVIK_HD inline LobeSample sample_field_lobe(std::uint32_t surface_model_id, const LobeState& state) {
    const float u0 = state.second.x;
    const float u1 = state.second.y;
    const float u2 = state.second.z;
    switch (builtin_surface_model(surface_model_id)) {
        case kSurfaceModelLambertian:
        case kSurfaceModelRpv: {
            if (!state.valid) return LobeSample{};
            const Vec3f d = sample_cosine_hemisphere(u0, u1);
            return make_lobe_sample(d, cosine_hemisphere_pdf(d.z));
        }
        case kSurfaceModelDiffuseTransmitter: {
            if (!state.valid) return LobeSample{};
            const float rs = state.side ? state.params[1] : state.params[0];
            const float t = state.params[2];
            // A black surface: any direction, the weight is zero anyway.
            if (rs + t < 1e-8f) return make_lobe_sample(Vec3f{0.0f, 0.0f, 1.0f}, 1.0f);
            Vec3f d = sample_cosine_hemisphere(u1, u2);
            const float pr = rs / (rs + t);
            const float cosine_pdf = cosine_hemisphere_pdf(d.z);
            if (pr <= u0) {
                d.z = -d.z;
                return make_lobe_sample(d, cosine_pdf * (1.0f - pr));
            }
            return make_lobe_sample(d, cosine_pdf * pr);
        }
        case kSurfaceModelWater: {
            if (state.side) return LobeSample{};
            if (!state.valid) return make_lobe_sample(Vec3f{0.0f, 0.0f, 1.0f}, 0.0f);
            return water_sample(state.first, state.params[0], state.params[1], state.params[2], state.params[3],
                                state.orientation, u0, u1, u2);
        }
        default: return LobeSample{};
    }
}

// Returns the density (per steradian) with which sample_field_lobe draws
// state.second from state.first; 0 for an invalid state or unknown model.
ORVIK_HD inline float field_lobe_pdf(std::uint32_t surface_model_id, const LobeState& state) {
    if (!state.valid) return 0.0f;
    const Vec3f wo = state.second;
    switch (builtin_surface_model(surface_model_id)) {
        case kSurfaceModelLambertian:
        case kSurfaceModelRpv: return cosine_hemisphere_pdf(wo.z);
        case kSurfaceModelDiffuseTransmitter: {
            const float rs = state.side ? state.params[1] : state.params[0];
            const float t = state.params[2];
            if (rs + t < 1e-8f) return 0.0f;
            const float pr = rs / (rs + t);
            return std::fabs(wo.z) * kInvPiF * (wo.z > 0.0f ? pr : 1.0f - pr);
        }
        case kSurfaceModelWater:
            if (state.side) return 0.0f;
            return water_pdf(state.first, wo, state.params[0], state.params[1], state.params[2], state.params[3],
                             state.orientation);
        default: return 0.0f;
    }
}

}  // namespace orvik
