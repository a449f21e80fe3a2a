#include "core/runtime/call_gate.h"

#include "core/runtime/interrupt_poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using orvik::CallGate;

// Whether a thread other than this one enters the gate (and leaves it again).
bool another_thread_enters(CallGate& gate) {
    bool entered = false;
    std::thread([&] {
        entered = gate.try_enter();
        if (entered) gate.leave();
    }).join();
    return entered;
}

TEST(CallGate, TheHoldingThreadReentersAndOthersAreKeptOut) {
    CallGate gate;
    EXPECT_FALSE(gate.held_here());
    gate.enter();
    EXPECT_TRUE(gate.held_here());
    EXPECT_TRUE(gate.try_enter());  // a progress function's call on the same object
    EXPECT_FALSE(gate.held_elsewhere());
    bool other_entered = true;
    bool other_sees_held = false;
    bool other_holds = true;
    std::thread([&] {
        other_entered = gate.try_enter();
        other_sees_held = gate.held_elsewhere();
        other_holds = gate.held_here();
    }).join();
    EXPECT_FALSE(other_entered);
    EXPECT_TRUE(other_sees_held);
    EXPECT_FALSE(other_holds);
    gate.leave();
    // Still held once: the inner leave frees nothing.
    EXPECT_FALSE(another_thread_enters(gate));
    gate.leave();
    EXPECT_TRUE(another_thread_enters(gate));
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

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

std::atomic<int> looks{0};

// A Ctrl-C found at the waiter's first look.
void interrupt_at_first_look() {
    if (looks.fetch_add(1) == 0) throw Interrupted();
}

TEST(CallGate, AnInterruptEndsTheWaitAndLeavesTheGateToItsHolder) {
    CallGate gate;
    gate.enter();
    looks.store(0);
    orvik::set_interrupt_poll(&interrupt_at_first_look);
    bool interrupted = false;
    bool sees_held_after = false;
    std::thread([&] {
        try {
            const CallGate::Hold turn(gate);
        } catch (const Interrupted&) {
            interrupted = true;
        }
        sees_held_after = gate.held_elsewhere();
    }).join();
    orvik::set_interrupt_poll(nullptr);
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(sees_held_after);
    EXPECT_EQ(looks.load(), 1);
    // The holder still owns the gate once, and frees it with one leave.
    EXPECT_TRUE(gate.try_enter());
    gate.leave();
    gate.leave();
    EXPECT_TRUE(another_thread_enters(gate));
}

TEST(CallGate, AWaiterThatFindsNoInterruptEntersOnceTheHolderLeaves) {
    CallGate gate;
    gate.enter();
    looks.store(1);  // every look finds nothing
    orvik::set_interrupt_poll(&interrupt_at_first_look);
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        const CallGate::Hold turn(gate);
        entered.store(true);
    });
    // Several looks pass while the holder keeps the gate.
    while (looks.load() < 3) std::this_thread::yield();
    EXPECT_FALSE(entered.load());
    gate.leave();
    waiter.join();
    orvik::set_interrupt_poll(nullptr);
    EXPECT_TRUE(entered.load());
}

}  // namespace
