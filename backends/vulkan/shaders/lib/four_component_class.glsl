// The four-component classes of a first hit and the label rule of a pixel,
// the twin of core/shading/four_component_class.h.
#ifndef ORVIK_LIB_FOUR_COMPONENT_CLASS_GLSL
#define ORVIK_LIB_FOUR_COMPONENT_CLASS_GLSL

int four_component_class(bool soil, bool shaded) { return (shaded ? 2 : 0) + (soil ? 0 : 1); }

// The label of a pixel from its class counts, with its fractions (count /
// num_samples): 0 and zero fractions when no ray hit; else 1 + the class
// with the largest count, a tie going to the earlier class.
uint classify_four_component_pixel(ivec4 counts, int num_samples, out vec4 fractions) {
    fractions = vec4(0.0);
    int hits = counts.x + counts.y + counts.z + counts.w;
    if (hits == 0 || num_samples < 1) return 0u;
    float per_ray = 1.0 / float(num_samples);
    int best = 0;
    for (int k = 0; k < 4; ++k) {
        fractions[k] = float(counts[k]) * per_ray;
        if (counts[k] > counts[best]) best = k;
    }
    return uint(1 + best);
}

#endif
