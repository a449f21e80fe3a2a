// Which revision of each TurbidField a backend holds and the counters of
// its field commits, assemblies and lookups: what the field residency
// debug function reports.
#pragma once

#include "turbid/scene_tables.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orvik::turbid {

struct TurbidFieldResidency {
    std::uint64_t field_id = 0;
    std::uint64_t domain_id = 0;
    std::uint64_t field_revision = 0;
    std::uint64_t buffer_generation_id = 0;
};

// Only ever grow. A host-resident backend allocates, uploads, frees,
// assembles and looks up nothing on a device, so those stay 0.
struct TurbidFieldCounters {
    std::uint64_t allocation_count = 0;
    std::uint64_t upload_count = 0;
    std::uint64_t free_count = 0;
    std::uint64_t generation_count = 0;  // new field ids and revisions committed
    std::uint64_t commit_count = 0;
    std::uint64_t device_assembly_count = 0;
    std::uint64_t device_lookup_count = 0;
};

struct TurbidFieldResidencyReport {
    std::vector<TurbidFieldResidency> fields;  // ascending field_id
    TurbidFieldCounters counters;
};

// The report of a device backend's field table: one row per entry, its
// field resolved in the live tables (the stale-field error for an entry
// without one), ascending by field id; generation_of(entry) is the entry's
// buffer generation.
template <class Table, class Generation>
TurbidFieldResidencyReport turbid_field_residency_report(const Table& table, const TurbidSceneTables& live,
                                                         const TurbidFieldCounters& counters,
                                                         Generation generation_of) {
    TurbidFieldResidencyReport report;
    report.counters = counters;
    for (const auto& [id, entry] : table) {
        const TurbidField& field = live.fields.resolve_by_id(id, live.domains, live.states);
        report.fields.push_back({id, field.domain_id, field.field_revision, generation_of(entry)});
    }
    std::sort(report.fields.begin(), report.fields.end(),
              [](const auto& a, const auto& b) { return a.field_id < b.field_id; });
    return report;
}

}  // namespace orvik::turbid
