// The native binding "transport.turbid_domain" of this module: the domain
// functions on SceneManager with the candidate kernel of the PTX file each
// call names, and the sampling diagnostic that the classes' registration
// adds as a module function.
#include "backends/optix/bindings/bind_optix_context.h"
#include "backends/optix/bindings/bind_scene_manager.h"
#include "core/bindings/python_lock.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/turbid/turbid_sampling.h"
#include "core/bindings/native_model_registry.h"
#include "turbid/bindings/turbid_domain_binding.h"

namespace orvik::optix {
namespace {

namespace py = pybind11;

// The shared sampler with the kernel of the PTX file at path, for one call.
turbid::TurbidSampler optix_turbid_sampler(OptiXContext& context, const std::string& path) {
    return [&context, path](const turbid::TurbidDomainRequestView& view) {
        context.make_current();
        return bindings::without_python_lock([&] { return run_turbid_sampling(context, path, view); });
    };
}

void bind_turbid_domain(py::module_& m) {
    const turbid::TurbidDomainModuleWords words{"_optix", "optix", "optix.cuda.turbid_domain", "optix.cuda.device"};
    turbid::register_turbid_domain_bindings<SceneManager, OptiXContext>(m, words, &optix_turbid_sampler);
}

const NativeModelBindingRegistrar turbid_domain_registrar("transport.turbid_domain", &bind_turbid_domain);

}  // namespace

void bind_turbid_sampling_debug(py::module_& m) {
    // The OptiX module's own functions carry no docstring.
    turbid::register_device_turbid_sampling_debug<SceneManager, OptiXContext>(m, "_optix", "ptx_path",
                                                                              &optix_turbid_sampler, false);
}

}  // namespace orvik::optix
