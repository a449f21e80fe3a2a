// The emulated device's locks are held across a fork: taken before it and
// given back after it, in the parent and in the child, so that a child never
// finds one held for ever by a thread of its parent's, which it does not
// have. They are held briefly and never one inside another, so the fork
// waits a moment at most.
#pragma once

#include <pthread.h>

#include <new>

namespace orvik::emulation {

// Registers, once, the fork handlers of the lock that lock_of() returns.
// The child gets a lock of its own, free: a reader-writer lock taken by the
// parent's thread would not know the child's (another thread id) as its
// writer.
template <class Mutex, Mutex& (*lock_of)()>
void hold_across_forks() {
    static const bool registered =
        pthread_atfork([] { lock_of().lock(); }, [] { lock_of().unlock(); }, [] { new (&lock_of()) Mutex; }) == 0;
    (void)registered;
}

}  // namespace orvik::emulation
