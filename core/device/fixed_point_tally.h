// A tally that many threads add to and that sums to the same bits in any
// order: each value is an unsigned 128-bit fixed-point number held in two
// 64-bit words, low and high, which the adding threads change with integer
// atomics. Integer adds commute where floating-point adds round differently
// with every order.
//
// The exponent puts one photon's power (the area it stands for) at 2^64
// units or a little more: a contribution keeps 64 bits below a photon's
// power, far beneath the float results, and a sum has 64 bits above it.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/host_device.h"

namespace orvik {

struct FixedPointWords {
    unsigned long long low = 0;
    unsigned long long high = 0;
};

inline constexpr double kFixedPointWord = 18446744073709551616.0;  // 2^64

// The exponent for tallies whose adds are multiples of `unit` (finite, > 0).
inline int fixed_point_tally_exponent(double unit) { return 64 - std::ilogb(unit); }

// value x 2^exponent, rounded down; nothing for values that are not above
// zero (NaN among them), the largest number past 2^128.
ORVIK_HD inline FixedPointWords fixed_point_words(double value, int exponent) {
    FixedPointWords w;
    if (!(value > 0.0)) return w;
    const double scaled = std::ldexp(value, exponent);
    if (scaled < kFixedPointWord) {
        w.low = static_cast<unsigned long long>(scaled);
        return w;
    }
    // Both steps are exact: a power-of-two division, and a remainder with
    // fewer significant bits than `scaled`.
    const double high = std::floor(scaled / kFixedPointWord);
    if (!(high < kFixedPointWord)) {
        w.low = w.high = ~0ull;
        return w;
    }
    w.high = static_cast<unsigned long long>(high);
    w.low = static_cast<unsigned long long>(scaled - high * kFixedPointWord);
    return w;
}

// Adds w to the words at low and high as one 128-bit number; `add` is the
// atomic add of 64-bit words, returning the word before. A wrap of the low
// word is seen by exactly one adder, which carries it.
template <class AtomicAdd>
ORVIK_HD void add_fixed_point_words(unsigned long long* low, unsigned long long* high, FixedPointWords w,
                                    const AtomicAdd& add) {
    unsigned long long carry = w.high;
    if (w.low != 0) {
        const unsigned long long before = add(low, w.low);
        if (before + w.low < before) ++carry;
    }
    if (carry != 0) add(high, carry);
}

// The value of a tally's words, in double.
inline double fixed_point_value(FixedPointWords w, int exponent) {
    return std::ldexp(static_cast<double>(w.high), 64 - exponent) + std::ldexp(static_cast<double>(w.low), -exponent);
}

}  // namespace orvik
