#include "models/lidar_beam_footprint.h"

#include <algorithm>
#include <stdexcept>

#include "core/runtime/interrupt_poll.h"

namespace orvik {

namespace {

// Grid points of one chunk of the build: a few milliseconds. A 4096^2 beam
// takes seconds to build, before the run's first pass.
constexpr std::int64_t kChunkPoints = std::int64_t{1} << 16;

}  // namespace

LidarBeamFootprint::LidarBeamFootprint(std::int32_t resolution, bool center_only) {
    if (center_only) {
        // The point-cloud product traces the beam axis alone, whatever the grid.
        xy = {0.0f, 0.0f};
        weights = {1.0f};
        return;
    }
    if (resolution == 0) {
        throw std::invalid_argument("LiDAR beam footprint resolution must not be 0");
    }
    if (resolution > kMaxLidarBeamResolution) {
        throw std::invalid_argument("LiDAR beam footprint resolution exceeds native device indexing");
    }
    // Rows in order, so that the sum of the weights keeps its order.
    float sum = 0.0f;
    const std::int64_t rows = std::int64_t{resolution} + 1;
    if (rows > 0) {
        // The whole grid: growing would copy the points made so far in one
        // step without a look, and the pages of the quarter outside the beam
        // are never touched.
        xy.reserve(static_cast<std::size_t>(2 * rows * rows));
        weights.reserve(static_cast<std::size_t>(rows * rows));
    }
    run_in_chunks(rows, kChunkPoints / std::max<std::int64_t>(rows, 1), [&](std::int64_t first, std::int64_t count) {
        for (auto i = static_cast<std::int32_t>(first); i < first + count; ++i) {
            for (std::int32_t j = 0; j <= resolution; ++j) {
                float x, y, w;
                if (!lidar_beam_grid_point(resolution, i, j, &x, &y, &w)) continue;
                xy.push_back(x);
                xy.push_back(y);
                weights.push_back(w);
                sum += w;
            }
        }
    });
    if (weights.empty()) {
        xy = {0.0f, 0.0f};
        weights = {1.0f};
        sum = 1.0f;
    }
    run_in_chunks(static_cast<std::int64_t>(weights.size()), kChunkPoints, [&](std::int64_t first, std::int64_t count) {
        for (float* w = weights.data() + first; w != weights.data() + first + count; ++w) *w /= sum;
    });
}

LidarBeamFootprint make_lidar_beam_footprint(std::int32_t resolution, bool center_only) {
    return LidarBeamFootprint(resolution, center_only);
}

}  // namespace orvik
