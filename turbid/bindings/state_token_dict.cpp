/*
 * Converts a state token to a Python dictionary and back. Both directions walk one table that
 * pairs each revision key with its member, so the names written are the names read. The stage is a
 * byte in the token and a word in the dictionary, and reading ends with validation of the complete
 * token.
 */
#include "turbid/bindings/state_token_dict.h"

#include "turbid/workflow_words.h"

#include <string>

namespace py = pybind11;

namespace orvik::turbid {

namespace {

// The revisions in dictionary order, which differs from the member order.
struct RevisionKey {
    const char* key;
    std::uint64_t TurbidStateToken::* member;
};
// A revision added here is written and read without further changes; its position decides both the
// key order of the dictionary and which missing key is reported first.
constexpr RevisionKey kRevisionKeys[] = {
    {"workflow_revision", &TurbidStateToken::workflow_revision},
    {"domain_revision", &TurbidStateToken::domain_revision},
    {"geometry_revision", &TurbidStateToken::geometry_revision},
    {"transport_revision", &TurbidStateToken::transport_revision},
    {"property_revision", &TurbidStateToken::property_revision},
    {"illumination_revision", &TurbidStateToken::illumination_revision},
    {"microclimate_revision", &TurbidStateToken::microclimate_revision},
    {"sampling_revision", &TurbidStateToken::sampling_revision},
    {"state_revision", &TurbidStateToken::state_revision},
};

}  // namespace

py::dict turbid_state_token_dict(const TurbidStateToken& token) {
    py::dict d;
    d["state_id"] = token.state_id;
    d["domain_id"] = token.domain_id;
    d["stage"] = std::string(turbid_workflow_stage_name(token.stage));
    for (const RevisionKey& r : kRevisionKeys) d[r.key] = token.*r.member;
    d["scientific_fingerprint"] = token.scientific_fingerprint;
    return d;
}

py::dict turbid_workflow_token_dict(const TurbidStateToken& token, std::string_view backend, std::string_view workflow,
                                    std::string_view executor) {
    // The added keys do not disturb reading back, because the parser looks up its own keys by name
    // and ignores the rest.
    py::dict d = turbid_state_token_dict(token);
    d["backend"] = std::string(backend);
    d["workflow"] = std::string(workflow);
    d["executor"] = std::string(executor);
    d["native"] = true;
    return d;
}

TurbidStateToken parse_turbid_state_token(const py::dict& mapping) {
    TurbidStateToken token;
    token.state_id = read_u64(mapping, "state_id");
    token.domain_id = read_u64(mapping, "domain_id");
    token.stage =
        static_cast<std::uint8_t>(parse_turbid_workflow_stage(py::cast<std::string>(py::object(mapping["stage"]))));
    for (const RevisionKey& r : kRevisionKeys) token.*r.member = read_u64(mapping, r.key);
    // Only absence gives 0; a key that is present with an unsuitable value still fails in
    // read_u64.
    token.scientific_fingerprint =
        mapping.contains("scientific_fingerprint") ? read_u64(mapping, "scientific_fingerprint") : 0;
    // Runs last because it needs every member filled; before this line the token may hold a
    // combination that validation rejects.
    token.validate();
    return token;
}

}  // namespace orvik::turbid
