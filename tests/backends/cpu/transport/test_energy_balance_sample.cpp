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
using orvik::Vec3f;

// The first `surfaces` rays hit primitive 0 one unit ahead, the rest miss.
struct SurfacesThenSkyTracer {
    // Number of leading closest-hit calls that report a surface. With 2, the first two calls hit
    // and the third and later ones miss.
    int surfaces = 0;
    // Mutable because the const closest() counts its own calls. The count belongs to the object,
    // so each walk needs a fresh tracer to start from zero.
    mutable int traced = 0;

    // The ray itself is ignored: the outcome depends only on how many calls came before. A miss
    // keeps t at tmax and leaves the hit's other fields at their defaults.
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
    // Reports nothing in the way, so a blocked sun in these tests comes only from
    // OpenMedia::sun_transmittance.
    bool occluded(Vec3f, Vec3f, float) const { return false; }
};

// A scene without media or tile walls whose sun is blocked or not.
struct OpenMedia {
    bool sun_blocked = false;

    int32_t boundary_medium(int32_t) const { return -1; }
    orvik::medium::RegionStack regions_at(Vec3f, Vec3f, uint32_t&) const { return {}; }
    void boundaries_near(Vec3f, Vec3f, float, float, orvik::BoundaryCrossingSet&, uint32_t&) const {}
    // All or nothing: a blocked sun contributes zero and an open one its full irradiance, which
    // keeps the expected values in closed form.
    float sun_transmittance(Vec3f, Vec3f, uint32_t&) const { return sun_blocked ? 0.0f : 1.0f; }
    orvik::MediumTableView table() const { return {}; }
    orvik::SceneHeights heights() const { return {}; }
    float tile_x() const { return 0.0f; }
    float tile_y() const { return 0.0f; }
    int32_t num_repetitions() const { return 0; }
};

// Primitive 0 of instance 0: a horizontal triangle (normal +z) of one
// temperature and emissivity.
struct GreyTriangle {
    orvik::WorldTriangle triangle{};
    float temperature = 0.0f;
    float emissivity = 0.0f;
    orvik::test::PlacedTriangles scene;

    // Only global primitive 0 gets a triangle, a temperature and an emissivity. Instance 1 of the
    // placed scene starts at primitive 1, past these one-element arrays, so the tracer must report
    // primitive 0 of instance 0.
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
    // The tables hold the addresses of this object's triangle, temperature and emissivity; a
    // copied table would still point into the source object.
    GreyTriangle(const GreyTriangle&) = delete;
    GreyTriangle& operator=(const GreyTriangle&) = delete;
};

// The radiance the single band's walk brings to (0, 0, 2) (or, from below,
// (0, 0, -2)) along `direction` through `surfaces` hits of the triangle.
float walk_radiance(const orvik::SceneTables& tables, const EnergyBalanceInputs& inputs, int surfaces, bool sun_blocked,
                    Vec3f direction) {
    // Built anew for each call, so the hit count restarts. It is declared before the tracer that
    // wraps it and so outlives it.
    const SurfacesThenSkyTracer stand_in{surfaces};
    const orvik::embree::EnergyBalanceTableTracer<SurfacesThenSkyTracer> tracer{tables, stand_in};
    const orvik::embree::TableFieldGeometry geometry{tables};
    const OpenMedia media{sun_blocked};
    const orvik::RadiationFieldScene scene;
    const float no_sky = 0.0f;
    const orvik::RadiationFieldInputs walk = orvik::energy_balance_walk_inputs(inputs, &no_sky);
    Pcg32 rng = orvik::sample_stream(3, 5, 7);
    float radiance = 0.0f;
    float throughput = 0.0f;
    uint32_t status = 0;
    // The origin lies on the side the ray comes from: a downward ray starts at z = 2 and sees the
    // +z face, an upward one starts at z = -2 and sees the underside.
    const Vec3f origin{0.0f, 0.0f, direction.z < 0.0f ? 2.0f : -2.0f};
    orvik::trace_radiation_field_sample(scene, geometry, tracer, media, origin, direction, &radiance, &throughput, rng,
                                        walk, status);
    // Checked here so that every case of both tests also requires a walk without status flags.
    EXPECT_EQ(status, 0u);
    return radiance;
}

