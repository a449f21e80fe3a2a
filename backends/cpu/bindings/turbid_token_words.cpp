#include "backends/cpu/bindings/turbid_token_words.h"

#include "backends/cpu/processes/turbid_energy_balance.h"
#include "backends/cpu/processes/turbid_radiation.h"
#include "backends/cpu/processes/turbid_static_physiology.h"

#include <string>

namespace orvik::embree {

const turbid::TurbidTokenWords& cpu_turbid_token_words() {
    static const turbid::TurbidTokenWords words{
        "embree",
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

}  // namespace orvik::embree
