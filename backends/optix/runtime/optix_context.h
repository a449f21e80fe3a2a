// The device connection of _trace_nv: one CUDA device, its stream and one
// OptiX device context, with the device facts the Python side reports; and
// the process-wide OptiX entry-point table every OptiX call goes through.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>
#include <string>
#include <utility>

#include "backends/optix/optix_api/optix_api.h"

namespace orvik::optix {

// The process-wide table, filled by the first context construction whose
// query succeeds and never written again (other threads read it meanwhile).
OptixFunctionTable& optix_table();

// Name and description of an OptiX result; built-in texts answer while the
// table holds no entry (before the first load, or after a failed one).
const char* optix_error_name(OptixResult result);
const char* optix_error_string(OptixResult result);

// The explanatory text of an OptiX initialisation failure code.
const char* describe_init_error(int code);

// The OptiX log callback: levels 1 and 2 become one line
// "[OptiX][<tag>] <message>" on standard error (flushed); others print nothing.
void log_to_stderr(unsigned int level, const char* tag, const char* message, void* data);

class OptiXContext {
public:
    // Opens CUDA device device_id, creates its stream and the OptiX device
    // context, and moves the OptiX disk cache to cache_location when it is not
    // empty (a location OptiX refuses is a warning on standard error). Throws
    // std::runtime_error with the failing step's text, having released
    // whatever it had made.
    OptiXContext(int device_id, const std::string& cache_location);
    ~OptiXContext();
    OptiXContext(const OptiXContext&) = delete;
    OptiXContext& operator=(const OptiXContext&) = delete;

    std::string device_name() const { return device_name_; }
    // Total global memory in whole MiB.
    std::int64_t total_vram_mb() const { return static_cast<std::int64_t>(total_memory_ >> 20); }
    // Free device memory now, in whole MiB; 0 when the runtime cannot tell.
    std::int64_t free_vram_mb() const;
    int device_id() const { return device_id_; }
    int compute_capability_major() const { return cc_major_; }
    int compute_capability_minor() const { return cc_minor_; }
    bool cache_enabled() const;
    std::string cache_location() const;
    // (low water mark, high water mark) in bytes.
    std::pair<std::uint64_t, std::uint64_t> cache_database_sizes() const;

    // Makes the context's device the calling thread's current CUDA device,
    // which the runtime keeps per thread: a call from a thread other than
    // the constructing one would otherwise allocate on device 0. Throws
    // std::runtime_error "Failed to set CUDA device: ..." as construction.
    void make_current() const;

    OptixDeviceContext context() const { return context_; }
    cudaStream_t stream() const { return stream_; }

private:
    void release() noexcept;

    OptixDeviceContext context_ = nullptr;
    cudaStream_t stream_ = nullptr;
    int device_id_ = 0;
    std::string device_name_;
    std::uint64_t total_memory_ = 0;
    int cc_major_ = 0;
    int cc_minor_ = 0;
};

}  // namespace orvik::optix
