// The MediumBoundaryScene of an EmbreeSceneManager: what the region queries,
// boundary walks and sun rays of the CPU kernels read of a built scene.
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/medium_regions.h"

#include <vector>

namespace orvik::embree {

// Owns the instance table that `boundaries` views and borrows the rest of
// the scene's tables; valid while the scene is neither changed nor rebuilt.
struct MediumBoundaryView {
    std::vector<BoundaryInstance> instances;  // in instance (Embree instance-id) order
    MediumBoundaryScene boundaries;

    explicit MediumBoundaryView(const EmbreeSceneManager& scene);
    MediumBoundaryView(const MediumBoundaryView&) = delete;
    MediumBoundaryView& operator=(const MediumBoundaryView&) = delete;
};

}  // namespace orvik::embree
