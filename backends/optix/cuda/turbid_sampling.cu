// The module's Turbid leaf-area candidate kernel. Not linked into the
// module: nvcc makes its PTX into the module's program folder, which the
// sampler loads through the driver API; the emulation build registers the
// host-compiled kernel under the same entry name.
#include <cuda_runtime_api.h>

#include <cstdint>

#include "core/shading/turbid_candidate.h"

#if defined(ORVIK_NV_EMULATION)
#include "backends/optix/emulation/driver_kernels.h"
#include "backends/optix/emulation/kernel_host.h"
#endif

// One thread per candidate, by the same per-candidate body as the CPU
// generator, so both draw the same candidates bit for bit. Positions and
// normals go out as 16-byte rows whose fourth word the host ignores.
extern "C" __global__ void turbidSamplingCandidates(const orvik::turbid::ClosedBoundaryTriangle* triangles,
                                                    std::uint32_t triangle_count, float min_x, float min_y, float min_z,
                                                    float max_x, float max_y, float max_z, std::uint32_t stream_key,
                                                    std::uint32_t leaf_angle_distribution,
                                                    std::int32_t closed_orientation, std::uint32_t first,
                                                    std::uint32_t count, float* positions, float* normals,
                                                    std::uint32_t* indices, std::uint32_t* statuses) {
    const std::uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= count) return;
    const orvik::TurbidCandidateStream stream{triangles,
                                              triangle_count,
                                              closed_orientation,
                                              {min_x, min_y, min_z},
                                              {max_x, max_y, max_z},
                                              static_cast<std::uint8_t>(leaf_angle_distribution),
                                              stream_key};
    // Candidate first + i, written into this thread's one record.
    orvik::turbid::TurbidSamplingCandidate record;
    orvik::turbid_sampling_candidates(stream, first + i, 0, &record);
    for (int a = 0; a < 3; ++a) {
        positions[4 * i + a] = record.position[a];
        normals[4 * i + a] = record.normal[a];
    }
    positions[4 * i + 3] = 0.0f;
    normals[4 * i + 3] = 0.0f;
    indices[i] = record.candidate_index;
    statuses[i] = record.status;
}

#if defined(ORVIK_NV_EMULATION)
namespace {
const orvik::emulation::DriverKernelRegistrar turbid_sampling_registrar(
    "turbidSamplingCandidates", &orvik::emulation::driver_entry<&turbidSamplingCandidates>);
}
#endif
