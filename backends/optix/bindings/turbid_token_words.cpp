/*
 * Builds the module's token words on the first call and returns that one object to each caller.
 */
#include "backends/optix/bindings/turbid_token_words.h"

namespace orvik::optix {

const turbid::TurbidTokenWords& optix_turbid_token_words() {
    // Static, so callers may keep its address, as the process bindings do.
    static const turbid::TurbidTokenWords words = turbid::make_turbid_token_words(
        "optix", {kTurbidStateExecutor, "optix.cuda.turbid_radiation", "optix.cuda.turbid_static_physiology",
                  "optix.cuda.turbid_energy_balance", "optix.cuda.joint_thermo_physiology", "optix.cuda.turbid_field",
                  "optix.cuda.turbid_thermal_source", "optix.cuda.turbid_sif_source"});
    return words;
}

}  // namespace orvik::optix
