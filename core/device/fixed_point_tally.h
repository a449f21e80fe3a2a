// A tally that many threads add to and that sums to the same bits in any
// order: each value is an unsigned 128-bit fixed-point number, value x
// 2^exponent, which the adding threads change with integer atomics (two
// 64-bit words here, four 32-bit words in the Vulkan twin
// backends/vulkan/shaders/lib/fixed_point.glsl). Integer adds commute where
// floating-point adds round differently with every order.
//
// Each band of a run has its own exponent (fixed_point_tally_exponent),
// which puts the largest power one photon can carry in that band 2^headroom
// below 2^128, the headroom growing with the photons and their deposits, so
// a sum of every deposit fits and each deposit keeps at least 63 bits below
// that largest power. What does not fit is reported, never wrapped.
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

// Bits above the largest photon power for what the photon count and the
// deposits per photon do not account for: roulette and scattering weights
// past 1, and the rounding of the bound.
inline constexpr int kFixedPointTallyMargin = 16;
// The most headroom bits: at least 127 - 64 bits stay below the largest
// photon power.
inline constexpr int kFixedPointTallyMostHeadroom = 64;

inline constexpr const char kFixedPointTallyOverflow[] =
    "photon tallies overflowed: a sum exceeds the range the run's power and photon count give its tallies";

// Bits to hold n, at least 1.
inline int fixed_point_count_bits(std::int64_t n) {
    int bits = 1;
    while (bits < 63 && (std::int64_t{1} << bits) <= n) ++bits;
    return bits;
}

// The exponent of a run's tallies: `largest_power` is the most one photon
// can deposit at once (finite, > 0; else 1 stands for it), `photons` the
// run's photons and `deposits` the most deposits one photon makes to one
// value.
inline int fixed_point_tally_exponent(double largest_power, std::int64_t photons, std::int64_t deposits) {
    if (!(largest_power > 0.0) || !std::isfinite(largest_power)) largest_power = 1.0;
    int headroom = fixed_point_count_bits(photons) + fixed_point_count_bits(deposits) + kFixedPointTallyMargin;
    headroom = headroom < kFixedPointTallyMostHeadroom ? headroom : kFixedPointTallyMostHeadroom;
    // 2^(ilogb + 1) exceeds the largest power: it sits at 2^(128 - headroom).
    return 128 - headroom - (std::ilogb(largest_power) + 1);
}

// floor(value x 2^exponent) as 128 bits; nothing for values that are not
// above zero (NaN among them). `past` is set when the value does not fit
// in 128 bits (the words are then meaningless).
ORVIK_HD inline FixedPointWords fixed_point_words(double value, int exponent, bool& past) {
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
        past = true;
        return w;
    }
    w.high = static_cast<unsigned long long>(high);
    w.low = static_cast<unsigned long long>(scaled - high * kFixedPointWord);
    return w;
}

// Adds w to the words at low and high as one 128-bit number; `add` is the
// atomic add of 64-bit words, returning the word before. A wrap of the low
// word is seen by exactly one adder, which carries it. Returns true when the
// sum passed 2^128 (its words then hold the sum less 2^128).
template <class AtomicAdd>
ORVIK_HD bool add_fixed_point_words(unsigned long long* low, unsigned long long* high, FixedPointWords w,
                                    const AtomicAdd& add) {
    unsigned long long carry = w.high;
    bool past = false;
    if (w.low != 0) {
        const unsigned long long before = add(low, w.low);
        if (before + w.low < before) {
            ++carry;
            past = carry == 0;  // w.high was all ones
        }
    }
    if (carry != 0) {
        const unsigned long long before = add(high, carry);
        past = past || before + carry < before;
    }
    return past;
}

// The value of a tally's words, in double.
inline double fixed_point_value(FixedPointWords w, int exponent) {
    return std::ldexp(static_cast<double>(w.high), 64 - exponent) + std::ldexp(static_cast<double>(w.low), -exponent);
}

}  // namespace orvik
