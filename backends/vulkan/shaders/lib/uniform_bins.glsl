// Equal-width tally bins, the twin of core/shading/uniform_bins.h.
#ifndef ORVIK_LIB_UNIFORM_BINS_GLSL
#define ORVIK_LIB_UNIFORM_BINS_GLSL

// The bin of value among count equal bins over [0, range], or -1.
int uniform_bin_index(float value, float range, int count) {
    float kSmallestNormal = 1.1754944e-38;
    float kLargest = 3.4028235e38;
    if (count <= 0 || !(range >= kSmallestNormal) || !(range <= kLargest) || isnan(value) || isinf(value)) return -1;
    float slack = range * 9.5367431640625e-07;  // 2^-20
    if (value < -slack || value > range + slack) return -1;
    float v = value < 0.0 ? 0.0 : (value > range ? range : value);
    float fcount = float(count);
    int k = int(v / range * fcount);
    if (k > count - 1) k = count - 1;
    // The division can round across a boundary; the boundaries k range / count decide.
    if (k > 0 && v < float(k) * range / fcount) return k - 1;
    if (k < count - 1 && v == float(k + 1) * range / fcount) return k + 1;
    return k < 0 ? 0 : k;
}

#endif
