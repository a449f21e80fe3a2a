// The views of the energy-balance and radiation-field bodies
// (core/transport/energy_balance_sample.h, radiation_field_sample.h) over
// the tables of a built scene on the CPU.
#pragma once

#include "core/transport/energy_balance_sample.h"
#include "core/transport/radiation_field_sample.h"
#include "core/scene/scene_tables.h"
#include "core/shading/scene_trace.h"
#include "backends/cpu/scene/embree_tracer.h"
#include "backends/cpu/scene/medium_regions.h"
#include "backends/cpu/scene/scene_shading_views.h"
#include "backends/cpu/scene/sky_transmittance.h"

#include <cstdint>

namespace orvik::embree {

// Closest hits of a preliminary-hit tracer (EmbreeTracer) expanded over the
// tables; occlusion straight from it.
template <class Preliminary>
struct EnergyBalanceTableTracer {
    const SceneTables& tables;
    const Preliminary& tracer;

    ClosestHit closest(Vec3f o, Vec3f d, float tmin, float tmax) const {
        return trace_closest_hit(hit_tables(tables), tracer, o, d, tmin, tmax, false);
    }
    bool occluded(Vec3f o, Vec3f d, float distance) const { return tracer.occluded(o, d, distance); }
};

// Returns the sun's transmittance from origin to the sky. Without media and
// tile walls the walk ends at the first surface it meets, so an occlusion
// query, which stops at any surface, gives the same answer for less.
inline float sun_transmittance(const MediumBoundaryScene& bounds, const EmbreeTracer& tracer, Vec3f origin, Vec3f sun,
                               uint32_t& status) {
    if (bounds.scene != nullptr && bounds.media.count <= 0 && bounds.num_repetitions <= 0) {
        return tracer.occluded(origin, sun, 1e30f) ? 0.0f : 1.0f;
    }
    return sky_transmittance(bounds, origin, sun, status);
}

// The media of the radiation-field body over an Embree scene.
struct EmbreeFieldMedia {
    const MediumBoundaryScene& bounds;
    const EmbreeTracer& tracer;

    int32_t boundary_medium(int32_t material) const {
        return material >= 0 ? tracer.boundary_medium_of_material(material) : -1;
    }
    RegionStack regions_at(Vec3f o, Vec3f d, uint32_t& status) const {
        return bounds.media.count > 0 ? query_active_regions(bounds, o, d, 0.0f, status) : kNoActiveRegions;
    }
    void boundaries_near(Vec3f position, Vec3f direction, float behind, float ahead, BoundaryCrossingSet& out,
                         uint32_t&) const {
        embree::boundaries_near(bounds, position, direction, behind, ahead, out);
    }
    float sun_transmittance(Vec3f o, Vec3f sun, uint32_t& status) const {
        return embree::sun_transmittance(bounds, tracer, o, sun, status);
    }
    MediumTableView table() const { return bounds.media; }
    SceneHeights heights() const { return scene_heights(bounds); }
    float tile_x() const { return bounds.scene_x_size; }
    float tile_y() const { return bounds.scene_y_size; }
    int32_t num_repetitions() const { return bounds.num_repetitions; }
};

// Triangles by primitive and by hit over the tables.
struct TableFieldGeometry {
    const SceneTables& tables;

    RadiationFieldTriangle triangle(int32_t g) const {
        RadiationFieldTriangle out;
        if (g < 0 || g >= tables.primitive_count) return out;
        const WorldTriangle& tri = tables.triangles[g];
        out.v0 = load_vec3(tri.vertex0.data());
        out.v1 = load_vec3(tri.vertex1.data());
        out.v2 = load_vec3(tri.vertex2.data());
        out.normal = load_vec3(tri.normal.data());
        for (int k = 0; k < 2; ++k) {
            out.uv0[k] = tri.uv0[k];
            out.uv1[k] = tri.uv1[k];
            out.uv2[k] = tri.uv2[k];
        }
        out.has_texcoords = tri.has_texcoords;
        out.material_id = tri.material_id;
        out.instance_index = tri.instance_index;
        out.triangle_index = tri.triangle_index;
        out.valid = true;
        return out;
    }
    RadiationFieldTriangle hit_triangle(const ClosestHit& hit) const { return triangle(hit.global_primitive_id); }
};

// The materials, shading tables and own sky of the scene, as the
// radiation-field body reads them.
inline RadiationFieldScene radiation_field_scene(const SceneTables& tables) {
    RadiationFieldScene scene;
    scene.materials = tables.materials;
    scene.material_count = tables.material_count;
    scene.shading = material_tables_view(tables);
    const EmissionSceneView emission = emission_scene_view(tables);
    scene.params = emission.params;
    scene.sky = emission.sky;
    return scene;
}

// What the surfaces' longwave emission is made of.
inline EnergyBalanceEmission energy_balance_emission_inputs(const SceneTables& tables) {
    EnergyBalanceEmission e;
    e.temperatures = tables.primitive_temperatures;
    e.temperature_count = tables.primitive_temperature_count;
    e.emissivities = tables.primitive_emissivities;
    e.emissivity_count = tables.primitive_emissivity_count;
    e.materials = tables.materials;
    e.material_count = tables.material_count;
    e.primitive_count = tables.primitive_count;
    return e;
}

}  // namespace orvik::embree
