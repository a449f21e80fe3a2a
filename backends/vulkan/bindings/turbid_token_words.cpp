#include "backends/vulkan/bindings/turbid_token_words.h"

#include <string>

namespace orvik::vulkan {

const turbid::TurbidTokenWords& vulkan_turbid_token_words() {
    static const turbid::TurbidTokenWords words{
        "vulkan",
        {
            {turbid::kStateResidencyWorkflow, kTurbidStateExecutor},
            {turbid::kStateValidationWorkflow, std::string(kTurbidStateExecutor) + "_validation"},
            {turbid::kRadiationWorkflow, kTurbidRadiationExecutor},
            {turbid::kStaticPhysiologyWorkflow, kTurbidStaticPhysiologyExecutor},
            {turbid::kEnergyBalanceWorkflow, kTurbidEnergyBalanceExecutor},
            {turbid::kJointThermoPhysiologyWorkflow, kJointThermoPhysiologyExecutor},
        },
        {
            {turbid::kFieldAssemblyWorkflow, kTurbidFieldExecutor},
            {turbid::kThermalSourceWorkflow, kTurbidThermalSourceExecutor},
            {turbid::kSifSourceWorkflow, kTurbidSifSourceExecutor},
        },
    };
    return words;
}

}  // namespace orvik::vulkan
