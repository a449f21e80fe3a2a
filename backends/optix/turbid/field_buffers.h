// The device copies of the scene's Turbid domains, states and fields: one
// table each, one entry per id owning its buffers (0: none), changed only by
// the scene's commits. The merged passive observation table of the launch
// block has the head of a field entry.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "backends/optix/optix_api/optix_api.h"

namespace orvik::optix {

// The buffers and counts that the device programs read of a field.
struct TurbidFieldDeviceView {
    CUdeviceptr cells = 0;         // DeviceTurbidFieldCell per cell
    CUdeviceptr bounds = 0;        // DeviceTurbidFieldBounds per owner
    CUdeviceptr bins = 0;          // 32 DeviceTurbidFieldBin per cell
    CUdeviceptr front_source = 0;  // f32, cells x 32 x bands; 0 without a spectral source
    CUdeviceptr back_source = 0;   // as front_source
    CUdeviceptr instance_map = 0;  // i32 per scene instance: owner index or -1
    std::uint32_t band_count = 0;
    std::uint32_t instance_map_length = 0;
    std::uint32_t owner_count = 0;
    std::uint32_t cell_count = 0;
};

struct TurbidFieldBuffers {
    TurbidFieldDeviceView view;
    std::uint64_t field_revision = 0;
    std::uint64_t generation = 0;
    std::uint64_t domain_id = 0;
    std::uint64_t state_id = 0;
};

using TurbidFieldBufferTable = std::unordered_map<std::uint64_t, TurbidFieldBuffers>;

// A domain's pool as its resident revision left it.
struct TurbidDomainBuffers {
    CUdeviceptr samples = 0;        // TurbidLeafAreaSample (96 bytes) per sample, pool order
    CUdeviceptr owner_offsets = 0;  // u64, owners + 1
    std::uint64_t resident_revision = 0;
    std::uint64_t generation = 0;
};

// A state's 32 value planes and convergence words, and the spectra of a
// device-made radiation state.
struct TurbidStateBuffers {
    CUdeviceptr values = 0;            // f32, 32 planes of one value per sample
    CUdeviceptr convergence = 0;       // u32 per sample
    CUdeviceptr direct_spectrum = 0;   // 0 unless a device radiation state
    CUdeviceptr diffuse_spectrum = 0;  // as direct_spectrum
    std::uint32_t band_count = 0;      // of the spectra
    std::uint64_t state_revision = 0;
    std::uint64_t generation = 0;
    std::uint64_t domain_id = 0;
};

using TurbidDomainBufferTable = std::unordered_map<std::uint64_t, TurbidDomainBuffers>;
using TurbidStateBufferTable = std::unordered_map<std::uint64_t, TurbidStateBuffers>;

// What the device executors read of a resident domain.
struct ResidentTurbidDomainView {
    CUdeviceptr samples = 0;
    CUdeviceptr owner_offsets = 0;
    std::uint32_t sample_count = 0;
    std::uint32_t owner_count = 0;
};

// What the device executors read of a resident state: its buffers as the
// table holds them (0 where it has none) and the band count of its spectra.
struct ResidentTurbidStateView {
    CUdeviceptr values = 0;
    CUdeviceptr convergence = 0;
    CUdeviceptr direct_spectrum = 0;
    CUdeviceptr diffuse_spectrum = 0;
    std::uint32_t band_count = 0;
};

// Releases the six buffers (statuses ignored) and zeroes the counts.
void release_field_view(TurbidFieldDeviceView& view) noexcept;

// Release the entry's buffers (statuses ignored) and return how many were
// there, as the free counters count them.
std::uint64_t release_turbid_buffers(TurbidDomainBuffers& entry) noexcept;
std::uint64_t release_turbid_buffers(TurbidStateBuffers& entry) noexcept;
std::uint64_t release_turbid_buffers(TurbidFieldBuffers& entry) noexcept;

}  // namespace orvik::optix
