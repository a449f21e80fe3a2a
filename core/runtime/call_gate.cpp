#include "core/runtime/call_gate.h"

#include "core/runtime/blocking_wait.h"
#include "core/runtime/interrupt_poll.h"

namespace orvik {

void CallGate::enter() {
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (depth_ == 0 || owner_ == self) {
            owner_ = self;
            ++depth_;
            return;
        }
    }
    // The running call may need the interpreter lock to end: wait without it.
    // A Ctrl-C ends the wait, not the running call, which keeps the gate.
    const BlockingWait wait;
    std::unique_lock<std::mutex> lock(mutex_);
    wait_looking_for_interrupt(free_, lock, [&] { return depth_ == 0; });
    owner_ = self;
    depth_ = 1;
}

bool CallGate::try_enter() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ != 0 && owner_ != self) return false;
    owner_ = self;
    ++depth_;
    return true;
}

void CallGate::leave() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--depth_ != 0) return;
        owner_ = std::thread::id{};
    }
    free_.notify_one();
}

bool CallGate::held_elsewhere() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return depth_ != 0 && owner_ != std::this_thread::get_id();
}

bool CallGate::held_here() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return depth_ != 0 && owner_ == std::this_thread::get_id();
}

}  // namespace orvik
