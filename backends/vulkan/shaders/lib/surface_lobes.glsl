// Scattering lobes of the four registered Surface models in the local
// shading frame (z along the shading normal): value, sampling and density.
// The twin of core/shading/surface_lobes.h; values are in sr^-1
// without the cosine factor.
#ifndef ORVIK_LIB_SURFACE_LOBES_GLSL
#define ORVIK_LIB_SURFACE_LOBES_GLSL

#include "lib/constants.glsl"
#include "lib/frame.glsl"
#include "lib/phase.glsl"
#include "lib/sampling.glsl"
#include "lib/vec3.glsl"

// The FNV-1a-32 hashes of the built-in Surface model ids.
const uint kSurfaceLambertianId = 0x3AD8A4A5u;
const uint kSurfaceRpvId = 0x8C7944C6u;
const uint kSurfaceDiffuseTransmitterId = 0x7BBE3950u;
const uint kSurfaceWaterId = 0xE7257071u;

const int kSurfaceModelNone = 0;
const int kSurfaceModelLambertian = 1;
const int kSurfaceModelDiffuseTransmitter = 3;
const int kSurfaceModelRpv = 4;
const int kSurfaceModelWater = 5;

int builtin_surface_model(uint surface_model_id) {
    if (surface_model_id == kSurfaceLambertianId) return kSurfaceModelLambertian;
    if (surface_model_id == kSurfaceDiffuseTransmitterId) return kSurfaceModelDiffuseTransmitter;
    if (surface_model_id == kSurfaceRpvId) return kSurfaceModelRpv;
    if (surface_model_id == kSurfaceWaterId) return kSurfaceModelWater;
    return kSurfaceModelNone;
}

// For evaluation `first` is wi and `second` wo (unit, local, away from the
// surface); for sampling `second` holds the uniforms (u0, u1, u2). `side` is
// set when the back face was hit.
struct LobeState {
    float params[4];
    vec2 orientation;  // unit tangent-plane vector of the water orientation
    bool valid;
    vec3 first;
    vec3 second;
    bool side;
};

struct LobeSample {
    vec3 direction;  // local
    float pdf;       // per steradian
    bool valid;      // pdf > 0
};

LobeState default_lobe_state() {
    return LobeState(float[4](0.0, 0.0, 0.0, 0.0), vec2(1.0, 0.0), false, vec3(0.0), vec3(0.0), false);
}

LobeSample invalid_lobe_sample() { return LobeSample(vec3(0.0, 0.0, 1.0), 0.0, false); }

LobeSample make_lobe_sample(vec3 direction, float pdf) { return LobeSample(direction, pdf, pdf > 0.0); }

// The RPV reflectance factor divided by pi for params (rho0, k, theta, rho_c).
float rpv_brdf(float params[4], vec3 wi, vec3 wo) {
    if (!(wi.z > 0.0) || !(wo.z > 0.0)) return 0.0;
    float rho0 = params[0];
    float k = params[1];
    float theta = params[2];
    float rho_c = params[3];
    float mi = wi.z;
    float mv = wo.z;
    float hg = kFourPiF * henyey_greenstein(theta, -dot(wi, wo));
    float tan_i = tan_theta_from_cos(mi);
    float tan_v = tan_theta_from_cos(mv);
    float sin_i = sin_theta_from_cos(mi);
    float sin_v = sin_theta_from_cos(mv);
    float cos_dphi = 0.0;
    if (sin_i > 1e-6 && sin_v > 1e-6) {
        cos_dphi = (wi.x / sin_i) * (wo.x / sin_v) + (wi.y / sin_i) * (wo.y / sin_v);
        cos_dphi = cos_dphi < -1.0 ? -1.0 : (cos_dphi > 1.0 ? 1.0 : cos_dphi);
    }
    float g2 = tan_i * tan_i + tan_v * tan_v - 2.0 * tan_i * tan_v * cos_dphi;
    float g = sqrt(g2 > 0.0 ? g2 : 0.0);
    float factor = rho0 * pow(mi, k - 1.0) * pow(mv, k - 1.0) * hg * (1.0 + (1.0 - rho_c) / (1.0 + g));
    float value = factor * kInvPiF;
    return value > 0.0 ? value : 0.0;
}

// Unpolarised reflectance at a dielectric of relative index n (clamped above 1).
float fresnel_dielectric(float ci, float n) {
    ci = abs(ci);
    ci = ci > 1.0 ? 1.0 : ci;
    n = n > 1.000001 ? n : 1.000001;
    float s2 = 1.0 - ci * ci;
    float t2 = 1.0 - (s2 > 0.0 ? s2 : 0.0) / (n * n);
    float ct = sqrt(t2 > 0.0 ? t2 : 0.0);
    float dp = abs(n * ci + ct);
    float ds = abs(n * ct + ci);
    float rp = (n * ci - ct) / (dp > 1e-12 ? dp : 1e-12);
    float rs = (ci - n * ct) / (ds > 1e-12 ? ds : 1e-12);
    return 0.5 * (rp * rp + rs * rs);
}

