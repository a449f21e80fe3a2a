// The CPU backward tracer's scene of meshes: the shared sample body
// (backward_sample.h) traced through Embree.
#pragma once

#include "backends/cpu/scene/embree_tracer.h"
#include "backends/cpu/scene/medium_regions.h"
#include "core/transport/backward_events.h"
#include "core/backward_tally.h"
#include "core/optical_backward_result.h"

#include <cstdint>

namespace orvik::embree {

// What the backward bodies read of a scene, gathered once per run, with the
// Embree scenes they trace. Borrows the scene's tables: valid while the
// scene is not changed.
struct BackwardMeshScene : BackwardSceneView {
    EmbreeTracer tracer;
    HitTables hits;
    MediumBoundaryScene occlusion;  // top-level scene and tiles, for shadow rays
};

// The tracer of the backward bodies over a BackwardMeshScene: closest hits
// expanded over its tables, occlusion through its tiles.
struct BackwardMeshTracer {
    const BackwardMeshScene& scene;

    ClosestHit closest(Vec3f origin, Vec3f direction, float tmin, float tmax) const;
    bool occluded(Vec3f origin, Vec3f direction, float distance) const;
};

// Returns the view of a built scene's tables, traced through `tracer`, for
// the backward body; `footprint` is the compiler's footprint request.
BackwardMeshScene make_backward_mesh_scene(const SceneTables& tables, const EmbreeTracer& tracer, bool footprint);

// Traces sample `pass` of pixel (x, y) and adds it to the image tally at
// pixel y x width + x; `sample` is the worker's reused tally. Adds nothing
// when the sensor type has no camera model. Radiance in the unit of the
// scene's sun irradiance per steradian.
void trace_backward_pixel_mesh(const BackwardMeshScene& view, int32_t x, int32_t y, int32_t pass, ImageTally& image,
                               int32_t bands, int32_t max_depth, int32_t rr_depth,
                               const OpticalOutputSelection& outputs, SampleTally& sample);

}  // namespace orvik::embree
