// One backward path sample of one pixel in a scene of meshes: camera ray,
// surface interactions with the registered Surface models, direct sunlight
// at every hit (optical mode) or the hit's thermal or SIF emission (thermal
// and SIF-only modes), tile wraps of a repetitive scene, and the sky or sun
// where the path escapes.
//
// A classic unidirectional path tracer with next-event estimation towards the
// sun only (the sky is found by escaping paths), after Kajiya (1986). Every
// band is carried by the same path, so its throughput is a vector.
#pragma once

#include "backends/cpu/scene/embree_tracer.h"
#include "backends/cpu/scene/medium_regions.h"
#include "backends/cpu/shading/fluorescence.h"
#include "backends/cpu/shading/material_tables.h"
#include "backends/cpu/shading/sky.h"
#include "backends/cpu/transport/backward/tally.h"
#include "core/device/vec3.h"
#include "core/optical_backward_result.h"
#include "core/scene/material.h"
#include "core/scene/settings.h"

#include <cstdint>
#include <span>

namespace orvik::embree {

// What the backward body reads of a scene, gathered once per run. Borrows
// the scene's tables: valid while the scene is not changed.
struct BackwardMeshScene {
    EmbreeTracer tracer;
    HitTables hits;
    MediumBoundaryScene occlusion;  // top-level scene and tiles, for shadow rays
    SensorDescription sensor;
    Vec3f sun_direction;              // unit, towards the sun; zero without a sun
    int32_t sun_spectral_offset = 0;  // per-band sun irradiance in the parameter table
    SkyView sky;
    MaterialTablesView materials;
    FluorescenceInputsView fluorescence;
    EmissionMode mode = EmissionMode::optical;
    // Per-primitive temperatures (K) and emissivities by global primitive id;
    // empty when not set.
    std::span<const float> primitive_temperatures;
    std::span<const float> primitive_emissivities;
    const SceneMaterial* material_list = nullptr;
    int32_t material_count = 0;
    int32_t num_repetitions = 0;
    float tile_x = 0.0f;  // tile extents, world units; repetition needs both positive
    float tile_y = 0.0f;
    float top_height = 0.0f;  // largest z of the scene bounds
    SceneHeights heights;
    bool terrain_following = false;
    bool footprint = false;  // the compiler asked for texture footprints

    // Returns true when rays wrap over the tile walls.
    bool repetitive() const { return num_repetitions > 0 && tile_x > 0.0f && tile_y > 0.0f; }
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
