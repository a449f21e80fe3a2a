// Waits that may last as long as another caller's whole run (for a scene or
// device that serves one call at a time): the Python module lets its other
// threads run during them, since the caller it waits for may itself need the
// interpreter lock to report progress or to finish.
#pragma once

namespace orvik {

// Called before such a wait; returns what the matching end needs (the
// interpreter's saved thread state, or null when the lock was not held).
using BlockingWaitBegin = void* (*)();
using BlockingWaitEnd = void (*)(void* token);

// Installs the hooks of every later wait (null: none). Set once, when the
// module is loaded.
void set_blocking_wait_hooks(BlockingWaitBegin begin, BlockingWaitEnd end);

// Scope of one wait: the hooks' begin when made, their end when dropped.
class BlockingWait {
public:
    BlockingWait();
    // Not noexcept: the end may unwind a daemon thread that Python ends at
    // exit (core/runtime/process_forks.h).
    ~BlockingWait() noexcept(false);
    BlockingWait(const BlockingWait&) = delete;
    BlockingWait& operator=(const BlockingWait&) = delete;

private:
    BlockingWaitEnd end_ = nullptr;
    void* token_ = nullptr;
};

}  // namespace orvik
