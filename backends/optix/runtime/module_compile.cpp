/*
 * Compiles an OptiX module by letting several threads execute the tasks OptiX hands out. Creation
 * yields a first task, which seeds a shared queue; each worker takes a task, runs it and queues
 * the tasks it created, until none is queued or running. The pool records the first failure, and
 * the module's own state is asked only after all workers have been joined.
 */
#include "backends/optix/runtime/module_compile.h"

#include <algorithm>
#include <vector>

#include "backends/optix/runtime/optix_context.h"

namespace orvik::optix {

// A count of 0 means the platform could not tell, so one worker is used.
unsigned int module_compile_workers(unsigned int hardware_threads) {
    return hardware_threads == 0 ? 1u : std::min(hardware_threads, 16u);
}

unsigned int module_compile_max_additional_tasks(unsigned int workers) { return std::max(workers, 2u); }

void module_compile_worker(unsigned int max_additional, ModuleCompilePool& pool) {
    std::vector<OptixTask> created(max_additional, nullptr);
    for (;;) {
        OptixTask task = nullptr;
        {
            std::unique_lock lock(pool.mutex);
            // An empty queue alone is no reason to leave: a task still running elsewhere may add
            // more. Workers go on sleeping until there is work or pending reaches 0.
            pool.wake.wait(lock, [&] { return !pool.queue.empty() || pool.pending <= 0; });
            if (pool.queue.empty()) return;
            task = pool.queue.front();
            pool.queue.pop_front();
        }
        unsigned int count = 0;
        // Runs without the lock, so that other workers can take and finish tasks meanwhile.
        const OptixResult result = optix_table().optixTaskExecute(task, created.data(), max_additional, &count);
        {
            std::lock_guard lock(pool.mutex);
            // The finished task is taken off and its children are added under one lock. With
            // pending 1 and three children the count goes 1, 0, 3, and no other worker can see the
            // 0 and leave early.
            --pool.pending;
            // A failure does not stop the pool; the remaining tasks still run, and later failures
            // do not replace the first.
            if (result != OPTIX_SUCCESS && pool.first_failure == OPTIX_SUCCESS) pool.first_failure = result;
            for (unsigned int i = 0; i < count && i < max_additional; ++i) {
                pool.queue.push_back(created[i]);
                ++pool.pending;
            }
        }
        // Wakes all, since several tasks may have been added, or the last one finished and every
        // sleeper must return.
        pool.wake.notify_all();
    }
}

namespace {

OptixResult final_state(OptixModule module) {
    OptixModuleCompileState state = OPTIX_MODULE_COMPILE_STATE_NOT_STARTED;
    const OptixResult query = optix_table().optixModuleGetCompilationState(module, &state);
    if (query != OPTIX_SUCCESS) return query;
    return state == OPTIX_MODULE_COMPILE_STATE_COMPLETED ? OPTIX_SUCCESS : OPTIX_ERROR_UNKNOWN;
}

OptixResult run_pool(OptixModule module, OptixTask first_task, const ModuleCompilePlatform& platform) {
    const unsigned int workers = module_compile_workers(platform.hardware_threads);
    const unsigned int max_additional = module_compile_max_additional_tasks(workers);
    ModuleCompilePool pool;
    pool.queue.push_back(first_task);
    pool.pending = 1;
    std::vector<std::thread> threads;
    // Reserved up front so that storing a started thread cannot fail on a reallocation.
    threads.reserve(workers);
    bool all_started = true;
    for (unsigned int i = 0; i < workers; ++i) {
        try {
            threads.push_back(
                platform.start_thread([&pool, max_additional] { module_compile_worker(max_additional, pool); }));
        } catch (...) {
            all_started = false;
            break;
        }
    }
    // Without a worker nothing would drain the queue: the caller does, so
    // that no task is left behind.
    if (!all_started) module_compile_worker(max_additional, pool);
    pool.wake.notify_all();
    // The workers hold a reference to pool, a local of this function, so they must end before it
    // returns.
    for (std::thread& t : threads) t.join();
    if (pool.first_failure != OPTIX_SUCCESS) return pool.first_failure;
    // Reported even when the drained queue did complete the module; the caller then destroys it.
    if (!all_started) return OPTIX_ERROR_UNKNOWN;
    return final_state(module);
}

}  // namespace

OptixResult compile_module_with_tasks(OptixDeviceContext context, const OptixModuleCompileOptions* module_options,
                                      const OptixPipelineCompileOptions* pipeline_options, const char* input,
                                      size_t input_size, char* log, size_t* log_size, OptixModule* module,
                                      const ModuleCompilePlatform& platform) {
    OptixTask first_task = nullptr;
    OptixResult result = optix_table().optixModuleCreateWithTasks(context, module_options, pipeline_options, input,
                                                                  input_size, log, log_size, module, &first_task);
    if (result == OPTIX_SUCCESS) {
        OptixModuleCompileState state = OPTIX_MODULE_COMPILE_STATE_NOT_STARTED;
        result = optix_table().optixModuleGetCompilationState(*module, &state);
        if (result == OPTIX_SUCCESS && state != OPTIX_MODULE_COMPILE_STATE_COMPLETED) {
            result = first_task == nullptr ? OPTIX_ERROR_UNKNOWN : run_pool(*module, first_task, platform);
        }
    }
    // A module that did not compile is never handed out.
    if (result != OPTIX_SUCCESS && *module != nullptr) {
        // The result of the destroy is ignored, so the caller still gets the error that caused it.
        optix_table().optixModuleDestroy(*module);
        *module = nullptr;
    }
    return result;
}

}  // namespace orvik::optix
