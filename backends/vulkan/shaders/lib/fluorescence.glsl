// Sun-induced fluorescence of a surface hit, from the per-primitive SIF
// spectra or the SIF fields the scene publishes: the twin of
// core/shading/fluorescence.h. A program that includes this file
// declares the float array `sided_sif_spectra` and the material tables of
// lib/material_closure.glsl first.
#ifndef ORVIK_LIB_FLUORESCENCE_GLSL
#define ORVIK_LIB_FLUORESCENCE_GLSL

#include "lib/material_closure.glsl"
#include "lib/shading_context.glsl"
#include "lib/vec3.glsl"

struct FluorescenceSample {
    float normal_face;   // SIF radiance leaving the normal face
    float reverse_face;  // and the reverse face
    float value;         // of the face that was hit
    int source;          // the scene's SIF source index
    bool valid;
};

// Sided spectra: 2 x sif_bands x n_primitives values in sided_sif_spectra,
// the normal face first, band-major within a face; sided_count 0 when unset.
struct FluorescenceInputsView {
    int sided_count;
    int sif_bands;
    int n_primitives;
    int source_index;  // -1: the scene has no SIF source
    int absorption_partition_field;
    int fluorescence_yield_field;
    int sif_normal_field;
    int sif_reverse_field;
};

const uint kQuantitySifEmission = 8u;

FluorescenceSample no_fluorescence() { return FluorescenceSample(0.0, 0.0, 0.0, -1, false); }

// Invalid when either face is negative or not finite, or without a source.
FluorescenceSample make_fluorescence(float normal, float reverse, int source, bool back_face) {
    FluorescenceSample f = FluorescenceSample(normal, reverse, 0.0, -1, false);
    if (!(normal >= 0.0) || !(reverse >= 0.0) || !is_finite(normal) || !is_finite(reverse) || source < 0) return f;
    f.value = back_face ? reverse : normal;
    f.source = source;
    f.valid = true;
    return f;
}

// From the sided spectra when they cover the band and primitive and have
// their full size, else from the published SIF fields.
FluorescenceSample primitive_fluorescence(MaterialTablesView view, FluorescenceInputsView in_view, ShadingContext ctx) {
    int element = ctx.global_primitive_id >= 0 ? ctx.global_primitive_id : ctx.primitive_id;
    bool sided = in_view.sided_count > 0;
    if (sided && in_view.sif_bands > 0 && in_view.n_primitives >= 0 &&
        in_view.n_primitives <= 0x3FFFFFFF / in_view.sif_bands) {
        int face = in_view.sif_bands * in_view.n_primitives;
        if (ctx.band >= 0 && ctx.band < in_view.sif_bands && element >= 0 && element < in_view.n_primitives &&
            in_view.sided_count == 2 * face) {
            int at = in_view.n_primitives * ctx.band + element;
            return make_fluorescence(sided_sif_spectra[at], sided_sif_spectra[face + at], in_view.source_index,
                                     ctx.back_face);
        }
    }
    if (in_view.source_index < 0) return no_fluorescence();
    if (!sided && (in_view.absorption_partition_field < 0 || in_view.fluorescence_yield_field < 0)) {
        return no_fluorescence();
    }
    PropertyValue normal = resolve_spectral_property(view, in_view.sif_normal_field, ctx, kQuantitySifEmission);
    PropertyValue reverse = resolve_spectral_property(view, in_view.sif_reverse_field, ctx, kQuantitySifEmission);
    if (!normal.valid || !reverse.valid) return no_fluorescence();
    return make_fluorescence(normal.value, reverse.value, in_view.source_index, ctx.back_face);
}

#endif
