// The MediumBoundaryScene of an EmbreeSceneManager: its tables over its
// committed top-level scene, as the region walks, the repetitive occlusion
// test and the sun rays of the CPU kernels read them.
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/medium_regions.h"

namespace orvik::embree {

// Returns the view of a built scene, valid while the scene is unchanged;
// throws std::runtime_error "Embree: build the scene before tracing rays"
// otherwise.
inline MediumBoundaryScene scene_boundaries(const EmbreeSceneManager& scene) {
    scene.require_built();
    return medium_boundary_scene(scene.tables(), scene.top_level_scene());
}

}  // namespace orvik::embree
