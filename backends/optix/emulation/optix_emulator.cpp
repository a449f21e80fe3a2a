// The OptiX emulator: the entry points of the function table, served on the
// host. Modules are host-compiled program sets named by build-time module
// files; launches run the ray-generation program over the launch grid on the
// worker pool; a trace walks the Embree structures and dispatches any-hit,
// closest-hit and miss programs through the shader binding table.
#include <cuda_runtime_api.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/runtime/parallel_for.h"
#include "backends/optix/emulation/accel.h"
#include "backends/optix/emulation/device_memory.h"
#include "backends/optix/emulation/optix_emulator.h"
#include "backends/optix/emulation/program_set.h"
#include "backends/optix/emulation/seam.h"
#include "backends/optix/optix_api/device_calls.h"

// What an OptixDeviceContext handle points to. The cache settings are only stored and handed back
// by the getters. The limits start at 1 GiB and 2 GiB; size_t{1} matters because shifting a 32-bit
// int by 31 does not give 2147483648.
struct OptixDeviceContext_t {
    OptixLogCallback log = nullptr;
    void* log_data = nullptr;
    int log_level = 0;
    int cache_enabled = 1;
    std::string cache_location = "/var/tmp/OptixCache_orvik_emulation";
    size_t cache_low = size_t{1} << 30;
    size_t cache_high = size_t{1} << 31;
};

// The set is borrowed, not owned. pending counts handed-out tasks that have not run; it and state
// are atomic because a caller may run tasks on several threads.
struct OptixModule_t {
    const orvik::emulation::ProgramSet* set = nullptr;
    std::atomic<int> pending{0};
    std::atomic<OptixModuleCompileState> state{OPTIX_MODULE_COMPILE_STATE_NOT_STARTED};
};

// One unit of compile work. The root task comes from module creation, the others from running the
// root; task_execute deletes each as it runs.
struct OptixTask_t {
    OptixModule module;
    bool root;
};

// kind must stay the first member, because group_create initialises the struct from it alone. A
// hit group whose two programs share a module lists that set twice; pipeline_create removes the
// repeat.
struct OptixProgramGroup_t {
    OptixProgramGroupKind kind;
    void (*general)() = nullptr;  // ray generation or miss
    void (*closest_hit)() = nullptr;
    void (*any_hit)() = nullptr;
    std::string name;  // the entry function(s), as pipeline creations are recorded
    std::vector<const orvik::emulation::ProgramSet*> sets;  // of the group's modules
};

// A pipeline keeps pointers to program sets, not to its groups. The groups are still needed at
// launch, because the binding table's records point to them.
struct OptixPipeline_t {
    // The sets of the linked groups that declare the launch-parameter
    // variable: a launch fills each one's copy, as each module of a device
    // pipeline sees the one block.
    std::vector<const orvik::emulation::ProgramSet*> sets;
    unsigned stack_depth = 0;
    size_t creation = 0;  // index of the recorded creation
};