// (1, 0) when the orientation is (nearly) zero.
vec2 unit_orientation(vec2 orientation) {
    float l2 = orientation.x * orientation.x + orientation.y * orientation.y;
    if (l2 <= 1e-12) return vec2(1.0, 0.0);
    float inv = 1.0 / sqrt(l2);
    return vec2(orientation.x * inv, orientation.y * inv);
}

// Microfacet normal density of a Gaussian slope distribution, slope
// variances su along and sv across the orientation.
float anisotropic_slope_density(vec3 h, float su, float sv, vec2 orientation) {
    if (!(h.z > 0.0) || !(su > 0.0) || !(sv > 0.0)) return 0.0;
    vec2 o = unit_orientation(orientation);
    float x = h.x / h.z;
    float y = h.y / h.z;
    float along = x * o.x + y * o.y;
    float across = y * o.x - x * o.y;
    float z2 = h.z * h.z;
    float norm = 2.0 * kPiF * sqrt(su * sv) * z2 * z2;
    return exp(-0.5 * (across * across / sv + along * along / su)) / (norm > 1e-20 ? norm : 1e-20);
}

// Smith's masking in the rational approximation.
float smith_g1(vec3 w, float su, float sv, vec2 orientation) {
    if (!(w.z > 0.0)) return 0.0;
    float r2 = w.x * w.x + w.y * w.y;
    if (r2 <= 1e-14) return 1.0;
    vec2 o = unit_orientation(orientation);
    float r = sqrt(r2);
    float cx = w.x / r;
    float cy = w.y / r;
    float c = cx * o.x + cy * o.y;
    float e = cy * o.x - cx * o.y;
    float s = c * c * su + e * e * sv;
    if (!is_finite(s)) s = su > sv ? su : sv;
    float tan_theta = r / w.z;
    float denom = tan_theta * sqrt(2.0 * s);
    float a = 1.0 / (denom > 1e-12 ? denom : 1e-12);
    if (a >= 1.6) return 1.0;
    return (3.535 * a + 2.181 * a * a) / (1.0 + 2.276 * a + 2.577 * a * a);
}

// Microfacet reflection plus max(w, 0) / pi for params (w, n, su, sv); 0
// seen from below.
float water_brdf(float params[4], vec2 orientation, vec3 wi, vec3 wo, bool side) {
    if (side || !(wi.z > 0.0) || !(wo.z > 0.0)) return 0.0;
    float w = params[0];
    float n = params[1];
    float su = params[2];
    float sv = params[3];
    float diffuse = (w > 0.0 ? w : 0.0) * kInvPiF;
    vec3 h = wi + wo;
    float h2 = dot(h, h);
    if (h2 <= 1e-16) return diffuse;
    h = h / sqrt(h2);
    float hi = dot(h, wi);
    if (!(h.z > 0.0) || !(hi > 0.0)) return diffuse;
    float denom = 4.0 * wi.z * wo.z;
    float specular = smith_g1(wi, su, sv, orientation) * smith_g1(wo, su, sv, orientation) *
                     anisotropic_slope_density(h, su, sv, orientation) * fresnel_dielectric(hi, n) /
                     (denom > 1e-12 ? denom : 1e-12);
    return specular + diffuse;
}

float water_diffuse_probability(float w, float n) {
    if (!(w > 0.0)) return 0.0;
    float d = fresnel_dielectric(1.0, n) + w;
    float p = w / (d > 1e-8 ? d : 1e-8);
    return p < 0.05 ? 0.05 : (p > 0.95 ? 0.95 : p);
}

float water_pdf(vec3 wi, vec3 wo, float w, float n, float su, float sv, vec2 orientation) {
    if (!(wo.z > 0.0)) return 0.0;
    float p = water_diffuse_probability(w, n);
    float g = 0.0;
    vec3 sum = wi + wo;
    float s2 = dot(sum, sum);
    if (wi.z > 0.0 && s2 > 1e-16) {
        vec3 h = sum / sqrt(s2);
        float ho = abs(dot(h, wo));
        if (h.z > 0.0 && ho > 1e-12 && dot(wi, h) > 0.0) {
            g = anisotropic_slope_density(h, su, sv, orientation) * h.z / (4.0 * ho);
        }
    }
    return (1.0 - p) * g + p * wo.z * kInvPiF;
}

