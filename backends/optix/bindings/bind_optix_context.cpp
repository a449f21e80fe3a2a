// The Python class OptiXContext and the module function device_info.
#include "backends/optix/bindings/bind_optix_context.h"

#include "core/bindings/single_init.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace orvik::optix {

// Both constructor arguments have defaults, so Python can call OptiXContext() and get device 0
// with an empty cache location.
void bind_optix_context(py::module_& m) {
    py::class_<OptiXContext> cls(m, "OptiXContext");
    cls.def(py::init<int, const std::string&>(), py::arg("device_id") = 0, py::arg("cache_location") = "")
        .def("device_name", &OptiXContext::device_name)
        .def("total_vram_mb", &OptiXContext::total_vram_mb)
        .def("free_vram_mb", &OptiXContext::free_vram_mb)
        .def("cache_enabled", &OptiXContext::cache_enabled)
        .def("cache_location", &OptiXContext::cache_location)
        .def("cache_database_sizes", &OptiXContext::cache_database_sizes);
    bindings::refuse_second_init(cls);
}

// The context lives only for this call. Each fact is copied into a Python object before it is
// destroyed, so the dict does not depend on it; an exception from creating the context leaves no
// partial dict.
py::dict device_info(int device_id) {
    const OptiXContext context(device_id, "");
    py::dict info;
    info["name"] = context.device_name();
    info["total_vram_mb"] = context.total_vram_mb();
    info["free_vram_mb"] = context.free_vram_mb();
    // Joined as text, not as a number: major 8 and minor 6 give "8.6".
    info["compute_capability"] =
        std::to_string(context.compute_capability_major()) + "." + std::to_string(context.compute_capability_minor());
    return info;
}

void bind_module_functions(py::module_& m) {
    bind_turbid_sampling_debug(m);
    m.def("device_info", &device_info, py::arg("device_id") = 0);
}

}  // namespace orvik::optix
