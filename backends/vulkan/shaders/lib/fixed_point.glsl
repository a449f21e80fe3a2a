// Sums across invocations into FixedPointAccumulator records, formed exactly
// and in any order by 32-bit atomics (the device has no 64-bit or float
// atomics).
#ifndef ORVIK_LIB_FIXED_POINT_GLSL
#define ORVIK_LIB_FIXED_POINT_GLSL

#include "backends/vulkan/shaders/shared/fixed_point_accumulator.h"

// The (fraction, integer) words of a value in [0, 2^32); bits below 2^-32
// are dropped.
uvec2 fixed_point_words(float value) {
    float whole = floor(value);
    return uvec2(uint((value - whole) * 4294967296.0), uint(whole));
}

// Adds value (in [0, 2^32)) to accumulators[index], an array of
// FixedPointAccumulator in a buffer; a carry out of the fraction goes to the
// integer word.
#define FIXED_POINT_ADD(accumulators, index, value)                                  \
    {                                                                                \
        uvec2 fixed_add_ = fixed_point_words(value);                                 \
        uint fixed_old_ = atomicAdd(accumulators[index].fraction, fixed_add_.x);     \
        uint fixed_high_ = fixed_add_.y + (fixed_old_ > ~fixed_add_.x ? 1u : 0u);    \
        if (fixed_high_ != 0u) atomicAdd(accumulators[index].integer, fixed_high_);  \
    }

#endif
