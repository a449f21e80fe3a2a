// The executors of the CPU module's token-issuing functions, and the words
// its Turbid tokens carry, which every function that reads a token back
// holds it to.
#pragma once

#include "turbid/bindings/issued_token.h"

namespace orvik::embree {

inline constexpr char kTurbidStateExecutor[] = "embree.cpp.turbid_state";
inline constexpr char kTurbidFieldExecutor[] = "embree.cpp.turbid_field";
inline constexpr char kTurbidFieldLookupExecutor[] = "embree.cpp.turbid_field_lookup";
inline constexpr char kTurbidThermalSourceExecutor[] = "embree.cpp.turbid_thermal_source";
inline constexpr char kTurbidSifSourceExecutor[] = "embree.cpp.turbid_sif_source";
inline constexpr char kJointThermoPhysiologyExecutor[] = "embree.cpp.joint_thermo_physiology";

const turbid::TurbidTokenWords& cpu_turbid_token_words();

}  // namespace orvik::embree
