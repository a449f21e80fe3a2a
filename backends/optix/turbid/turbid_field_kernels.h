// The device assembly of a resident TurbidField (cuda/turbid_field.cu): the
// host gives the cell tree and owner bounds, the device sorts the samples by
// (leaf cell, orientation bin), gathers each bin's sums in sample order and
// rolls the bins up to the roots level by level; a thermal or SIF source is
// gathered and rolled up the same way, per observation wavelength; a point
// lookup walks from its leaf towards the root to the first populated bin.
// Sums are in double and nothing is added atomically, so two runs agree bit
// for bit.
//
// Every launcher owns only its scratch buffers, freed on every exit. A
// failed CUDA call throws std::runtime_error "CUDA Turbid field: <tag>
// failed: <text>"; a failure inside the sort is the sort library's own error.
#pragma once

#include <cuda_runtime_api.h>

#include <array>
#include <cstdint>
#include <span>

#include "backends/optix/optix_api/optix_api.h"
#include "turbid/field_lookup.h"

namespace orvik::backend {

// One orientation bin as the device writes it (32 bytes): weight, the three
// channel means, channel 0's second moment and variance, the sample count.
struct TurbidFieldDeviceBin {
    float weight;
    float mean[3];
    float second_moment;
    float variance;
    std::uint32_t count;
    std::uint32_t reserved;
};
static_assert(sizeof(TurbidFieldDeviceBin) == 32);

// What a lookup kernel writes (16 bytes); found 0 with every other word 0
// when no bin up to the root has weight.
struct TurbidFieldDeviceLookup {
    float value;
    std::uint32_t matched_depth;
    std::uint32_t fallback_depth;
    std::uint32_t found;
};
static_assert(sizeof(TurbidFieldDeviceLookup) == 16);

[[noreturn]] void throw_turbid_field_error(const char* tag, cudaError_t status);

// The buffers of one field assembly: the domain's samples and owner offsets,
// the state's 32 value planes, the field's cells and bounds (read) and bins
// (written, cells x 32).
struct TurbidFieldAssemblyBuffers {
    CUdeviceptr samples = 0;
    CUdeviceptr state_values = 0;
    CUdeviceptr owner_offsets = 0;
    CUdeviceptr cells = 0;
    CUdeviceptr bounds = 0;
    CUdeviceptr bins = 0;
    std::uint32_t sample_count = 0;
    std::uint32_t owner_count = 0;
    std::uint32_t cell_count = 0;
};

// Fills every bin. std::invalid_argument "invalid OptiX Turbid field
// assembly" for a missing buffer, no cell, a channel code past the state
// fields, or cells x 32 past 32-bit indexing.
void assemble_turbid_field_bins(const TurbidFieldAssemblyBuffers& buffers, std::array<std::uint8_t, 3> channels);

// A thermal (kind 1) or SIF (any other non-zero kind) source over the bins
// of the same field, assembled already.
struct TurbidObservationSourceInput {
    CUdeviceptr direct_spectrum = 0;   // the state's, SIF only
    CUdeviceptr diffuse_spectrum = 0;  // as direct_spectrum
    CUdeviceptr front = 0;             // written, cells x 32 x W f32
    CUdeviceptr back = 0;
    std::uint8_t kind = 0;
    std::span<const float> wavelengths;  // W
    std::span<const float> emissivity;   // thermal: 1 or W
    std::uint32_t band_count = 0;        // SIF: bands A of the state's spectra
    std::span<const float> forward;      // SIF: W x A
    std::span<const float> backward;
    float yield_override = -1.0f;  // SIF: used when 0 or more
};

// std::invalid_argument "invalid OptiX Turbid observation source", "invalid
// OptiX thermal emissivity", "invalid OptiX SIF source matrices" before any
// device work.
void assemble_turbid_observation_source(const TurbidFieldAssemblyBuffers& buffers,
                                        const TurbidObservationSourceInput& source);

// The channel (0, 1, anything else 2) at one point of the owner.
// std::invalid_argument "Turbid field lookup has no populated
// spatial/orientation ancestor".
turbid::TurbidFieldLookupResult lookup_turbid_field(CUdeviceptr cells, CUdeviceptr bounds, CUdeviceptr bins,
                                                    std::uint32_t owner_count, std::uint32_t cell_count,
                                                    std::uint32_t owner, const std::array<float, 3>& position,
                                                    const std::array<float, 3>& normal, std::uint8_t channel);

}  // namespace orvik::backend
