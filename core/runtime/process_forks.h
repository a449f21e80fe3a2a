// What a forked child finds of its parent's threads: only the thread that
// forked lives on in it. A run, a gate or a lock that another thread of the
// parent held at the fork stays held in the child for ever, and whatever
// waits there for its holder would wait for ever; each records the fork
// generation it was taken in, so that the child refuses it at once instead.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace orvik {

// The forks between the process that first asked and this one: 0 there, 1
// in its child, 2 in a grandchild.
uint64_t fork_generation();

// Whether the calling thread is the one that forked this process (the only
// one of the parent's threads the child has); false in a process never
// forked since the first fork_generation().
bool forked_this_process();

// A run, gate or lock held by a thread of the parent at the fork, found by
// the child.
class ForkedAwayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws ForkedAwayError "<what> was in use by another thread when the
// process forked; ..." for `what` ("the scene") held at the fork by a thread
// the child does not have.
[[noreturn]] void refuse_held_at_fork(const std::string& what);

// Throws ForkedAwayError when the run that began in fork generation
// `generation` is now in a forked child (its progress function forked and
// returned there): its worker threads are the parent's.
void refuse_run_across_fork(uint64_t generation);

// The unwinding of a thread that is ending (pthread_exit; Python 3.13 ends a
// daemon thread so when it asks for the interpreter lock at exit). It must
// pass on: a catch (...) that can see it catches it first, does only what
// must happen before the thread's stack goes (stop and wait for the threads
// that use it) and rethrows.
#if defined(__GLIBCXX__)
using ThreadExitUnwind = abi::__forced_unwind;
#else
struct ThreadExitUnwind {};  // never thrown
#endif

}  // namespace orvik
