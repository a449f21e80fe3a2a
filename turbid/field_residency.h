// Which revision of each TurbidField a backend holds and the counters of
// its field commits, assemblies and lookups: what the field residency
// debug function reports.
#pragma once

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

}  // namespace orvik::turbid
