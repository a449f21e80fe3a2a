/*
 * Gathers the scene data that the boundary queries need into one view, copying the instance
 * transforms and material ids and referring to the scene for larger tables.
 */
#include "backends/cpu/medium_boundary_view.h"

#include <algorithm>

namespace orvik::embree {

MediumBoundaryView::MediumBoundaryView(const EmbreeSceneManager& scene) {
    const SceneGeometry& geometry = scene.geometry();
    // Entries keep the scene's instance order, because an Embree instance id is used as the index
    // into this table.
    for (const SceneInstance& instance : geometry.instances()) {
        BoundaryInstance entry;
        entry.material_id = geometry.meshes()[static_cast<size_t>(instance.mesh_id)].material_id;
        std::copy(instance.transform.begin(), instance.transform.end(), entry.xform);
        instances.push_back(entry);
    }
    const SceneMedia& media = scene.media();
    const std::vector<float>& params = scene.materials().spectral_parameters().values();
    boundaries.scene = scene.top_level_scene();
    // Set only after the loop, since a growing vector may move its storage and leave an earlier
    // view dangling.
    boundaries.instances = instances;
    boundaries.material_medium_ids = media.material_medium_ids();
    boundaries.media = MediumTableView{media.records().data(), media.size()};
    boundaries.num_repetitions = scene.repetition().num_repetitions;
    boundaries.scene_x_size = scene.repetition().scene_x_size;
    boundaries.scene_y_size = scene.repetition().scene_y_size;
    boundaries.spectral_params = params;
    boundaries.band_count = scene.num_bands();
}

}  // namespace orvik::embree
