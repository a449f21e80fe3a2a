// Leaf-area sampling of Turbid domains on _trace_nv: the shared sampler with
// the candidate kernel `turbidSamplingCandidates` of a PTX file the caller
// names, loaded through the driver API for one sampling run.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "backends/optix/runtime/driver_api.h"
#include "turbid/leaf_area_sampling.h"

namespace orvik::optix {

class OptiXContext;

// Returns when result is 0; else throws std::runtime_error "OptiX CUDA Turbid
// sampling: <tag> failed (<name>: <text>)", "unknown" for either text the
// driver has none of.
void throw_turbid_sampling_error(int result, const std::string& tag);

// The bytes of the file at path; std::runtime_error "OptiX Turbid sampling
// PTX is missing: <path>. No fallback was performed." when it cannot be
// opened.
std::string read_turbid_sampling_ptx(const std::string& path);

// The loaded candidate kernel of one sampling run, on the context's stream.
// Nothing is cached: each run reads and loads the file again.
class TurbidSamplingModule {
public:
    // Reads and loads the file and finds the kernel; the "could not load
    // artifact" and "is missing symbol" errors name the path.
    TurbidSamplingModule(const OptiXContext& context, const std::string& path);
    ~TurbidSamplingModule();
    TurbidSamplingModule(const TurbidSamplingModule&) = delete;
    TurbidSamplingModule& operator=(const TurbidSamplingModule&) = delete;

    // The generator hook: candidates first + k of the owner's stream into
    // records, from one launch of 128-thread blocks. The batch's device
    // buffers live for the call and are freed only once the stream is idle.
    void generate_candidates(const turbid::TurbidSamplingOwnerPlan& owner, std::uint32_t first,
                             std::span<turbid::TurbidSamplingCandidate> records) const;

private:
    driver::CUstream stream_ = nullptr;
    driver::CUmodule module_ = nullptr;
    driver::CUfunction function_ = nullptr;
};

// The shared sampler with the kernel of the PTX file at path, as executor
// "optix.cuda.turbid_sampling"; the module lives for the call.
turbid::TurbidSamplePool run_turbid_sampling(const OptiXContext& context, const std::string& path,
                                             const turbid::TurbidDomainRequestView& request);

}  // namespace orvik::optix
