/*
 * Turns the Python dictionary of a static physiology run into a native request, from the run
 * controls through the source token to the owners. The token is read and its stage checked early,
 * because the caller hands it on as the state the run starts from. Each owner's dictionary is
 * split between one parameter record and five environment arrays, all matched by position.
 * Refreshing the views and validating against the domain come last, when these vectors no longer
 * change.
 */
#include "physiology/bindings/turbid_static_physiology_reader.h"
#include "core/bindings/request_keys.h"
#include "core/bindings/sequence_items.h"

#include "turbid/bindings/domain_request_reader.h"
#include "turbid/bindings/turbid_domain_binding.h"
#include "turbid/contract_checks.h"
#include "turbid/workflow_words.h"

#include <cstdint>

namespace py = pybind11;

namespace orvik::turbid {

namespace {

// An enum code is never converted from a bool or a float.
std::uint8_t read_formulation(const py::dict& d) {
    const py::object value = d["formulation"];
    // Python's bool is a subclass of int, so PyLong_Check alone would let True through as 1.
    // Members of an IntEnum pass, while NumPy integer scalars do not.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        throw py::value_error("formulation must contain exact integer enum values");
    }
    int overflow = 0;
    // An int too large for long long sets overflow and returns -1 without raising a Python error,
    // so 2**70 ends in the same ValueError as 2 or -1.
    const long long code = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || code < 0 || code > 1) throw py::value_error("formulation enum is outside [0, 1]");
    return static_cast<std::uint8_t>(code);
}

}  // namespace

StaticPhysiologyRequest parse_static_physiology_request(const py::dict& request, const TurbidDomain& domain,
                                                        const TurbidTokenWords& tokens) {
    StaticPhysiologyRequest q;
    bindings::warn_unknown_request_keys(request, "Turbid static-physiology",
                                        {"contract_revision", "workflow_revision", "radiation_token", "max_iterations",
                                         "tolerance", "environment_fingerprint", "owners"});
    q.contract_revision = read_key<std::uint32_t>(request, "contract_revision");
    q.workflow_revision = read_key<std::uint64_t>(request, "workflow_revision");
    // The token is read against the module's token words before its stage is looked at, so a token
    // that fails there never reaches the stage test.
    q.radiation_token = read_issued_turbid_state_token(as_turbid_dict(request["radiation_token"]), tokens);
    // A token of another stage says the chain is out of order; no owner
    // needs reading to know.
    if (q.radiation_token.stage != static_cast<std::uint8_t>(TurbidWorkflowStage::radiation)) {
        refuse("StaticPhysiology requires a radiation-stage token");
    }
    q.max_iterations = read_key<std::uint32_t>(request, "max_iterations");
    q.tolerance = read_key<float>(request, "tolerance");
    q.environment_fingerprint = read_key<std::uint64_t>(request, "environment_fingerprint");
    const py::sequence owners = py::object(request["owners"]);
    for (const py::object& item : bindings::sequence_items(owners)) {
        const py::dict d = as_turbid_dict(item);
        bindings::warn_unknown_request_keys(
            d, "Turbid static-physiology owner",
            {"vcmax25", "jmax25", "rd25", "ball_berry_slope", "ball_berry_intercept", "quantum_yield", "active",
             "fluorescent", "temperature_sunlit", "temperature_shaded", "formulation", "co2", "relative_humidity",
             "pressure", "oxygen", "vapor_pressure"});
        StaticPhysiologyOwnerParameters o;
        o.vcmax25 = read_key<float>(d, "vcmax25");
        o.jmax25 = read_key<float>(d, "jmax25");
        o.rd25 = read_key<float>(d, "rd25");
        o.ball_berry_slope = read_key<float>(d, "ball_berry_slope");
        o.ball_berry_intercept = read_key<float>(d, "ball_berry_intercept");
        o.quantum_yield = read_key<float>(d, "quantum_yield");
        // The flag is read at full width and then compared with zero: 256 becomes 1, where a plain
        // cast to eight bits would give 0.
        o.active = read_key<std::int64_t>(d, "active") != 0 ? 1 : 0;
        o.fluorescent = read_key<std::int64_t>(d, "fluorescent") != 0 ? 1 : 0;
        o.temperature_sunlit = read_key<float>(d, "temperature_sunlit");
        o.temperature_shaded = read_key<float>(d, "temperature_shaded");
        o.formulation = read_formulation(d);
        // The record and the five environment values are pushed once per owner in the same pass,
        // so index i means the same owner in all six vectors; a new per-owner array must be filled
        // here too.
        q.owners.push_back(o);
        q.co2.push_back(read_key<float>(d, "co2"));
        q.relative_humidity.push_back(read_key<float>(d, "relative_humidity"));
        q.pressure.push_back(read_key<float>(d, "pressure"));
        q.oxygen.push_back(read_key<float>(d, "oxygen"));
        q.vapor_pressure.push_back(read_key<float>(d, "vapor_pressure"));
    }
    // The vectors grow without a reserve and may move while owners are read, so the views are
    // refreshed only after the loop and before validation.
    q.refresh_views();
    q.validate(domain.request.view().view);
    return q;
}

}  // namespace orvik::turbid
