#include "turbid/bindings/turbid_domain_binding.h"

#include "turbid/identifiers.h"

namespace py = pybind11;

namespace orvik::turbid {

void register_turbid_domain_bindings(py::module_& m) {
    m.attr("TURBID_MAX_SAMPLE_BUDGET") = kTurbidMaxSampleBudget;
    m.def(
        "_test_turbid_domain_id_exhaustion",
        [] {
            const TurbidIdExhaustionProbe probe = probe_turbid_domain_id_exhaustion();
            py::dict d;
            d["last_id"] = probe.last_id;
            d["first_exhausted"] = probe.first_exhausted;
            d["second_exhausted"] = probe.second_exhausted;
            d["reused"] = probe.reused;
            return d;
        },
        "Allocates domain ids at the top of the identifier space on a local counter and reports what happens.");
}

}  // namespace orvik::turbid
