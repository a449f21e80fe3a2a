// The task pool of module compilation against a scripted OptiX: a task tree
// whose tasks may fail, a module the cache completes at creation, no first
// task, the worker and task counts the platform's thread count gives, and a
// worker thread that cannot start. Also the launch sizes the modes share.
#include "backends/optix/emulation/seam.h"
#include "backends/optix/runtime/launch_sizing.h"
#include "backends/optix/runtime/module_compile.h"
#include "backends/optix/runtime/optix_context.h"
#include "tests/support/expect_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <system_error>

namespace {

namespace emu = orvik::emulation;
using orvik::optix::compile_module_with_tasks;
using orvik::optix::ModuleCompilePlatform;
using orvik::optix::optix_table;

// A module of one root task that hands out `children` tasks (as many as the
// caller takes), each of which hands out nothing. Tasks are numbered from 1
// (the root); `failing` (0: none) returns `failure`.
struct ScriptedCompiler {
    // Makes the state query report completion whatever has been executed.
    bool completed_at_creation = false;
    bool gives_first_task = true;
    unsigned children = 5;
    unsigned failing = 0;
    // Returned only by the task whose number equals `failing`.
    OptixResult failure = OPTIX_ERROR_INTERNAL_COMPILER_ERROR;

    // Workers enter the scripted functions from several threads, so the counters below change only
    // under this lock.
    std::mutex mutex;
    // The root is task 1, so in a fresh script the first child is task 2, and `failing = 2`
    // selects it.
    unsigned next_id = 2;
    unsigned executed = 0;
    // A set, so that a single member proves every execution was offered the same limit.
    std::set<unsigned> max_additional_seen;
    unsigned destroyed = 0;
};

// The OptiX table holds plain function pointers with no room for user data, so the scripted
// functions reach the current test's state through this global. The fixture sets it before each
// test and clears it afterwards.
ScriptedCompiler* script = nullptr;
// An arbitrary non-null handle that is only compared and passed around, never dereferenced here.
OptixModule const kModule = reinterpret_cast<OptixModule>(0x40);

// Carries the task number in the handle itself, and scripted_execute casts it back. Number 0 would
// give a null handle, which stands for no task.
OptixTask task_of(unsigned id) { return reinterpret_cast<OptixTask>(static_cast<std::uintptr_t>(id)); }

// Creation succeeds and hands out a module even when it gives no first task, so the caller then
// holds a module it must destroy.
OptixResult scripted_create(OptixDeviceContext, const OptixModuleCompileOptions*, const OptixPipelineCompileOptions*,
                            const char*, size_t, char*, size_t*, OptixModule* module, OptixTask* first) {
    *module = kModule;
    *first = script->gives_first_task ? task_of(1) : nullptr;
    return OPTIX_SUCCESS;
}

OptixResult scripted_state(OptixModule, OptixModuleCompileState* state) {
    std::lock_guard lock(script->mutex);
    // The root and all its children must have run, so five children need six executions. A failed
    // task counts as well, which means the state alone never reveals a failure and the caller has
    // to keep the result of each execution.
    const bool done = script->completed_at_creation || script->executed == script->children + 1;
    *state = done ? OPTIX_MODULE_COMPILE_STATE_COMPLETED : OPTIX_MODULE_COMPILE_STATE_STARTED;
    return OPTIX_SUCCESS;
}

OptixResult scripted_execute(OptixTask task, OptixTask* more, unsigned max_more, unsigned* created) {
    const auto id = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(task));
    std::lock_guard lock(script->mutex);
    ++script->executed;
    script->max_additional_seen.insert(max_more);
    *created = 0;
    if (id == 1) {
        // Stops at the caller's limit. With 40 children and a limit of 16, the root hands out 16
        // and counts the other 24 as its own work. That makes 25 executions, and the 16 children
        // bring it to 41, the number scripted_state waits for.
        for (; *created < script->children && *created < max_more; ++*created)
            more[*created] = task_of(script->next_id++);
        // The root keeps what the caller could not take.
        script->executed += script->children - *created;
    }
    // The failure is returned only after the bookkeeping, so a failing task is still counted and a
    // failing root would still hand out its children.
    return id == script->failing ? script->failure : OPTIX_SUCCESS;
}

