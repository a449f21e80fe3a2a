/*
 * Carries state data across the Python boundary: checks and reads the arguments of an aggregation,
 * and packs tokens, moments, groups, samples and residency reports into dictionaries. In an
 * aggregation the diagnostics check comes first, then the field names are parsed and the reduced
 * groups packed. Only a request for samples goes on to turn ids into positions, which the scene's
 * download takes, and to pair those ids with the values that come back. The functions share no
 * state, but they handle Python objects, so the caller must hold the interpreter lock.
 */
#include "turbid/bindings/turbid_state_binding.h"
#include "core/bindings/sequence_items.h"

#include "turbid/bindings/issued_token.h"
#include "turbid/bindings/sample_payload.h"
#include "turbid/contract_checks.h"

#include <unordered_map>

namespace py = pybind11;

namespace orvik::turbid {

namespace {

// The owned string gives callers a null-terminated c_str() that lasts to the end of the expression
// using it as a key.
std::string field_name(std::uint8_t field) { return std::string(turbid_state_field_name(field)); }

}  // namespace

// The validation entry calls this too and then replaces "workflow", so a key added here shows up
// in both results.
py::dict turbid_state_residency_dict(const TurbidStateToken& token, const std::string& backend,
                                     const std::string& executor) {
    return turbid_workflow_token_dict(token, backend, kStateResidencyWorkflow, executor);
}

// The weighted-reduction test adds its "backend", "workflow", "executor" and "native" keys to this
// same dictionary, so a new key here must not take one of those names.
py::dict turbid_moments_dict(const TurbidStateFieldMoments& moments) {
    py::dict d;
    d["mean"] = moments.mean;
    d["sunlit_mean"] = moments.sunlit_mean;
    d["shaded_mean"] = moments.shaded_mean;
    d["second_moment"] = moments.second_moment;
    d["variance"] = moments.variance;
    return d;
}

py::list turbid_state_groups_list(const std::vector<TurbidStateGroup>& groups) {
    py::list list;
    for (const TurbidStateGroup& group : groups) {
        py::dict fields;
        // Keyed by name: a field listed twice in a group would keep only its later moments.
        for (const TurbidStateFieldMoments& m : group.fields)
            fields[field_name(m.field).c_str()] = turbid_moments_dict(m);
        py::dict d;
        d["instance_id"] = group.instance_id;
        d["model_id"] = group.model_id;
        d["leaf_area"] = group.leaf_area;
        d["support"] = group.support;
        d["converged"] = group.converged;
        d["p_sun"] = group.p_sun;
        d["fields"] = fields;
        list.append(d);
    }
    return list;
}

std::vector<TurbidStateField> parse_turbid_aggregation_fields(const py::sequence& fields) {
    std::vector<std::string> names;
    // Python's str() is applied to each element, so a non-string is not refused here: 3 becomes
    // "3" and is left to the name parser.
    for (const py::object& item : bindings::sequence_items(fields)) names.push_back(py::str(item).cast<std::string>());
    return parse_turbid_aggregation_fields(std::span<const std::string>(names));
}

bool turbid_diagnostics_want_samples(const std::string& diagnostics, const py::handle& requested) {
    if (diagnostics != "components" && diagnostics != "samples") {
        refuse("Turbid diagnostics must be 'components' or 'samples'");
    }
    const bool samples = diagnostics == "samples";
    // Only None counts as no request; an empty list passes with "samples" and ends in empty id and
    // index lists.
    if (samples && requested.is_none()) refuse("sample diagnostics require explicit requested sample IDs");
    if (!samples && !requested.is_none()) refuse("requested sample IDs require diagnostics='samples'");
    return samples;
}

TurbidRequestedSamples resident_turbid_sample_indices(const TurbidState& state, const py::handle& requested) {
    std::unordered_map<std::uint64_t, std::uint64_t> index_of;
    index_of.reserve(state.sample_ids.size());
    // emplace keeps the first position should an id occur twice.
    for (std::size_t i = 0; i < state.sample_ids.size(); ++i) index_of.emplace(state.sample_ids[i], i);
    TurbidRequestedSamples out;
    for (const py::object& item : bindings::sequence_items(requested)) {
        // An element that is no unsigned 64-bit integer, such as -1, fails in this cast with
        // pybind11's own error, not with the refusal below.
        const std::uint64_t id = py::cast<std::uint64_t>(item);
        const auto found = index_of.find(id);
        if (found == index_of.end()) refuse("requested Turbid diagnostic sample ID is not resident");
        // Both lists grow together, so entry k of one belongs to entry k of the other: with
        // resident ids 10, 20, 30, a request for 30, 10, 30 gives indices 2, 0, 2.
        out.ids.push_back(id);
        out.indices.push_back(found->second);
    }
    return out;
}

// Rows match by position alone, so ids must be the list whose indices were downloaded, in the same
// order.
py::dict turbid_state_samples_dict(const std::vector<std::uint64_t>& ids, const TurbidStateSampleDownload& download) {
    py::dict d;
    d["sample_id"] = numpy_copy_of(ids);
    d["p_sun"] = numpy_copy_of(download.p_sun);
    for (const TurbidStateFieldSamples& field : download.fields) {
        py::dict sides;
        sides["sunlit"] = numpy_copy_of(field.sunlit);
        sides["shaded"] = numpy_copy_of(field.shaded);
        d[field_name(field.field).c_str()] = sides;
    }
    return d;
}

// The states keep the order of the report; nothing is sorted here.
py::dict turbid_state_residency_report_dict(const TurbidStateResidencyReport& report) {
    py::list states;
    for (const TurbidStateResidency& entry : report.states) {
        py::dict d;
        d["state_id"] = entry.state_id;
        d["domain_id"] = entry.domain_id;
        d["state_revision"] = entry.state_revision;
        d["buffer_generation_id"] = entry.buffer_generation_id;
        states.append(d);
    }
    const TurbidStateCounters& c = report.counters;
    py::dict d;
    d["states"] = states;
    d["allocation_count"] = c.allocation_count;
    d["upload_count"] = c.upload_count;
    d["free_count"] = c.free_count;
    d["generation_count"] = c.generation_count;
    d["commit_count"] = c.commit_count;
    d["aggregate_download_count"] = c.aggregate_download_count;
    d["sample_download_count"] = c.sample_download_count;
    d["device_reduction_count"] = c.device_reduction_count;
    d["state_field_catalog_snapshot_hash"] = report.state_field_catalog_snapshot_hash;
    d["state_field_catalog_resource_count"] = report.state_field_catalog_resource_count;
    return d;
}

}  // namespace orvik::turbid
