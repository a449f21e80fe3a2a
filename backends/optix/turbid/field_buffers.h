// The device copies of the scene's TurbidFields: one entry per field id,
// owning its buffers (0: none). The merged passive observation table of the
// launch block has the same head.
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

// Releases the six buffers (statuses ignored) and zeroes the counts.
void release_field_view(TurbidFieldDeviceView& view) noexcept;

}  // namespace orvik::optix
