// Entry point of _trace_nv, the CUDA and OptiX backend.
#include "backends/optix/bindings/bind_classes.h"
#include "core/bindings/module_attributes.h"
#include "core/bindings/native_model_registry.h"

PYBIND11_MODULE(_trace_nv, m, pybind11::multiple_interpreters::not_supported()) {
    orvik::install_native_model_bindings(m);
    orvik::set_module_identity(m);
    m.attr("HAS_VULKAN") = false;
    orvik::optix::bind_classes(m);
    m.attr("HAS_EMBREE") = false;
}
