// The Python functions of the native binding "transport.turbid_domain",
// written once over the scene-manager class: each module registers them
// under that id with its own scene class and backend suffix, in this order.
#pragma once

#include "turbid/bindings/domain_request_reader.h"
#include "turbid/sampling_descriptor.h"

#include <pybind11/pybind11.h>

#include <string>

namespace orvik::turbid {

// Sets TURBID_MAX_SAMPLE_BUDGET and defines _test_turbid_domain_id_exhaustion
// (no suffix in any module): what a module without a scene manager offers.
void register_turbid_domain_bindings(pybind11::module_& m);

// The above, then the functions that take the module's scene manager.
template <class Scene>
void register_turbid_domain_bindings(pybind11::module_& m, const std::string& suffix) {
    namespace py = pybind11;
    register_turbid_domain_bindings(m);
    m.def(
        ("_preflight_turbid_sampling" + suffix).c_str(),
        [](const Scene&, const py::dict& config) {
            parse_turbid_domain_descriptor(config);
            return kTurbidMaxSampleBudget;
        },
        py::arg("scene"), py::arg("config"),
        "Validates a Turbid sampling configuration and returns the largest accepted sample budget.");
}

}  // namespace orvik::turbid
