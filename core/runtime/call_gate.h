// One call at a time on an object that several Python threads may share (a
// scene, a device context, a simulator): a call from another thread waits
// for the running one to return, while a call made inside the running one on
// its own thread (from its progress function, or a process that runs a
// transport) goes straight in.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvik {

class CallGate {
public:
    // Waits (as a BlockingWait, core/runtime/blocking_wait.h) until the gate
    // is free or held by this thread, then holds it once more. The wait looks
    // for Ctrl-C (wait_looking_for_interrupt, core/runtime/interrupt_poll.h):
    // what the poll throws leaves here holding nothing, the gate still the
    // running call's.
    void enter();
    // Holds the gate once more when it is free or held by this thread;
    // returns false, holding nothing, while another thread holds it.
    bool try_enter();
    // Drops one hold of this thread's; the last one frees the gate.
    void leave();

    // Whether the gate is held by a thread other than the caller's.
    bool held_elsewhere() const;
    // Whether the caller's thread holds the gate (it is inside a call on the
    // object).
    bool held_here() const;

    // One hold for a scope; a wait ended by Ctrl-C throws from the constructor.
    class Hold {
    public:
        explicit Hold(CallGate& gate) : gate_(gate) { gate_.enter(); }
        ~Hold() { gate_.leave(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        CallGate& gate_;
    };

private:
    mutable std::mutex mutex_;
    std::condition_variable free_;
    std::thread::id owner_{};
    unsigned depth_ = 0;
};

}  // namespace orvik
