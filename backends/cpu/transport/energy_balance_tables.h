// The energy-balance body's scene and tracer (core/transport/
// energy_balance_sample.h) over the tables of a built scene on the CPU.
#pragma once

#include "core/transport/energy_balance_sample.h"
#include "core/scene/scene_tables.h"
#include "core/shading/scene_trace.h"

#include <cstdint>

namespace orvik::embree {

// The scene of the energy-balance body over the tables of a built scene.
struct EnergyBalanceTableScene {
    const SceneTables& tables;

    int32_t primitive_count() const { return tables.primitive_count; }
    EnergyBalanceTriangle triangle(int32_t g) const {
        const WorldTriangle& tri = tables.triangles[g];
        EnergyBalanceTriangle out;
        out.v0 = load_vec3(tri.vertex0.data());
        out.v1 = load_vec3(tri.vertex1.data());
        out.v2 = load_vec3(tri.vertex2.data());
        out.normal = load_vec3(tri.normal.data());
        out.material_id = tri.material_id;
        return out;
    }
    EnergyBalanceTriangle hit_triangle(const ClosestHit& hit) const { return triangle(hit.global_primitive_id); }
    float emission(const ClosestHit& hit) const {
        const int32_t g = hit.global_primitive_id;
        EnergyBalanceEmission e;
        e.temperatures = tables.primitive_temperatures;
        e.temperature_count = tables.primitive_temperature_count;
        e.emissivities = tables.primitive_emissivities;
        e.emissivity_count = tables.primitive_emissivity_count;
        e.materials = tables.materials;
        e.material_count = tables.material_count;
        e.primitive_count = tables.primitive_count;
        const int32_t m = g >= 0 && g < tables.primitive_count ? tables.triangles[g].material_id : -1;
        return energy_balance_emission(e, g, m);
    }
};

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

}  // namespace orvik::embree
