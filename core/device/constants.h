// Constants that the host and device code share: pi and its relatives, the
// Stefan-Boltzmann constant, and the distances that keep a ray from finding
// again the surface it leaves.
//
// The float values are the double ones rounded to single precision, written
// out so that host and device compilers agree on every bit.
#pragma once

namespace orvik {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kHalfPi = 1.57079632679489661923;
inline constexpr double kTwoOverPi = 0.63661977236758134308;

inline constexpr float kHalfPiF = 1.5707964f;
inline constexpr float kPiF = 3.14159265f;
inline constexpr float kTwoPiF = 6.2831855f;
inline constexpr float kFourPiF = 12.566371f;
inline constexpr float kInvPiF = 0.31830987f;
inline constexpr float kTwoOverPiF = 0.63661975f;

// Stefan-Boltzmann constant, W m^-2 K^-4.
inline constexpr float kStefanBoltzmann = 5.6703744e-8f;

// Where a ray that leaves a surface or an event starts looking for hits, in
// world units: nearer hits are the surface itself, found again by rounding.
inline constexpr float kRayStart = 1e-4f;
// How far a point is carried past the surface or boundary it stands on, in
// world units, so that the next query starts clear of it.
inline constexpr float kRayStepOff = 2e-4f;

}  // namespace orvik
