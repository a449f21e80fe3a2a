// Sizes the OptiX launches share: grow-only device buffers, the photon
// batches of the photon tracers and the LiDAR transmit-pulse kernel.
#pragma once

#include <cstdint>
#include <utility>

#include "backends/optix/optix_api/optix_api.h"
#include "models/lidar_waveform.h"

namespace orvik::optix {

// A request's 32-bit count as a 64-bit size, so that products of counts
// cannot overflow.
inline std::uint64_t counted(std::int32_t n) { return static_cast<std::uint64_t>(n); }

// Makes buffer hold at least needed bytes: nothing when needed is 0 or within
// capacity; else a new allocation of max(needed, capacity * 3 / 2) bytes
// (needed when there is none), checked under tag, replaces the old one,
// whose contents are not kept.
void grow_device_buffer(CUdeviceptr& buffer, std::uint64_t& capacity, std::uint64_t needed, const char* tag);

// (photons per batch, launch width) of a photon tracer: at most 2,097,152
// photons and 512 MiB of 8-byte per-band state per batch, a whole multiple
// of a width of at most 1024; at least (1, 1).
std::pair<std::int32_t, std::int32_t> photon_batch_size(std::int64_t photons, std::int32_t bands);

// The transmit-pulse kernel of the LiDAR waveform (the one every module
// uses); refuses widths that are not positive and finite.
inline LidarPulseKernel lidar_pulse_kernel(float pulse_fwhm_ns, float range_resolution) {
    return make_lidar_pulse_kernel(pulse_fwhm_ns, range_resolution);
}

}  // namespace orvik::optix
