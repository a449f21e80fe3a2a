// Per-item work of the SIF executors, read from a request-shaped record: the
// host request's spans on the CPU, the kernel records' device pointers on
// CUDA. Single precision; nothing throws.
#pragma once

#include <stdint.h>

#include "core/device/host_device.h"
#include "core/device/vec3.h"
#include "core/shading/sif_sources.h"
#include "core/shading/uniform_bins.h"

namespace orvik::physiology {

// Fluorescence of emission band j leaving the two faces of element e of a
// mesh assembly request: the excitation bands in increasing order through
// the element's material matrices, times the element's yield. An element
// without a material (slot -1) emits nothing.
template <class Request>
ORVIK_HD SifSidedSource mesh_sif_sided_source(const Request& q, int64_t e, int64_t j) {
    const int32_t m = q.material_slots[e];
    if (m < 0) return SifSidedSource{};
    const int64_t excitation = q.n_excitation_bands;
    const int64_t base = (static_cast<int64_t>(m) * q.n_emission_bands + j) * excitation;
    const int64_t a = e * excitation;
    SifSidedSource sum;
    for (int64_t k = 0; k < excitation; ++k) {
        sum = sif_sided_source_add(sum, q.forward_matrices[base + k], q.backward_matrices[base + k], q.apar_top[a + k],
                                   q.apar_bottom[a + k]);
    }
    const float f = q.phi_f[e];
    sum.normal *= f;
    sum.reverse *= f;
    return sum;
}

// The fluorescence yield of element i of a finalisation request: its own
// when the request carries element yields, else its material's, 0 without a
// material.
template <class Request>
ORVIK_HD float sif_element_phi_f(const Request& q, int64_t i, bool element_yields) {
    if (element_yields) return q.element_phi_f[i];
    const int32_t material = q.material_ids[i];
    return material < 0 ? 0.0f : q.material_phi_f[material];
}

// The absorption of one selected band of an element and the share of the
// element's total absorption in that band it represents.
struct SifSelectedAbsorption {
    float top = 0.0f;
    float bottom = 0.0f;
    float partition = 0.0f;
};

// Selected position j of element i: the selected set's values when
// `selected` (the element is marked in a present set), else the totals.
template <class Request>
ORVIK_HD SifSelectedAbsorption sif_selected_absorption(const Request& q, int64_t i, int64_t j, bool selected) {
    const int64_t k = i * static_cast<int64_t>(q.n_bands) + q.selected_band_indices[j];
    SifSelectedAbsorption out;
    out.top = selected ? q.selected_absorbed_top[k] : q.absorbed_top[k];
    out.bottom = selected ? q.selected_absorbed_bottom[k] : q.absorbed_bottom[k];
    out.partition = sif_absorption_partition(out.top, out.bottom, q.absorbed_bottom[k] + q.absorbed_top[k], selected);
    return out;
}

// The grid cell ix + gx (iy + gy iz) of sample s in instance u of a source
// assembly request, or -1 outside the instance's box (beyond its slack).
template <class Request>
ORVIK_HD int64_t sif_sample_cell(const Request& q, int64_t u, int64_t s) {
    int32_t index[3];
    for (int64_t a = 0; a < 3; ++a) {
        const float lo = q.bounds_min[3 * u + a];
        index[a] = uniform_bin_index(q.positions[3 * s + a] - lo, q.bounds_max[3 * u + a] - lo, q.grid_dims[3 * u + a]);
        if (index[a] < 0) return -1;
    }
    const int64_t gx = q.grid_dims[3 * u];
    const int64_t gy = q.grid_dims[3 * u + 1];
    return index[0] + gx * (index[1] + gy * index[2]);
}

// The orientation bin of sample s's normal, or -1 for a normal of no length.
template <class Request>
ORVIK_HD int64_t sif_sample_bin(const Request& q, int64_t s) {
    const float x = q.normals[3 * s];
    const float y = q.normals[3 * s + 1];
    const float z = q.normals[3 * s + 2];
    const float length = sqrtf(x * x + y * y + z * z);
    if (!(length > 0.0f)) return -1;
    return sif_orientation_bin({x / length, y / length, z / length}, q.theta_bins, q.phi_bins);
}

}  // namespace orvik::physiology
