/*
 * Hands out unique identifiers from one atomic counter and refuses the two reserved values.
 */
#include "physiology/joint_state_ids.h"

#include <limits>
#include <stdexcept>

namespace orvik::physiology {

std::uint64_t JointStateIdCounter::draw() {
    // Atomicity alone keeps concurrent draws distinct, so relaxed order is enough.
    const std::uint64_t id = next_.fetch_add(1, std::memory_order_relaxed);
    if (id == 0 || id == std::numeric_limits<std::uint64_t>::max()) {
        throw std::overflow_error("joint state identifier space exhausted");
    }
    return id;
}

JointStateIdCounter& process_joint_state_ids() {
    static JointStateIdCounter counter;
    return counter;
}

}  // namespace orvik::physiology
