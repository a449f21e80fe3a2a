/*
 * Keeps one process-wide record of call counts, armed failures, the driver state and pipeline
 * creations, which tests set and read while the emulated calls consult it. An emulated call
 * reports its kind through count_call, which counts it and says whether it must fail. Memset
 * values and region queries have countdowns of their own. One mutex guards the shared record; the
 * current device is kept per thread and the launch-parameter reader in a separate atomic, so reset
 * touches neither.
 */
#include "backends/optix/emulation/seam.h"

#include "backends/optix/emulation/held_across_forks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace orvik::emulation {
namespace {

// The seam kinds first, then the other calls the tests count.
constexpr std::array<std::string_view, 35> kKinds = {
    "cudaMalloc",
    "cudaMemcpy",
    "cudaMemset",
    "cudaLaunchKernel",
    "optixModuleCreate",
    "optixProgramGroupCreate",
    "optixPipelineCreate",
    "optixAccelBuild",
    "optixLaunch",
    "cuModuleLoadDataEx",
    "cuModuleGetFunction",
    "cuMemAlloc",
    "cuMemcpyHtoDAsync",
    "cuLaunchKernel",
    "cuMemcpyDtoHAsync",
    "cuStreamSynchronize",
    "cudaFree",
    "cuModuleUnload",
    "cuMemFree",
    // Driver frees and unloads while work on a driver stream was still in flight.
    "release_in_flight",
    "optixModuleDestroy",
    "optixSbtRecordPackHeader",
    "cudaGetDeviceProperties",
    "cudaStreamCreate",
    "cudaMemGetInfo",
    "cudaGetErrorString",
    "optixDeviceContextCreate",
    "optixDeviceContextSetCacheLocation",
    "optixDeviceContextSetCacheEnabled",
    "optixDeviceContextGetCacheEnabled",
    "optixDeviceContextGetCacheLocation",
    "optixDeviceContextGetCacheDatabaseSizes",
    "optixPipelineSetStackSize",
    "optixProgramGroupDestroy",
    "optixPipelineDestroy",
};

// The kinds that act on the calling thread's current device; the OptiX
// calls act on their device context's, the property query on the device it
// names.
constexpr std::array<std::string_view, 16> kCurrentDeviceKinds = {
    "cudaMalloc",        "cudaMemcpy",     "cudaMemset",         "cudaLaunchKernel",    "cudaFree",
    "cudaStreamCreate",  "cudaMemGetInfo", "cuModuleLoadDataEx", "cuModuleGetFunction", "cuMemAlloc",
    "cuMemcpyHtoDAsync", "cuLaunchKernel", "cuMemcpyDtoHAsync",  "cuStreamSynchronize", "cuModuleUnload",
    "cuMemFree",
};

// Negative until set_current_device runs on this thread; count_call takes that as having no
// device.
thread_local int current_device = -1;

struct SeamState {
    std::mutex mutex;
    // These three arrays run parallel to kKinds and are indexed by what kind_index returns.
    std::array<std::uint64_t, kKinds.size()> calls{};
    std::array<std::uint64_t, kKinds.size()> without_device{};
    std::array<std::int64_t, kKinds.size()> armed{};  // calls to let pass + 1; 0: not armed
    DriverState driver;
    std::vector<PipelineCreation> pipelines;
    std::int64_t fill_armed = 0;  // memsets to let pass + 1; 0: not armed
    int fill_byte = 0;
    // Region queries to let pass + 1; 0: not armed. Atomic: every query of
    // the device programs reads it, the lock is taken only while armed.
    std::atomic<std::int64_t> region_query_armed{0};
};

std::mutex& state_mutex();

SeamState& state() {
    // Never destroyed: a daemon thread's run may still use it while the
    // process exits.
    static SeamState& s = *new SeamState;
    // Runs on every state() call, including those made with the mutex held, so it must not lock
    // that mutex at such a point.
    hold_across_forks<std::mutex, &state_mutex>();
    return s;
}

std::mutex& state_mutex() { return state().mutex; }

// Returns the position in kKinds. An unlisted kind throws, so a newly emulated call needs its name
// added there before it can be counted.
size_t kind_index(std::string_view kind) {
    for (size_t i = 0; i < kKinds.size(); ++i) {
        if (kKinds[i] == kind) return i;
    }
    throw std::invalid_argument("unknown seam kind '" + std::string(kind) + "'");
}

}  // namespace

void fail_next(const std::string& kind, int after) {
    if (after < 0) throw std::invalid_argument("after must not be negative");
    const size_t i = kind_index(kind);
    std::lock_guard lock(state().mutex);
    // The stored value counts down to the failing call: after = 2 stores 3, two calls pass at 2
    // and 1, and the third reaches 0 and fails. Arming a kind again replaces its earlier
    // countdown.
    state().armed[i] = static_cast<std::int64_t>(after) + 1;
}

void fill_next_memset(int byte, int after) {
    if (after < 0) throw std::invalid_argument("after must not be negative");
    if (byte < 0 || byte > 255) throw std::invalid_argument("byte must lie in 0..255");
    std::lock_guard lock(state().mutex);
    state().fill_armed = static_cast<std::int64_t>(after) + 1;
    state().fill_byte = byte;
}

int memset_value(int value) {
    std::lock_guard lock(state().mutex);
    // The zero test comes first so that an unarmed countdown never drops below 0. With after = 1
    // it holds 2: the first memset leaves 1 and keeps its value, the second reaches 0 and gets
    // fill_byte.
    if (state().fill_armed == 0 || --state().fill_armed != 0) return value;
    return state().fill_byte;
}

