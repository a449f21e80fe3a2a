/*
 * Converts a field token to a flat Python dictionary and back, and reads the choice of the three
 * field channels. The state token is nested in the C++ token but flattened here: writing copies
 * its entries beside the field's own, and reading gathers them into a temporary dictionary for the
 * state parser. One key table drives both directions, so a change to the state token's keys has to
 * be made there too.
 */
#include "turbid/bindings/field_token_dict.h"

#include "core/bindings/request_keys.h"
#include "core/execution_record.h"
#include "turbid/bindings/issued_token.h"
#include "turbid/bindings/state_token_dict.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <iterator>

namespace py = pybind11;

namespace orvik::turbid {

namespace {

// The state token's keys in the order its dictionary writes them.
constexpr const char* kStateTokenKeys[] = {
    "state_id",
    "domain_id",
    "stage",
    "workflow_revision",
    "domain_revision",
    "geometry_revision",
    "transport_revision",
    "property_revision",
    "illumination_revision",
    "microclimate_revision",
    "sampling_revision",
    "state_revision",
    "scientific_fingerprint",
};

}  // namespace

py::dict turbid_field_token_dict(const TurbidFieldToken& token, std::uint8_t backend, const std::string& executor) {
    const py::dict state = turbid_state_token_dict(token.state);
    py::dict d;
    d["field_id"] = token.field_id;
    d["domain_id"] = token.domain_id;
    d["field_revision"] = token.field_revision;
    // The field's domain id is already in d, and copying the state's would overwrite it. A key of
    // the table that turbid_state_token_dict does not write raises KeyError here.
    for (const char* key : kStateTokenKeys) {
        if (std::string_view(key) != "domain_id") d[key] = state[key];
    }
    d["orientation_theta_bins"] = kTurbidFieldZenithBins;
    d["orientation_phi_bins"] = kTurbidFieldAzimuthBins;
    d["backend"] = bindings::backend_name(backend);
    d["workflow"] = kFieldAssemblyWorkflow;
    d["executor"] = executor;
    d["native"] = true;
    return d;
}

TurbidFieldToken parse_turbid_field_token(const py::dict& mapping) {
    TurbidFieldToken token;
    token.field_id = read_u64(mapping, "field_id");
    token.domain_id = read_u64(mapping, "domain_id");
    token.field_revision = read_u64(mapping, "field_revision");
    // Only the table's keys are handed on, so the state parser does not see the field's own keys
    // or the issued words.
    py::dict state;
    for (const char* key : kStateTokenKeys) state[key] = mapping[key];
    token.state = parse_turbid_state_token(state);
    return token;
}

TurbidFieldChannels parse_turbid_field_channels(const py::dict& mapping) {
    const char* keys[] = {"source", "direct", "diffuse"};
    bindings::warn_unknown_request_keys(mapping, "Turbid field channels", {std::begin(keys), std::end(keys)});
    // Presence is checked for the three keys before a name is parsed, so a missing "diffuse" is
    // reported ahead of a bad "source" name.
    for (const char* key : keys) {
        if (!mapping.contains(key))
            throw std::invalid_argument(std::string("Turbid field channels are missing ") + key);
    }
    const auto field = [&](const char* key) {
        return static_cast<std::uint8_t>(parse_turbid_state_field(py::cast<std::string>(py::object(mapping[key]))));
    };
    TurbidFieldChannels channels;
    channels.source = field("source");
    channels.direct = field("direct");
    channels.diffuse = field("diffuse");
    return channels;
}

}  // namespace orvik::turbid
