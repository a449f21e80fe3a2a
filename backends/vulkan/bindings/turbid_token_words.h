// The executors of the Vulkan module's token-issuing functions (the joint
// one beside its solve), and the words its Turbid tokens carry, which every
// function that reads a token back holds it to.
#pragma once

#include "turbid/bindings/issued_token.h"

namespace orvik::vulkan {

inline constexpr char kTurbidStateExecutor[] = "vulkan.slang.turbid_state";
inline constexpr char kTurbidRadiationExecutor[] = "vulkan.slang.turbid_radiation";
inline constexpr char kTurbidStaticPhysiologyExecutor[] = "vulkan.slang.turbid_static_physiology";
inline constexpr char kTurbidEnergyBalanceExecutor[] = "vulkan.slang.turbid_energy_balance";
inline constexpr char kTurbidFieldExecutor[] = "vulkan.slang.turbid_field";
inline constexpr char kTurbidThermalSourceExecutor[] = "vulkan.slang.turbid_thermal_source";
inline constexpr char kTurbidSifSourceExecutor[] = "vulkan.slang.turbid_sif_source";

const turbid::TurbidTokenWords& vulkan_turbid_token_words();

}  // namespace orvik::vulkan
