/*
 * Runs the candidate generator of turbid sampling as a CUDA kernel and gives its records to the
 * host sampling code. run_turbid_sampling loads the PTX module, then execute_turbid_sampling calls
 * back with an owner plan and a span of records, which is split into passes for
 * generate_candidates. A pass queues the triangle upload, the kernel and four downloads on the
 * context's stream, waits for them, and only then fills its records. Failed driver calls on this
 * path become std::runtime_error through one helper.
 */
#include "backends/optix/turbid/turbid_sampling.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "backends/optix/runtime/launch_passes.h"
#include "backends/optix/runtime/optix_context.h"
#include "core/regular_file.h"

namespace orvik::optix {

namespace {

using namespace driver;

constexpr const char* kEntry = "turbidSamplingCandidates";
// Threads per block in the launch; the number of blocks is derived from it by rounding up.
constexpr unsigned int kBlock = 128;

std::string artifact_words(const std::string& path) {
    return "Backend 'optix' private feature '_turbid_sampling_debug' could not load artifact '" + path + "': ";
}

// The device buffers of one generator call, freed in the reverse order of
// allocation on every exit. Once anything was queued, the stream is waited
// for first (its result ignored), so no copy or kernel still running sees
// its memory freed.
struct CandidateBatch {
    CUstream stream = nullptr;
    CUdeviceptr buffers[5] = {};  // triangles, positions, normals, indices, statuses
    // Must be set before the call that queues work, not after it, so that the destructor also
    // waits when that very call reports an error.
    bool queued = false;

