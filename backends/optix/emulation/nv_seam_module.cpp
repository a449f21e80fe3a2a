// _orvik_nv_seam: the failure seams of the emulated device, for tests only;
// it shares the emulated device with the _trace_nv beside it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <vector>
#include <variant>

#include "backends/optix/emulation/seam.h"

namespace py = pybind11;

PYBIND11_MODULE(_orvik_nv_seam, m) {
    using namespace orvik::emulation;
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const std::invalid_argument& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });
    m.def("fail_next", &fail_next, py::arg("kind"), py::arg("after") = 0);
    m.def("fill_next_memset", &fill_next_memset, py::arg("byte"), py::arg("after") = 0);
    m.def("fail_next_region_query", &fail_next_region_query, py::arg("after") = 0);
    m.def(
        "set_driver",
        [](const std::variant<int, std::string>& state) {
            if (const int* result = std::get_if<int>(&state)) {
                set_driver_result(*result);
            } else {
                set_driver(std::get<std::string>(state));
            }
        },
        py::arg("state"));
    m.def("reset", &reset);
    m.def("live_allocations", &live_allocations);
    m.def("live_modules", &live_modules);
    m.def(
        "scene_launch_params",
        [](const py::object& scene) {
            const SceneLaunchParamsReader reader = scene_launch_params_reader();
            if (reader == nullptr) throw std::runtime_error("scene_launch_params: import _trace_nv first");
            const std::vector<std::uint8_t> bytes = reader(scene.ptr());
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        },
        py::arg("scene"));
    m.def("live_optix_objects", [] {
        const OptixObjects o = live_optix_objects();
        py::dict out;
        out["modules"] = o.modules;
        out["groups"] = o.groups;
        out["pipelines"] = o.pipelines;
        return out;
    });
    m.def("pipeline_creations", [] {
        py::list out;
        for (const PipelineCreation& made : pipeline_creations()) {
            py::dict row;
            row["groups"] = made.groups;
            row["continuation_stack"] = made.continuation_stack;
            row["trace_stack"] = made.trace_stack;
            out.append(row);
        }
        return out;
    });
    m.def("counters", [] {
        py::dict out;
        for (const auto& [kind, calls] : counters()) out[py::str(kind)] = calls;
        return out;
    });
    m.def("calls_without_current_device", [] {
        py::dict out;
        for (const auto& [kind, calls] : calls_without_current_device()) out[py::str(kind)] = calls;
        return out;
    });
}
