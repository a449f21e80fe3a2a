// A backward ray generation that writes what the launch can check on the
// host: every film entry gains the pass's samples (so each pixel is seen
// once a pass), sample s of band b adds s + b to the sums (100 more through
// the turbid entry), event plane k adds k + 1 and order plane o adds o a
// sample; a max_depth above 1000 ORs max_depth - 1000 into the transport
// status word.
#include <atomic>
#include <cstdint>

#include "backends/optix/programs/backward_launch.h"
#include "backends/optix/programs/program_api.h"

using namespace orvik::optix::programs;

ORVIK_LAUNCH_PARAMS(LaunchBlock);

namespace {

template <typename T>
T* device(std::uint64_t address) {
    return reinterpret_cast<T*>(address);
}

void probe(bool turbid) {
    const BackwardLaunchHeader h = backward_header(params);
    const BackwardLaunchTail t = backward_tail(params);
    const uint3 index = optixGetLaunchIndex();
    if (static_cast<std::int32_t>(optixGetLaunchDimensions().y) != h.rows) return;
    const std::int64_t pixels = std::int64_t{h.width} * h.height;
    const std::int64_t pixel = std::int64_t{h.first_row + static_cast<std::int32_t>(index.y)} * h.width + index.x;
    const std::int64_t n = pixels * t.bands;
    for (std::int32_t b = 0; b < t.bands; ++b) {
        const std::int64_t e = pixel * t.bands + b;
        device<float>(h.film)[e] += static_cast<float>(t.pass_samples);
        for (std::int32_t s = t.first_sample; s < t.first_sample + t.pass_samples; ++s) {
            const double v = s + b + (turbid ? 100.0 : 0.0);
            if (h.diagnostic_sum != 0) {
                device<double>(h.diagnostic_sum)[e] += v;
                device<double>(h.diagnostic_sumsq)[e] += v * v;
            }
            for (std::int32_t k = 0; h.aov != 0 && k < 4; ++k) device<double>(h.aov)[k * n + e] += k + 1;
            for (std::int32_t o = 0; o < h.order_planes; ++o) device<double>(h.scattering_orders)[o * n + e] += o;
        }
    }
    if (h.transport_status != 0 && t.max_depth > 1000) {
        std::atomic_ref<std::uint32_t>(*device<std::uint32_t>(h.transport_status))
            .fetch_or(static_cast<std::uint32_t>(t.max_depth - 1000));
    }
}

}  // namespace

ORVIK_PROGRAM(__raygen__backward) { probe(false); }
ORVIK_PROGRAM(__raygen__backward_turbid) { probe(true); }

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__raygen__backward), ORVIK_PROGRAM_ENTRY(__raygen__backward_turbid));