    ~CandidateBatch() {
        if (queued) cuStreamSynchronize(stream);
        for (int k = 4; k >= 0; --k) {
            if (buffers[k] != 0) cuMemFree(buffers[k]);
        }
    }
};

}  // namespace

void throw_turbid_sampling_error(int result, const std::string& tag) {
    if (result == CUDA_SUCCESS) return;
    const char* name = nullptr;
    const char* text = nullptr;
    // The error lookup can itself fail or give no text. The fallback word keeps a null pointer out
    // of the string built below.
    if (cuGetErrorName(result, &name) != CUDA_SUCCESS || name == nullptr || *name == '\0') name = "unknown";
    if (cuGetErrorString(result, &text) != CUDA_SUCCESS || text == nullptr || *text == '\0') text = "unknown";
    throw std::runtime_error("OptiX CUDA Turbid sampling: " + tag + " failed (" + name + ": " + text + ")");
}

// The constructor calls this outside its try blocks, so a missing file keeps this message and is
// not wrapped in the artifact wording used for a failed load.
std::string read_turbid_sampling_ptx(const std::string& path) {
    std::string image;
    if (!read_regular_file(path, image))
        throw std::runtime_error("OptiX Turbid sampling PTX is missing: " + path + ". No fallback was performed.");
    return image;
}

TurbidSamplingModule::TurbidSamplingModule(const OptiXContext& context, const std::string& path)
    : stream_(context.stream()) {
    // The string's terminating NUL ends the image.
    const std::string image = read_turbid_sampling_ptx(path);
    // Throws and catches locally so that the driver's error name and text end up inside a message
    // that also gives the artifact's path.
    try {
        throw_turbid_sampling_error(cuModuleLoadDataEx(&module_, image.c_str(), 0, nullptr, nullptr),
                                    "cuModuleLoadDataEx(turbid_sampling.ptx)");
    } catch (const std::runtime_error& e) {
        module_ = nullptr;
        throw std::runtime_error(artifact_words(path) + e.what() + ". No fallback was performed.");
    }
    try {
        throw_turbid_sampling_error(cuModuleGetFunction(&function_, module_, kEntry),
                                    "cuModuleGetFunction(turbidSamplingCandidates)");
    } catch (const std::runtime_error& e) {
        // The destructor does not run for an object whose constructor throws, so the loaded module
        // has to be unloaded here.
        cuModuleUnload(module_);
        module_ = nullptr;
        throw std::runtime_error("Backend 'optix' private feature '_turbid_sampling_debug' artifact '" + path +
                                 "' is missing symbol 'turbidSamplingCandidates': " + e.what() +
                                 ". No fallback was performed.");
    }
}

TurbidSamplingModule::~TurbidSamplingModule() {
    if (module_ != nullptr) cuModuleUnload(module_);
}

// Fills records with the candidates that start at index first. They are written only after every
// download has finished, so a call that throws leaves the caller's span as it was. The owner's
// triangles must stay alive for the whole call, since their upload is asynchronous.
void TurbidSamplingModule::generate_candidates(const turbid::TurbidSamplingOwnerPlan& owner, std::uint32_t first,
                                               std::span<turbid::TurbidSamplingCandidate> records) const {
    const std::size_t n = records.size();
    if (n == 0) return;
    const std::vector<turbid::ClosedBoundaryTriangle>& triangles = owner.boundary.triangles;
    const std::size_t triangle_bytes = sizeof(turbid::ClosedBoundaryTriangle) * triangles.size();
    CandidateBatch batch;
    batch.stream = stream_;
    // A boundary without triangles still gets one (unread) triangle.
    const std::size_t sizes[5] = {triangle_bytes > 0 ? triangle_bytes : sizeof(turbid::ClosedBoundaryTriangle), 16 * n,
                                  16 * n, 4 * n, 4 * n};
    // CUDA refuses an allocation of zero bytes, which is why an empty boundary was given a nonzero
    // size above. Positions and normals take 16 bytes per record, four floats each; indices and
    // statuses take 4.
    for (int k = 0; k < 5; ++k) throw_turbid_sampling_error(cuMemAlloc(&batch.buffers[k], sizes[k]), "cuMemAlloc");
    if (triangle_bytes > 0) {
        batch.queued = true;
        throw_turbid_sampling_error(cuMemcpyHtoDAsync(batch.buffers[0], triangles.data(), triangle_bytes, stream_),
                                    "upload closed triangles");
    }

    const turbid::TurbidComponent& c = owner.component;
    std::uint32_t triangle_count = static_cast<std::uint32_t>(triangles.size());
    float bounds[6] = {c.bounds_min[0], c.bounds_min[1], c.bounds_min[2],
                       c.bounds_max[0], c.bounds_max[1], c.bounds_max[2]};
    std::uint32_t stream_key = owner.stream_key;
    std::uint32_t distribution = c.leaf_angle_distribution;
    // Going through a signed 8-bit value keeps the sign when widening: an orientation of -1
    // reaches the kernel as -1 and not as 255.
    std::int32_t orientation = static_cast<std::int8_t>(c.closed_orientation);
    std::uint32_t first_index = first;
    auto count = static_cast<std::uint32_t>(n);
    // The kernel receives its arguments by position, each entry being the address of a local whose
    // type and size must fit the matching kernel parameter. A change in order or width here needs
    // the same change in the kernel.
    void* params[] = {&batch.buffers[0], &triangle_count,  &bounds[0], &bounds[1],        &bounds[2],
                      &bounds[3],        &bounds[4],       &bounds[5], &stream_key,       &distribution,
                      &orientation,      &first_index,     &count,     &batch.buffers[1], &batch.buffers[2],
                      &batch.buffers[3], &batch.buffers[4]};
    // Rounds up to whole blocks: 300 records give (300 + 127) / 128 = 3 blocks, or 384 threads, so
    // count is passed as well to mark where the records end. The sum is taken in 64 bits so that a
    // count near 2^32 cannot wrap.
    const auto blocks = static_cast<unsigned int>((std::uint64_t{count} + kBlock - 1) / kBlock);
    batch.queued = true;
    throw_turbid_sampling_error(cuLaunchKernel(function_, blocks, 1, 1, kBlock, 1, 1, 0, stream_, params, nullptr),
                                "cuLaunchKernel(turbidSamplingCandidates)");

    std::vector<float> positions(4 * n, 0.0f);
    std::vector<float> normals(4 * n, 0.0f);
    std::vector<std::uint32_t> indices(n, 0);
    std::vector<std::uint32_t> statuses(n, 0);
    // The copies are queued on the kernel's stream and therefore run after it. The host arrays
    // must not be read until the synchronize below has returned.
    throw_turbid_sampling_error(cuMemcpyDtoHAsync(positions.data(), batch.buffers[1], sizes[1], stream_),
                                "download Turbid candidate positions");
    throw_turbid_sampling_error(cuMemcpyDtoHAsync(normals.data(), batch.buffers[2], sizes[2], stream_),
                                "download Turbid candidate normals");
    throw_turbid_sampling_error(cuMemcpyDtoHAsync(indices.data(), batch.buffers[3], sizes[3], stream_),
                                "download Turbid candidate ids");
    throw_turbid_sampling_error(cuMemcpyDtoHAsync(statuses.data(), batch.buffers[4], sizes[4], stream_),
                                "download Turbid candidate status");
    throw_turbid_sampling_error(cuStreamSynchronize(stream_), "synchronize Turbid sampling");
    // All queued work is done, so the batch can free its buffers without waiting a second time.
    batch.queued = false;
    for (std::size_t i = 0; i < n; ++i) {
        turbid::TurbidSamplingCandidate& record = records[i];
        for (int a = 0; a < 3; ++a) {
            // The device stores four floats per vector and the record takes three: record 2 reads
            // floats 8, 9 and 10, and float 11 is dropped.
            record.position[a] = positions[4 * i + a];
            record.normal[a] = normals[4 * i + a];
        }
        // The index is the one the kernel reported, not one recomputed from first and i.
        record.candidate_index = indices[i];
        record.status = statuses[i];
    }
}

// Loads the module anew for each run and keeps it until sampling ends; the callback holds a
// reference to it, so it must not be used after this function returns.
turbid::TurbidSamplePool run_turbid_sampling(const OptiXContext& context, const std::string& path,
                                             const turbid::TurbidDomainRequestView& request) {
    const TurbidSamplingModule module(context, path);
    const turbid::TurbidSamplingExecution execution{kNativeBackendOptix, "optix.cuda.turbid_sampling", 1};
    return turbid::execute_turbid_sampling(
        request, execution,
        [&module](const turbid::TurbidSamplingOwnerPlan& owner, std::uint32_t first,
                  std::span<turbid::TurbidSamplingCandidate> records) {
            // Candidates are independent: a chunk runs in passes.
            run_launch_passes(static_cast<std::int64_t>(records.size()), kPassLaunchItems,
                              [&](std::int64_t begin, std::int64_t count) {
                                  // The pass offset is added to the chunk's first index, so
                                  // splitting does not change which candidates are made: with
                                  // first at 1000, a pass beginning at 256 starts at candidate
                                  // 1256 and writes from record 256 on.
                                  module.generate_candidates(owner, first + static_cast<std::uint32_t>(begin),
                                                             records.subspan(static_cast<std::size_t>(begin),
                                                                             static_cast<std::size_t>(count)));
                              });
        });
}

}  // namespace orvik::optix
