// Running mean and sum of squared deviations of an element's samples, the
// twin of core/device/running_tally.h.
#ifndef ORVIK_LIB_RUNNING_TALLY_GLSL
#define ORVIK_LIB_RUNNING_TALLY_GLSL

void running_tally_add(inout float mean, inout float squared_deviations, float x, int samples_before) {
    float n = float(samples_before + 1);
    float delta = x - mean;
    mean += delta / n;
    squared_deviations += delta * (x - mean);
}

#endif
