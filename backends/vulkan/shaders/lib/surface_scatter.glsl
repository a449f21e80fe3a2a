// The scattering step of a path at a surface, the twin of
// core/shading/surface_scatter.h for up to four bands carried
// together (a band group): the direction drawn from a registered Surface's
// lobe, the band weights multiplied by the step's factor, and Russian
// roulette. The material tables are read as lib/field_surface.glsl reads them.
#ifndef ORVIK_LIB_SURFACE_SCATTER_GLSL
#define ORVIK_LIB_SURFACE_SCATTER_GLSL

#include "lib/field_surface.glsl"
#include "lib/pcg32.glsl"

// Below this sampling density the scattered weight would blow up: the path ends.
const float kSmallestScatterPdf = 1e-8;
// Largest survival probability of Russian roulette.
const float kRouletteCap = 0.95;

// Multiplies weights[0 .. lanes) by factor[lane] and ends the path (returns
// false) unless some lane stays above `extinguished`. With `roulette` the
// path then survives with probability q = min(0.95, largest weight), drawing
// one number, and its weights are divided by q.
bool update_path_weights(inout vec4 weights, int lanes, vec4 factor, float extinguished, bool roulette,
                         inout Pcg32 rng) {
    bool alive = false;
    for (int j = 0; j < lanes; ++j) {
        weights[j] = factor[j] * weights[j];
        alive = alive || weights[j] > extinguished;
    }
    if (!alive) return false;
    if (!roulette) return true;
    float q = 0.0;
    for (int j = 0; j < lanes; ++j) q = q < weights[j] ? weights[j] : q;
    q = q < kRouletteCap ? q : kRouletteCap;
    if (!(q > 0.0) || next_float(rng) >= q) return false;
    for (int j = 0; j < lanes; ++j) weights[j] /= q;
    return true;
}

// One scattering step of bands first_band .. first_band + lanes - 1: draws
// three numbers and samples the lobe of a registered Surface from the local
// direction `first` (other materials keep the local normal with density 1
// and are extinguished by their zero value), then update_path_weights with
// the factor f(band, wo, wi) |cos| / density, with roulette when depth >=
// rr_depth. With `thermal` only the direction is drawn and f is the lobe of
// 1 - emissivity. Writes the local direction wi; returns false when the path
// ends. A leaf samples about its normal (first = (0, 0, 1)) and evaluates
// towards the arriving light (wo).
bool scatter_step(MaterialTablesView view, BackwardOpticalMaterialRecord material, ShadingContext site, bool has_hit,
                  bool side, bool thermal, vec3 first, vec3 wo, int lanes, int first_band, float extinguished,
                  int depth, int rr_depth, inout Pcg32 rng, inout vec4 weights, out vec3 wi) {
    Uniform3 u = next3(rng);
    wi = vec3(0.0, 0.0, 1.0);
    float pdf = 1.0;
    bool field = material.type == kMaterialRegisteredSurface &&
                 builtin_surface_model(material.surface_model_id) != kSurfaceModelNone;
    if (field) {
        FieldScatteringRequest request;
        request.has_hit = has_hit;
        request.side = side;
        request.direction_only = thermal;
        request.first = first;
        set_scattering_uniforms(request, u);
        sample_field_surface_scattering(view, material, site, request);
        wi = request.sample_out.direction;
        pdf = request.pdf;
    }
    if (!(pdf >= kSmallestScatterPdf) || wi.z == 0.0) return false;
    float cosine_over_pdf = abs(wi.z) / pdf;
    vec4 factor = vec4(0.0);
    for (int j = 0; j < lanes; ++j) {
        float f = field ? evaluate_field_surface(view, material, first_band + j, wo, wi, side, thermal, site, has_hit)
                        : 0.0;
        factor[j] = f * cosine_over_pdf;
    }
    return update_path_weights(weights, lanes, factor, extinguished, depth >= rr_depth, rng);
}

// The step at a surface hit: the lobe is sampled from the direction it is evaluated for.
bool scatter_step(MaterialTablesView view, BackwardOpticalMaterialRecord material, ShadingContext site, bool has_hit,
                  bool side, bool thermal, vec3 wo, int lanes, int first_band, float extinguished, int depth,
                  int rr_depth, inout Pcg32 rng, inout vec4 weights, out vec3 wi) {
    return scatter_step(view, material, site, has_hit, side, thermal, wo, wo, lanes, first_band, extinguished, depth,
                        rr_depth, rng, weights, wi);
}

