// The failure seams and call counters of the host emulation of CUDA and
// OptiX: tests arm the k-th next call of a kind to fail, choose what the
// driver's OptiX library looks like, and read what the emulated device holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvik::emulation {

// What the loader of the OptiX library finds; `none`: no NVIDIA driver at
// all, which the CUDA runtime meets first.
struct DriverState {
    enum Kind { present, absent, no_entry, query_result, none } kind = present;
    int result = 0;  // the table query's result, for query_result
};

// Arms the call of `kind` that comes after `after` further calls (0: the
// next one) to fail once. Throws std::invalid_argument for an unknown kind.
void fail_next(const std::string& kind, int after = 0);

// Makes the cudaMemset that comes after `after` further ones (0: the next
// one) write `byte` instead of the value it was given, as a device that left
// other contents behind would. Throws std::invalid_argument for a negative
// `after` or a byte outside 0..255.
void fill_next_memset(int byte, int after = 0);
// The value the current cudaMemset writes, given the one it was asked for.
int memset_value(int value);

// Makes the region query of the device programs that comes after `after`
// further ones (0: the next one) fail once, as a query that overran its
// boundary capacity on a device would. Throws std::invalid_argument for a
// negative `after`.
void fail_next_region_query(int after = 0);
// Whether the current region query fails; costs one atomic load while no
// failure is armed.
bool region_query_fails();

// "present", "absent" (no library: 7804), "no_entry" (no table query: 7805),
// "none" (no driver: the CUDA runtime's device calls fail with
// cudaErrorInsufficientDriver and cudaDriverGetVersion gives 0); throws
// std::invalid_argument for any other text.
void set_driver(const std::string& state);
// The driver's table query returns `result` (0 behaves as "present").
void set_driver_result(int result);
DriverState driver_state();

// Disarms every failure (region queries too), makes the driver present, zeroes the counters and
// forgets the pipeline creations. Live allocations and objects stay.
void reset();

// (count, bytes) of the emulated device allocations alive.
std::pair<std::uint64_t, std::uint64_t> live_allocations();
// Streams and OptiX device contexts alive.
std::uint64_t live_streams();
std::uint64_t live_device_contexts();
// Modules loaded through the driver calls and not unloaded.
std::uint64_t live_modules();
// OptiX modules, program groups and pipelines created and not destroyed.
struct OptixObjects {
    std::uint64_t modules = 0;
    std::uint64_t groups = 0;
    std::uint64_t pipelines = 0;
};
OptixObjects live_optix_objects();

// Calls made per kind since the last reset, every counted kind in a fixed order.
std::vector<std::pair<std::string, std::uint64_t>> counters();

// Calls of one counted kind since the last reset; throws
// std::invalid_argument for an unknown kind.
std::uint64_t call_count(const std::string& kind);

// The tests read the scene part of a scene's launch block through a reader
// that the emulation _trace_nv registers when it loads: it takes the Python
// scene object and returns the 848 bytes (the reader's own exceptions pass).
using SceneLaunchParamsReader = std::vector<std::uint8_t> (*)(void* python_scene);
void set_scene_launch_params_reader(SceneLaunchParamsReader reader);
// The registered reader, or null before _trace_nv was loaded.
SceneLaunchParamsReader scene_launch_params_reader();

// What one emulated pipeline creation was given: the trace depth, the
// linked groups' entry functions in link order (a hit group as its closest
// hit, with "+" and its any-hit when it has one) and, once its stack size is
// set, the continuation stack and the traversable graph depth; and, over its
// launches, the most host stack bytes a ray generation held when it traced
// (its frame and its callees' at the trace: a host measure, the device
// compiler lays frames out otherwise).
struct PipelineCreation {
    unsigned trace_depth = 0;
    std::vector<std::string> groups;
    unsigned continuation_stack = 0;
    unsigned graph_depth = 0;
    std::uint64_t trace_stack = 0;
};
// The successful creations since the last reset, in call order.
std::vector<PipelineCreation> pipeline_creations();
// The emulator's side: returns the creation's index for its stack size.
size_t record_pipeline_creation(PipelineCreation creation);
void record_pipeline_stack(size_t index, unsigned continuation_stack, unsigned graph_depth);
// Raises the creation's trace stack to `bytes` when that is more.
void record_pipeline_trace_stack(size_t index, std::uint64_t bytes);

// Counts one call of `kind` (a name of counters()) and answers whether it
// is the armed one, which then fails. A call that acts on the calling
// thread's current device (the CUDA runtime and driver calls: memory,
// copies, launches, modules, streams), made on a thread where cudaSetDevice
// never ran, is also recorded in calls_without_current_device(): a CUDA
// runtime would run it on device 0, whatever the device of the context.
bool count_call(const char* kind);

// cudaSetDevice's record of the calling thread.
void set_current_device(int device);
// {kind: calls} since the last reset of the device calls made on a thread
// without a current device, in counters()' order.
std::vector<std::pair<std::string, std::uint64_t>> calls_without_current_device();

}  // namespace orvik::emulation
