// Entry point of _trace_cpu, the CPU backend (Embree and worker threads).
#include "backends/cpu/bindings/bind_classes.h"
#include "core/bindings/module_attributes.h"
#include "core/bindings/native_model_registry.h"

PYBIND11_MODULE(_trace_cpu, m, pybind11::multiple_interpreters::not_supported()) {
    orvik::install_native_model_bindings(m);
    orvik::set_module_identity(m);
    m.attr("HAS_VULKAN") = false;
    m.attr("HAS_OPTIX") = false;
    orvik::embree::bind_classes(m);
}
