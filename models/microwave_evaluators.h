// Host evaluators of the microwave soil and trunk models: the native bodies
// of the module functions of "surface.microwave". They check their arrays,
// then evaluate the shared row functions (microwave_soil.h,
// microwave_trunk.h) once per row into new row-major float32 tables.
//
// Errors (std::invalid_argument, ValueError in Python), before any output is
// allocated:
//   "soil parameters must be a 1D array with 12 values",
//   "cosines must be a 1D array",
//   "trunk parameters must be a 1D array with 7 values",
//   "direction and normal arrays must all have shape (N, 3)";
//   then the values: "frequency must be finite and positive", "frequency
//   must be at most 1e20 Hz", "frequency must be at least 1e6 Hz", "cosines must be finite", "cosines must lie
//   within [-1, 1]", "<argument> contains a non-finite value" for a
//   parameter vector (its first 12 or 7 values) or a direction array,
//   "<argument>[<slot>] (<meaning>) must ..." for a slot outside its
//   physical range (fractions within [0, 1], temperatures, moistures and
//   lengths not negative, trunk radius and length positive),
//   "<argument> contains a zero direction" and "trunk_parameters[4:7] (axis)
//   must be non-zero"; other lengths of a direction or axis are read as
//   their unit vectors. And, when the selected soil model is undefined for
//   the soil (its permittivity is not finite), "soil permittivity is not
//   finite for the <model> soil model (...)" naming the soil.
#pragma once

#include "models/microwave_soil.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvik::surface {

// A C-contiguous float32 array argument: its values and its extents.
struct MicrowaveArray {
    const float* data = nullptr;
    std::span<const std::int64_t> shape;
};

// Returns the message naming the soil whose permittivity (under the model and
// temperature that `evaluation` uses) is not finite, or "" when it is finite.
std::string undefined_soil_permittivity_message(const float* soil, float frequency_hz, SoilEvaluation evaluation);

// Each evaluator returns its (N, columns) table row-major.

// Returns float32 (N, 4), one row per cosine: passive rows [TbH (K), TbV (K),
// rH, rV], or with `active` the backscatter rows [HH, HV, VH, VV] (linear).
std::vector<float> evaluate_microwave_soil(float frequency_hz, const MicrowaveArray& parameters,
                                           const MicrowaveArray& cosines, bool active);

// Returns float32 (N, 2): smooth-surface reflectivities [rH, rV] per cosine.
std::vector<float> evaluate_microwave_soil_reflectivity(float frequency_hz, const MicrowaveArray& parameters,
                                                        const MicrowaveArray& cosines, bool allow_hallikainen);

// Returns float32 (N, 4): trunk emission rows [TbH (K), TbV (K), rH, rV].
std::vector<float> evaluate_microwave_trunk(float frequency_hz, const MicrowaveArray& parameters,
                                            const MicrowaveArray& cosines);

// Returns float32 (N, 2): trunk-ground double-bounce terms [H, V], one row
// per path (N rows of each (N, 3) direction array).
std::vector<float> evaluate_microwave_trunk_ground(float frequency_hz, const MicrowaveArray& soil_parameters,
                                                   const MicrowaveArray& trunk_parameters,
                                                   const MicrowaveArray& directions_to_trunk,
                                                   const MicrowaveArray& directions_to_ground,
                                                   const MicrowaveArray& ground_normals);

}  // namespace orvik::surface