void fail_next_region_query(int after) {
    if (after < 0) throw std::invalid_argument("after must not be negative");
    std::lock_guard lock(state().mutex);
    state().region_query_armed.store(static_cast<std::int64_t>(after) + 1);
}

bool region_query_fails() {
    std::atomic<std::int64_t>& armed = state().region_query_armed;
    // The relaxed load only picks the fast path; a nonzero value is read again under the lock
    // before it is acted on.
    if (armed.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard lock(state().mutex);
    const std::int64_t left = armed.load();
    // Another thread may have used up the countdown, or reset may have cleared it, between the
    // first load and the lock.
    if (left == 0) return false;
    armed.store(left - 1);
    // The query that takes the countdown from 1 to 0 is the one that fails; later ones see 0 and
    // pass.
    return left == 1;
}

void set_driver(const std::string& name) {
    DriverState driver;
    if (name == "present") {
        driver.kind = DriverState::present;
    } else if (name == "absent") {
        driver.kind = DriverState::absent;
    } else if (name == "no_entry") {
        driver.kind = DriverState::no_entry;
    } else if (name == "none") {
        driver.kind = DriverState::none;
    } else {
        throw std::invalid_argument("unknown driver state '" + name + "'");
    }
    std::lock_guard lock(state().mutex);
    state().driver = driver;
}

void set_driver_result(int result) {
    std::lock_guard lock(state().mutex);
    // A result of 0 restores the default state, which is present, so a query_result state set here
    // carries a nonzero code.
    state().driver = result == 0 ? DriverState{} : DriverState{DriverState::query_result, result};
}

DriverState driver_state() {
    std::lock_guard lock(state().mutex);
    return state().driver;
}

// Leaves fill_byte as it was, since memset_value reads it only after fill_next_memset has armed
// the countdown and set the byte anew.
void reset() {
    std::lock_guard lock(state().mutex);
    state().calls.fill(0);
    state().without_device.fill(0);
    state().armed.fill(0);
    state().fill_armed = 0;
    state().region_query_armed.store(0);
    state().driver = DriverState{};
    state().pipelines.clear();
}

std::vector<std::pair<std::string, std::uint64_t>> counters() {
    std::lock_guard lock(state().mutex);
    std::vector<std::pair<std::string, std::uint64_t>> out;
    // Kinds with a count of 0 are listed too, unlike in calls_without_current_device, which leaves
    // them out.
    for (size_t i = 0; i < kKinds.size(); ++i) out.emplace_back(std::string(kKinds[i]), state().calls[i]);
    return out;
}

void set_current_device(int device) { current_device = device; }

std::vector<std::pair<std::string, std::uint64_t>> calls_without_current_device() {
    std::lock_guard lock(state().mutex);
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (size_t i = 0; i < kKinds.size(); ++i) {
        if (state().without_device[i] != 0) out.emplace_back(std::string(kKinds[i]), state().without_device[i]);
    }
    return out;
}

std::uint64_t call_count(const std::string& kind) {
    const size_t i = kind_index(kind);
    std::lock_guard lock(state().mutex);
    return state().calls[i];
}

bool count_call(const char* kind) {
    // The lookup comes before the lock because kKinds is constant; an unknown kind throws before
    // anything is counted.
    const size_t i = kind_index(kind);
    const bool on_device =
        std::find(kCurrentDeviceKinds.begin(), kCurrentDeviceKinds.end(), kKinds[i]) != kCurrentDeviceKinds.end();
    std::lock_guard lock(state().mutex);
    ++state().calls[i];
    // Counts the call in addition to the total above, and does not make it fail.
    if (on_device && current_device < 0) ++state().without_device[i];
    if (state().armed[i] == 0) return false;
    // The countdown ends at 0, which also means unarmed, so one arming fails exactly one call. The
    // failing call has already been counted above.
    return --state().armed[i] == 0;
}

namespace {
// Atomic so that it can be installed and read without the state mutex.
std::atomic<SceneLaunchParamsReader> launch_params_reader{nullptr};
}  // namespace

void set_scene_launch_params_reader(SceneLaunchParamsReader reader) { launch_params_reader.store(reader); }

SceneLaunchParamsReader scene_launch_params_reader() { return launch_params_reader.load(); }

size_t record_pipeline_creation(PipelineCreation creation) {
    std::lock_guard lock(state().mutex);
    state().pipelines.push_back(std::move(creation));
    // Taken under the same lock as the push, so a creation on another thread cannot shift the
    // index.
    return state().pipelines.size() - 1;
}

void record_pipeline_stack(size_t index, unsigned continuation_stack, unsigned graph_depth) {
    std::lock_guard lock(state().mutex);
    if (index >= state().pipelines.size()) return;  // made before the last reset
    state().pipelines[index].continuation_stack = continuation_stack;
    state().pipelines[index].graph_depth = graph_depth;
}

void record_pipeline_trace_stack(size_t index, std::uint64_t bytes) {
    std::lock_guard lock(state().mutex);
    if (index >= state().pipelines.size()) return;  // made before the last reset
    // Keeps the largest value over the launches: reports of 400, 900 and 600 bytes leave 900.
    state().pipelines[index].trace_stack = std::max(state().pipelines[index].trace_stack, bytes);
}

std::vector<PipelineCreation> pipeline_creations() {
    std::lock_guard lock(state().mutex);
    // Returns a copy made under the lock, so later launches or a reset do not change what the
    // caller holds.
    return state().pipelines;
}

}  // namespace orvik::emulation
