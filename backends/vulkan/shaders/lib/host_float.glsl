// The host's fminf and fmaxf: a NaN operand gives the other one, where
// GLSL's min and max leave the result undefined.
#ifndef ORVIK_LIB_HOST_FLOAT_GLSL
#define ORVIK_LIB_HOST_FLOAT_GLSL

float host_fmin(float a, float b) { return isnan(a) ? b : (isnan(b) ? a : min(a, b)); }
float host_fmax(float a, float b) { return isnan(a) ? b : (isnan(b) ? a : max(a, b)); }

#endif
