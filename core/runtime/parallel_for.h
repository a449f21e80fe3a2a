// The host thread team: every parallel loop of the host code (the CPU
// queries and process kernels, Turbid sampling, the models' row loops, the
// emulated device's grids), and the teams of the CPU transport kernels' run
// frame (backends/cpu/runtime/run_frame.h).
//
// The team's threads live for the process and wait passively between loops;
// the caller works in each loop and claims from a counter as they do. A loop
// waits only for the claims that were made, never for a thread the system
// has not yet scheduled, and claims shrink near the end, so a thread
// descheduled mid-claim holds back little: more threads never make a loop
// slower on a busy machine, as a fixed share per thread with a spinning
// barrier would. A thread working for a caller runs on the CPUs that caller
// may use at the call (its affinity mask).
#pragma once

#include <cstddef>
#include <functional>

namespace orvik {

// Returns the number of hardware threads this process may run on (its CPU
// affinity mask where the system has one), at least 1.
unsigned available_hardware_threads();

// Returns the team size of the loops and kernels whose callers pass no thread
// count: a positive integer OMP_NUM_THREADS (its first entry), the variable
// that set these loops' teams when they were OpenMP's and that callers on
// shared nodes (and each test worker) set to stay within their share, else
// available_hardware_threads(). Read at every call.
unsigned default_thread_count();

// Calls body(begin, end) over [0, count) in chunks of at most chunk items on
// num_threads threads, the caller included (0: default_thread_count()).
// Chunks are handed out in order from an atomic counter, the last ones
// smaller (down to an eighth of chunk); which thread runs a chunk is
// unspecified, so a body must write only its own items. The first
// exception thrown by a body stops the hand-out and is rethrown here after
// every thread has finished.
void parallel_for(size_t count, size_t chunk, unsigned num_threads,
                  const std::function<void(size_t begin, size_t end)>& body);

// As parallel_for, but body(worker, begin, end) also receives the number of
// the thread that runs it, 0 (the caller) .. num_threads - 1, to index
// scratch of that thread's own. When caller_poll is not null the calling
// thread calls it before each chunk it claims (the interrupt poll, which
// only the thread holding the Python interpreter lock may run); its
// exception stops the hand-out as a body's does.
void parallel_for_workers(size_t count, size_t chunk, unsigned num_threads, void (*caller_poll)(),
                          const std::function<void(unsigned worker, size_t begin, size_t end)>& body);

// Runs member(m) for m = 0 .. members - 1, each on a team thread of its own
// that runs nothing else until it returns, while the calling thread runs
// on_caller(); returns once every member has returned. For members that wait
// on each other (stage barriers), which a loop's claims could leave without a
// thread. The threads run on the CPUs the caller may use (its affinity mask
// at this call). The first exception of on_caller, else of a member, is
// rethrown once every member has returned; a member's exception does not stop
// the others. Past the pool's size a member gets a thread that ends with it.
// std::system_error, before anything ran, when the system cannot start a
// thread for every member.
void run_team(unsigned members, const std::function<void(unsigned member)>& member,
              const std::function<void()>& on_caller);

// Returns whether test(begin, end) holds for every chunk of [0, count): on
// default_thread_count() threads once count reaches `team_items`, else in
// one chunk on the calling thread. For the checks of a caller's large
// arrays (a survey's millions of pulses), which a serial scan made a part
// of the call that more threads did not shorten.
bool parallel_all_of(size_t count, size_t team_items, const std::function<bool(size_t begin, size_t end)>& test);

// Returns the chunk of a loop over `count` items on `threads` threads when
// `grain` items are the least work worth a chunk (and a thread): small enough
// that each thread can take about eight, so that threads the system
// deschedules leave their share to the others, and at least grain (and 1).
size_t balanced_chunk(size_t count, unsigned threads, size_t grain);

}  // namespace orvik
