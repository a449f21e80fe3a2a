/*
 * Gathers a scene's tables and a ray tracer into the single view that the mesh backward path
 * tracer reads, and runs one sample of one pixel over it. The view is built first and then passed
 * unchanged to the pixel function, which wraps it in a tracer offering closest-hit and occlusion
 * queries. The path writes to a sample tally, which is then merged into the image.
 */
#include "backends/cpu/transport/backward/backward_mesh.h"

#include "core/transport/backward_sample.h"

#include "backends/cpu/scene/scene_shading_views.h"
#include "core/shading/scene_trace.h"

namespace orvik::embree {

BackwardMeshScene make_backward_mesh_scene(const SceneTables& t, const EmbreeTracer& tracer, bool footprint) {
    BackwardMeshScene view;
    view.tracer = tracer;
    view.hits = hit_tables(t);
    // Shadow rays use this nested scene, while the camera ray enters the tile through the view's
    // own repetition fields set below. Both are filled from the same settings and must stay equal,
    // or shadows would repeat with a different tile than the paths.
    view.occlusion.scene = tracer.scene;
    view.occlusion.num_repetitions = t.repetition.num_repetitions;
    view.occlusion.scene_x_size = t.repetition.scene_x_size;
    view.occlusion.scene_y_size = t.repetition.scene_y_size;
    view.occlusion.heights = tracer.heights();
    view.sensor = t.sensor;
    // Normalised here because escape_radiance compares its dot product with a ray direction
    // against the cosine of the sun disk's half-angle.
    view.sun_direction = unit_sun_direction(t.emitter.direction);
    view.sun_spectral_offset = t.emitter.spectral_offset;
    view.sky.isotropic_offset = t.sky.isotropic_offset;
    view.sky.directional_offset = t.sky.directional_offset;
    view.sky.hosek_wilkie_offset = t.sky.hosek_wilkie_offset;
    view.sky.hosek_wilkie_sun = Vec3f{t.sky.hw_sun_direction[0], t.sky.hw_sun_direction[1], t.sky.hw_sun_direction[2]};
    view.materials = material_tables_view(t);
    view.fluorescence = fluorescence_inputs_view(t);
    view.mode = t.emission_mode;
    view.primitive_temperatures = t.primitive_temperatures;
    view.primitive_temperature_count = t.primitive_temperature_count;
    view.primitive_emissivities = t.primitive_emissivities;
    view.primitive_emissivity_count = t.primitive_emissivity_count;
    view.material_list = t.materials;
    view.material_count = t.material_count;
    view.num_repetitions = t.repetition.num_repetitions;
    view.tile_x = t.repetition.scene_x_size;
    view.tile_y = t.repetition.scene_y_size;
    // The top of the scene box, which start_backward_sample passes to enter_repetitive_tile.
    view.top_height = t.bounds_max[2];
    view.heights = scene_heights(t);
    view.terrain_following = t.terrain_following;
    view.footprint = footprint;
    return view;
}

ClosestHit BackwardMeshTracer::closest(Vec3f origin, Vec3f direction, float tmin, float tmax) const {
    return trace_closest_hit(scene.hits, scene.tracer, origin, direction, tmin, tmax, false);
}

// Goes through the occlusion scene rather than the hit tables, so that the tile's repetitions can
// block the ray too.
bool BackwardMeshTracer::occluded(Vec3f origin, Vec3f direction, float distance) const {
    return occluded_repetitive(scene.occlusion, origin, direction, distance);
}

void trace_backward_pixel_mesh(const BackwardMeshScene& view, int32_t x, int32_t y, int32_t pass, ImageTally& image,
                               int32_t bands, int32_t max_depth, int32_t rr_depth,
                               const OpticalOutputSelection& outputs, SampleTally& sample) {
    TallySpectrum spectrum{sample, outputs};
    uint64_t pixel = 0;
    // The call also reports the pixel index that accumulate needs. When it returns false, the
    // tally is not merged, so whatever sample still holds stays out of the image.
    if (!trace_backward_sample_mesh(view, BackwardMeshTracer{view}, x, y, pass, bands, max_depth, rr_depth, spectrum,
                                    pixel)) {
        return;
    }
    // The sample joins its pixel however the path ended.
    image.accumulate(pixel, bands, sample, outputs);
}

}  // namespace orvik::embree
