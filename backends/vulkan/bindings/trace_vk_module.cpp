// Entry point of _trace_vk, the Vulkan compute backend.
#include "backends/vulkan/bindings/bind_classes.h"
#include "core/bindings/exit_gate.h"
#include "core/bindings/module_attributes.h"
#include "core/bindings/native_model_registry.h"
#include "core/bindings/progress.h"
#include "core/bindings/reference_docs.h"

PYBIND11_MODULE(_trace_vk, m, pybind11::multiple_interpreters::not_supported()) {
    orvik::install_native_model_bindings(m);
    orvik::set_module_identity(m);
    orvik::vulkan::bind_classes(m);
    m.attr("HAS_OPTIX") = false;
    m.attr("HAS_EMBREE") = false;
    // Ctrl-C ends the dispatch passes of runs that take no progress function.
    orvik::bindings::install_interrupt_poll();
    // A daemon thread's run stops before the exit handlers tear down what it uses.
    orvik::bindings::install_exit_gate();
    // Last, so that it reaches every function the module registered.
    orvik::bindings::apply_reference_docs(m);
}