OptixResult scripted_destroy(OptixModule) {
    std::lock_guard lock(script->mutex);
    ++script->destroyed;
    return OPTIX_SUCCESS;
}

class ModuleCompilePool : public testing::Test {
protected:
    void SetUp() override {
        // The table is global to the process, so it is copied before any entry is replaced and put
        // back whole in TearDown. Otherwise later tests would run against the scripted functions.
        saved_ = optix_table();
        script = &compiler_;
        optix_table().optixModuleCreateWithTasks = &scripted_create;
        optix_table().optixModuleGetCompilationState = &scripted_state;
        optix_table().optixTaskExecute = &scripted_execute;
        optix_table().optixModuleDestroy = &scripted_destroy;
    }
    void TearDown() override {
        optix_table() = saved_;
        script = nullptr;
    }

    // Compiles with `threads` reported hardware threads; counts the started
    // workers; the worker `refuse_from` (0-based) and later cannot start.
    OptixResult compile(unsigned threads, unsigned refuse_from = ~0u) {
        ModuleCompilePlatform platform;
        platform.hardware_threads = threads;
        // Stands in for starting a thread. The default `refuse_from` is the largest unsigned
        // value, so no start is refused. The count is not reset here, so tests that compile more
        // than once clear started_ themselves.
        platform.start_thread = [this, refuse_from](std::function<void()> body) {
            if (started_ >= refuse_from) {
                // The same exception type that std::thread's constructor throws when the system
                // cannot create a thread.
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            ++started_;
            return std::thread(std::move(body));
        };
        char log[64] = {};
        size_t log_size = sizeof log;
        // Cleared so that a handle left by an earlier compilation cannot satisfy a later check.
        module_ = nullptr;
        return compile_module_with_tasks(nullptr, nullptr, nullptr, "x", 1, log, &log_size, &module_, platform);
    }

    OptixFunctionTable saved_{};
    ScriptedCompiler compiler_;
    unsigned started_ = 0;
    OptixModule module_ = nullptr;
};

TEST_F(ModuleCompilePool, WorkersAndTasksPerExecutionFollowTheThreadCount) {
    // The worker count follows the thread count up to 16, and a reported 0 still gives one worker.
    // The task limit equals the worker count but never falls below two, as the single-worker cases
    // show.
    const struct {
        unsigned threads, workers, max_additional;
    } cases[] = {{64, 16, 16}, {16, 16, 16}, {3, 3, 3}, {1, 1, 2}, {0, 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threads);
        EXPECT_EQ(orvik::optix::module_compile_workers(c.threads), c.workers);
        EXPECT_EQ(orvik::optix::module_compile_max_additional_tasks(c.workers), c.max_additional);
        // The cases share one script, so its counters start over each time. next_id may keep
        // growing, because any number other than 1 is a task without children.
        compiler_.executed = 0;
        compiler_.max_additional_seen.clear();
        started_ = 0;
        // More children than the highest limit of 16, so the root fills the offered space in every
        // case.
        compiler_.children = 40;
        EXPECT_EQ(compile(c.threads), OPTIX_SUCCESS);
        EXPECT_EQ(started_, c.workers);
        EXPECT_EQ(compiler_.max_additional_seen, std::set<unsigned>{c.max_additional});
        EXPECT_EQ(module_, kModule);
    }
}

TEST_F(ModuleCompilePool, AFailedTaskDecidesEvenWhenLaterTasksSucceed) {
    compiler_.children = 8;
    compiler_.failing = 2;  // the first child fails; the other tasks still run
    // Differs from the script's default failure, so the result below can only match if the failing
    // task's own code is passed on.
    compiler_.failure = OPTIX_ERROR_INVALID_INPUT;
    EXPECT_EQ(compile(4), OPTIX_ERROR_INVALID_INPUT);
    EXPECT_EQ(compiler_.executed, 9u);  // every task still ran
    // The module of a failed compilation is destroyed, never handed out.
    EXPECT_EQ(module_, nullptr);
    // Exactly one destroy call: the module is neither leaked nor destroyed twice.
    EXPECT_EQ(compiler_.destroyed, 1u);
}

// The script still offers a first task, but a module already complete after creation must be
// returned without running it.
TEST_F(ModuleCompilePool, ACachedModuleStartsNoWorker) {
    compiler_.completed_at_creation = true;
    EXPECT_EQ(compile(8), OPTIX_SUCCESS);
    EXPECT_EQ(started_, 0u);
    EXPECT_EQ(compiler_.executed, 0u);
    EXPECT_EQ(module_, kModule);
}

// The module is not complete and there is no task that could finish it, so the call must fail
// before starting workers and destroy the module it was given.
TEST_F(ModuleCompilePool, NoFirstTaskIsUnknownError) {
    compiler_.gives_first_task = false;
    EXPECT_EQ(compile(8), OPTIX_ERROR_UNKNOWN);
    EXPECT_EQ(started_, 0u);
    EXPECT_EQ(module_, nullptr);
    EXPECT_EQ(compiler_.destroyed, 1u);
}

TEST_F(ModuleCompilePool, AWorkerThatCannotStartFailsAfterTheQueueDrained) {
    // With 0 no worker ever starts, and with 2 the third start fails while two workers may already
    // be running. In both cases all 13 tasks, the root and its 12 children, must be accounted for
    // before the error is returned.
    for (unsigned refuse_from : {0u, 2u}) {
        SCOPED_TRACE(refuse_from);
        compiler_.executed = 0;
        compiler_.destroyed = 0;
        started_ = 0;
        compiler_.children = 12;
        EXPECT_EQ(compile(8, refuse_from), OPTIX_ERROR_UNKNOWN);
        EXPECT_EQ(started_, refuse_from);
        EXPECT_EQ(compiler_.executed, 13u);  // nothing left in the queue
        EXPECT_EQ(module_, nullptr);
        EXPECT_EQ(compiler_.destroyed, 1u);
    }
}

TEST(LaunchSizing, PhotonBatches) {
    const struct {
        std::int64_t photons;
        std::int32_t bands;
        // Above 1,024 photons the first number is a multiple of 1,024: 1,500 rounds down to 1,024,
        // and 1,000 bands reduce 10 million photons to 65 * 1,024 = 66,560. Smaller counts are
        // used as they are, with at least 1 for zero or negative input.
        std::pair<std::int32_t, std::int32_t> batch;
    } cases[] =
        {
            {10'000'000, 1, {2'097'152, 1024}}, {500, 1, {500, 500}},
            {1'500, 1, {1'024, 1'024}},         {0, 1, {1, 1}},
            {10'000'000, 1000, {66'560, 1024}}, {-5, 0, {1, 1}},
            {10'000'000, 0, {2'097'152, 1024}},  // no bands count as one
        };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.photons) + " photons, " + std::to_string(c.bands) + " bands");
        EXPECT_EQ(orvik::optix::photon_batch_size(c.photons, c.bands), c.batch);
    }
}

TEST(LaunchSizing, LidarPulseKernel) {
    const orvik::LidarPulseKernel k = orvik::optix::lidar_pulse_kernel(5.0f, 0.15f);
    // Five nanoseconds at the speed of light, halved for the way out and back, is a full width of
    // about 0.7495 m. Dividing by 2.3548 turns it into the standard deviation of a Gaussian.
    EXPECT_NEAR(k.sigma, 0.31828f, 1e-4f);
    EXPECT_EQ(k.half_width, 7);
    // Seven taps on each side and the centre tap. Seven bins of 0.15 reach 1.05, about 3.3 sigma.
    ASSERT_EQ(k.taps.size(), 15u);
    EXPECT_NEAR(std::accumulate(k.taps.begin(), k.taps.end(), 0.0f), 1.0f, 1e-6f);
    // Dividing by the centre tap cancels the normalisation, which leaves the bare Gaussian. For j
    // = 1 that is about exp(-0.111) = 0.895 on both sides.
    for (int j = 1; j <= 7; ++j) {
        const double expected = std::exp(-0.5 * std::pow(0.15 * j / k.sigma, 2));
        EXPECT_NEAR(k.taps[7 + j] / k.taps[7], expected, 1e-5);
        EXPECT_NEAR(k.taps[7 - j] / k.taps[7], expected, 1e-5);
    }
    // Widths the kernel would divide by are refused, naming the argument.
    orvik::test::expect_error<std::invalid_argument>([] { orvik::optix::lidar_pulse_kernel(0.0f, 0.15f); },
                                                     "LiDAR pulse_fwhm_ns must be positive and finite");
    orvik::test::expect_error<std::invalid_argument>([] { orvik::optix::lidar_pulse_kernel(5.0f, -1.0f); },
                                                     "LiDAR range_resolution must be positive and finite");
}

TEST(LaunchSizing, GrowOnlyBuffers) {
    emu::reset();
    // Live memory is compared with this baseline, so allocations that existed before the test do
    // not count.
    const std::uint64_t live_before = emu::live_allocations().second;
    // A buffer that is too small grows to the larger of the need and one and a half times its
    // capacity: 1,200 gives 1,500, but 1,600 is taken exactly. A need that already fits changes
    // nothing.
    const struct {
        std::uint64_t capacity, needed, grown;
    } cases[] = {{1000, 1200, 1500}, {1000, 1600, 1600}, {1000, 0, 1000}, {1000, 900, 1000}, {0, 64, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " -> " + std::to_string(c.needed));
        CUdeviceptr buffer = 0;
        std::uint64_t capacity = 0;
        // Starting from zero capacity yields exactly the requested size, which sets up each case's
        // starting capacity. For the case that starts at 0 the buffer stays null.
        orvik::optix::grow_device_buffer(buffer, capacity, c.capacity, "test grow");
        const std::uint64_t allocations = emu::call_count("cudaMalloc");
        const CUdeviceptr before = buffer;
        orvik::optix::grow_device_buffer(buffer, capacity, c.needed, "test grow");
        EXPECT_EQ(capacity, c.grown);
        EXPECT_EQ(emu::call_count("cudaMalloc") - allocations, c.grown != c.capacity ? 1u : 0u);
        if (c.grown == c.capacity) {
            EXPECT_EQ(buffer, before);
        }
        // If the old buffer were still held, growing from 1,000 to 1,500 would leave 2,500 here.
        EXPECT_EQ(emu::live_allocations().second - live_before, c.grown);  // the old buffer is gone
        cudaFree(reinterpret_cast<void*>(buffer));
    }
    // A failed allocation keeps the old buffer and its capacity.
    CUdeviceptr buffer = 0;
    std::uint64_t capacity = 0;
    orvik::optix::grow_device_buffer(buffer, capacity, 100, "test grow");
    // Set only after the first buffer exists, so the failure hits the growth and not the set-up.
    // The label passed to the call must appear in the error text.
    emu::fail_next("cudaMalloc");
    orvik::test::expect_error<std::runtime_error>(
        [&] { orvik::optix::grow_device_buffer(buffer, capacity, 1000, "lidar raw waveform"); },
        "CUDA: lidar raw waveform - out of memory");
    EXPECT_EQ(capacity, 100u);
    EXPECT_NE(buffer, 0u);
    cudaFree(reinterpret_cast<void*>(buffer));
    emu::reset();
}

}  // namespace
