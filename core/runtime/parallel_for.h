// The host thread team: plain loops over independent items (the CPU
// queries, the emulated device's grids). CPU transport kernels run in the run
// frame (backends/cpu/runtime/run_frame.h) instead.
#pragma once

#include <cstddef>
#include <functional>

namespace orvik {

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

}  // namespace orvik