TEST(EnergyBalanceSample, SkyEmissionAndReflectedLight) {
    const float temperature = 300.0f;
    const float emissivity = 0.5f;
    const GreyTriangle grey_triangle(temperature, emissivity);
    const orvik::SceneTables& tables = grey_triangle.scene.tables;

    const float sun = 1000.0f;  // W m^-2
    const float sky = 40.0f;    // W m^-2 sr^-1
    const float albedo = 0.5f;
    const float cos_sun = 0.8f;
    // Grey emission as radiance: emissivity times sigma T^4, divided by pi for a diffuse emitter.
    // At 300 K and 0.5 this is 0.5 x 459.3 / pi, about 73.1.
    const float emitted = emissivity * 5.670374e-8f * std::pow(temperature, 4.0f) / 3.14159265f;
    // A uniform sky of radiance L gives an irradiance of pi L, and the diffuse factor albedo / pi
    // cancels the pi: 0.5 x 40 = 20.
    const float reflected_sky = albedo * sky;
    // Diffuse reflection of the beam on the horizontal face: 0.5 / pi x 1000 x 0.8, about 127.3,
    // so sun and sky together give about 147.3.
    const float reflected_sun = albedo / 3.14159265f * sun * cos_sun;

    const struct {
        const char* what;
        int32_t band_type;
        int surfaces;
        bool sun_blocked;
        bool from_below;
        float expected;
    } cases[] = {
        {"shortwave escapes to the sky", 0, 0, false, true, sky},
        {"shortwave finds no sky below the horizon", 0, 0, false, false, 0.0f},
        {"longwave finds the surroundings below the horizon", 1, 0, false, false, 7.0f},
        {"longwave sees the surface's emission and the sky it reflects", 1, 1, false, false,
         emitted + (1.0f - emissivity) * 7.0f},
        {"shortwave sees the sky and sun the surface reflects", 0, 1, false, false, reflected_sky + reflected_sun},
        {"shortwave sees only the sky where the surface is shaded", 0, 1, true, false, reflected_sky},
        {"the underside reflects no sun, nor sky from below the horizon", 0, 1, false, true, 0.0f},
        {"a reflection that meets a surface brings nothing", 0, 2, false, false, reflected_sun},
    };
    for (const auto& c : cases) {
        EnergyBalanceInputs inputs;
        inputs.band_type = c.band_type;
        inputs.sun_irradiance = &sun;
        inputs.sky_diffuse_radiance = &sky;
        // Differs from the shortwave sky of 40, so a case that read the wrong band's sky would
        // miss its expected value. The longwave surface case gives 73.1 + 0.5 x 7, about 76.6.
        inputs.sky_lw_radiance = 7.0f;
        // A unit vector (0.36 + 0.64 = 1) whose z is the cosine with the triangle's +z normal, as
        // reflected_sun assumes.
        inputs.sun_direction = Vec3f{0.6f, 0.0f, cos_sun};
        inputs.sw_albedos = &albedo;
        inputs.emission = orvik::embree::energy_balance_emission_inputs(tables);
        const float radiance =
            walk_radiance(tables, inputs, c.surfaces, c.sun_blocked, Vec3f{0.0f, 0.0f, c.from_below ? 1.0f : -1.0f});
        // The tolerance is relative, so the cases that expect 0 must give exactly 0.
        EXPECT_NEAR(radiance, c.expected, c.expected * 1e-5f) << c.what;
    }
}

TEST(EnergyBalanceSample, GreySurfacesPassOnLongwaveUpToTheDepth) {
    const float temperature = 300.0f;
    const float emissivity = 0.75f;
    const GreyTriangle grey_triangle(temperature, emissivity);
    const orvik::SceneTables& tables = grey_triangle.scene.tables;

    const float sky = 50.0f;
    // Black-body radiance at 300 K, about 146.2. With emissivity 0.75 the surface emits e = 109.7
    // and reflects a quarter of what it receives.
    const float black = 5.670374e-8f * std::pow(temperature, 4.0f) / 3.14159265f;
    const float e = emissivity * black;
    const float grey = 1.0f - emissivity;
    // A NaN that entered the sum would make the comparison below fail, so expecting plain e shows
    // that it counts as a reflectance of zero.
    const float not_a_number = std::nanf("");
    // Counts as 1, not 3: the expected value is 109.7 + 50 = 159.7.
    const float above_one = 3.0f;
    const struct {
        const char* what;
        const float* reflectance;
        int32_t depth;
        int surfaces;
        // Since e + grey x black equals black, the rows that never reach the sky all come to
        // 146.2, whatever their depth, except the NaN row. Rows that end in the sky tell the
        // depths apart: two surfaces at depth 2 give 109.7 + 27.4 + 3.1, about 140.2.
        float expected;
    } cases[] = {
        {"without reflectances a surface reflects 1 - its emissivity of the sky", nullptr, 5, 1, e + grey * sky},
        {"without reflectances a surface that sees a surface at its temperature reflects its black body", nullptr, 5, 3,
         black},
        {"a depth of one is the first surface's emission and the sky it reflects", &grey, 1, 1, e + grey * sky},
        {"the last surface reflects the surface it sees as one in equilibrium at its temperature", &grey, 1, 3,
         e + grey * (e + grey * black)},
        {"the second surface's emission comes by the first's reflectance", &grey, 2, 2,
         e + grey * e + grey * grey * sky},
        {"the path ends at its last surface, which reflects its surroundings", &grey, 3, 5,
         e + grey * e + grey * grey * e + grey * grey * grey * (e + grey * black)},
        {"a reflected path that escapes brings the sky", &grey, 4, 1, e + grey * sky},
        {"an unreflected path still sees the sky", &grey, 4, 0, sky},
        {"a NaN reflectance passes nothing on", &not_a_number, 4, 3, e},
        {"a reflectance above one passes everything on", &above_one, 2, 1, e + sky},
    };
    for (const auto& c : cases) {
        EnergyBalanceInputs inputs;
        inputs.band_type = 1;
        inputs.sky_lw_radiance = sky;
        // Null selects one minus the emissivity; otherwise it points to a single float, enough
        // because only primitive 0 is ever hit.
        inputs.lw_reflectance = c.reflectance;
        inputs.lw_max_depth = c.depth;
        inputs.emission = orvik::embree::energy_balance_emission_inputs(tables);
        const float radiance = walk_radiance(tables, inputs, c.surfaces, false, Vec3f{0.0f, 0.0f, -1.0f});
        EXPECT_NEAR(radiance, c.expected, c.expected * 1e-5f) << c.what;
    }
}

}  // namespace
