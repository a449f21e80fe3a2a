// One energy-balance sample ray over plain tables and a stand-in tracer:
// what the sky, a hit surface's emission and its once-reflected light give.
#include "backends/cpu/transport/energy_balance_tables.h"

#include "tests/backends/cpu/transport/placed_triangles.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using orvik::EnergyBalanceInputs;
using orvik::PreliminaryHit;
using orvik::trace_energy_balance_sample;
using orvik::Vec3f;

// Every ray either misses or hits primitive 0 of instance 0 two units
// ahead; every occlusion query reports `sun_blocked`.
struct SampleStandInTracer {
    bool hits = false;
    bool sun_blocked = false;

    PreliminaryHit closest(Vec3f, Vec3f, float, float tmax, bool) const {
        PreliminaryHit hit;
        hit.t = hits ? 2.0f : tmax;
        if (!hits) return hit;
        hit.primitive = 0;
        hit.instance = 0;
        hit.u = hit.v = 0.25f;
        return hit;
    }
    bool occluded(Vec3f, Vec3f, float) const { return sun_blocked; }
};

TEST(EnergyBalanceSample, SkyEmissionAndReflectedLight) {
    // The triangle of instance 0 (horizontal, normal +z) at 300 K with
    // emissivity 0.5.
    orvik::WorldTriangle triangle{};
    triangle.vertex0 = {-1, -1, 0};
    triangle.vertex1 = {1, -1, 0};
    triangle.vertex2 = {0, 1, 0};
    triangle.normal = {0, 0, 1};
    const float temperature = 300.0f;
    const float emissivity = 0.5f;

    orvik::test::PlacedTriangles scene;
    orvik::SceneTables& tables = scene.tables;
    tables.triangles = &triangle;
    tables.primitive_count = 1;
    tables.primitive_temperatures = &temperature;
    tables.primitive_temperature_count = 1;
    tables.primitive_emissivities = &emissivity;
    tables.primitive_emissivity_count = 1;

    const float sun = 1000.0f;  // W m^-2
    const float sky = 40.0f;    // W m^-2 sr^-1
    const float albedo = 0.5f;
    const float cos_sun = 0.8f;
    const float emitted = emissivity * 5.670374e-8f * std::pow(temperature, 4.0f) / 3.14159265f;
    const float reflected_sky = albedo * sky;
    const float reflected_sun = albedo / 3.14159265f * sun * cos_sun;

    const struct {
        const char* what;
        int32_t band_type;
        bool hits;
        bool sun_blocked;
        float expected;
    } cases[] = {
        {"shortwave escapes to the sky", 0, false, false, sky},
        {"longwave escapes to the sky", 1, false, false, 7.0f},
        {"longwave sees the surface's emission", 1, true, false, emitted},
        {"shortwave sees the sky and sun the surface reflects", 0, true, false, reflected_sky + reflected_sun},
        {"shortwave sees only the sky where the surface is shaded", 0, true, true, reflected_sky},
    };
    for (const auto& c : cases) {
        EnergyBalanceInputs inputs;
        inputs.band_type = c.band_type;
        inputs.sun_irradiance = &sun;
        inputs.sky_diffuse_radiance = &sky;
        inputs.sky_lw_radiance = 7.0f;
        inputs.sun_direction = Vec3f{0.6f, 0.0f, cos_sun};
        inputs.sw_albedos = &albedo;
        const SampleStandInTracer stand_in{c.hits, c.sun_blocked};
        const orvik::embree::EnergyBalanceTableTracer<SampleStandInTracer> tracer{tables, stand_in};
        const orvik::embree::EnergyBalanceTableScene view{tables};
        const float radiance = trace_energy_balance_sample(view, tracer, Vec3f{0, 0, 2}, Vec3f{0, 0, -1}, inputs);
        EXPECT_NEAR(radiance, c.expected, c.expected * 1e-5f) << c.what;
    }
}

}  // namespace
