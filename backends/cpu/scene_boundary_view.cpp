/*
 * Fills a boundary view from a built scene manager. The instance records are assembled in storage
 * this object owns, while the scene handle and the other tables come from the manager, which must
 * stay unchanged while the view is used.
 */
#include "backends/cpu/scene_boundary_view.h"

#include <algorithm>

namespace orvik::embree {

SceneBoundaryView::SceneBoundaryView(const EmbreeSceneManager& scene) {
    scene.require_built();
    const auto& lookup = scene.instance_lookup();
    const auto& instances = scene.geometry().instances();
    // Sized before view_.instances refers to it, since a later resize could move the records.
    instances_.resize(lookup.size());
    // Stops at the shorter list: with 5 lookups and 3 instances, records 3 and 4 keep their
    // default values.
    for (size_t i = 0; i < lookup.size() && i < instances.size(); ++i) {
        instances_[i].material_id = lookup[i].material_id;
        std::copy(instances[i].transform.begin(), instances[i].transform.end(), instances_[i].xform);
    }
    view_.scene = scene.top_level_scene();
    view_.instances = instances_;
    const RepetitionSettings& repetition = scene.repetition();
    view_.num_repetitions = repetition.num_repetitions;
    view_.scene_x_size = repetition.scene_x_size;
    view_.scene_y_size = repetition.scene_y_size;
    const SceneMedia& media = scene.media();
    view_.material_medium_ids = media.material_medium_ids();
    view_.media = MediumTableView{media.records().data(), media.size()};
    const auto& params = scene.materials().spectral_parameters().values();
    view_.spectral_params = params;
    view_.band_count = scene.num_bands();
}

}  // namespace orvik::embree
