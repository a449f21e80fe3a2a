// The per-element and per-cell formulas of the SIF executors, shared by
// every backend (GLSL twin: backends/vulkan/shaders/lib/sif_sources.glsl).
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/vec3.h"

namespace orvik {

// Fluorescence leaving the normal and the reverse face of an element.
struct SifSidedSource {
    float normal = 0.0f;
    float reverse = 0.0f;
};

// Adds one excitation band: the backward matrix keeps a face's excitation
// on that face, the forward matrix sends it to the opposite face. Each
// face's two products are added together before they join the sum.
ORVIK_HD inline SifSidedSource sif_sided_source_add(SifSidedSource sum, float forward, float backward, float top,
                                                    float bottom) {
    const float normal = backward * top + forward * bottom;
    const float reverse = forward * top + backward * bottom;
    sum.normal += normal;
    sum.reverse += reverse;
    return sum;
}

// The share of an element's total absorption (both faces, `total`) that the
// excitation top + bottom represents, at most 1. Without absorption nothing
// is selected from it: 0 for a selected element, the whole (1) otherwise.
ORVIK_HD inline float sif_absorption_partition(float top, float bottom, float total, bool selected) {
    if (total > 0.0f) return fminf(1.0f, (bottom + top) / total);
    return selected ? 0.0f : 1.0f;
}

// The joint source of a cell and bin without samples: the separable
// estimate from the cell's and the bin's means around the instance mean,
// never negative.
ORVIK_HD inline float sif_separable_joint(float orientation, float spatial, float mean) {
    const float estimate = orientation + spatial - mean;
    return estimate > 0.0f ? estimate : 0.0f;
}

// Returns the orientation bin theta_bin x phi_bins + phi_bin of the leaf
// normal n turned into the upper hemisphere (the bin describes the leaf's
// axis, not its side): theta bins over the quarter turn from +z, phi bins
// over the full turn from +x towards +y. The zenith is read from n.z, so n
// should have unit length; theta_bins and phi_bins must be at least 1.
ORVIK_HD inline int64_t sif_orientation_bin(Vec3f n, int32_t theta_bins, int32_t phi_bins) {
    if (n.z < 0.0f) n = -n;
    const float theta = acosf(fminf(fmaxf(n.z, 0.0f), 1.0f));
    float phi = atan2f(n.y, n.x);
    if (phi < 0.0f) phi += kTwoPiF;
    const int64_t it = static_cast<int64_t>(
        fminf(static_cast<float>(theta_bins - 1), truncf(theta / kHalfPiF * static_cast<float>(theta_bins))));
    const int64_t ip = static_cast<int64_t>(
        fminf(static_cast<float>(phi_bins - 1), truncf(phi / kTwoPiF * static_cast<float>(phi_bins))));
    return static_cast<int64_t>(phi_bins) * it + ip;
}

}  // namespace orvik
