// The per-element and per-cell formulas of the SIF executors, the twin of
// core/shading/sif_sources.h. `precise` keeps the device compiler
// from fusing the products into the sums, which the host does not do.
#ifndef ORVIK_LIB_SIF_SOURCES_GLSL
#define ORVIK_LIB_SIF_SOURCES_GLSL

#include "lib/constants.glsl"
#include "lib/host_float.glsl"
#include "lib/inverse_trig.glsl"

// The orientation bin of a unit normal folded into the upper hemisphere.
int sif_orientation_bin(vec3 n, int theta_bins, int phi_bins) {
    if (n.z < 0.0) n = -n;
    float theta = precise_acos(host_fmin(host_fmax(n.z, 0.0), 1.0));
    float phi = precise_atan2(n.y, n.x);
    if (phi < 0.0) phi += kTwoPiF;
    int it = int(host_fmin(float(theta_bins - 1), trunc(theta / kHalfPiF * float(theta_bins))));
    int ip = int(host_fmin(float(phi_bins - 1), trunc(phi / kTwoPiF * float(phi_bins))));
    return phi_bins * it + ip;
}


struct SifSidedSource {
    float normal;
    float reverse;
};

SifSidedSource sif_sided_source_add(SifSidedSource sum, float forward, float backward, float top, float bottom) {
    precise float normal = backward * top + forward * bottom;
    precise float reverse = forward * top + backward * bottom;
    precise float n = sum.normal + normal;
    precise float r = sum.reverse + reverse;
    return SifSidedSource(n, r);
}

float sif_absorption_partition(float top, float bottom, float total, bool selected) {
    if (total > 0.0) {
        precise float share = (bottom + top) / total;
        return min(1.0, share);
    }
    return selected ? 0.0 : 1.0;
}

float sif_separable_joint(float orientation, float spatial, float mean) {
    precise float estimate = orientation + spatial - mean;
    return estimate > 0.0 ? estimate : 0.0;
}

#endif
