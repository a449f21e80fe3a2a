/*
 * Hands out 64-bit identifiers from atomic counters and steps revision numbers without wrapping.
 * Domains, states and fields each draw from their own static counter through one shared
 * compare-and-swap loop, so ids are unique within a kind, not across kinds. The exhaustion probe
 * runs the same loop on a local counter and leaves the process-wide ones untouched.
 */
#include "turbid/identifiers.h"

#include <limits>
#include <stdexcept>

namespace orvik::turbid {

namespace {

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

bool allocation_refused(std::atomic<std::uint64_t>& counter) {
    try {
        allocate_turbid_identifier(counter);
    } catch (const std::overflow_error&) {
        return true;
    }
    return false;
}

}  // namespace

std::uint64_t allocate_turbid_identifier(std::atomic<std::uint64_t>& counter) {
    std::uint64_t value = counter.load(std::memory_order_relaxed);
    for (;;) {
        // Tested before every exchange, so the counter stops at all-ones instead of wrapping to 0;
        // the last id handed out is all-ones minus 1.
        if (value == 0 || value == kAllOnes) {
            throw std::overflow_error("TurbidDomain identifier space is permanently exhausted");
        }
        // On failure value is reloaded with what another thread left.
        if (counter.compare_exchange_weak(value, value + 1, std::memory_order_relaxed)) return value;
    }
}

std::uint64_t allocate_turbid_domain_id() {
    static std::atomic<std::uint64_t> counter{1};
    return allocate_turbid_identifier(counter);
}

std::uint64_t allocate_turbid_state_id() {
    static std::atomic<std::uint64_t> counter{1};
    return allocate_turbid_identifier(counter);
}

std::uint64_t allocate_turbid_field_id() {
    static std::atomic<std::uint64_t> counter{1};
    return allocate_turbid_identifier(counter);
}

std::uint64_t next_turbid_domain_revision(std::uint64_t current, std::uint64_t requested) {
    if (current == kAllOnes) throw std::overflow_error("TurbidDomain revision overflow");
    // With current 4, a request of 9 gives 9 and a request of 3 gives 5.
    return current + 1 > requested ? current + 1 : requested;
}

TurbidIdExhaustionProbe probe_turbid_domain_id_exhaustion() {
    std::atomic<std::uint64_t> counter{kAllOnes - 1};
    TurbidIdExhaustionProbe probe;
    probe.last_id = allocate_turbid_identifier(counter);
    probe.first_exhausted = allocation_refused(counter);
    probe.second_exhausted = allocation_refused(counter);
    probe.reused = counter.load() != kAllOnes;
    return probe;
}

}  // namespace orvik::turbid
