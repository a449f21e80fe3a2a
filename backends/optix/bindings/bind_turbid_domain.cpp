// The native binding "transport.turbid_domain" of this module: its scene
// manager does not take Turbid domains yet, so only the scene-free part.
#include "core/bindings/native_model_registry.h"
#include "turbid/bindings/turbid_domain_binding.h"

namespace orvik::optix {
namespace {

const NativeModelBindingRegistrar turbid_domain_registrar("transport.turbid_domain",
                                                          &turbid::register_turbid_domain_bindings);

}  // namespace
}  // namespace orvik::optix
