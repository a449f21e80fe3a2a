// The MediumBoundaryScene of an EmbreeSceneManager: the committed top-level
// scene, the per-instance material and transform table, the optical turbid
// media with their spectral parameters and the repetitive tile, in the form that the region walks and the repetitive occlusion test
// of medium_regions.h read.
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/medium_regions.h"

#include <vector>

namespace orvik::embree {

// Owns the instance table that its MediumBoundaryScene borrows, so it can be
// neither copied nor moved. Valid while the scene is unchanged; kernels make
// one per run.
class SceneBoundaryView {
public:
    // Reads a built scene; throws std::runtime_error "Embree: build the scene
    // before tracing rays" otherwise.
    explicit SceneBoundaryView(const EmbreeSceneManager& scene);
    SceneBoundaryView(const SceneBoundaryView&) = delete;
    SceneBoundaryView& operator=(const SceneBoundaryView&) = delete;

    // Returns the view of the scene.
    const MediumBoundaryScene& scene() const { return view_; }

private:
    std::vector<BoundaryInstance> instances_;
    MediumBoundaryScene view_;
};

}  // namespace orvik::embree