namespace orvik::emulation {
namespace {

// Each count goes up when a create call succeeds and down on destroy, so a test can find objects
// left behind.
std::atomic<std::uint64_t> live_contexts{0};
std::atomic<std::uint64_t> live_module_objects{0};
std::atomic<std::uint64_t> live_group_objects{0};
std::atomic<std::uint64_t> live_pipeline_objects{0};

// What an SBT record header holds in this emulation: the group and a mark.
constexpr std::uint64_t kHeaderMark = 0x4f52564b4e564844ull;

// One row of the table below, which gives the function table's error names and messages.
struct ErrorText {
    OptixResult result;
    const char* name;
    const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {OPTIX_SUCCESS, "OPTIX_SUCCESS", "Success"},
    {OPTIX_ERROR_INVALID_VALUE, "OPTIX_ERROR_INVALID_VALUE", "Invalid value"},
    {OPTIX_ERROR_HOST_OUT_OF_MEMORY, "OPTIX_ERROR_HOST_OUT_OF_MEMORY", "Host is out of memory"},
    {OPTIX_ERROR_INVALID_OPERATION, "OPTIX_ERROR_INVALID_OPERATION", "Invalid operation"},
    {OPTIX_ERROR_DISK_CACHE_INVALID_PATH, "OPTIX_ERROR_DISK_CACHE_INVALID_PATH", "Invalid path to disk cache file"},
    {OPTIX_ERROR_LAUNCH_FAILURE, "OPTIX_ERROR_LAUNCH_FAILURE", "Launch failure"},
    {OPTIX_ERROR_INVALID_DEVICE_CONTEXT, "OPTIX_ERROR_INVALID_DEVICE_CONTEXT", "Invalid device context"},
    {OPTIX_ERROR_CUDA_NOT_INITIALIZED, "OPTIX_ERROR_CUDA_NOT_INITIALIZED", "CUDA is not initialized"},
    {OPTIX_ERROR_INVALID_INPUT, "OPTIX_ERROR_INVALID_INPUT", "Invalid input"},
    {OPTIX_ERROR_PIPELINE_LINK_ERROR, "OPTIX_ERROR_PIPELINE_LINK_ERROR", "Pipeline link error"},
    {OPTIX_ERROR_INTERNAL_COMPILER_ERROR, "OPTIX_ERROR_INTERNAL_COMPILER_ERROR", "Internal compiler error"},
    {OPTIX_ERROR_NOT_COMPATIBLE, "OPTIX_ERROR_NOT_COMPATIBLE", "Not compatible"},
    {OPTIX_ERROR_UNSUPPORTED_ABI_VERSION, "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION", "Unsupported ABI version"},
    {OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH, "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH",
     "Function table size mismatch"},
    {OPTIX_ERROR_DEVICE_OUT_OF_MEMORY, "OPTIX_ERROR_DEVICE_OUT_OF_MEMORY", "Device out of memory"},
    {OPTIX_ERROR_INTERNAL_ERROR, "OPTIX_ERROR_INTERNAL_ERROR", "Internal error"},
};

// Null means the code is not in the table; both callers replace it with a fallback text, so they
// return a valid string for unlisted codes too.
const ErrorText* find_error_text(OptixResult result) {
    for (const ErrorText& e : kErrorTexts) {
        if (e.result == result) return &e;
    }
    return nullptr;
}

const char* emulated_error_name(OptixResult result) {
    const ErrorText* e = find_error_text(result);
    return e != nullptr ? e->name : "OPTIX_ERROR_UNKNOWN";
}

const char* emulated_error_string(OptixResult result) {
    const ErrorText* e = find_error_text(result);
    return e != nullptr ? e->text : "Unknown error";
}

// Writes text into a caller's log buffer (NUL-terminated, cut to fit) and
// reports the size the whole text needs.
void write_log(char* log, size_t* log_size, const std::string& text) {
    // Without log_size the buffer's capacity is unknown, so nothing is written even when log is
    // given.
    if (log_size == nullptr) return;
    if (log != nullptr && *log_size > 0) {
        // One byte is kept for the NUL. A 10-character text in an 8-byte buffer copies 7
        // characters, ends at index 7 and reports 11.
        const size_t n = std::min(text.size(), *log_size - 1);
        std::memcpy(log, text.data(), n);
        log[n] = '\0';
    }
    *log_size = text.size() + 1;
}

// ---- device context ----

OptixResult context_create(CUcontext, const OptixDeviceContextOptions* options, OptixDeviceContext* context) {
    // count_call records the call and returns true when it is to fail. It comes before the
    // argument checks, so a call with bad arguments is counted too.
    if (count_call("optixDeviceContextCreate")) return OPTIX_ERROR_CUDA_NOT_INITIALIZED;
    if (context == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    auto* c = new OptixDeviceContext_t;
    // Without options the callback stays null and the level 0, so nothing is logged.
    if (options != nullptr) {
        c->log = options->logCallbackFunction;
        c->log_data = options->logCallbackData;
        c->log_level = options->logCallbackLevel;
    }
    ++live_contexts;
    *context = c;
    // Needs both a callback and level 4 or higher; at level 3 creation is silent. The handle is
    // already stored when the callback runs.
    if (c->log != nullptr && c->log_level >= 4) c->log(4, "EMULATION", "host-emulated device context", c->log_data);
    return OPTIX_SUCCESS;
}

// The caller's handle dangles afterwards. Modules, groups and pipelines hold no pointer to the
// context here, so destroying it does not touch them.
OptixResult context_destroy(OptixDeviceContext context) {
    if (context == nullptr) return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    delete context;
    --live_contexts;
    return OPTIX_SUCCESS;
}

OptixResult set_cache_enabled(OptixDeviceContext context, int enabled) {
    if (count_call("optixDeviceContextSetCacheEnabled")) return OPTIX_ERROR_DISK_CACHE_PERMISSION_ERROR;
    if (context == nullptr) return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    // Normalised, so that a caller who set 5 reads back 1.
    context->cache_enabled = enabled != 0 ? 1 : 0;
    return OPTIX_SUCCESS;
}

// The location must be a directory that exists or can be made; the emulator
// keeps no cache files in it.
OptixResult set_cache_location(OptixDeviceContext context, const char* location) {
    if (count_call("optixDeviceContextSetCacheLocation")) return OPTIX_ERROR_DISK_CACHE_INVALID_PATH;
    if (context == nullptr) return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    if (location == nullptr || *location == '\0') return OPTIX_ERROR_DISK_CACHE_INVALID_PATH;
    std::error_code error;
    // The error_code overloads report instead of throwing. The answer comes from is_directory,
    // because create_directories also makes nothing when the directory is already there, which is
    // fine here.
    std::filesystem::create_directories(location, error);
    if (!std::filesystem::is_directory(location, error)) return OPTIX_ERROR_DISK_CACHE_INVALID_PATH;
    context->cache_location = location;
    return OPTIX_SUCCESS;
}

OptixResult set_cache_sizes(OptixDeviceContext context, size_t low, size_t high) {
    if (context == nullptr) return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    // A high mark of 0 skips the order test: low 100 with high 0 is accepted, low 100 with high 50
    // is refused.
    if (high != 0 && low > high) return OPTIX_ERROR_INVALID_VALUE;
    context->cache_low = low;
    context->cache_high = high;
    return OPTIX_SUCCESS;
}

OptixResult get_cache_enabled(OptixDeviceContext context, int* enabled) {
    // The result is dropped, so the query is counted but does not take a failure from count_call.
    // The other two getters do the same.
    count_call("optixDeviceContextGetCacheEnabled");
    if (context == nullptr || enabled == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    *enabled = context->cache_enabled;
    return OPTIX_SUCCESS;
}

OptixResult get_cache_location(OptixDeviceContext context, char* location, size_t size) {
    count_call("optixDeviceContextGetCacheLocation");
    // The buffer must hold the NUL as well: a 10-character location needs size 11, so size 10 is
    // refused. Nothing is written on refusal.
    if (context == nullptr || location == nullptr || size <= context->cache_location.size()) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    std::memcpy(location, context->cache_location.c_str(), context->cache_location.size() + 1);
    return OPTIX_SUCCESS;
}

OptixResult get_cache_sizes(OptixDeviceContext context, size_t* low, size_t* high) {
    count_call("optixDeviceContextGetCacheDatabaseSizes");
    if (context == nullptr || low == nullptr || high == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    *low = context->cache_low;
    *high = context->cache_high;
    return OPTIX_SUCCESS;
}

// ---- modules and their compile tasks ----

// The program set a module file names, or the reason it names none.
const ProgramSet* parse_module(const char* input, size_t size, std::string& log) {
    // The input is bounded by size and need not end in a NUL. The first line must be the exact
    // magic text; then come four words separated by white space: program_set, a name, sha256 and
    // an identity. A set name therefore cannot contain spaces.
    std::istringstream in(std::string(input, size));
    std::string magic, set_key, set_name, identity_key, identity;
    std::getline(in, magic);
    in >> set_key >> set_name >> identity_key >> identity;
    // Missing words leave their strings empty and fail here. A carriage return at the end of the
    // first line would stay in magic and fail too.
    if (magic != "ORVIK emulated OptiX module" || set_key != "program_set" || identity_key != "sha256") {
        log = "not an emulated program module";
        return nullptr;
    }
    const ProgramSet* set = find_program_set(set_name);
    if (set == nullptr) {
        log = "program set '" + set_name + "' is not compiled into this build";
        return nullptr;
    }
    // The name alone is not enough: a module file made for another build of the same set would
    // otherwise run programs it does not describe. The comparison is exact, letter case included.
    if (set->identity != identity) {
        log = "program set '" + set_name + "' is " + set->identity + ", the module names " + identity;
        return nullptr;
    }
    return set;
}

// Creates the module and its root task, but compiles nothing. The state stays NOT_STARTED until
// the caller runs that task through task_execute.
OptixResult module_create_with_tasks(OptixDeviceContext context, const OptixModuleCompileOptions*,
                                     const OptixPipelineCompileOptions*, const char* input, size_t input_size,
                                     char* log, size_t* log_size, OptixModule* module, OptixTask* first_task) {
    // An armed failure also fills the log, so the caller's handling of compiler messages gets
    // something to report.
    if (count_call("optixModuleCreate")) {
        write_log(log, log_size, "emulated compiler failure");
        return OPTIX_ERROR_INTERNAL_COMPILER_ERROR;
    }
    if (context == nullptr || input == nullptr || module == nullptr || first_task == nullptr) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    std::string text;
    const ProgramSet* set = parse_module(input, input_size, text);
    if (set == nullptr) {
        write_log(log, log_size, text);
        return OPTIX_ERROR_INVALID_INPUT;
    }
    // An empty text still clears the caller's buffer and reports size 1, for the NUL.
    write_log(log, log_size, "");
    // The module belongs to the caller, who ends it with module_destroy. The task stored below
    // goes when it is run.
    auto* m = new OptixModule_t;
    ++live_module_objects;
    m->set = set;
    *module = m;
    *first_task = new OptixTask_t{m, true};
    return OPTIX_SUCCESS;
}

// The first task hands out one task per entry function (as many as the
// caller takes; it compiles the rest itself); the module is complete when
// the last of them has run.
OptixResult task_execute(OptixTask task, OptixTask* additional, unsigned max_additional, unsigned* created) {
    if (task == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    OptixModule m = task->module;
    unsigned made = 0;
    if (task->root) {
        m->state = OPTIX_MODULE_COMPILE_STATE_STARTED;
        const auto entries = static_cast<unsigned>(m->set->entries.size());
        // With 5 entries and room for 3, made is 3. With no array or no room it is 0, and the
        // module completes at once below.
        made = additional != nullptr ? std::min(entries, max_additional) : 0;
        // Set before the child tasks exist, so that their decrements start from the full number.
        m->pending = static_cast<int>(made);
        for (unsigned i = 0; i < made; ++i) additional[i] = new OptixTask_t{m, false};
        if (made == 0) m->state = OPTIX_MODULE_COMPILE_STATE_COMPLETED;
    } else if (--m->pending == 0) {
        // The decrement is atomic, so when children finish on several threads just one of them
        // sees zero and completes the module.
        m->state = OPTIX_MODULE_COMPILE_STATE_COMPLETED;
    }
    if (created != nullptr) *created = made;
    // Running a task uses it up; the handle must not be run again. The module has to outlive its
    // tasks, which reach it through a plain pointer.
    delete task;
    return OPTIX_SUCCESS;
}

OptixResult module_state(OptixModule module, OptixModuleCompileState* state) {
    if (module == nullptr || state == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    *state = module->state;
    return OPTIX_SUCCESS;
}

OptixResult module_destroy(OptixModule module) {
    count_call("optixModuleDestroy");
    if (module == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    // Groups have copied the function and set pointers they need, so they outlive the module.
    // Tasks not yet run do not: they still point to it.
    delete module;
    --live_module_objects;
    return OPTIX_SUCCESS;
}

// ---- program groups and pipelines ----

// Resolves one entry of a compiled module into a group; fills why not into log.
bool resolve(OptixModule module, const char* name, void (*&function)(), OptixProgramGroup group, std::string& log) {
    // function stays null in this case. The same rule serves ray generation and miss descriptions:
    // launch refuses a null ray generation, and a trace skips a null miss program.
    if (module == nullptr || name == nullptr) return true;  // an empty slot of a hit group
    // Resolving needs a finished module, so the caller must have run the root task and the tasks
    // it handed out.
    if (module->state != OPTIX_MODULE_COMPILE_STATE_COMPLETED) {
        log = "module of '" + std::string(name) + "' is not compiled";
        return false;
    }
    for (const ProgramEntry& e : module->set->entries) {
        if (e.name == name) {
            function = e.function;
            // Names join in the order they resolve: a hit group with closest hit ch and any hit ah
            // is called ch+ah.
            group->name += (group->name.empty() ? "" : "+") + e.name;
            group->sets.push_back(module->set);
            return true;
        }
    }
    log = "entry function '" + std::string(name) + "' not found in program set '" + module->set->name + "'";
    return false;
}

OptixResult group_create(OptixDeviceContext context, const OptixProgramGroupDesc* descs, unsigned count,
                         const OptixProgramGroupOptions*, char* log, size_t* log_size, OptixProgramGroup* groups) {
    if (count_call("optixProgramGroupCreate")) {
        write_log(log, log_size, "emulated program group failure");
        return OPTIX_ERROR_INTERNAL_ERROR;
    }
    if (context == nullptr || descs == nullptr || groups == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    std::string text;
    for (unsigned i = 0; i < count; ++i) {
        // Only the kind is given; the function pointers start null and are filled by resolve.
        auto* g = new OptixProgramGroup_t{descs[i].kind};
        bool ok = true;
        switch (descs[i].kind) {
            case OPTIX_PROGRAM_GROUP_KIND_RAYGEN:
                ok = resolve(descs[i].raygen.module, descs[i].raygen.entryFunctionName, g->general, g, text);
                break;
            case OPTIX_PROGRAM_GROUP_KIND_MISS:
                ok = resolve(descs[i].miss.module, descs[i].miss.entryFunctionName, g->general, g, text);
                break;
            case OPTIX_PROGRAM_GROUP_KIND_HITGROUP:
                // The closest hit resolves first, which fixes the order of the joined name. The &&
                // stops at its failure, so the log keeps the first reason.
                ok = resolve(descs[i].hitgroup.moduleCH, descs[i].hitgroup.entryFunctionNameCH, g->closest_hit, g,
                             text) &&
                     resolve(descs[i].hitgroup.moduleAH, descs[i].hitgroup.entryFunctionNameAH, g->any_hit, g, text);
                break;
            default: ok = false; text = "program group kind not emulated";
        }
        if (!ok) {
            delete g;
            // The batch succeeds or fails as a whole. Groups made earlier in it are deleted and
            // their slots cleared, so the caller is not left with dangling handles. Slot i has not
            // been written yet.
            for (unsigned j = 0; j < i; ++j) {
                delete groups[j];
                groups[j] = nullptr;
            }
            write_log(log, log_size, text);
            return OPTIX_ERROR_INVALID_VALUE;
        }
        groups[i] = g;
    }
    // Counted once after the loop, so the undo path above has no count to take back.
    live_group_objects += count;
    write_log(log, log_size, "");
    return OPTIX_SUCCESS;
}

OptixResult group_destroy(OptixProgramGroup group) {
    count_call("optixProgramGroupDestroy");
    if (group == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    // Headers packed from this group hold its address, so records carrying them must not be used
    // in a launch after this.
    delete group;
    --live_group_objects;
    return OPTIX_SUCCESS;
}

OptixResult pipeline_create(OptixDeviceContext context, const OptixPipelineCompileOptions* compile,
                            const OptixPipelineLinkOptions* link, const OptixProgramGroup* groups, unsigned count,
                            char* log, size_t* log_size, OptixPipeline* pipeline) {
    if (count_call("optixPipelineCreate")) {
        write_log(log, log_size, "emulated pipeline link failure");
        return OPTIX_ERROR_PIPELINE_LINK_ERROR;
    }
    if (context == nullptr || compile == nullptr || pipeline == nullptr || (count > 0 && groups == nullptr)) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    // Done before anything is allocated or recorded, so this exit has nothing to undo.
    for (unsigned i = 0; i < count; ++i) {
        if (groups[i] == nullptr) {
            write_log(log, log_size, "program group " + std::to_string(i) + " is null");
            return OPTIX_ERROR_INVALID_VALUE;
        }
    }
    auto* p = new OptixPipeline_t;
    p->stack_depth = link != nullptr ? link->maxTraceDepth : 0;
    const std::string params =
        compile->pipelineLaunchParamsVariableName != nullptr ? compile->pipelineLaunchParamsVariableName : "";
    PipelineCreation creation;
    creation.trace_depth = p->stack_depth;
    for (unsigned i = 0; i < count; ++i) {
        creation.groups.push_back(groups[i]->name);
        for (const ProgramSet* set : groups[i]->sets) {
            // A set joins when its parameter variable has the name the pipeline was compiled with,
            // and only once. Ray generation and miss groups from one such set give one entry, so a
            // launch copies the block to it once. With no variable name the list stays empty.
            if (!params.empty() && set->params_name == params &&
                std::find(p->sets.begin(), p->sets.end(), set) == p->sets.end()) {
                p->sets.push_back(set);
            }
        }
    }
    // The index returned is how later calls add the stack size and the measured trace stack to
    // this same record.
    p->creation = record_pipeline_creation(std::move(creation));
    ++live_pipeline_objects;
    write_log(log, log_size, "");
    *pipeline = p;
    return OPTIX_SUCCESS;
}

OptixResult pipeline_destroy(OptixPipeline pipeline) {
    count_call("optixPipelineDestroy");
    if (pipeline == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    delete pipeline;
    --live_pipeline_objects;
    return OPTIX_SUCCESS;
}

// Checks and records the request. The first two sizes are ignored, and the host stack is not
// changed.
OptixResult pipeline_set_stack_size(OptixPipeline pipeline, unsigned, unsigned, unsigned continuation, unsigned depth) {
    if (count_call("optixPipelineSetStackSize")) return OPTIX_ERROR_INVALID_VALUE;
    // The depth must be at least 1. The armed failure above returns the same code, so the result
    // does not tell the two apart.
    if (pipeline == nullptr || depth == 0) return OPTIX_ERROR_INVALID_VALUE;
    record_pipeline_stack(pipeline->creation, continuation, depth);
    return OPTIX_SUCCESS;
}

// ---- acceleration structures ----

OptixResult compute_memory_usage(OptixDeviceContext context, const OptixAccelBuildOptions* options,
                                 const OptixBuildInput* inputs, unsigned count, OptixAccelBufferSizes* sizes) {
    // The context is only checked for null; the sizes come from the arguments that follow.
    if (context == nullptr) return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    return accel_compute_memory_usage(options, inputs, count, sizes);
}

OptixResult build(OptixDeviceContext context, CUstream, const OptixAccelBuildOptions* options,
                  const OptixBuildInput* inputs, unsigned count, CUdeviceptr temp, size_t temp_bytes,
                  CUdeviceptr output, size_t output_bytes, OptixTraversableHandle* handle, const OptixAccelEmitDesc*,
                  unsigned) {
    // The armed failure returns before accel_build runs, so the output buffer and handle are left
    // as they were.
    if (count_call("optixAccelBuild")) return OPTIX_ERROR_DEVICE_OUT_OF_MEMORY;
    if (context == nullptr) return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    // The stream and the emit descriptors are not passed on, so a caller gets no emitted
    // properties from here.
    return accel_build(options, inputs, count, temp, temp_bytes, output, output_bytes, handle);
}

// ---- records, launches and traces ----

OptixResult pack_header(OptixProgramGroup group, void* header) {
    count_call("optixSbtRecordPackHeader");
    if (group == nullptr || header == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    // Header layout: the group pointer at byte 0, the mark at byte 8 and zeros after that.
    // Clearing first makes the remaining bytes the same for each record packed.
    std::memset(header, 0, OPTIX_SBT_RECORD_HEADER_SIZE);
    std::memcpy(header, &group, sizeof group);
    std::memcpy(static_cast<char*>(header) + 8, &kHeaderMark, sizeof kHeaderMark);
    return OPTIX_SUCCESS;
}

// The group of a record, or null when the record holds no packed header.
OptixProgramGroup record_group(CUdeviceptr record) {
    // A zero address is the only one refused here; any other must be readable for 16 bytes, which
    // launch checks beforehand for the table's records.
    if (record == 0) return nullptr;
    std::uint64_t mark = 0;
    // memcpy reads the header without assuming its alignment. The mark is tested before the
    // pointer is taken, so arbitrary bytes are not followed as a group. It shows that the record
    // was packed, not that the group still exists.
    std::memcpy(&mark, reinterpret_cast<const char*>(record) + 8, sizeof mark);
    if (mark != kHeaderMark) return nullptr;
    OptixProgramGroup group = nullptr;
    std::memcpy(&group, reinterpret_cast<const void*>(record), sizeof group);
    return group;
}

// What the programs of one launch thread see; a trace pushes its own.
struct ProgramState {
    // The launch coordinates are copied from the calling state into each trace's state, so hit and
    // miss programs see the same pixel as the ray generation.
    uint3 index{};
    uint3 dimensions{};
    const OptixShaderBindingTable* sbt = nullptr;
    const void* sbt_data = nullptr;
    // The trace in progress.
    unsigned* payload[2] = {nullptr, nullptr};
    // As given to optixTrace, in world space; no instance transform is applied to them.
    float3 origin{};
    float3 direction{};
    float tmin = 0.0f;
    // Starts as the ray's far limit. look_at replaces it with the hit distance, so the same getter
    // serves miss and hit programs.
    float tmax = 0.0f;
    unsigned ray_flags = 0;
    // The hit being looked at.
    unsigned primitive = 0;
    unsigned instance_index = 0;
    // Null in ray generation and miss programs, where the getters answer id 0 and the identity
    // transform.
    const AccelInstance* instance = nullptr;
    float u = 0.0f;
    float v = 0.0f;
    // Set by an any-hit program on the candidate's state. The filter reads both once the program
    // returns, and carries terminated over to the trace's own state.
    bool ignored = false;
    bool terminated = false;
};

// The state of the program running on this thread. launch sets it, and traces and the filter swap
// it and put it back. Outside a launch it is null, so the optixGet functions may only be called
// from within a program.
thread_local ProgramState* current = nullptr;

// The host stack a ray generation holds when it traces: from its caller's
// frame to the trace's, the largest of this thread's current chunk.
thread_local std::uintptr_t raygen_stack_top = 0;
// In bytes, restarted for each chunk and merged into the launch's maximum when the chunk ends.
thread_local std::uint64_t raygen_stack_deepest = 0;
// Traces in progress on this thread: a hit or miss program's own traces do
// not measure the ray generation.
thread_local int traces_in_progress = 0;
// Lowers the count on whichever way the trace is left. Copying is ruled out because a copy would
// lower it a second time.
struct TraceInProgress {
    TraceInProgress() { ++traces_in_progress; }
    ~TraceInProgress() { --traces_in_progress; }
    TraceInProgress(const TraceInProgress&) = delete;
    TraceInProgress& operator=(const TraceInProgress&) = delete;
};

// The state a hit program sees for one hit.
void look_at(ProgramState& s, const RTCHit& hit, float t, unsigned instance_index, const AccelInstance& instance,
             const void* data) {
    // Called for any-hit candidates and for the final hit. The distance comes separately because
    // RTCHit does not hold it. The instance is kept by pointer, so it must outlive the program
    // that reads it.
    s.primitive = hit.primID;
    s.instance_index = instance_index;
    s.instance = &instance;
    s.u = hit.u;
    s.v = hit.v;
    s.tmax = t;
    s.sbt_data = data;
}

ProgramState& state() { return *current; }

// Validates the binding table, takes one copy of the parameters, then runs the ray generation for
// each launch index in chunks on the worker pool. Each program finds its data through current.
OptixResult launch(OptixPipeline pipeline, CUstream, CUdeviceptr params, size_t params_bytes,
                   const OptixShaderBindingTable* sbt, unsigned width, unsigned height, unsigned depth) {
    if (count_call("optixLaunch")) return OPTIX_ERROR_LAUNCH_FAILURE;
    if (pipeline == nullptr || sbt == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    // Only the header of the ray generation record is checked, since the size of the data after it
    // is not known here.
    if (!device_range_valid(sbt->raygenRecord, OPTIX_SBT_RECORD_HEADER_SIZE)) return OPTIX_ERROR_INVALID_VALUE;
    // Records freed since the table was made would be read by every trace:
    // on a device that is a crash or a stale scene, here an error.
    const auto records_valid = [](CUdeviceptr base, unsigned count, unsigned stride) {
        // An empty table passes whatever its base. size_t{count} makes the product 64 bits wide:
        // 70000 records of 65536 bytes are 4587520000, which would wrap in 32 bits and pass a much
        // smaller range.
        return count == 0 || device_range_valid(base, size_t{count} * stride);
    };
    if (!records_valid(sbt->missRecordBase, sbt->missRecordCount, sbt->missRecordStrideInBytes) ||
        !records_valid(sbt->hitgroupRecordBase, sbt->hitgroupRecordCount, sbt->hitgroupRecordStrideInBytes)) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    // Read only after the range checks, because record_group dereferences the address.
    OptixProgramGroup raygen = record_group(sbt->raygenRecord);
    if (raygen == nullptr || raygen->kind != OPTIX_PROGRAM_GROUP_KIND_RAYGEN || raygen->general == nullptr) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    std::vector<char> block;
    if (params_bytes > 0) {
        if (!device_range_valid(params, params_bytes)) return OPTIX_ERROR_INVALID_VALUE;
        for (const ProgramSet* set : pipeline->sets) {
            // A longer block would be written past the end of the set's own copy. A shorter one is
            // allowed and fills just the start.
            if (params_bytes > set->params_bytes) return OPTIX_ERROR_INVALID_VALUE;
        }
        const auto* bytes = reinterpret_cast<const char*>(params);
        // Device addresses are host addresses here, so the block is read directly. The workers
        // then copy from this one snapshot.
        block.assign(bytes, bytes + params_bytes);
    }
    // size_t{width} widens the whole product. If a dimension is 0 the count is 0, and the
    // divisions by width and height below are not reached.
    const size_t count = size_t{width} * height * depth;
    std::atomic<std::uint64_t> deepest{0};
    parallel_for(count, 64, 0, [&](size_t begin, size_t end) {
        // This launch's block in the copies this thread's programs read.
        if (!block.empty()) {
            // Repeated for each chunk, since the worker may still hold the block of an earlier
            // launch.
            for (const ProgramSet* set : pipeline->sets) std::memcpy(set->params(), block.data(), block.size());
        }
        // The baseline for optixTrace, which subtracts its own frame address from it. It is taken
        // anew per chunk because chunks run on different threads.
        raygen_stack_top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        raygen_stack_deepest = 0;
        for (size_t i = begin; i < end; ++i) {
            ProgramState s;
            // x runs fastest, then y, then z. With width 4 and height 3, index 17 gives x = 17 % 4
            // = 1, y = 4 % 3 = 1 and z = 4 / 3 = 1.
            s.index = uint3{static_cast<unsigned>(i % width), static_cast<unsigned>(i / width % height),
                            static_cast<unsigned>(i / width / height)};
            s.dimensions = uint3{width, height, depth};
            s.sbt = sbt;
            s.sbt_data = reinterpret_cast<const char*>(sbt->raygenRecord) + OPTIX_SBT_RECORD_HEADER_SIZE;
            // s lives on this stack frame, so current is cleared below before s goes out of scope.
            current = &s;
            raygen->general();
            current = nullptr;
        }
        // Zero switches the stack measurement off for traces outside a launch chunk.
        raygen_stack_top = 0;
        // An atomic maximum: a failed exchange reloads seen. With 300 here and 100 stored, another
        // worker may store 400 first; seen becomes 400 and the loop ends without lowering it.
        std::uint64_t seen = deepest.load();
        while (raygen_stack_deepest > seen && !deepest.compare_exchange_weak(seen, raygen_stack_deepest)) {
        }
    });
    // One value per launch, the largest over its chunks. It is 0 when no ray generation traced.
    record_pipeline_trace_stack(pipeline->creation, deepest.load());
    return OPTIX_SUCCESS;
}

struct TraceQuery {
    RTCRayQueryContext embree;  // first: the filter gets this pointer back
    // Points to the state on optixTrace's stack. The filter marks it terminated there, so later
    // candidates of the same trace see the mark.
    ProgramState* state;
    const Accel* top;
    unsigned mask;
    unsigned sbt_offset;
    unsigned sbt_stride;
};

// Stands in when the handle names a structure without instances: an identity transform, no table
// offset, and a mask that passes a ray with at least one of its low eight mask bits set.
const AccelInstance kNoInstance{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, 0, 0, 0xFF, 0};

// The hit record of a candidate: instance offset + geometry x stride + ray type.
OptixProgramGroup hit_group(const ProgramState& s, const AccelInstance& instance, unsigned geometry,
                            unsigned sbt_offset, unsigned sbt_stride, const void*& data) {
    const OptixShaderBindingTable& sbt = *s.sbt;
    // With instance offset 4, geometry 1, stride 2 and ray type offset 1 the record is 4 + 1 * 2 +
    // 1 = 7.
    const unsigned index = instance.sbt_offset + geometry * sbt_stride + sbt_offset;
    // An index past the table gives a null group and leaves data as the caller set it, so the hit
    // still counts but runs no program.
    if (index >= sbt.hitgroupRecordCount) return nullptr;
    const CUdeviceptr record = sbt.hitgroupRecordBase + CUdeviceptr{index} * sbt.hitgroupRecordStrideInBytes;
    // Set before the header is examined, so a record without a packed header still yields its data
    // pointer.
    data = reinterpret_cast<const char*>(record) + OPTIX_SBT_RECORD_HEADER_SIZE;
    return record_group(record);
}

// Embree calls this for each candidate hit, not in order of distance. Setting valid[0] to 0
// rejects the candidate; leaving it accepts the hit, which then shortens the ray.
void filter(const RTCFilterFunctionNArguments* args) {
    auto* query = reinterpret_cast<TraceQuery*>(args->context);
    ProgramState& s = *query->state;
    // The casts to the single-ray structs hold because optixTrace uses rtcIntersect1, so N is 1
    // and only index 0 exists.
    const RTCHit& hit = *reinterpret_cast<const RTCHit*>(args->hit);
    const RTCRay& ray = *reinterpret_cast<const RTCRay*>(args->ray);
    // Embree may go on offering candidates after a program ended the trace. Rejecting them keeps
    // the hit that was accepted last.
    if (s.terminated) {
        args->valid[0] = 0;
        return;
    }
    const bool instanced = query->top->instances;
    const unsigned instance_index = instanced ? hit.instID[0] : 0;
    const AccelInstance& instance = instanced ? query->top->records[instance_index] : kNoInstance;
    // One shared bit among the low eight is enough: visibility 0x03 with ray mask 0x01 passes,
    // 0x02 with 0x01 is rejected before its any-hit program could run.
    if ((instance.visibility_mask & query->mask & 0xFF) == 0) {
        args->valid[0] = 0;
        return;
    }
    // Either the ray or the instance can switch any-hit programs off; the candidate is then
    // accepted without a call.
    const bool any_hit_off = (s.ray_flags & OPTIX_RAY_FLAG_DISABLE_ANYHIT) != 0 ||
                             (instance.flags & OPTIX_INSTANCE_FLAG_DISABLE_ANYHIT) != 0;
    if (!any_hit_off) {
        const void* data = nullptr;
        OptixProgramGroup group = hit_group(s, instance, hit.geomID, query->sbt_offset, query->sbt_stride, data);
        if (group != nullptr && group->any_hit != nullptr) {
            // The program works on a copy, so a rejected candidate leaves the trace's hit fields
            // alone. The payload pointers are copied too, so payload writes reach the tracing
            // program's variables even if the hit is then ignored.
            ProgramState candidate = s;
            // During a filter call Embree keeps the candidate's distance in tfar.
            look_at(candidate, hit, ray.tfar, instance_index, instance, data);
            candidate.ignored = false;
            candidate.terminated = false;
            // While Embree traverses, current still belongs to the program that called optixTrace,
            // and it must be back in place once the any-hit program returns.
            ProgramState* outer = current;
            current = &candidate;
            group->any_hit();
            current = outer;
            // Tested before terminated, so an ignored candidate does not end the trace.
            if (candidate.ignored) {
                args->valid[0] = 0;
                return;
            }
            if (candidate.terminated) s.terminated = true;
        }
    }
    // Reached only by accepted candidates. The trace keeps the first one accepted, which need not
    // be the nearest.
    if ((s.ray_flags & OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT) != 0) s.terminated = true;
}

}  // namespace

std::uint64_t live_device_contexts() { return live_contexts.load(); }

OptixObjects live_optix_objects() {
    return {live_module_objects.load(), live_group_objects.load(), live_pipeline_objects.load()};
}

// The last argument is the answer the query is to give. With OPTIX_SUCCESS the ABI version and
// table size must match exactly; with a refusal both tests are skipped, the table is still filled
// and the refusal is returned.
OptixResult query_function_table(int abi, unsigned, const int*, const void**, void* table, size_t size,
                                 OptixResult result) {
    if (result == OPTIX_SUCCESS && abi != OPTIX_ABI_VERSION) return OPTIX_ERROR_UNSUPPORTED_ABI_VERSION;
    if (result == OPTIX_SUCCESS && size != sizeof(OptixFunctionTable)) return OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH;
    // Guards the copy at the end for the refusal path as well, where the size was not compared
    // above.
    if (table == nullptr || size < sizeof(OptixFunctionTable)) return OPTIX_ERROR_INVALID_VALUE;
    // Filled before a refusal too, as a driver may leave it: the caller must
    // not trust a table whose query failed.
    OptixFunctionTable t{};
    // The table starts out zeroed, so an entry point not assigned below is a null pointer to the
    // caller.
    t.optixGetErrorName = &emulated_error_name;
    t.optixGetErrorString = &emulated_error_string;
    t.optixDeviceContextCreate = &context_create;
    t.optixDeviceContextDestroy = &context_destroy;
    t.optixDeviceContextSetCacheEnabled = &set_cache_enabled;
    t.optixDeviceContextSetCacheLocation = &set_cache_location;
    t.optixDeviceContextSetCacheDatabaseSizes = &set_cache_sizes;
    t.optixDeviceContextGetCacheEnabled = &get_cache_enabled;
    t.optixDeviceContextGetCacheLocation = &get_cache_location;
    t.optixDeviceContextGetCacheDatabaseSizes = &get_cache_sizes;
    t.optixModuleCreateWithTasks = &module_create_with_tasks;
    t.optixModuleGetCompilationState = &module_state;
    t.optixModuleDestroy = &module_destroy;
    t.optixTaskExecute = &task_execute;
    t.optixProgramGroupCreate = &group_create;
    t.optixProgramGroupDestroy = &group_destroy;
    t.optixPipelineCreate = &pipeline_create;
    t.optixPipelineDestroy = &pipeline_destroy;
    t.optixPipelineSetStackSize = &pipeline_set_stack_size;
    t.optixAccelComputeMemoryUsage = &compute_memory_usage;
    t.optixAccelBuild = &build;
    t.optixSbtRecordPackHeader = &pack_header;
    t.optixLaunch = &launch;
    std::memcpy(table, &t, sizeof t);
    return result;
}

}  // namespace orvik::emulation

using orvik::emulation::current;
using orvik::emulation::state;

uint3 optixGetLaunchIndex() { return state().index; }
uint3 optixGetLaunchDimensions() { return state().dimensions; }

void optixTrace(OptixTraversableHandle handle, float3 origin, float3 direction, float tmin, float tmax, float,
                unsigned int mask, unsigned int ray_flags, unsigned int sbt_offset, unsigned int sbt_stride,
                unsigned int miss_index, unsigned int& p0, unsigned int& p1) {
    using namespace orvik::emulation;
    // Measures only traces made directly by a ray generation inside a launch. It must come before
    // in_progress is built, which would already make the count 1.
    if (raygen_stack_top != 0 && traces_in_progress == 0) {
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        // Assumes a stack that grows towards lower addresses: a top of 0x7000 and a frame at
        // 0x6c00 give 0x400, or 1024 bytes.
        if (here < raygen_stack_top) {
            raygen_stack_deepest = std::max<std::uint64_t>(raygen_stack_deepest, raygen_stack_top - here);
        }
    }
    const TraceInProgress in_progress;
    ProgramState& outer = state();
    // A fresh state, so the programs of this trace do not see the hit or record data of the
    // program that called it.
    ProgramState s;
    s.index = outer.index;
    s.dimensions = outer.dimensions;
    s.sbt = outer.sbt;
    // The payload is the caller's own two variables, so what a program sets is already in place
    // when the trace returns.
    s.payload[0] = &p0;
    s.payload[1] = &p1;
    s.origin = origin;
    s.direction = direction;
    s.tmin = tmin;
    s.tmax = tmax;
    s.ray_flags = ray_flags;

    // The shared pointer keeps the structure alive until the trace ends. If nothing is found for
    // the handle, the ray counts as a miss.
    std::shared_ptr<const Accel> top = find_accel(handle);
    bool hit = false;
    RTCRayHit rh{};
    if (top != nullptr) {
        rh.ray.org_x = origin.x;
        rh.ray.org_y = origin.y;
        rh.ray.org_z = origin.z;
        rh.ray.dir_x = direction.x;
        rh.ray.dir_y = direction.y;
        rh.ray.dir_z = direction.z;
        rh.ray.tnear = tmin;
        rh.ray.tfar = tmax;
        // Leaves Embree's own mask test open; visibility is decided in the filter from query.mask.
        rh.ray.mask = 0xFFFFFFFFu;
        // Embree writes the hit fields only when it accepts a hit, so the ID still being invalid
        // afterwards means a miss.
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
        TraceQuery query{};
        rtcInitRayQueryContext(&query.embree);
        query.state = &s;
        query.top = top.get();
        query.mask = mask;
        query.sbt_offset = sbt_offset;
        query.sbt_stride = sbt_stride;
        RTCIntersectArguments args;
        rtcInitIntersectArguments(&args);
        args.context = &query.embree;
        args.filter = &filter;
        // Makes Embree call the filter given in the arguments for each geometry. Without the flag,
        // only geometries set up to accept such a filter would use it.
        args.flags = RTC_RAY_QUERY_FLAG_INVOKE_ARGUMENT_FILTER;
        rtcIntersect1(top->scene, &rh, &args);
        hit = rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    }
    // Only now does the trace's state become current: during traversal the filter switched to its
    // candidates by itself.
    current = &s;
    if (hit) {
        const unsigned instance_index = top->instances ? rh.hit.instID[0] : 0;
        const AccelInstance& instance = top->instances ? top->records[instance_index] : kNoInstance;
        const void* data = nullptr;
        // Looked up again because the filter kept its lookups in the candidate copies, and a hit
        // accepted with any-hit programs off had none.
        OptixProgramGroup group = hit_group(s, instance, rh.hit.geomID, sbt_offset, sbt_stride, data);
        look_at(s, rh.hit, rh.ray.tfar, instance_index, instance, data);
        // The flag skips the program, not the hit: the miss program does not run instead.
        if ((ray_flags & OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT) == 0 && group != nullptr && group->closest_hit != nullptr) {
            group->closest_hit();
        }
    } else if (miss_index < s.sbt->missRecordCount) {
        // Miss records are chosen by index alone: index 2 with a stride of 48 bytes lies 96 bytes
        // past the base. An index past the count runs nothing and leaves the payload as it was.
        const CUdeviceptr record = s.sbt->missRecordBase + CUdeviceptr{miss_index} * s.sbt->missRecordStrideInBytes;
        OptixProgramGroup group = record_group(record);
        s.sbt_data = reinterpret_cast<const char*>(record) + OPTIX_SBT_RECORD_HEADER_SIZE;
        if (group != nullptr && group->general != nullptr) group->general();
    }
    // Gives the calling program its own state back; without it, its next getter would read s after
    // this frame is gone.
    current = &outer;
}

// A ray generation has null payload pointers, so these four functions are for programs run by a
// trace.
unsigned int optixGetPayload_0() { return *state().payload[0]; }
unsigned int optixGetPayload_1() { return *state().payload[1]; }
void optixSetPayload_0(unsigned int value) { *state().payload[0] = value; }
void optixSetPayload_1(unsigned int value) { *state().payload[1] = value; }

// Copies the bits rather than converting the value: 1.0f gives 0x3F800000, not 1.
static unsigned float_bits(float f) {
    unsigned u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// The two attributes are the barycentrics as bit patterns, so a program must turn them back into
// floats by bits, not by a cast.
unsigned int optixGetAttribute_0() { return float_bits(state().u); }
unsigned int optixGetAttribute_1() { return float_bits(state().v); }
float2 optixGetTriangleBarycentrics() { return float2{state().u, state().v}; }
unsigned int optixGetPrimitiveIndex() { return state().primitive; }
// The id comes from the instance's own data, while the index below is its position in the
// structure. Both are 0 without instances.
unsigned int optixGetInstanceId() { return state().instance != nullptr ? state().instance->instance_id : 0; }
unsigned int optixGetInstanceIndex() { return state().instance_index; }
float3 optixGetWorldRayOrigin() { return state().origin; }
float3 optixGetWorldRayDirection() { return state().direction; }
float optixGetRayTmin() { return state().tmin; }
// In an any-hit or closest-hit program this is the distance of the hit; in a miss program it is
// the limit passed to optixTrace.
float optixGetRayTmax() { return state().tmax; }
unsigned int optixGetRayFlags() { return state().ray_flags; }

void optixGetObjectToWorldTransformMatrix(float m[12]) {
    const orvik::emulation::AccelInstance* instance = state().instance;
    // The matrix has 3 rows of 4 values. Without an instance the result is the identity, whose
    // ones lie at indices 0, 5 and 10, the multiples of 5 below 12.
    for (int i = 0; i < 12; ++i) m[i] = instance != nullptr ? instance->transform[i] : (i % 5 == 0 ? 1.0f : 0.0f);
}

const void* optixGetSbtDataPointer() { return state().sbt_data; }
// This and the next function only set a flag and return. The program runs on to its end, and the
// filter acts on the flag after that.
void optixIgnoreIntersection() { state().ignored = true; }
void optixTerminateRay() { state().terminated = true; }
