#include "core/runtime/call_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using orvik::CallGate;

TEST(CallGate, TheHoldingThreadReentersAndOthersAreKeptOut) {
    CallGate gate;
    gate.enter();
    EXPECT_TRUE(gate.try_enter());  // a progress function's call on the same object
    EXPECT_FALSE(gate.held_elsewhere());
    bool other_entered = true;
    bool other_sees_held = false;
    std::thread([&] {
        other_entered = gate.try_enter();
        other_sees_held = gate.held_elsewhere();
    }).join();
    EXPECT_FALSE(other_entered);
    EXPECT_TRUE(other_sees_held);
    gate.leave();
    // Still held once: the inner leave frees nothing.
    std::thread([&] { other_entered = gate.try_enter(); }).join();
    EXPECT_FALSE(other_entered);
    gate.leave();
    std::thread([&] {
        other_entered = gate.try_enter();
        if (other_entered) gate.leave();
    }).join();
    EXPECT_TRUE(other_entered);
}

TEST(CallGate, CallersFromManyThreadsRunOneAtATime) {
    // Each caller increments a plain counter inside the gate many times;
    // two inside at once would lose increments (and the thread sanitizer
    // would report the race).
    CallGate gate;
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                const CallGate::Hold turn(gate);
                if (inside.fetch_add(1) != 0) overlapped.store(true);
                ++counter;
                inside.fetch_sub(1);
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(counter, 6 * 2000);
}

}  // namespace
