// The dictionary of a joint thermo-physiology result.
#pragma once

#include "core/field_program.h"
#include "physiology/joint_request.h"
#include "physiology/joint_result.h"

#include <pybind11/pybind11.h>

#include <string>

namespace orvik::process {

// "backend", "workflow" ("joint_thermo_physiology"), "executor", "native"
// at the top level (no "_execution"), the field-program keys when
// selected, "turbid_state_tokens" by domain id, the per-element arrays, the
// formulation and fingerprint, the energy terms, the iteration summary and
// the mean absorbed longwave of the mesh and of the Turbid elements.
// std::invalid_argument "reserved Turbid workflow stage" for a token whose
// stage has no word.
pybind11::dict joint_result_dict(const physiology::JointThermoPhysiologyRequest& request,
                                 const physiology::JointThermalPublication& result, const std::string& backend,
                                 const std::string& executor, const backend::FieldProgramSelection& selection);

}  // namespace orvik::process
