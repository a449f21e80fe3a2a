/*
 * Builds the words of the CPU module's Turbid tokens from the backend name and its eight
 * token-issuing executors, and gives every caller the same object.
 */
#include "backends/cpu/bindings/turbid_token_words.h"

#include "backends/cpu/processes/turbid_energy_balance.h"
#include "backends/cpu/processes/turbid_radiation.h"
#include "backends/cpu/processes/turbid_static_physiology.h"

namespace orvik::embree {

const turbid::TurbidTokenWords& cpu_turbid_token_words() {
    // Built on the first call, which the language makes thread-safe, and kept until exit, so
    // callers may store its address.
    static const turbid::TurbidTokenWords words = turbid::make_turbid_token_words(
        "embree",
        {kTurbidStateExecutor, kTurbidRadiationExecutor, kTurbidStaticPhysiologyExecutor, kTurbidEnergyBalanceExecutor,
         kJointThermoPhysiologyExecutor, kTurbidFieldExecutor, kTurbidThermalSourceExecutor, kTurbidSifSourceExecutor});
    return words;
}

}  // namespace orvik::embree
