// Sums across invocations into FixedPointAccumulator records, formed exactly
// and in any order by 32-bit atomics (the device has no 64-bit or float
// atomics): the twins of core/device/fixed_point_tally.h, whose 128-bit
// numbers they hold in four words.
#ifndef ORVIK_LIB_FIXED_POINT_GLSL
#define ORVIK_LIB_FIXED_POINT_GLSL

#include "backends/vulkan/shaders/shared/fixed_point_accumulator.h"

// The words, least significant first, of floor(value x 2^exponent);
// nothing for values that are not above zero. `past` is set when the value
// does not fit in 128 bits (the words are then meaningless).
uvec4 fixed_point_words(float value, int exponent, inout bool past) {
    uvec4 w = uvec4(0u);
    if (!(value > 0.0)) return w;
    if (isinf(value)) {
        past = true;
        return w;
    }
    // frexp wants a normal number.
    if (value < 1.17549435e-38) {
        value *= 16777216.0;
        exponent -= 24;
    }
    int e;
    float m = frexp(value, e);
    uint mantissa = uint(m * 16777216.0);  // value = mantissa x 2^(e - 24)
    int low = e - 24 + exponent;           // the mantissa's lowest bit in the number
    if (low <= -24) return w;
    if (low < 0) {
        mantissa >>= uint(-low);
        low = 0;
    }
    if (low + findMSB(mantissa) >= 128) {
        past = true;
        return w;
    }
    int word = low >> 5;
    uint bit = uint(low & 31);
    w[word] = mantissa << bit;
    if (bit != 0u && word < 3) w[word + 1] = mantissa >> (32u - bit);
    return w;
}

// Adds value x 2^exponent to accumulators[index], an array of
// FixedPointAccumulator in a buffer; a carry out of a word goes to the next,
// and one out of the last, or a value past 128 bits, sets `past` (a bool).
#define FIXED_POINT_ADD(accumulators, index, value, exponent, past)                                \
    {                                                                                              \
        uint fixed_index_ = index;                                                                 \
        uvec4 fixed_add_ = fixed_point_words(value, exponent, past);                               \
        uint fixed_carry_ = 0u;                                                                    \
        for (int fixed_k_ = 0; fixed_k_ < 4; ++fixed_k_) {                                         \
            uint fixed_word_ = fixed_add_[fixed_k_] + fixed_carry_;                                \
            fixed_carry_ = fixed_word_ < fixed_carry_ ? 1u : 0u;                                   \
            if (fixed_word_ != 0u) {                                                               \
                uint fixed_old_ = atomicAdd(accumulators[fixed_index_].words[fixed_k_], fixed_word_); \
                if (fixed_old_ > ~fixed_word_) fixed_carry_ = 1u;                                  \
            }                                                                                      \
        }                                                                                          \
        if (fixed_carry_ != 0u) past = true;                                                       \
    }

#endif
