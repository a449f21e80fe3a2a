// One energy-balance sample ray over plain tables and a stand-in tracer:
// what the sky, a hit surface's emission and its once-reflected light give,
// and the longwave a grey surface passes on.
#include "backends/cpu/transport/energy_balance_tables.h"

#include "tests/backends/cpu/transport/placed_triangles.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using orvik::EnergyBalanceInputs;
using orvik::Pcg32;
using orvik::PreliminaryHit;
using orvik::trace_energy_balance_longwave;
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

// The first `surfaces` rays hit primitive 0 one unit ahead, the rest miss.
struct SurfacesThenSkyTracer {
    int surfaces = 0;
    mutable int traced = 0;

    PreliminaryHit closest(Vec3f, Vec3f, float, float tmax, bool) const {
        PreliminaryHit hit;
        hit.t = tmax;
        if (traced++ >= surfaces) return hit;
        hit.t = 1.0f;
        hit.primitive = 0;
        hit.instance = 0;
        hit.u = hit.v = 0.25f;
        return hit;
    }
    bool occluded(Vec3f, Vec3f, float) const { return false; }
};

// Primitive 0 of instance 0: a horizontal triangle (normal +z) of one
// temperature and emissivity.
struct GreyTriangle {
    orvik::WorldTriangle triangle{};
    float temperature = 0.0f;
    float emissivity = 0.0f;
    orvik::test::PlacedTriangles scene;

    GreyTriangle(float t, float e) : temperature(t), emissivity(e) {
        triangle.vertex0 = {-1, -1, 0};
        triangle.vertex1 = {1, -1, 0};
        triangle.vertex2 = {0, 1, 0};
        triangle.normal = {0, 0, 1};
        orvik::SceneTables& tables = scene.tables;
        tables.triangles = &triangle;
        tables.primitive_count = 1;
        tables.primitive_temperatures = &temperature;
        tables.primitive_temperature_count = 1;
        tables.primitive_emissivities = &emissivity;
        tables.primitive_emissivity_count = 1;
    }
    GreyTriangle(const GreyTriangle&) = delete;
    GreyTriangle& operator=(const GreyTriangle&) = delete;
};

TEST(EnergyBalanceSample, SkyEmissionAndReflectedLight) {
    const float temperature = 300.0f;
    const float emissivity = 0.5f;
    const GreyTriangle grey_triangle(temperature, emissivity);
    const orvik::SceneTables& tables = grey_triangle.scene.tables;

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

TEST(EnergyBalanceSample, GreySurfacesPassOnLongwaveUpToTheDepth) {
    const float temperature = 300.0f;
    const float emissivity = 0.75f;
    const GreyTriangle grey_triangle(temperature, emissivity);
    const orvik::SceneTables& tables = grey_triangle.scene.tables;

    const float sky = 50.0f;
    const float e = emissivity * 5.670374e-8f * std::pow(temperature, 4.0f) / 3.14159265f;
    const float grey = 1.0f - emissivity;
    const float not_a_number = std::nanf("");
    const float above_one = 3.0f;
    const struct {
        const char* what;
        const float* reflectance;
        int32_t depth;
        int surfaces;
        float expected;
    } cases[] = {
        {"without reflectances only the first surface emits", nullptr, 5, 3, e},
        {"a depth of one is the first surface's emission", &grey, 1, 3, e},
        {"the second surface's emission comes by the first's reflectance", &grey, 2, 3, e + grey * e},
        {"the path ends at its last surface", &grey, 3, 5, e + grey * e + grey * grey * e},
        {"a reflected path that escapes brings the sky", &grey, 4, 1, e + grey * sky},
        {"an unreflected path still sees the sky", &grey, 4, 0, sky},
        {"a NaN reflectance passes nothing on", &not_a_number, 4, 3, e},
        {"a reflectance above one passes everything on", &above_one, 2, 1, e + sky},
    };
    for (const auto& c : cases) {
        EnergyBalanceInputs inputs;
        inputs.band_type = 1;
        inputs.sky_lw_radiance = sky;
        inputs.lw_reflectance = c.reflectance;
        inputs.lw_max_depth = c.depth;
        const SurfacesThenSkyTracer stand_in{c.surfaces};
        const orvik::embree::EnergyBalanceTableTracer<SurfacesThenSkyTracer> tracer{tables, stand_in};
        const orvik::embree::EnergyBalanceTableScene view{tables};
        Pcg32 rng = orvik::sample_stream(3, 5, 7);
        const float radiance =
            trace_energy_balance_longwave(view, tracer, Vec3f{0, 0, 2}, Vec3f{0, 0, -1}, rng, inputs);
        EXPECT_NEAR(radiance, c.expected, c.expected * 1e-5f) << c.what;
    }
}

}  // namespace
