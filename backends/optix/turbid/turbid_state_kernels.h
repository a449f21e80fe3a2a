// The device arithmetic of resident Turbid states (cuda/turbid_state.cu):
// per-owner moments of chosen fields, the radiation-stage state assembled
// from leaf-transport outputs with its per-owner, per-band aggregates, the
// expansion of a resident sample set into the per-sample arrays of the leaf
// transport, and the weighted-reduction test. One thread per item, sums in
// double, no atomics: the results do not depend on the launch.
//
// Device layout of a state of n samples: 32 planes of n f32 (plane 0 p_sun,
// 1 + f the sunlit and 16 + f the shaded value of field f, 31 the weight),
// one u32 convergence word per sample (3: both sides converged). Radiation
// spectra: three planes of n x B f32 (sum, top face, bottom face), sample s
// and band b at s x B + b within a plane.
//
// Every launcher checks its shapes before any device work
// (std::invalid_argument), frees its temporaries on every exit and leaves
// caller-owned outputs with the caller. A failed CUDA call throws
// std::runtime_error "CUDA Turbid state reduction: <tag> failed: <text>".
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>
#include <span>
#include <vector>

#include "backends/optix/optix_api/optix_api.h"
#include "turbid/staged_state.h"
#include "turbid/state_reduction.h"

namespace orvik::backend {

[[noreturn]] void throw_turbid_state_reduction_error(const char* tag, cudaError_t status);

// One group per owner in owner order (ids 0), each with one moments entry
// per field code in list order; variance max(m2 - mean^2, 0). Refuses an
// empty list ("Turbid aggregation fields cannot be empty") and a code past
// the fifteen fields ("unknown Turbid state field code N").
std::vector<turbid::TurbidStateGroup> reduce_turbid_state_fields(CUdeviceptr values, CUdeviceptr convergence,
                                                                 CUdeviceptr owner_offsets, std::uint32_t sample_count,
                                                                 std::uint32_t owner_count,
                                                                 std::span<const std::uint8_t> field_codes);

// The leaf-transport outputs of n samples (band-major: band b of sample s at
// b x n + s) and their owners' optics (owner-major, B per owner).
struct TurbidRadiationAssemblyInput {
    CUdeviceptr absorbed_top = 0;
    CUdeviceptr absorbed_bottom = 0;
    CUdeviceptr direct_top = 0;
    CUdeviceptr direct_bottom = 0;
    CUdeviceptr sunlit_probability = 0;  // n
    CUdeviceptr samples = 0;             // TurbidLeafAreaSample per sample
    CUdeviceptr owner_offsets = 0;       // u64, owners + 1
    std::uint32_t sample_count = 0;
    std::uint32_t owner_count = 0;
    std::uint32_t band_count = 0;
    std::span<const float> wavelengths;  // nm, B
    std::span<const float> reflectance;
    std::span<const float> back_reflectance;
    std::span<const float> transmittance;
    std::span<const float> absorption_driver_fraction;
};

// Caller-owned outputs of the assembly; the state planes must have been
// cleared (only the assembled planes are written).
struct TurbidRadiationAssemblyOutput {
    CUdeviceptr values = 0;            // 32 planes of n f32
    CUdeviceptr convergence = 0;       // n u32
    CUdeviceptr direct_spectrum = 0;   // 3 planes of n x B f32
    CUdeviceptr diffuse_spectrum = 0;  // as direct_spectrum
};

// Writes the radiation-stage state of the samples and returns one group per
// owner (ids 0): leaf area, support and leaf-area-weighted p_sun and
// absorbed spectra. std::invalid_argument "invalid OptiX radiation
// postprocess spectral shape" unless the wavelengths hold B values and each
// owner table B x owners.
std::vector<turbid::TurbidRadiationGroup> assemble_resident_radiation_state(const TurbidRadiationAssemblyInput& input,
                                                                            const TurbidRadiationAssemblyOutput& out);

// A resident sample set and its owners' transport ids and active media
// (host arrays: medium and instance per owner, active offsets owners + 1
// into the active lists).
struct ResidentRadiationSampleMapping {
    CUdeviceptr samples = 0;
    CUdeviceptr owner_offsets = 0;
    std::uint32_t sample_count = 0;
    std::uint32_t owner_count = 0;
    std::span<const std::int32_t> owner_medium;
    std::span<const std::int32_t> owner_instance;
    std::span<const std::uint32_t> owner_active_offsets;
    std::span<const std::int32_t> active_media;
    std::span<const std::int32_t> active_instances;
};

// The per-sample arrays of the leaf transport, caller-owned: positions and
// normals 3 f32 per sample, medium and instance per sample, active offsets
// (n + 1) and the expanded active lists (sum over owners of samples x
// active count entries, which the caller checked fits an i32 index).
struct UnpackedRadiationSamples {
    CUdeviceptr positions = 0;
    CUdeviceptr normals = 0;
    CUdeviceptr medium_ids = 0;
    CUdeviceptr instance_ids = 0;
    CUdeviceptr active_offsets = 0;
    CUdeviceptr active_media = 0;
    CUdeviceptr active_instances = 0;
};

// Every sample carries its owner's transport ids and whole active list.
// std::invalid_argument "invalid resident OptiX Turbid radiation sample
// mapping" when the samples, offsets, counts or the three per-owner arrays
// are missing, those arrays are shorter than the owners need, or the active
// offsets do not rise from 0 within the active lists.
void unpack_resident_radiation_samples(const ResidentRadiationSampleMapping& mapping,
                                       const UnpackedRadiationSamples& out);

// The temperature moments of values weighted by weights as one owner of
// synthetic samples (make_weighted_reduction_samples and its checks).
turbid::TurbidStateFieldMoments run_weighted_turbid_reduction(std::span<const float> values,
                                                              std::span<const float> weights);

}  // namespace orvik::backend
