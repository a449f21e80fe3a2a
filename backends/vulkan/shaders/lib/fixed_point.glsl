// Accumulators of 64-bit unsigned fixed point with 32 fractional bits, held
// as two words, fraction first: sums across invocations that 32-bit atomics
// form exactly, in any order (the device has no 64-bit or float atomics).
#ifndef ORVIK_LIB_FIXED_POINT_GLSL
#define ORVIK_LIB_FIXED_POINT_GLSL

// The (fraction, integer) words of a value in [0, 2^32); bits below 2^-32
// are dropped.
uvec2 fixed_point_words(float value) {
    float whole = floor(value);
    return uvec2(uint((value - whole) * 4294967296.0), uint(whole));
}

// Adds value (in [0, 2^32)) to accumulator index of the uint array words;
// a carry out of the fraction word goes to the integer word.
#define FIXED_POINT_ADD(words, index, value)                                       \
    {                                                                              \
        uvec2 fixed_add_ = fixed_point_words(value);                               \
        uint fixed_old_ = atomicAdd(words[2u * uint(index)], fixed_add_.x);        \
        uint fixed_high_ = fixed_add_.y + (fixed_old_ > ~fixed_add_.x ? 1u : 0u);  \
        if (fixed_high_ != 0u) atomicAdd(words[2u * uint(index) + 1u], fixed_high_); \
    }

#endif
