// The scattering step of a path at a surface or a leaf: the direction drawn
// from a registered Surface's lobe, the band weights multiplied by the
// step's factor, and Russian roulette. Backward paths, photons and the
// radiation-field paths share it; they differ only in what they evaluate
// and in the weight below which a band counts as extinguished.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/field_surface.h"
#include "core/shading/pcg32.h"
#include "core/device/host_device.h"
#include "core/scene/material.h"
#include "core/device/vec3.h"

namespace orvik {

// Below this sampling density the scattered weight would blow up: the path ends.
inline constexpr float kSmallestScatterPdf = 1e-8f;
// Largest survival probability of Russian roulette.
inline constexpr float kRouletteCap = 0.95f;

// Multiplies weights[0 .. bands) by factor(band) and ends the path (returns
// false) unless some band stays above `extinguished`. With `roulette` the
// path then survives with probability q = min(0.95, largest weight), drawing
// one number, and its weights are divided by q.
template <class T, class Factor>
ORVIK_HD inline bool update_path_weights(T* weights, int32_t bands, Factor&& factor, T extinguished, bool roulette,
                                         Pcg32& rng) {
    bool alive = false;
    for (int32_t j = 0; j < bands; ++j) {
        weights[j] = factor(j) * weights[j];
        alive = alive || weights[j] > extinguished;
    }
    if (!alive) return false;
    if (!roulette) return true;
    float q = 0.0f;
    for (int32_t j = 0; j < bands; ++j) {
        const float w = static_cast<float>(weights[j]);
        q = q < w ? w : q;
    }
    q = q < kRouletteCap ? q : kRouletteCap;
    if (!(q > 0.0f) || rng.next_float() >= q) return false;
    for (int32_t j = 0; j < bands; ++j) weights[j] /= static_cast<T>(q);
    return true;
}

// The material side of one scattering step.
struct SurfaceScatterSite {
    const MaterialTablesView* materials = nullptr;
    const SceneMaterial* material = nullptr;
    const ShadingContext* site = nullptr;
    bool has_hit = false;   // a surface hit, not a bare point such as a leaf
    uint8_t side = 0;       // the back face is seen
    uint8_t direction_only = 0;  // see FieldScatteringRequest
    Vec3f first;            // local direction the lobe is sampled from
};

// One scattering step: draws three numbers (handed to the lobe sampler in
// reverse) and samples the lobe of a registered Surface (other materials keep
// the local normal with density 1 and are extinguished by their zero value),
// then update_path_weights with the factor value(band, wi) |cos| / density,
// with roulette when depth >= rr_depth. Writes the local direction wi.
// Returns false when the path ends: a density below 1e-8, a grazing
// direction, every band extinguished, or roulette.
template <class T, class Value>
ORVIK_HD inline bool scatter_step(const SurfaceScatterSite& at, Value&& value, T* weights, int32_t bands,
                                  T extinguished, int32_t depth, int32_t rr_depth, Pcg32& rng, Vec3f& wi) {
    const Uniform3 u = rng.next3();
    wi = Vec3f{0.0f, 0.0f, 1.0f};
    float pdf = 1.0f;
    const SceneMaterial& material = *at.material;
    if (material.type == kMaterialRegisteredSurface && is_builtin_surface_model_id(material.surface_model_id)) {
        FieldScatteringRequest request;
        request.view = at.materials;
        request.material = at.material;
        request.site = at.site;
        request.has_hit = at.has_hit;
        request.side = at.side;
        request.direction_only = at.direction_only;
        request.first = at.first;
        set_scattering_uniforms(request, u);
        sample_field_surface_scattering(request);
        wi = request.sample.direction;
        pdf = request.pdf;
    }
    if (!(pdf >= kSmallestScatterPdf) || wi.z == 0.0f) return false;
    const double cosine_over_pdf = std::fabs(wi.z) / static_cast<double>(pdf);
    const Vec3f w = wi;
    return update_path_weights(
        weights, bands, [&](int32_t j) { return static_cast<T>(static_cast<double>(value(j, w)) * cosine_over_pdf); },
        extinguished, depth >= rr_depth, rng);
}

}  // namespace orvik
