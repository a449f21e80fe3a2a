#include "core/requests/turbid_leaf_rrt.h"

namespace orvik {

void check(const TurbidLeafRrtRequest& request, const SceneDescription& scene) {
    TurbidLeafRrtArgumentShapes shapes = request.shapes;
    shapes.n_media = scene.num_optical_turbid_media();
    shapes.num_instances = scene.num_instances();
    check_turbid_leaf_rrt_shapes(shapes);
    check_turbid_leaf_rrt_indices(request, shapes.n_media, shapes.num_instances);
}

}  // namespace orvik
