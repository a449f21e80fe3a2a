/*
 * Builds the table of workflow and executor pairs that a module's tokens may carry, and reads
 * tokens back against it. Both readers warn about unknown keys, parse the required ones and
 * compare the optional words last, so a missing required key is reported before a wrong word. The
 * field reader compares the bin counts in between. The key lists behind the warnings are built on
 * the first call and then reused.
 */
#include "turbid/bindings/issued_token.h"

#include "core/bindings/request_keys.h"
#include "turbid/bindings/field_token_dict.h"
#include "turbid/bindings/state_token_dict.h"
#include "turbid/contract_checks.h"
#include "turbid/turbid_field.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace orvik::turbid {

namespace {

// The words a module adds to its tokens are not among the keys a token needs,
// so a caller may leave them out; present, they must be this module's.
std::optional<py::object> issued_value(const py::dict& mapping, const char* key) {
    // Absent and None are different: a key present with None yields a value, which then fails the
    // string, integer or True test that follows.
    if (!mapping.contains(key)) return std::nullopt;
    return py::object(mapping[key]);
}

std::optional<std::string> issued_word(const py::dict& mapping, const char* kind, const char* key) {
    const std::optional<py::object> value = issued_value(mapping, key);
    if (!value) return std::nullopt;
    if (!py::isinstance<py::str>(*value)) refuse(std::string(kind) + " token " + key + " must be a string");
    return value->cast<std::string>();
}

void check_issued_words(const py::dict& mapping, const char* kind, const std::string& backend,
                        const std::vector<TurbidTokenIssuer>& issuers) {
    const std::optional<std::string> module = issued_word(mapping, kind, "backend");
    if (module && *module != backend) {
        refuse(std::string(kind) + " token backend must be '" + backend + "', the module reading it");
    }
    const std::optional<std::string> workflow = issued_word(mapping, kind, "workflow");
    const std::optional<std::string> executor = issued_word(mapping, kind, "executor");
    // Both words have to match within the same issuer, so the workflow of one entry with the
    // executor of another is refused. An absent word matches every issuer, and a token with
    // neither word passes if the list has an entry.
    const bool issued = std::any_of(issuers.begin(), issuers.end(), [&](const TurbidTokenIssuer& i) {
        return (!workflow || i.workflow == *workflow) && (!executor || i.executor == *executor);
    });
    if (!issued) {
        // With both words the text reads "Turbid state token workflow 'a' and executor 'b' are not
        // those of a Turbid state token this module issues"; with one word the verb is singular.
        std::string words;
        if (workflow) words = "workflow '" + *workflow + "'";
        if (executor) words += std::string(workflow ? " and " : "") + "executor '" + *executor + "'";
        const char* verb = workflow && executor ? " are not those of a " : " is not that of a ";
        refuse(std::string(kind) + " token " + words + verb + kind + " token this module issues");
    }
    const std::optional<py::object> native = issued_value(mapping, "native");
    // Identity with the True object is required, so 1 is refused although it compares equal to
    // True.
    if (native && !native->is(py::bool_(true))) refuse(std::string(kind) + " token native must be True");
}

// The keys of the tokens a module issues: the state's, the words a module
// adds, and, for a field token, the field's and those of the source results
// that stand for one.
std::vector<std::string_view> issued_state_token_keys() {
    std::vector<std::string_view> keys;
    // The views point at string literals, so the static lists made from them cannot dangle. The
    // state keys repeat kStateTokenKeys of field_token_dict.cpp; the two lists have to change
    // together, or tokens carrying a new key are treated as having an unknown one.
    keys.insert(keys.end(), {"state_id", "domain_id", "stage", "workflow_revision", "domain_revision",
                             "geometry_revision", "transport_revision", "property_revision", "illumination_revision",
                             "microclimate_revision", "sampling_revision", "state_revision", "scientific_fingerprint",
                             "backend", "workflow", "executor", "native"});
    return keys;
}

std::vector<std::string_view> issued_field_token_keys() {
    std::vector<std::string_view> keys = issued_state_token_keys();
    keys.insert(keys.end(), {"field_id", "field_revision", "orientation_theta_bins", "orientation_phi_bins",
                             "state_token", "wavelengths", "emissivity", "emission_wavelengths",
                             "excitation_wavelengths", "static_yield_override"});
    return keys;
}

void check_bin_count(const py::dict& mapping, const char* key, std::uint32_t expected) {
    const std::optional<py::object> value = issued_value(mapping, key);
    if (!value) return;
    // A Python bool is also an int and has to be excluded by name, while 4.0 equals 4 but fails
    // the integer test. The comparison is made between Python integers, so a huge value is refused
    // rather than overflowing in a conversion to 32 bits.
    const bool exact = PyLong_Check(value->ptr()) && !PyBool_Check(value->ptr()) && value->equal(py::int_(expected));
    if (!exact) refuse(std::string("Turbid field token ") + key + " must be " + std::to_string(expected));
}

}  // namespace

// The braces fill TurbidTokenWords by position: backend, state issuers, field issuers. With a
// state executor "x", the residency workflow goes with "x" and the validation workflow with
// "x_validation"; a token that swaps them matches no issuer.
TurbidTokenWords make_turbid_token_words(std::string backend, const TurbidTokenExecutors& executors) {
    return {std::move(backend),
            {
                {kStateResidencyWorkflow, executors.state},
                {kStateValidationWorkflow, executors.state + "_validation"},
                {kRadiationWorkflow, executors.radiation},
                {kStaticPhysiologyWorkflow, executors.static_physiology},
                {kEnergyBalanceWorkflow, executors.energy_balance},
                {kJointThermoPhysiologyWorkflow, executors.joint_thermo_physiology},
            },
            {
                {kFieldAssemblyWorkflow, executors.field},
                {kThermalSourceWorkflow, executors.thermal_source},
                {kSifSourceWorkflow, executors.sif_source},
            }};
}

TurbidStateToken read_issued_turbid_state_token(const py::dict& mapping, const TurbidTokenWords& words) {
    static const std::vector<std::string_view> known = issued_state_token_keys();
    bindings::warn_unknown_request_keys(mapping, "Turbid state token", known);
    const TurbidStateToken token = parse_turbid_state_token(mapping);
    check_issued_words(mapping, "Turbid state", words.backend, words.state_issuers);
    return token;
}

TurbidFieldToken read_issued_turbid_field_token(const py::dict& mapping, const TurbidTokenWords& words) {
    static const std::vector<std::string_view> known = issued_field_token_keys();
    bindings::warn_unknown_request_keys(mapping, "Turbid field token", known);
    const TurbidFieldToken token = parse_turbid_field_token(mapping);
    // These are the constants turbid_field_token_dict writes, so changing one refuses tokens that
    // still carry the old count.
    check_bin_count(mapping, "orientation_theta_bins", kTurbidFieldZenithBins);
    check_bin_count(mapping, "orientation_phi_bins", kTurbidFieldAzimuthBins);
    check_issued_words(mapping, "Turbid field", words.backend, words.field_issuers);
    return token;
}

}  // namespace orvik::turbid
