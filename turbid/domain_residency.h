// Which generation of its resident data each committed Turbid domain has,
// and the counters of a scene's domain commits: what the residency debug
// functions report.
#pragma once

#include <cstdint>
#include <vector>

namespace orvik::turbid {

struct TurbidDomainResidency {
    std::uint64_t domain_id = 0;
    std::uint64_t resident_revision = 0;     // the domain's when the entry was made
    std::uint64_t buffer_generation_id = 0;  // new whenever the resident revision changes
};

// Only ever grow. A host-resident backend allocates, uploads and frees
// nothing, so its first three stay 0.
struct TurbidDomainCounters {
    std::uint64_t allocation_count = 0;
    std::uint64_t upload_count = 0;
    std::uint64_t free_count = 0;
    std::uint64_t generation_count = 0;
    std::uint64_t commit_count = 0;
};

struct TurbidDomainResidencyReport {
    std::vector<TurbidDomainResidency> domains;  // ascending domain_id
    TurbidDomainCounters counters;
};

}  // namespace orvik::turbid
