#include "models/lidar_beam_footprint.h"

#include <stdexcept>

namespace orvik {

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
    float sum = 0.0f;
    for (std::int32_t i = 0; i <= resolution; ++i) {
        for (std::int32_t j = 0; j <= resolution; ++j) {
            float x, y, w;
            if (!lidar_beam_grid_point(resolution, i, j, &x, &y, &w)) continue;
            xy.push_back(x);
            xy.push_back(y);
            weights.push_back(w);
            sum += w;
        }
    }
    if (weights.empty()) {
        xy = {0.0f, 0.0f};
        weights = {1.0f};
        sum = 1.0f;
    }
    for (float& w : weights) w /= sum;
}

LidarBeamFootprint make_lidar_beam_footprint(std::int32_t resolution, bool center_only) {
    return LidarBeamFootprint(resolution, center_only);
}

}  // namespace orvik
