// RGB to spectrum through a tabulated RGB2Spec model.
//
// Follows Jakob and Hanika, "A Low-Dimensional Function Space for Efficient
// Spectral Upsampling" (2019): a colour maps to three coefficients of the
// sigmoid-polynomial reflectance 0.5 + x / (2 sqrt(1 + x^2)),
// x = (c0 w + c1) w + c2 at wavelength w in nm. The model is a table of
// coefficient triples over (largest component, scaled other two components),
// blended trilinearly. Unlike the paper's table, the z axis is the
// caller-given increasing `scale`, and exact grays take the closed form of a
// constant reflectance instead of the table.
#pragma once

#include "core/device/host_device.h"

#include <cmath>
#include <cstdint>

namespace orvik {

// Gray coefficients at the ends: the sigmoid at x = +-8192 is within 4e-9 of
// 1 or 0, the nearest a finite x gets.
inline constexpr float kRgb2SpecGrayLimit = 8192.0f;

// A model: `resolution` scale entries and 9 resolution^3 coefficients, laid
// out as [largest component][z][y][x][coefficient].
struct Rgb2SpecModelView {
    const float* scale = nullptr;
    const float* data = nullptr;
    std::int32_t resolution = 0;
};

// Returns the linear value of one sRGB-encoded component (IEC 61966-2-1), in
// single precision.
ORVIK_HD inline float srgb_to_linear(float v) { return v <= 0.04045f ? v / 12.92f : powf((v + 0.055f) / 1.055f, 2.4f); }

// Writes the three coefficients of the linear colour `rgb` (each in [0, 1])
// to `coefficients`.
ORVIK_HD inline void rgb2spec_coefficients(const Rgb2SpecModelView& model, const float rgb[3], float coefficients[3]) {
    if (rgb[0] == rgb[1] && rgb[1] == rgb[2]) {
        const float g = rgb[0];
        coefficients[0] = 0.0f;
        coefficients[1] = 0.0f;
        // The sigmoid of (g - 0.5) / sqrt(g (1 - g)) is exactly g.
        coefficients[2] = g <= 0.0f   ? -kRgb2SpecGrayLimit
                          : g >= 1.0f ? kRgb2SpecGrayLimit
                                      : (g - 0.5f) / sqrtf(g * (1.0f - g));
        return;
    }
    const std::int32_t res = model.resolution;
    // Largest component; ties go to the later one.
    int i = 0;
    if (rgb[1] >= rgb[0]) i = 1;
    if (rgb[2] >= rgb[i]) i = 2;
    const float z = rgb[i];  // > 0: a non-gray colour has a component above its smallest
    const float s = static_cast<float>(res - 1) / z;
    const float x = rgb[(i + 1) % 3] * s;
    const float y = rgb[(i + 2) % 3] * s;
    const std::int32_t xi = static_cast<std::int32_t>(x) < res - 2 ? static_cast<std::int32_t>(x) : res - 2;
    const std::int32_t yi = static_cast<std::int32_t>(y) < res - 2 ? static_cast<std::int32_t>(y) : res - 2;
    std::int32_t zi = -1;
    for (std::int32_t k = 0; k < res; ++k) zi += model.scale[k] <= z ? 1 : 0;
    zi = zi < 0 ? 0 : (zi > res - 2 ? res - 2 : zi);
    const float x1 = x - static_cast<float>(xi);
    const float y1 = y - static_cast<float>(yi);
    const float z1 = (z - model.scale[zi]) / (model.scale[zi + 1] - model.scale[zi]);
    const float x0 = 1.0f - x1;
    const float y0 = 1.0f - y1;
    const float z0 = 1.0f - z1;
    const std::int64_t base = ((((static_cast<std::int64_t>(i) * res + zi) * res + yi) * res) + xi) * 3;
    const std::int64_t dx = 3;
    const std::int64_t dy = 3 * static_cast<std::int64_t>(res);
    const std::int64_t dz = dy * res;
    const float* d = model.data;
    for (int j = 0; j < 3; ++j) {
        coefficients[j] = ((d[base + j] * x0 + d[base + dx + j] * x1) * y0 +
                           (d[base + dy + j] * x0 + d[base + dy + dx + j] * x1) * y1) *
                              z0 +
                          ((d[base + dz + j] * x0 + d[base + dz + dx + j] * x1) * y0 +
                           (d[base + dz + dy + j] * x0 + d[base + dz + dy + dx + j] * x1) * y1) *
                              z1;
    }
}

// Returns the reflectance (dimensionless, in [0, 1]) that three coefficients
// describe at `wavelength_nm`.
ORVIK_HD inline float rgb2spec_reflectance(const float coefficients[3], float wavelength_nm) {
    const float x = (coefficients[0] * wavelength_nm + coefficients[1]) * wavelength_nm + coefficients[2];
    // Beyond 1e18 the sigmoid is 0 or 1 to float precision, and x * x would
    // overflow to inf / inf.
    if (fabsf(x) > 1e18f) return x > 0.0f ? 1.0f : 0.0f;
    return 0.5f + x / (2.0f * sqrtf(1.0f + x * x));
}

}  // namespace orvik
