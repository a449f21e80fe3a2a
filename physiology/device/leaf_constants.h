// Constants and the saturation vapour pressure shared by the leaf energy
// balance and the leaf photosynthesis models. Single precision throughout.
#pragma once

#include <math.h>

#include "core/device/host_device.h"

namespace orvik::physiology {

inline constexpr float kFreezingPoint = 273.15f;  // K
inline constexpr float kReferenceTemperature = 298.15f;  // K, 25 degC
inline constexpr float kGasConstant = 8.314f;  // J mol-1 K-1
// R times the reference temperature, kept as the rounded figure the
// photosynthesis coefficients were derived with.
inline constexpr float kGasConstantAtReference = 2478.819f;
inline constexpr float kAirDensity = 1.225f;  // kg m-3
inline constexpr float kAirHeatCapacity = 1005.0f;  // J kg-1 K-1
inline constexpr float kPsychrometricConstant = 66.0f;  // Pa K-1

// The window that every leaf temperature solve stays in, K.
inline constexpr float kLeafTemperatureMin = 200.0f;
inline constexpr float kLeafTemperatureMax = 350.0f;

// Saturation vapour pressure over water, Pa, at a temperature in K.
ORVIK_HD inline float saturation_vapor_pressure(float temperature) {
    const float tc = temperature - kFreezingPoint;
    return 610.78f * expf(17.27f * tc / (tc + 237.3f));
}

// Its derivative with respect to temperature, Pa K-1.
ORVIK_HD inline float saturation_vapor_pressure_slope(float temperature) {
    const float tc = temperature - kFreezingPoint;
    const float denominator = tc + 237.3f;
    return saturation_vapor_pressure(temperature) * 17.27f * 237.3f / (denominator * denominator);
}

// One Newton step of a leaf temperature on a balance residual f with slope
// df: the step is limited to max_step and the result kept in the window.
struct LeafTemperatureStep {
    float temperature;
    bool converged;
};

ORVIK_HD inline LeafTemperatureStep newton_temperature_step(float temperature, float f, float df, float max_step,
                                                            float tolerance) {
    const bool stalled = !(fabsf(df) > 1e-12f);
    const float newton = stalled ? 0.0f : f / df;
    const float step = fminf(fmaxf(newton, -max_step), max_step);
    const float unbounded = temperature - step;
    const float next = fminf(kLeafTemperatureMax, fmaxf(kLeafTemperatureMin, unbounded));
    // Held at the window, the iterate stops moving whatever the residual; it
    // has settled only when the balance itself is closed there to within the
    // tolerance, that is when the free Newton step is that small. On a flat
    // balance the iterate cannot move either: only a closed one has settled.
    const bool held = !(next == unbounded);
    const bool converged =
        tolerance > fabsf(next - temperature) && (!held || tolerance > fabsf(newton)) && (!stalled || f == 0.0f);
    return {next, converged};
}

}  // namespace orvik::physiology