// The Lambertian part with probability water_diffuse_probability (u0), else a
// mirror reflection about a drawn microfacet normal (u1 radius, u2 azimuth).
LobeSample water_sample(vec3 wi, float w, float n, float su, float sv, vec2 orientation, float u0, float u1,
                        float u2) {
    float p = water_diffuse_probability(w, n);
    float phi = kTwoPiF * u2;
    if (p > u0) {
        vec3 d = sample_cosine_hemisphere(u1, u2);
        return make_lobe_sample(d, water_pdf(wi, d, w, n, su, sv, orientation));
    }
    vec2 o = unit_orientation(orientation);
    // u1 = 1 would give an infinite slope.
    float uc = u1 < 0.0 ? 0.0 : (u1 > 0.9999999 ? 0.9999999 : u1);
    float one_minus = 1.0 - uc;
    float r = sqrt(-log(one_minus > 1e-12 ? one_minus : 1e-12));
    float along = sqrt(2.0 * su) * r * cos(phi);
    float across = sqrt(2.0 * sv) * r * sin(phi);
    float x = along * o.x - across * o.y;
    float y = along * o.y + across * o.x;
    vec3 m = vec3(x, y, 1.0) / sqrt(x * x + y * y + 1.0);
    float mi = dot(m, wi);
    if (!(mi > 0.0)) return make_lobe_sample(vec3(0.0, 0.0, 1.0), 0.0);
    vec3 d = m * (2.0 * mi) - wi;
    if (!(d.z > 0.0)) return make_lobe_sample(d, 0.0);
    d = vec3_normalize(d);
    return make_lobe_sample(d, water_pdf(wi, d, w, n, su, sv, orientation));
}

// The lobe value for wi = state.first, wo = state.second; 0 for an invalid
// state, an unknown model or directions the lobe does not reach.
float evaluate_field_lobe(uint surface_model_id, LobeState state) {
    if (!state.valid) return 0.0;
    vec3 wi = state.first;
    vec3 wo = state.second;
    int model = builtin_surface_model(surface_model_id);
    if (model == kSurfaceModelLambertian) return (wi.z > 0.0 && wo.z > 0.0) ? state.params[0] * kInvPiF : 0.0;
    if (model == kSurfaceModelDiffuseTransmitter) {
        if (!(wi.z > 0.0)) return 0.0;
        if (wo.z > 0.0) return (state.side ? state.params[1] : state.params[0]) * kInvPiF;
        return state.params[2] * kInvPiF;
    }
    if (model == kSurfaceModelRpv) return rpv_brdf(state.params, wi, wo);
    if (model == kSurfaceModelWater) return water_brdf(state.params, state.orientation, wi, wo, state.side);
    return 0.0;
}

// A direction drawn for wi = state.first with uniforms state.second.
LobeSample sample_field_lobe(uint surface_model_id, LobeState state) {
    float u0 = state.second.x;
    float u1 = state.second.y;
    float u2 = state.second.z;
    int model = builtin_surface_model(surface_model_id);
    if (model == kSurfaceModelLambertian || model == kSurfaceModelRpv) {
        if (!state.valid) return invalid_lobe_sample();
        vec3 d = sample_cosine_hemisphere(u0, u1);
        return make_lobe_sample(d, cosine_hemisphere_pdf(d.z));
    }
    if (model == kSurfaceModelDiffuseTransmitter) {
        if (!state.valid) return invalid_lobe_sample();
        float rs = state.side ? state.params[1] : state.params[0];
        float t = state.params[2];
        // A black surface: any direction, the weight is zero anyway.
        if (rs + t < 1e-8) return make_lobe_sample(vec3(0.0, 0.0, 1.0), 1.0);
        vec3 d = sample_cosine_hemisphere(u1, u2);
        float pr = rs / (rs + t);
        float cosine_pdf = cosine_hemisphere_pdf(d.z);
        if (pr <= u0) {
            d.z = -d.z;
            return make_lobe_sample(d, cosine_pdf * (1.0 - pr));
        }
        return make_lobe_sample(d, cosine_pdf * pr);
    }
    if (model == kSurfaceModelWater) {
        if (state.side) return invalid_lobe_sample();
        if (!state.valid) return make_lobe_sample(vec3(0.0, 0.0, 1.0), 0.0);
        return water_sample(state.first, state.params[0], state.params[1], state.params[2], state.params[3],
                            state.orientation, u0, u1, u2);
    }
    return invalid_lobe_sample();
}

// The density with which sample_field_lobe draws state.second from state.first.
float field_lobe_pdf(uint surface_model_id, LobeState state) {
    if (!state.valid) return 0.0;
    vec3 wo = state.second;
    int model = builtin_surface_model(surface_model_id);
    if (model == kSurfaceModelLambertian || model == kSurfaceModelRpv) return cosine_hemisphere_pdf(wo.z);
    if (model == kSurfaceModelDiffuseTransmitter) {
        float rs = state.side ? state.params[1] : state.params[0];
        float t = state.params[2];
        if (rs + t < 1e-8) return 0.0;
        float pr = rs / (rs + t);
        return abs(wo.z) * kInvPiF * (wo.z > 0.0 ? pr : 1.0 - pr);
    }
    if (model == kSurfaceModelWater) {
        if (state.side) return 0.0;
        return water_pdf(state.first, wo, state.params[0], state.params[1], state.params[2], state.params[3],
                         state.orientation);
    }
    return 0.0;
}

#endif
