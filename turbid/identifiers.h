// Identifiers and revisions of Turbid domains. Identifiers come from
// counters that start at 1, never hand out 0 or all-ones and stay exhausted
// once they reach either; revisions never wrap.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvik::turbid {

// Returns the counter's value and advances it by one with a lock-free
// compare-and-swap; safe from any number of threads. Throws
// std::overflow_error "TurbidDomain identifier space is permanently
// exhausted" once the counter holds 0 or all-ones, for good.
std::uint64_t allocate_turbid_identifier(std::atomic<std::uint64_t>& counter);

// A fresh id from the process-wide domain counter.
std::uint64_t allocate_turbid_domain_id();
// A fresh id from the process-wide state counter.
std::uint64_t allocate_turbid_state_id();
// A fresh id from the process-wide field counter.
std::uint64_t allocate_turbid_field_id();

// Returns the larger of current + 1 and requested; throws
// std::overflow_error "TurbidDomain revision overflow" when current is
// all-ones.
std::uint64_t next_turbid_domain_revision(std::uint64_t current, std::uint64_t requested);

// What allocation does at the top of the identifier space, run on a local
// counter that starts at the last valid id: one id, then two refusals.
struct TurbidIdExhaustionProbe {
    std::uint64_t last_id = 0;
    bool first_exhausted = false;
    bool second_exhausted = false;
    bool reused = false;  // whether the counter left its exhausted value
};
TurbidIdExhaustionProbe probe_turbid_domain_id_exhaustion();

}  // namespace orvik::turbid
