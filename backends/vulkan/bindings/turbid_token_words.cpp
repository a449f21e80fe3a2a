/*
 * Gathers the module's executor names into one shared word table for the functions that issue and
 * check Turbid tokens.
 */
#include "backends/vulkan/bindings/turbid_token_words.h"

#include "backends/vulkan/processes/joint_thermo_physiology.h"

namespace orvik::vulkan {

const turbid::TurbidTokenWords& vulkan_turbid_token_words() {
    // Built on the first call, once even when threads race; callers may keep its address.
    static const turbid::TurbidTokenWords words = turbid::make_turbid_token_words(
        "vulkan",
        {kTurbidStateExecutor, kTurbidRadiationExecutor, kTurbidStaticPhysiologyExecutor, kTurbidEnergyBalanceExecutor,
         kJointThermoPhysiologyExecutor, kTurbidFieldExecutor, kTurbidThermalSourceExecutor, kTurbidSifSourceExecutor});
    return words;
}

}  // namespace orvik::vulkan
