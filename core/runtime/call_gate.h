// One call at a time on an object that several Python threads may share (a
// scene, a device context, a simulator): a call from another thread waits
// for the running one to return, while a call made inside the running one on
// its own thread (from its progress function, or a process that runs a
// transport) goes straight in.
//
// In a forked child a gate that another thread of the parent held at the
// fork is refused at once (core/runtime/process_forks.h): its holder does not
// exist there. The thread that forked keeps its own holds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

namespace orvik {

class CallGate {
public:
    // `what` names the object in the refusals ("the scene").
    explicit CallGate(std::string what = "the object") : what_(std::move(what)) {}
    ~CallGate();
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // Waits (as a BlockingWait, core/runtime/blocking_wait.h) until the gate
    // is free or held by this thread, then holds it once more. The wait looks
    // for Ctrl-C (wait_looking_for_interrupt, core/runtime/interrupt_poll.h):
    // what the poll throws leaves here holding nothing, the gate still the
    // running call's. ForkedAwayError when another thread of the parent held
    // it at the fork.
    void enter();
    // Holds the gate once more when it is free or held by this thread;
    // returns false, holding nothing, while another thread holds it.
    // ForkedAwayError as enter.
    bool try_enter();
    // Drops one hold of this thread's; the last one frees the gate.
    void leave();

    // Whether the gate is held by a thread other than the caller's.
    // ForkedAwayError as enter.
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
    // Under the gates' mutex: refuses a hold of the parent's other threads
    // and hands the forking thread's own holds to this process.
    void check_fork() const;

    std::string what_;
    // Waited on under the gates' mutex (one for every gate, held across a
    // fork, so that a child finds every gate's state whole). Made on the
    // heap: the waits of the parent's threads stay counted in it in a forked
    // child, whose destroying it would wait for them.
    std::condition_variable* free_ = new std::condition_variable;
    std::thread::id owner_{};
    unsigned depth_ = 0;
    unsigned waiting_ = 0;
    mutable uint64_t generation_ = 0;  // fork generation of the holds
    uint64_t waits_generation_ = 0;    // of the waits counted in waiting_
};

}  // namespace orvik
