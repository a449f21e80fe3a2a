// Which revision of each published Turbid state a backend holds, the
// counters of its state commits and downloads, and its StateField
// catalogue: what the state residency debug function reports.
#pragma once

#include <cstdint>
#include <vector>

namespace orvik::turbid {

struct TurbidStateResidency {
    std::uint64_t state_id = 0;
    std::uint64_t domain_id = 0;
    std::uint64_t state_revision = 0;
    std::uint64_t buffer_generation_id = 0;
};

// Only ever grow. A host-resident backend allocates, uploads, frees and
// reduces nothing on a device, so those stay 0.
struct TurbidStateCounters {
    std::uint64_t allocation_count = 0;
    std::uint64_t upload_count = 0;
    std::uint64_t free_count = 0;
    std::uint64_t generation_count = 0;  // new state ids and revisions committed
    std::uint64_t commit_count = 0;
    std::uint64_t aggregate_download_count = 0;
    std::uint64_t sample_download_count = 0;
    std::uint64_t device_reduction_count = 0;
    bool operator==(const TurbidStateCounters&) const = default;
};

struct TurbidStateResidencyReport {
    std::vector<TurbidStateResidency> states;  // ascending state_id
    TurbidStateCounters counters;
    std::uint64_t state_field_catalog_snapshot_hash = 0;
    std::uint64_t state_field_catalog_resource_count = 0;  // state publications of the catalogue
};

}  // namespace orvik::turbid
