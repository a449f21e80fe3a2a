// The float constants of core/device/constants.h that the programs use.
#ifndef ORVIK_LIB_CONSTANTS_GLSL
#define ORVIK_LIB_CONSTANTS_GLSL

const float kHalfPiF = 1.5707964;
const float kPiF = 3.14159265;
const float kFourPiF = 12.566371;
const float kTwoPiF = 6.2831855;
const float kInvPiF = 0.31830987;
const float kRayStart = 1e-4;
const float kRayStepOff = 2e-4;
const float kStefanBoltzmann = 5.6703744e-8;

#endif
