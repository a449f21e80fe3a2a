// One leaf-area sample of the Turbid static physiology: the leaf inputs of
// an owner's sunlit or shaded leaf, and the sample of a static-physiology
// state made from the sample of a radiation state in the device layout of
// 32 planes of n values (0 p_sun, 1 + field the sunlit and 16 + field the
// shaded value, 31 the weight). The CPU stage and the CUDA kernel both
// build their leaves here.
#pragma once

#include <stdint.h>

#include "core/device/host_device.h"
#include "physiology/device/leaf_photosynthesis.h"
#include "turbid/workflow_words.h"

namespace orvik::physiology {

// An owner's microclimate.
struct TurbidLeafEnvironment {
    float co2 = 0.0f;
    float relative_humidity = 0.0f;
    float pressure = 0.0f;
    float oxygen = 0.0f;
    float vapor_pressure = 0.0f;
};

// Owner is a record with the fields of the request's owner parameters.
// Fluorescence only for a fluorescent owner; the iteration count held to a
// signed count.
template <class Owner>
ORVIK_HD inline LeafPhotosynthesisInput turbid_leaf_photosynthesis_input(const Owner& o, const TurbidLeafEnvironment& e,
                                                                         float apar, float temperature,
                                                                         uint32_t max_iterations, float tolerance) {
    LeafPhotosynthesisInput in;
    in.apar = apar;
    in.temperature = temperature;
    in.co2 = e.co2;
    in.relative_humidity = e.relative_humidity;
    in.pressure = e.pressure;
    in.oxygen = e.oxygen;
    in.vapor_pressure = e.vapor_pressure;
    in.vcmax25 = o.vcmax25;
    in.jmax25 = o.jmax25;
    in.rd25 = o.rd25;
    in.ball_berry_slope = o.ball_berry_slope;
    in.ball_berry_intercept = o.ball_berry_intercept;
    in.quantum_yield = o.fluorescent != 0 ? o.quantum_yield : 0.0f;
    in.max_iterations = max_iterations > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(max_iterations);
    in.tolerance = tolerance;
    in.formulation = o.formulation;
    return in;
}

inline constexpr uint32_t kTurbidSunlitPlane = 1;
inline constexpr uint32_t kTurbidShadedPlane = 16;
inline constexpr uint32_t kTurbidWeightPlane = 31;
// Bit 1 the sunlit, bit 2 the shaded leaf converged.
inline constexpr uint32_t kTurbidBothConverged = 3;

// Writes sample s of n into out from source and returns its convergence
// word: an inactive owner's leaves count as converged and keep an, gs, ci
// and phi_f at 0 (out is cleared before).
template <class Owner>
ORVIK_HD inline uint32_t solve_turbid_static_physiology_sample(const float* source, float* out, uint64_t n, uint64_t s,
                                                               const Owner& o, const TurbidLeafEnvironment& e,
                                                               uint32_t max_iterations, float tolerance) {
    using turbid::TurbidStateField;
    const auto at = [n, s](uint32_t plane) { return plane * n + s; };
    const auto code = [](TurbidStateField f) { return static_cast<uint32_t>(f); };
    const TurbidStateField carried[] = {TurbidStateField::absorbed_sw_top, TurbidStateField::absorbed_sw_bottom,
                                        TurbidStateField::absorbed_sw_direct, TurbidStateField::apar,
                                        TurbidStateField::apar_total};
    out[at(0)] = source[at(0)];
    out[at(kTurbidWeightPlane)] = source[at(kTurbidWeightPlane)];
    uint32_t word = 0;
    const uint32_t sides[2] = {kTurbidSunlitPlane, kTurbidShadedPlane};
    const float temperatures[2] = {o.temperature_sunlit, o.temperature_shaded};
    for (int side = 0; side < 2; ++side) {
        const uint32_t first = sides[side];
        for (const TurbidStateField f : carried) out[at(first + code(f))] = source[at(first + code(f))];
        out[at(first + code(TurbidStateField::temperature))] = temperatures[side];
        if (o.active == 0) continue;
        const LeafPhotosynthesisResult r = leaf_photosynthesis(turbid_leaf_photosynthesis_input(
            o, e, source[at(first + code(TurbidStateField::apar))], temperatures[side], max_iterations, tolerance));
        out[at(first + code(TurbidStateField::an))] = r.an;
        out[at(first + code(TurbidStateField::gs))] = r.gs;
        out[at(first + code(TurbidStateField::ci))] = r.ci;
        out[at(first + code(TurbidStateField::phi_f))] = r.phi_f;
        word |= r.converged != 0 ? (1u << side) : 0u;
    }
    return o.active == 0 ? kTurbidBothConverged : word;
}

}  // namespace orvik::physiology
