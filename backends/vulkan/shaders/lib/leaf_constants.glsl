// Constants and the saturation vapour pressure shared by the leaf energy
// balance and the leaf photosynthesis models: the twin of
// physiology/device/leaf_constants.h.
#ifndef ORVIK_LIB_LEAF_CONSTANTS_GLSL
#define ORVIK_LIB_LEAF_CONSTANTS_GLSL

#include "lib/host_float.glsl"

const float kFreezingPoint = 273.15;  // K
const float kReferenceTemperature = 298.15;  // K, 25 degC
const float kGasConstant = 8.314;  // J mol-1 K-1
// R times the reference temperature, kept as the rounded figure the
// photosynthesis coefficients were derived with.
const float kGasConstantAtReference = 2478.819;
const float kAirDensity = 1.225;  // kg m-3
const float kAirHeatCapacity = 1005.0;  // J kg-1 K-1
const float kPsychrometricConstant = 66.0;  // Pa K-1

// The window that every leaf temperature solve stays in, K.
const float kLeafTemperatureMin = 200.0;
const float kLeafTemperatureMax = 350.0;

// Saturation vapour pressure over water, Pa, at a temperature in K.
float saturation_vapor_pressure(float temperature) {
    float tc = temperature - kFreezingPoint;
    return 610.78 * exp(17.27 * tc / (tc + 237.3));
}

// Its derivative with respect to temperature, Pa K-1.
float saturation_vapor_pressure_slope(float temperature) {
    float tc = temperature - kFreezingPoint;
    float denominator = tc + 237.3;
    return saturation_vapor_pressure(temperature) * 17.27 * 237.3 / (denominator * denominator);
}

// One Newton step of a leaf temperature on a balance residual f with slope
// df: the step is limited to max_step and the result kept in the window.
struct LeafTemperatureStep {
    float temperature;
    bool converged;
};

LeafTemperatureStep newton_temperature_step(float temperature, float f, float df, float max_step, float tolerance) {
    bool stalled = !(abs(df) > 1e-12);
    float newton = stalled ? 0.0 : f / df;
    float step = host_fmin(host_fmax(newton, -max_step), max_step);
    float unbounded = temperature - step;
    float next = host_fmin(kLeafTemperatureMax, host_fmax(kLeafTemperatureMin, unbounded));
    // Held at the window, the iterate stops moving whatever the residual; it
    // has settled only when the balance itself is closed there to within the
    // tolerance, that is when the free Newton step is that small. On a flat
    // balance the iterate cannot move either: only a closed one has settled.
    bool held = !(next == unbounded);
    bool converged = tolerance > abs(next - temperature) && (!held || tolerance > abs(newton)) &&
                     (!stalled || f == 0.0);
    return LeafTemperatureStep(next, converged);
}

#endif
