// The one place where CPU work is spread over threads.
#pragma once

#include <cstddef>
#include <functional>

namespace orvik::embree {

// Returns the number of hardware threads this process may run on (its CPU
// affinity mask where the system has one), at least 1.
unsigned available_hardware_threads();

// Calls body(begin, end) over [0, count) in chunks of at most chunk items on
// num_threads threads, the caller included (0: available_hardware_threads()).
// Chunks are handed out in order from an atomic counter; which thread runs a
// chunk is unspecified, so a body must write only its own items. The first
// exception thrown by a body stops the hand-out and is rethrown here after
// every thread has finished.
void parallel_for(size_t count, size_t chunk, unsigned num_threads,
                  const std::function<void(size_t begin, size_t end)>& body);

}  // namespace orvik::embree

namespace orvik::embree {

// Runs worker(t) for t = 0 .. num_workers - 1, each on its own new thread,
// while the calling thread runs on_caller(); returns after every started
// thread has been joined. When a worker or on_caller throws, or a thread
// cannot be started, stop() is called once (it must make the workers and
// on_caller finish soon; it may run on any of these threads) and the first
// exception is rethrown after all joins. std::system_error when a thread
// cannot be started.
void run_thread_team(unsigned num_workers, const std::function<void(unsigned worker)>& worker,
                     const std::function<void()>& on_caller, const std::function<void()>& stop);

}  // namespace orvik::embree
