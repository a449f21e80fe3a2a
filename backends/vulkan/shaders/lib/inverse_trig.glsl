// Inverse trigonometric functions to a few ulps. Vulkan allows GLSL's asin,
// acos and atan errors of thousands of ulps (and some drivers use them), too
// coarse for a camera whose rays must match the host's; these are the
// single-precision Cephes approximations.
#ifndef ORVIK_LIB_INVERSE_TRIG_GLSL
#define ORVIK_LIB_INVERSE_TRIG_GLSL

#include "lib/constants.glsl"

const float kQuarterPiF = 0.78539819;

float precise_asin(float x) {
    float a = abs(x);
    if (a > 1.0) return intBitsToFloat(0x7FC00000);
    bool reduced = a > 0.5;
    float z = reduced ? 0.5 * (1.0 - a) : a * a;
    float s = reduced ? sqrt(z) : a;
    float r = s;
    if (s >= 1e-4) {
        r = ((((4.2163199048e-2 * z + 2.4181311049e-2) * z + 4.5470025998e-2) * z + 7.4953002686e-2) * z +
             1.6666752422e-1) * z * s + s;
    }
    if (reduced) r = kHalfPiF - (r + r);
    return x < 0.0 ? -r : r;
}

float precise_acos(float x) {
    if (abs(x) > 1.0) return intBitsToFloat(0x7FC00000);
    if (x < -0.5) return kPiF - 2.0 * precise_asin(sqrt(0.5 * (1.0 + x)));
    if (x > 0.5) return 2.0 * precise_asin(sqrt(0.5 * (1.0 - x)));
    return kHalfPiF - precise_asin(x);
}

float precise_atan(float x) {
    float a = abs(x);
    float offset = 0.0;
    if (a > 2.414213562373095) {
        offset = kHalfPiF;
        a = -1.0 / a;
    } else if (a > 0.4142135623730950) {
        offset = kQuarterPiF;
        a = (a - 1.0) / (a + 1.0);
    }
    float z = a * a;
    float r = offset +
              ((((8.05374449538e-2 * z - 1.38776856032e-1) * z + 1.99777106478e-1) * z - 3.33329491539e-1) * z * a +
               a);
    return x < 0.0 ? -r : r;
}

// atan2 with the C library's values on the axes and at signed zeros.
float precise_atan2(float y, float x) {
    bool y_negative = floatBitsToInt(y) < 0;
    if (x == 0.0) {
        if (y == 0.0) {
            float r = floatBitsToInt(x) < 0 ? kPiF : 0.0;
            return y_negative ? -r : r;
        }
        return y > 0.0 ? kHalfPiF : -kHalfPiF;
    }
    float r = precise_atan(y / x);
    if (floatBitsToInt(x) < 0) r = y_negative ? r - kPiF : r + kPiF;
    return r;
}

#endif
