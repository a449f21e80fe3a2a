// Entry point of _trace_nv, the CUDA and OptiX backend.
#include "backends/optix/bindings/bind_classes.h"
#include "core/bindings/exit_gate.h"
#include "core/bindings/module_attributes.h"
#include "core/bindings/native_model_registry.h"
#include "core/bindings/progress.h"
#include "core/bindings/reference_docs.h"
#include "core/bindings/python_stdout.h"
#include "core/runtime/console.h"

#include <cstdint>
#include <vector>

#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/runtime/optix_library.h"

namespace {

// The tests' view of the scene part of the launch block (read in the
// emulation build only).
std::vector<std::uint8_t> read_scene_launch_params(void* python_scene) {
    auto& scene = pybind11::handle(static_cast<PyObject*>(python_scene)).cast<orvik::optix::SceneManager&>();
    orvik::optix::SceneLaunchParams params;
    scene.fill_launch_params(params);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&params);
    return {bytes, bytes + sizeof params};
}

}  // namespace

PYBIND11_MODULE(_trace_nv, m, pybind11::multiple_interpreters::not_supported()) {
    orvik::install_native_model_bindings(m);
    orvik::set_module_identity(m);
    m.attr("HAS_VULKAN") = false;
    orvik::optix::bind_classes(m);
    m.attr("HAS_EMBREE") = false;
    orvik::set_console_writer(&orvik::bindings::write_python_stdout);
    // Ctrl-C ends the launch passes of runs that take no progress function.
    orvik::bindings::install_interrupt_poll();
    // A daemon thread's run stops before the exit handlers tear down what it uses.
    orvik::bindings::install_exit_gate();
    orvik::optix::install_scene_launch_params_reader(&read_scene_launch_params);
    // Last, so that it reaches every function the module registered.
    orvik::bindings::apply_reference_docs(m);
}
