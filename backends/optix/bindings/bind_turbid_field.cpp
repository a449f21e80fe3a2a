// The native binding "transport.turbid_field" of this module: the shared
// field functions on SceneManager, whose fields take the host tree and get
// their bins on the device at commit.
#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/bindings/turbid_token_words.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/bindings/native_model_registry.h"
#include "core/execution_record.h"
#include "turbid/bindings/turbid_field_binding.h"

namespace orvik::optix {
namespace {

void bind_turbid_field(pybind11::module_& m) {
    const turbid::TurbidFieldModuleWords words{"_optix",
                                               kNativeBackendOptix,
                                               "optix.cuda.turbid_field",
                                               "optix.cuda.turbid_field_lookup",
                                               "optix.cuda.turbid_thermal_source",
                                               "optix.cuda.turbid_sif_source"};
    turbid::register_turbid_field_bindings<SceneManager>(m, words, optix_turbid_token_words());
}

const NativeModelBindingRegistrar turbid_field_registrar("transport.turbid_field", &bind_turbid_field);

}  // namespace
}  // namespace orvik::optix
