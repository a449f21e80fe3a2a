#include "turbid/bindings/issued_token.h"

#include "turbid/bindings/field_token_dict.h"
#include "turbid/bindings/state_token_dict.h"
#include "turbid/contract_checks.h"
#include "turbid/turbid_field.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace py = pybind11;

namespace orvik::turbid {

namespace {

// The value under key, or the refusal naming what is missing.
py::object issued_value(const py::dict& mapping, const char* kind, const char* key) {
    if (!mapping.contains(key)) refuse(std::string(kind) + " token is missing " + key);
    return mapping[key];
}

std::string issued_word(const py::dict& mapping, const char* kind, const char* key) {
    const py::object value = issued_value(mapping, kind, key);
    if (!py::isinstance<py::str>(value)) refuse(std::string(kind) + " token " + key + " must be a string");
    return value.cast<std::string>();
}

void check_issued_words(const py::dict& mapping, const char* kind, const std::string& backend,
                        const std::vector<TurbidTokenIssuer>& issuers) {
    if (issued_word(mapping, kind, "backend") != backend) {
        refuse(std::string(kind) + " token backend must be '" + backend + "', the module reading it");
    }
    const std::string workflow = issued_word(mapping, kind, "workflow");
    const std::string executor = issued_word(mapping, kind, "executor");
    const bool issued = std::any_of(issuers.begin(), issuers.end(), [&](const TurbidTokenIssuer& i) {
        return i.workflow == workflow && i.executor == executor;
    });
    if (!issued) {
        refuse(std::string(kind) + " token workflow '" + workflow + "' and executor '" + executor +
               "' are not those of a " + kind + " token this module issues");
    }
    if (!issued_value(mapping, kind, "native").is(py::bool_(true))) {
        refuse(std::string(kind) + " token native must be True");
    }
}

void check_bin_count(const py::dict& mapping, const char* key, std::uint32_t expected) {
    const py::object value = issued_value(mapping, "Turbid field", key);
    const bool exact = PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()) && value.equal(py::int_(expected));
    if (!exact) refuse(std::string("Turbid field token ") + key + " must be " + std::to_string(expected));
}

}  // namespace

TurbidStateToken read_issued_turbid_state_token(const py::dict& mapping, const TurbidTokenWords& words) {
    const TurbidStateToken token = parse_turbid_state_token(mapping);
    // The parser's default of 0 stands for a fingerprint the module never
    // omits when it writes a token.
    issued_value(mapping, "Turbid state", "scientific_fingerprint");
    check_issued_words(mapping, "Turbid state", words.backend, words.state_issuers);
    return token;
}

TurbidFieldToken read_issued_turbid_field_token(const py::dict& mapping, const TurbidTokenWords& words) {
    const TurbidFieldToken token = parse_turbid_field_token(mapping);
    check_bin_count(mapping, "orientation_theta_bins", kTurbidFieldZenithBins);
    check_bin_count(mapping, "orientation_phi_bins", kTurbidFieldAzimuthBins);
    check_issued_words(mapping, "Turbid field", words.backend, words.field_issuers);
    return token;
}

}  // namespace orvik::turbid
