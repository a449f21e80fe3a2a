// Sun-induced fluorescence emitted by a surface hit: from the per-primitive
// SIF spectra set on the scene, or from the SIF StateFields it publishes.
#pragma once

#include <cstdint>

#include "core/shading/material_tables.h"
#include "core/shading/property_resolution.h"
#include "core/shading/shading_context.h"
#include "core/device/host_device.h"

namespace orvik {

struct FluorescenceSample {
    float normal_face = 0.0f;   // SIF radiance leaving the normal face (spectra's unit)
    float reverse_face = 0.0f;  // and the reverse face
    float value = 0.0f;         // of the face that was hit
    std::int32_t source = -1;   // the scene's SIF source index
    std::uint8_t valid = 0;
};

// What the fluorescence lookup reads of the scene besides its material
// tables.
struct FluorescenceInputsView {
    // Sided per-primitive spectra: 2 x sif_bands x n_primitives values, the
    // normal face first, band-major within a face. Null when not set.
    const float* sided_spectra = nullptr;
    std::int64_t sided_count = 0;
    std::int32_t sif_bands = 0;
    std::int64_t n_primitives = 0;
    std::int32_t source_index = -1;  // -1: the scene has no SIF source
    // Published fields (PropertyField indices, -1 when absent).
    std::int32_t absorption_partition_field = -1;  // spectral, quantity 6
    std::int32_t fluorescence_yield_field = -1;    // scalar, quantity 7
    std::int32_t sif_normal_field = -1;            // spectral, quantity 8
    std::int32_t sif_reverse_field = -1;           // spectral, quantity 8
};

inline constexpr std::uint32_t kQuantitySifEmission = 8;

// Returns the sample of the two faces for the hit face; invalid when either
// face is negative or not finite, or without a SIF source.
ORVIK_HD inline FluorescenceSample make_fluorescence(float normal, float reverse, std::int32_t source,
                                                     std::uint8_t back_face) {
    FluorescenceSample f;
    f.normal_face = normal;
    f.reverse_face = reverse;
    if (!(normal >= 0.0f) || !(reverse >= 0.0f) || normal - normal != 0.0f || reverse - reverse != 0.0f || source < 0) {
        return f;
    }
    f.value = back_face ? reverse : normal;
    f.source = source;
    f.valid = 1;
    return f;
}

// Returns the fluorescence of the context's primitive (global id, or the id
// within its mesh when the global one is absent) in the context's band:
// from the sided spectra when they cover that band and primitive and have
// their full size, else from the published SIF fields (which, without sided
// spectra, need the absorption-partition and yield fields published too).
// Invalid without a SIF source or when a face is negative or not finite.
ORVIK_HD inline FluorescenceSample primitive_fluorescence(const MaterialTablesView& view,
                                                          const FluorescenceInputsView& in, const ShadingContext& ctx) {
    const std::int64_t element = ctx.global_primitive_id >= 0 ? ctx.global_primitive_id : ctx.primitive_id;
    const bool sided = in.sided_spectra != nullptr && in.sided_count > 0;
    if (sided && in.sif_bands > 0) {
        const std::int64_t face = static_cast<std::int64_t>(in.sif_bands) * in.n_primitives;
        if (ctx.band >= 0 && ctx.band < in.sif_bands && element >= 0 && element < in.n_primitives &&
            in.sided_count == 2 * face) {
            const std::int64_t at = in.n_primitives * ctx.band + element;
            return make_fluorescence(in.sided_spectra[at], in.sided_spectra[face + at], in.source_index, ctx.back_face);
        }
    }
    if (in.source_index < 0) return FluorescenceSample{};
    if (!sided && (in.absorption_partition_field < 0 || in.fluorescence_yield_field < 0)) return FluorescenceSample{};
    const PropertyValue normal = resolve_spectral_property(view, in.sif_normal_field, ctx, kQuantitySifEmission);
    const PropertyValue reverse = resolve_spectral_property(view, in.sif_reverse_field, ctx, kQuantitySifEmission);
    if (!normal.valid || !reverse.valid) return FluorescenceSample{};
    return make_fluorescence(normal.value, reverse.value, in.source_index, ctx.back_face);
}

}  // namespace orvik
