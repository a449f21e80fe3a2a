#include "backends/cpu/transport/photon_walk.h"

#include "backends/cpu/scene/scene_shading_views.h"
#include "core/shading/scene_trace.h"
#include "core/shading/field_surface.h"
#include "core/shading/shading_context.h"
#include "core/shading/surface_scatter.h"
#include "core/device/ray_offset.h"
#include "core/surface_model_id.h"

#include <algorithm>
#include <cmath>

namespace orvik::embree {

PhotonSceneView photon_scene_view(const SceneTables& tables) {
    PhotonSceneView view;
    view.materials = material_tables_view(tables);
    view.emission = emission_scene_view(tables);
    view.material_list = tables.materials;
    view.material_count = tables.material_count;
    view.media = tables.media;
    view.medium_count = tables.medium_count;
    view.tile_x = tables.repetition.scene_x_size;
    view.tile_y = tables.repetition.scene_y_size;
    view.heights = scene_heights(tables);
    return view;
}

PhotonScene<EmbreeTracer> photon_scene(const SceneTables& tables, const EmbreeTracer& tracer) {
    return photon_scene(tables, tracer, medium_boundary_scene(tables, tracer.scene));
}

}  // namespace orvik::embree
