// The native binding "process.radiative_coupling" of the CUDA module: the
// joint thermal publication views and one-shot faults on SceneManager with
// the suffix _optix.
#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/processes/joint_result.h"
#include "core/bindings/native_model_registry.h"
#include "physiology/bindings/joint_process_binding.h"

namespace orvik::optix {
namespace {

void bind_optix_radiative_coupling(pybind11::module_& m) {
    process::register_staged_joint_bindings<SceneManager>(m, "_optix");
}

const NativeModelBindingRegistrar optix_radiative_coupling_registrar("process.radiative_coupling",
                                                                     &bind_optix_radiative_coupling);

}  // namespace
}  // namespace orvik::optix
