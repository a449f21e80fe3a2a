/*
 * Computes how large device buffers and photon batches should be, reallocating a buffer when it is
 * too small.
 */
#include "backends/optix/runtime/launch_sizing.h"

#include <algorithm>

#include "backends/optix/scene/device_buffers.h"

namespace orvik::optix {

void grow_device_buffer(CUdeviceptr& buffer, std::uint64_t& capacity, std::uint64_t needed, const char* tag) {
    if (needed == 0 || needed <= capacity) return;
    // Growing by half spares repeated small reallocations: capacity 100 and needed 110 give 150.
    const std::uint64_t grown = capacity > 0 ? std::max(needed, capacity + capacity / 2) : needed;
    CUdeviceptr fresh = 0;
    allocate_device(fresh, grown, tag);
    // The old buffer goes only after the new one exists, so both occupy device memory for a
    // moment.
    release_device(buffer);
    buffer = fresh;
    capacity = grown;
}

std::pair<std::int32_t, std::int32_t> photon_batch_size(std::int64_t photons, std::int32_t bands) {
    const std::uint64_t per_photon = 8ull * static_cast<std::uint64_t>(std::max(bands, 1));
    const std::int64_t cap = static_cast<std::int64_t>(std::max<std::uint64_t>(536870912ull / per_photon, 1));
    const std::int64_t d = std::max<std::int64_t>(std::min({photons, std::int64_t{2097152}, cap}), 1);
    const std::int64_t width = std::min<std::int64_t>(d, 1024);
    // Rounds down to whole rows of the launch: 5000 photons with one band give width 1024 and
    // batch 4096, leaving 904 for a later batch.
    const std::int64_t batch = width * std::max<std::int64_t>(1, d / width);
    return {static_cast<std::int32_t>(batch), static_cast<std::int32_t>(width)};
}

}  // namespace orvik::optix
