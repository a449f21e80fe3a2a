/*
 * Registers the domain functions that need no scene and packs domain summaries and residency
 * reports into Python dictionaries. The packing functions only read their arguments, so the scene
 * templates in the header can call them before a commit, on staged data, as well as for reports on
 * committed data.
 */
#include "turbid/bindings/turbid_domain_binding.h"

#include "turbid/identifiers.h"

namespace py = pybind11;

namespace orvik::turbid {

void register_turbid_domain_bindings(py::module_& m) {
    m.attr("TURBID_MAX_SAMPLE_BUDGET") = kTurbidMaxSampleBudget;
    m.def(
        "_test_turbid_domain_id_exhaustion",
        [] {
            // The probe's four results are passed on unchanged, so the caller can compare the last
            // id given out with what the two further attempts did.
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

py::dict turbid_domain_dict(const TurbidDomainSummary& summary, const TurbidDomainModuleWords& words) {
    const TurbidDomainRevisions& r = summary.revisions;
    py::dict d;
    d["domain_key"] = summary.domain_key;
    d["domain_id"] = summary.domain_id;
    d["domain_revision"] = r.domain;
    d["geometry_revision"] = r.geometry;
    d["transport_revision"] = r.transport;
    d["property_revision"] = r.property;
    d["illumination_revision"] = r.illumination;
    d["microclimate_revision"] = r.microclimate;
    // The sampling revision sits in the summary itself, apart from the six revisions grouped in r.
    d["sampling_revision"] = summary.sampling_revision;
    d["requested_sample_budget"] = summary.requested_sample_budget;
    d["resident_sample_budget"] = summary.resident_sample_budget;
    d["owner_count"] = summary.owner_count;
    d["sample_count"] = summary.sample_count;
    d["build_count"] = summary.build_count;
    d["extension_count"] = summary.extension_count;
    d["resident_revision"] = summary.resident_revision;
    d["backend"] = words.backend;
    d["workflow"] = "_turbid_domain_lifecycle";
    // The module's word, not the sampling run's executor.
    d["executor"] = words.executor;
    // Taken from the summary and not from the module's words, so it can differ between domains of
    // one module.
    d["native"] = summary.native;
    d["residency"] = words.residency;
    return d;
}

py::dict turbid_domain_residency_dict(const TurbidDomainResidencyReport& report) {
    py::list domains;
    for (const TurbidDomainResidency& entry : report.domains) {
        // Declared inside the loop because the list keeps a reference: a dict shared by all rounds
        // would make every entry show the last domain.
        py::dict d;
        d["domain_id"] = entry.domain_id;
        d["resident_revision"] = entry.resident_revision;
        d["buffer_generation_id"] = entry.buffer_generation_id;
        domains.append(d);
    }
    const TurbidDomainCounters& c = report.counters;
    py::dict counters;
    counters["allocation_count"] = c.allocation_count;
    counters["upload_count"] = c.upload_count;
    counters["free_count"] = c.free_count;
    counters["generation_count"] = c.generation_count;
    counters["commit_count"] = c.commit_count;
    py::dict d;
    // With no domains the list is empty, and the counters are still reported.
    d["domains"] = domains;
    d["counters"] = counters;
    return d;
}

}  // namespace orvik::turbid
