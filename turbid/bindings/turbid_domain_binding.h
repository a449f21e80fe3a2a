// The Python functions of the native binding "transport.turbid_domain",
// written once over the scene-manager class: each module registers them
// under that id with its own scene class and backend suffix, in this order.
#pragma once

#include "turbid/bindings/domain_request_reader.h"
#include "turbid/bindings/sample_payload.h"
#include "turbid/sampling_descriptor.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

namespace orvik::turbid {

// Sets TURBID_MAX_SAMPLE_BUDGET and defines _test_turbid_domain_id_exhaustion
// (no suffix in any module): what a module without a scene manager offers.
void register_turbid_domain_bindings(pybind11::module_& m);

// The above, then the functions that take the module's scene manager.
template <class Scene>
void register_turbid_domain_bindings(pybind11::module_& m, const std::string& suffix) {
    namespace py = pybind11;
    register_turbid_domain_bindings(m);
    m.def(("_preflight_turbid_sampling" + suffix).c_str(),
          [](const Scene&, const py::dict& config) {
              parse_turbid_domain_descriptor(config);
              return kTurbidMaxSampleBudget;
          },
          py::arg("scene"), py::arg("config"),
          "Validates a Turbid sampling configuration and returns the largest accepted sample budget.");
}

// _debug_turbid_samples + suffix from one body, twice: a module function
// taking the scene first, and a method of the scene class, which must be
// registered already (the native model bindings run before the classes).
// The scene is neither read nor changed; the interpreter lock is held
// throughout.
template <class Scene>
void register_turbid_sampling_debug(pybind11::module_& m, const std::string& suffix, TurbidSampler sampler) {
    namespace py = pybind11;
    const std::string name = "_debug_turbid_samples" + suffix;
    auto body = [sampler = std::move(sampler)](const Scene&, const py::dict& request, const std::string& quality,
                                               std::uint64_t seed, std::uint32_t sample_budget,
                                               std::uint64_t max_candidates) {
        return debug_turbid_samples(request, quality, seed, sample_budget, max_candidates, sampler);
    };
    m.def(name.c_str(), body, py::arg("scene"), py::arg("request"), py::arg("quality"), py::arg("seed").noconvert(),
          py::arg("sample_budget").noconvert() = 0, py::arg("max_candidates").noconvert() = 0);
    const py::object scene_class = py::type::of<Scene>();
    py::setattr(scene_class, name.c_str(),
                py::cpp_function(body, py::name(name.c_str()), py::is_method(scene_class),
                                 py::sibling(py::getattr(scene_class, name.c_str(), py::none())), py::arg("request"),
                                 py::arg("quality"), py::arg("seed").noconvert(),
                                 py::arg("sample_budget").noconvert() = 0, py::arg("max_candidates").noconvert() = 0));
}

}  // namespace orvik::turbid
