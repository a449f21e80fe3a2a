// Joint state identifiers: drawn once per joint solve from a counter that
// every scene of the module shares, so that a published joint state is told
// apart from every other one the process made.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvik::physiology {

class JointStateIdCounter {
public:
    explicit JointStateIdCounter(std::uint64_t first = 1) : next_(first) {}
    JointStateIdCounter(const JointStateIdCounter&) = delete;
    JointStateIdCounter& operator=(const JointStateIdCounter&) = delete;

    // The counter's value, advanced by one atomically. 0 and all ones are
    // never handed out: std::overflow_error "joint state identifier space
    // exhausted" (the counter stays advanced).
    std::uint64_t draw();

private:
    std::atomic<std::uint64_t> next_;
};

// The module's counter, starting at 1.
JointStateIdCounter& process_joint_state_ids();

}  // namespace orvik::physiology
