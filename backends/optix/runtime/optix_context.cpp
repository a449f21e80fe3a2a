/*
 * Opens a CUDA device with a stream and an OptiX device context, and owns the process-wide table
 * of OptiX entry points. Construction runs in a fixed order: select the device, read its facts,
 * create the stream, query the driver's table, create the context, then set up the disk cache. A
 * failure before the cache step undoes what was made and throws, while a cache failure only warns.
 * The table is shared by all contexts and outlives them, so destroying one leaves the others able
 * to call OptiX.
 */
#include "backends/optix/runtime/optix_context.h"

#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/optix_library.h"
#include "core/runtime/blocking_wait.h"

// Asks hybrid-graphics display drivers to run the process on the NVIDIA GPU.
extern "C" {
// Default visibility keeps the symbol exported even when the build hides symbols, since the driver
// has to find it from outside.
__attribute__((visibility("default"))) int NvOptimusEnablementCuda = 1;
}

namespace orvik::optix {
namespace {

// Starts with null entries, which is how the error text functions below tell that nothing has been
// loaded yet.
OptixFunctionTable g_table{};
// Guards the first fill of g_table. Once filled it is never written again:
// other threads' launches read it without a lock while a context is made.
std::mutex g_table_mutex;
bool g_table_filled = false;

// Texts for the results that can occur before the table is loaded.
const char* builtin_error_name(OptixResult result) {
    switch (result) {
        case OPTIX_SUCCESS: return "OPTIX_SUCCESS";
        case OPTIX_ERROR_INVALID_VALUE: return "OPTIX_ERROR_INVALID_VALUE";
        case OPTIX_ERROR_UNSUPPORTED_ABI_VERSION: return "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION";
        case OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH: return "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH";
        case OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS: return "OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS";
        case OPTIX_ERROR_LIBRARY_NOT_FOUND: return "OPTIX_ERROR_LIBRARY_NOT_FOUND";
        case OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND: return "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND";
        case OPTIX_ERROR_LIBRARY_UNLOAD_FAILURE: return "OPTIX_ERROR_LIBRARY_UNLOAD_FAILURE";
        default: return "Unknown OptixResult code";
    }
}

const char* builtin_error_string(OptixResult result) {
    switch (result) {
        case OPTIX_SUCCESS: return "Success";
        case OPTIX_ERROR_INVALID_VALUE: return "Invalid value";
        case OPTIX_ERROR_UNSUPPORTED_ABI_VERSION: return "Unsupported ABI version";
        case OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH: return "Function table size mismatch";
        case OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS: return "Invalid options to entry function";
        case OPTIX_ERROR_LIBRARY_NOT_FOUND: return "Library not found";
        case OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND: return "Entry symbol not found";
        case OPTIX_ERROR_LIBRARY_UNLOAD_FAILURE: return "Library could not be unloaded";
        default: return "Unknown OptixResult code";
    }
}

}  // namespace

// Hands out the table itself without a lock or a check: its entries are null until a context
// construction has filled it, so OptiX calls through it need a context made first.
OptixFunctionTable& optix_table() { return g_table; }

// Works at any time, even while construction is failing: the driver's text is used once the table
// is filled, the built-in one before that.
const char* optix_error_name(OptixResult result) {
    return g_table.optixGetErrorName != nullptr ? g_table.optixGetErrorName(result) : builtin_error_name(result);
}

const char* optix_error_string(OptixResult result) {
    return g_table.optixGetErrorString != nullptr ? g_table.optixGetErrorString(result) : builtin_error_string(result);
}

// Takes a plain int because 7804 and 7805 may come from find_optix_query_function, before any
// driver function has been called; the other codes come from the query itself.
const char* describe_init_error(int code) {
    switch (code) {
        case 7804:
            return "OPTIX_ERROR_LIBRARY_NOT_FOUND — nvoptix.dll not found. Reinstall the NVIDIA display driver (not "
                   "just CUDA).";
        case 7805:
            return "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND — driver is too old for the OptiX SDK this build was compiled "
                   "against. Update to the latest NVIDIA Studio/Game Ready driver (R580+).";
        case 7801:
            return "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION — driver does not support the OptiX 9.1 ABI. Update to the "
                   "latest NVIDIA driver (R580+).";
        case 7802:
            return "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH — driver/SDK ABI mismatch. Update to the latest NVIDIA "
                   "driver (R580+).";
        case 7400:
            return "OPTIX_ERROR_NOT_COMPATIBLE — driver does not support OptiX. Install/update the NVIDIA display "
                   "driver.";
        case 7052: return "OPTIX_ERROR_CUDA_NOT_INITIALIZED — CUDA context not ready.";
        default: return "(unrecognized OptiX init error code)";
    }
}

void log_to_stderr(unsigned int level, const char* tag, const char* message, void*) {
    // The context asks for messages up to level 3, so those of level 3 do arrive and are dropped
    // here.
    if (level > 2) return;
    std::cerr << "[OptiX][" << tag << "] " << message << std::endl;
}

// The destructor does not run for an object whose constructor throws, so the catch block has to
// release the stream and context itself. That works at any point of the sequence because both
// handles start null and release skips null ones.
OptiXContext::OptiXContext(int device_id, const std::string& cache_location) : device_id_(device_id) {
    try {
        cudaError_t status = cudaSetDevice(device_id);
        if (status != cudaSuccess) {
            throw std::runtime_error(std::string("Failed to set CUDA device: ") + cuda_error_text(status));
        }
        // Checked like the device selection: a failed query would leave the
        // facts below undefined.
        cudaDeviceProp properties{};
        status = cudaGetDeviceProperties(&properties, device_id);
        if (status != cudaSuccess) {
            throw std::runtime_error(std::string("Failed to set CUDA device: ") + cuda_error_text(status));
        }
        device_name_ = properties.name;
        total_memory_ = properties.totalGlobalMem;
        cc_major_ = properties.major;
        cc_minor_ = properties.minor;

        if (cudaStreamCreate(&stream_) != cudaSuccess) {
            // Nulled so that release does not destroy a handle that was never created.
            stream_ = nullptr;
            throw std::runtime_error("Failed to create CUDA stream");
        }

        // Queried into a table of this construction's own: a refused query
        // may have written part of it, and none of that may reach the
        // process's table, which other contexts' calls may be reading.
        OptixFunctionTable table{};
        // Stays 0 only if the query function is found and succeeds. A failed lookup sets 7804 or
        // 7805 and skips the query, so the single check below covers both kinds of failure.
        int code = 0;
        OptixQueryFunctionTableFn query = find_optix_query_function(&code);
        if (query != nullptr) {
            code = query(OPTIX_ABI_VERSION, 0, nullptr, nullptr, &table, sizeof table);
        }
        if (code != 0) {
            throw std::runtime_error("Failed to initialize OptiX (code " + std::to_string(code) +
                                     "): " + describe_init_error(code));
        }
        {
            // The driver's library stays loaded: every later query returns
            // the same entries.
            const std::lock_guard lock(g_table_mutex);
            // Later constructions still query, which checks that the driver answers, but their
            // copy is discarded.
            if (!g_table_filled) {
                g_table = table;
                g_table_filled = true;
            }
        }

        OptixDeviceContextOptions options{};
        options.logCallbackFunction = &log_to_stderr;
        options.logCallbackData = nullptr;
        options.logCallbackLevel = 3;
        options.validationMode = OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_OFF;
        // The null first argument makes OptiX use the calling thread's current CUDA context, which
        // is why cudaSetDevice has to come first.
        const OptixResult created = g_table.optixDeviceContextCreate(nullptr, &options, &context_);
        if (created != OPTIX_SUCCESS) {
            context_ = nullptr;
            throw std::runtime_error(std::string("Failed to create OptiX device context: ") +
                                     optix_error_name(created) + " — " + optix_error_string(created));
        }
    } catch (...) {
        // Runs while the exception is in flight, which is why release is noexcept; the original
        // error is then passed on unchanged.
        release();
        throw;
    }

    // Outside the try block because the context is usable without this cache: a failure here is
    // printed and construction still succeeds. An empty location leaves OptiX's own cache settings
    // untouched.
    if (!cache_location.empty()) {
        OptixResult result = g_table.optixDeviceContextSetCacheLocation(context_, cache_location.c_str());
        // Enabled only once the location is accepted, so result holds the first of the two steps
        // to fail.
        if (result == OPTIX_SUCCESS) result = g_table.optixDeviceContextSetCacheEnabled(context_, 1);
        if (result != OPTIX_SUCCESS) {
            std::cerr << "[OptiX][CACHE] Unable to enable the ORVIK cache at '" << cache_location
                      << "': " << optix_error_name(result) << " — " << optix_error_string(result) << std::endl;
        }
    }
}

OptiXContext::~OptiXContext() {
    // Python drops the last reference holding the interpreter lock; a device
    // release may wait for other threads' work on the device meanwhile.
    const BlockingWait wait;
    // The last reference may be dropped on a thread whose current device is another one. The
    // status is ignored, since a destructor should not throw and the handles must be released
    // anyway.
    cudaSetDevice(device_id_);
    release();
}

void OptiXContext::make_current() const {
    const cudaError_t status = cudaSetDevice(device_id_);
    if (status != cudaSuccess) {
        throw std::runtime_error(std::string("Failed to set CUDA device: ") + cuda_error_text(status));
    }
}

// Shared by the destructor and the failed constructor. Nulling each handle makes a second call do
// nothing, and a non-null context_ implies that g_table was filled, so its destroy entry can be
// called.
void OptiXContext::release() noexcept {
    if (context_ != nullptr) g_table.optixDeviceContextDestroy(context_);
    context_ = nullptr;
    if (stream_ != nullptr) cudaStreamDestroy(stream_);
    stream_ = nullptr;
}

// Two kinds of failure differ here: a device that cannot be selected throws from make_current,
// while a failed memory query gives 0. The shift drops any partial MiB, so 1,572,864 free bytes
// count as 1.
std::int64_t OptiXContext::free_vram_mb() const {
    make_current();
    size_t free = 0;
    size_t total = 0;
    if (cudaMemGetInfo(&free, &total) != cudaSuccess) return 0;
    return static_cast<std::int64_t>(free >> 20);
}

// Asks OptiX for the current state instead of remembering the constructor's request, so it also
// tells whether enabling the cache had worked.
bool OptiXContext::cache_enabled() const {
    int enabled = 0;
    const OptixResult result = g_table.optixDeviceContextGetCacheEnabled(context_, &enabled);
    if (result != OPTIX_SUCCESS) {
        throw std::runtime_error(std::string("Failed to query OptiX cache state: ") + optix_error_name(result));
    }
    return enabled != 0;
}

std::string OptiXContext::cache_location() const {
    char location[4096] = {};
    const OptixResult result = g_table.optixDeviceContextGetCacheLocation(context_, location, sizeof location);
    if (result != OPTIX_SUCCESS) {
        throw std::runtime_error(std::string("Failed to query OptiX cache location: ") + optix_error_name(result));
    }
    // strnlen bounds the search to the array, so a path that fills it without a terminator is not
    // read past its end.
    return std::string(location, strnlen(location, sizeof location));
}

std::pair<std::uint64_t, std::uint64_t> OptiXContext::cache_database_sizes() const {
    size_t low = 0;
    size_t high = 0;
    const OptixResult result = g_table.optixDeviceContextGetCacheDatabaseSizes(context_, &low, &high);
    if (result != OPTIX_SUCCESS) {
        throw std::runtime_error(std::string("Failed to query OptiX cache size limits: ") + optix_error_name(result));
    }
    // The order is part of the result: low water mark first, then high, both in bytes.
    return {low, high};
}

}  // namespace orvik::optix
