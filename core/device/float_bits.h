// The bits of an f32 and the f32 of bits (and of an f64), the same on the
// device and the host: the device loops' status words take the maximum of non-negative
// measures over their bits, which order as the measures do, while a NaN's
// lie above every number's and so reach the host.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/device/host_device.h"

namespace orvik {

ORVIK_HD inline std::uint32_t float_bits(float value) {
#if defined(__CUDA_ARCH__)
    return __float_as_uint(value);
#else
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
#endif
}

ORVIK_HD inline float float_from_bits(std::uint32_t bits) {
#if defined(__CUDA_ARCH__)
    return __uint_as_float(bits);
#else
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
#endif
}

// The bits of an f64: a key that tells apart every value a caller can give.
ORVIK_HD inline std::uint64_t double_bits(double value) {
#if defined(__CUDA_ARCH__)
    return static_cast<std::uint64_t>(__double_as_longlong(value));
#else
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
#endif
}

}  // namespace orvik
