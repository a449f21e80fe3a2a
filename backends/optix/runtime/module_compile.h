// Task-parallel compilation of one OptiX module: OptiX splits the work into
// tasks, a small pool of threads executes them (each task may hand out
// more), and the module's final state decides the outcome.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "backends/optix/optix_api/optix_api.h"

namespace orvik::optix {

// What one compilation shares between its workers; only under the mutex.
struct ModuleCompilePool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<OptixTask> queue;
    std::int64_t pending = 0;  // tasks queued or running
    OptixResult first_failure = OPTIX_SUCCESS;
};

// Executes queued tasks until the queue is empty and none is pending; each
// execution may add up to max_additional tasks to the back of the queue.
void module_compile_worker(unsigned int max_additional, ModuleCompilePool& pool);

// What the pool takes from the platform: the hardware thread count and how a
// thread is started (a starter that throws stands for a thread that cannot
// start).
struct ModuleCompilePlatform {
    unsigned int hardware_threads = std::thread::hardware_concurrency();
    std::function<std::thread(std::function<void()>)> start_thread = [](std::function<void()> body) {
        return std::thread(std::move(body));
    };
};

// Workers of a pool: the hardware threads, at most 16, at least 1.
unsigned int module_compile_workers(unsigned int hardware_threads);
// Tasks one execution may create: max(workers, 2).
unsigned int module_compile_max_additional_tasks(unsigned int workers);

// Creates the module with optixModuleCreateWithTasks and compiles it on the
// pool; returns 0 with a completed module, else the first failure (7999 when
// OptiX gave no first task or the module did not complete). A module that
// OptiX completed at creation (its disk cache) starts no thread. When a
// worker cannot be started, the started ones drain the queue and are joined
// and 7999 is returned.
OptixResult compile_module_with_tasks(OptixDeviceContext context, const OptixModuleCompileOptions* module_options,
                                      const OptixPipelineCompileOptions* pipeline_options, const char* input,
                                      size_t input_size, char* log, size_t* log_size, OptixModule* module,
                                      const ModuleCompilePlatform& platform = {});

}  // namespace orvik::optix
