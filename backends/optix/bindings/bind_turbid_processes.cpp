// The Turbid process functions of the CUDA module, each under its own native
// binding: the radiation stage on the resident domain buffers.
#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/bindings/bind_simulator.h"
#include "backends/optix/bindings/turbid_token_words.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/turbid/turbid_radiation.h"
#include "core/bindings/native_model_registry.h"
#include "core/scene/native_field_scene.h"
#include "core/sha256.h"
#include "physiology/bindings/turbid_radiation_body.h"

namespace orvik::optix {
namespace {

namespace py = pybind11;

// The field capacity of the leaf transport's "turbid" program.
constexpr std::int32_t kTurbidFieldProgramCapacity = 128;

// The identity of the native program the Turbid stages run, the leaf
// transport's.
turbid::TurbidProcessWords optix_words(const std::string& identity, std::string_view executor) {
    return {"optix", executor, identity, kTurbidFieldProgramCapacity, &optix_turbid_token_words()};
}

void register_optix_turbid_radiation_bindings(py::module_& m) {
    m.def(
        "_execute_turbid_radiation_field_optix",
        [](Simulator& simulator, SceneManager& scene, std::uint64_t domain_id, const py::dict& request) {
            // A scene that cannot run the stage is refused before the domain
            // is looked up.
            require_turbid_radiation_scene(scene);
            const process::TurbidRadiationHooks<SceneManager, OptixStagedTurbidRadiation> hooks{
                [&simulator, &scene](const SceneManager&, const turbid::TurbidDomain& domain,
                                     const turbid::TurbidRadiationRequest& q, const turbid::TurbidStateToken&) {
                    return run_turbid_radiation(simulator, scene, domain, q);
                },
                [](SceneManager& s, OptixStagedTurbidRadiation& staged) { s.commit_turbid_radiation_state(staged); },
                [](OptixStagedTurbidRadiation& staged) { staged = OptixStagedTurbidRadiation{}; },
            };
            const std::string identity = sha256_hex(simulator.load_program_source("energy_balance_radiation"));
            const turbid::TurbidProcessWords words = optix_words(identity, kTurbidRadiationExecutorOptix);
            return process::execute_turbid_radiation_field<NativeFieldScene>(scene, domain_id, request, words, hooks);
        },
        "Runs the Turbid radiation stage on a committed domain and publishes its device radiation-stage state.");
}

const NativeModelBindingRegistrar optix_turbid_radiation_registrar("process.turbid_radiation",
                                                                   &register_optix_turbid_radiation_bindings);

}  // namespace
}  // namespace orvik::optix
