// The native binding "transport.turbid_field" of the CPU module, on
// EmbreeSceneManager with the suffix _embree.
#include "backends/cpu/bindings/bind_embree_scene_manager.h"
#include "core/bindings/native_model_registry.h"
#include "core/execution_record.h"
#include "turbid/bindings/turbid_field_binding.h"

namespace orvik::embree {
namespace {

void bind_turbid_field(pybind11::module_& m) {
    const turbid::TurbidFieldModuleWords words{"_embree",
                                               kNativeBackendEmbree,
                                               "embree.cpp.turbid_field",
                                               "embree.cpp.turbid_field_lookup",
                                               "embree.cpp.turbid_thermal_source",
                                               "embree.cpp.turbid_sif_source"};
    turbid::register_turbid_field_bindings<EmbreeSceneManager>(m, words);
}

const NativeModelBindingRegistrar turbid_field_registrar("transport.turbid_field", &bind_turbid_field);

}  // namespace
}  // namespace orvik::embree