// The closures a single-band photon reads at one site, for its absorption
// and its scattering step: one evaluation per band in one loop, so that a
// program inlines the material (and texture) lookups once. For programs
// with compiled closures (not the constant profile).
struct SiteClosures {
    ClosureEvaluation band;     // of the photon's band
    ClosureEvaluation sampled;  // band 0, the face's reflectance and the transmittance averaged over the bands
    bool field;                 // a registered Surface with a built-in model
};

// What sample_field_surface_scattering, evaluate_field_surface and
// field_surface_albedo evaluate at the site for band `band`, evaluated once.
SiteClosures evaluate_site_closures(MaterialTablesView view, BackwardOpticalMaterialRecord material,
                                    ShadingContext site, bool side, int band) {
    SiteClosures c;
    c.band = invalid_closure();
    c.sampled = invalid_closure();
    c.field = material.type == kMaterialRegisteredSurface &&
              builtin_surface_model(material.surface_model_id) != kSurfaceModelNone;
    if (!c.field) return c;
    precise vec2 sum = vec2(0.0);
    precise vec2 carry = vec2(0.0);
    bool all_valid = view.band_count > 0;
    int bands = max(view.band_count, band + 1);
    for (int b = 0; b < bands; ++b) {
        ClosureEvaluation e = evaluate_surface_closure(view, material, band_context(view, site, b, side));
        if (b == 0) c.sampled = e;
        if (b == band) c.band = e;
        if (b >= view.band_count) continue;
        all_valid = all_valid && e.valid;
        precise vec2 term = vec2(e.side_reflectance, e.transmittance) - carry;
        precise vec2 next = sum + term;
        carry = (next - sum) - term;
        sum = next;
    }
    if (c.sampled.valid && all_valid) {
        float r = sum.x / float(view.band_count);
        float t = sum.y / float(view.band_count);
        if (r + t > 0.0) {
            if (side) {
                c.sampled.back_reflectance = r;
            } else {
                c.sampled.reflectance = r;
            }
            c.sampled.transmittance = t;
        }
    }
    return c;
}

// The hit face's reflectance plus the transmittance in the photon's band (0
// where field_surface_albedo gives 0).
float site_albedo(SiteClosures c) {
    return c.field && c.band.valid ? c.band.side_reflectance + c.band.transmittance : 0.0;
}

// scatter_step of one band (lane 0 of weights, not thermal) from the
// closures evaluated at the site: the same draws and the same factor.
bool scatter_step_with_closures(MaterialTablesView view, BackwardOpticalMaterialRecord material,
                                ShadingContext site, SiteClosures c, bool has_hit, bool side, vec3 first, vec3 wo,
                                int band, float extinguished, int depth, int rr_depth, inout Pcg32 rng,
                                inout vec4 weights, out vec3 wi) {
    Uniform3 u = next3(rng);
    wi = vec3(0.0, 0.0, 1.0);
    float pdf = 1.0;
    uint model = material.surface_model_id;
    if (c.field) {
        pdf = 0.0;
        if (c.sampled.valid) {
            LobeState s = lobe_state_from_closure(model, c.sampled, band_context(view, site, 0, side), has_hit);
            s.first = first;
            s.second = vec3(u.third, u.second, u.first);
            s.side = side;
            LobeSample drawn = sample_field_lobe(model, s);
            wi = drawn.direction;
            pdf = drawn.valid ? drawn.pdf : 0.0;
        }
    }
    if (!(pdf >= kSmallestScatterPdf) || wi.z == 0.0) return false;
    float f = 0.0;
    if (c.field && c.band.valid) {
        LobeState s = lobe_state_from_closure(model, c.band, band_context(view, site, band, side), has_hit);
        s.first = wo;
        s.second = wi;
        s.side = side;
        f = evaluate_field_lobe(model, s);
    }
    vec4 factor = vec4(f * (abs(wi.z) / pdf), 0.0, 0.0, 0.0);
    return update_path_weights(weights, 1, factor, extinguished, depth >= rr_depth, rng);
}

#endif
