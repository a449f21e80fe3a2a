// Sky radiance, photon emission, Planck radiance and equal bins.
#include "core/shading/emission.h"
#include "core/shading/sky.h"
#include "core/shading/uniform_bins.h"
#include "core/device/float_bits.h"
#include "core/device/planck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace orvik {
namespace {

SpectralParamsView view_of(const std::vector<float>& v) {
    return SpectralParamsView{v.data(), static_cast<std::int64_t>(v.size())};
}

Vec3f direction_from_angles(float theta, float phi) {
    // Azimuth measured from -y towards +x, as the sky table.
    return Vec3f{std::sin(theta) * std::sin(phi), -std::sin(theta) * std::cos(phi), std::cos(theta)};
}

TEST(SkyTable, ConstantTableEqualsTheIsotropicSky) {
    // Two bands of 512 values each: band 0 all 1.0, band 1 all 2.5, after a
    // 3-value prefix (the offset is not 0).
    std::vector<float> params(3, -7.0f);
    params.insert(params.end(), 512, 1.0f);
    params.insert(params.end(), 512, 2.5f);
    const auto p = view_of(params);
    for (float theta : {0.0f, 0.3f, 1.0f, 1.5f}) {
        for (float phi : {0.0f, 1.0f, 3.0f, 6.0f}) {
            const Vec3f d = direction_from_angles(theta, phi);
            EXPECT_NEAR(lookup_sky_table(p, 3, d, 0), 1.0, 1e-6);
            EXPECT_NEAR(lookup_sky_table(p, 3, d, 1), 2.5, 1e-6);
        }
    }
    EXPECT_EQ(lookup_sky_table(p, 3, Vec3f{0, 0, 1}, 2), 0.0);  // band 2 is not in the table
    EXPECT_EQ(lookup_sky_table(p, 3, Vec3f{1, 0, 0}, 0), 0.0);  // horizon
    EXPECT_EQ(lookup_sky_table(p, 3, Vec3f{0, 0.6f, -0.8f}, 0), 0.0);
    EXPECT_EQ(lookup_sky_table(p, 3, Vec3f{0, 0, 1}, -1), 0.0);
}

TEST(SkyTable, BilinearInZenithAndAzimuthWithWrap) {
    // Value = 100 row + column, so the blend is linear in both coordinates.
    std::vector<float> params(512);
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 32; ++c) params[r * 32 + c] = 100.0f * r + c;
    }
    const auto p = view_of(params);
    const float pi = 3.14159265f;
    // Row coordinate 15 theta / (pi/2); column coordinate 32 phi / (2 pi).
    const float theta = 0.25f * (pi / 2.0f) / 15.0f * 30.0f;  // row 7.5
    const float phi = (10.25f / 32.0f) * 2.0f * pi;            // column 10.25
    EXPECT_NEAR(lookup_sky_table(p, 0, direction_from_angles(theta, phi), 0), 750.0 + 10.25, 2e-3);
    // Between column 31 and column 0: phi just below 2 pi blends 31 and 0.
    const float phi_wrap = (31.5f / 32.0f) * 2.0f * pi;
    EXPECT_NEAR(lookup_sky_table(p, 0, direction_from_angles(theta, phi_wrap), 0), 750.0 + 15.5, 2e-3);
    // Azimuth 0 (towards -y) is column 0; the zenith is row 0.
    EXPECT_NEAR(lookup_sky_table(p, 0, Vec3f{0, -1e-4f, 1}, 0), 0.0, 1e-2);
}

TEST(HosekWilkie, ZeroCoefficientsGiveTheRadianceScaleEverywhere) {
    std::vector<float> params = {9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f};
    const auto p = view_of(params);
    const Vec3f sun = normalize(Vec3f{0.3f, 0.2f, 0.9f});
    for (const Vec3f v : {Vec3f{0, 0, 1}, normalize(Vec3f{1, 1, 0.2f}), normalize(Vec3f{-1, 0, 0.01f}), sun}) {
        EXPECT_NEAR(hosek_wilkie_radiance(p, 2, sun, v, 0), 1.0f, 1e-6f);
        EXPECT_NEAR(hosek_wilkie_radiance(p, 2, sun, v, 1), 0.5f, 1e-6f);
    }
    EXPECT_EQ(hosek_wilkie_radiance(p, 2, sun, sun, 2), 0.0f);  // beyond the table
}

TEST(HosekWilkie, ZenithViewWithSunAtTheZenithReturnsL) {
    // With the sun at the zenith, a zenith view has gamma = ts = 0 and cv = 1,
    // so the numerator equals the denominator whatever the coefficients.
    std::vector<float> params = {-1.0f, -0.3f, 2.0f, -3.0f, 0.5f, 0.4f, -1.5f, 0.2f, 0.1f, 3.0f};
    EXPECT_NEAR(hosek_wilkie_radiance(view_of(params), 0, Vec3f{0, 0, 1}, Vec3f{0, 0, 1}, 0), 3.0f, 1e-5f);
    params[9] = 0.0f;
    EXPECT_EQ(hosek_wilkie_radiance(view_of(params), 0, Vec3f{0, 0, 1}, Vec3f{0, 0, 1}, 0), 0.0f);
}

TEST(SkyRadiance, DirectionalTableTakesPrecedenceOverTheIsotropicSky) {
    std::vector<float> params(512, 2.0f);
    params.push_back(7.0f);  // isotropic value at offset 512
    const auto p = view_of(params);
    SkyView sky;
    sky.isotropic_offset = 512;
    EXPECT_EQ(sky_radiance(p, sky, Vec3f{0, 0, 1}, 0), 7.0);
    sky.directional_offset = 0;
    EXPECT_NEAR(sky_radiance(p, sky, Vec3f{0, 0, 1}, 0), 2.0, 1e-6);
    EXPECT_EQ(sky_radiance(p, SkyView{}, Vec3f{0, 0, 1}, 0), 0.0);
}

// The optical sky lies above the horizon whatever its description; a
// thermal isotropic sky stands for the surroundings in every direction.
TEST(SkyRadiance, OpticalSkyIsZeroAtAndBelowTheHorizon) {
    std::vector<float> params(512, 2.0f);
    params.push_back(7.0f);  // isotropic value at offset 512
    for (int i = 0; i < 9; ++i) params.push_back(0.0f);
    params.push_back(3.0f);  // Hosek-Wilkie k1..k9 = 0, L = 3 at offset 513
    const auto p = view_of(params);
    const Vec3f up{0.0f, 0.6f, 0.8f};
    struct Case {
        const char* name;
        SkyView sky;
        double above;
        double thermal_below;
    };
    SkyView isotropic;
    isotropic.isotropic_offset = 512;
    SkyView table = isotropic;
    table.directional_offset = 0;
    SkyView hosek_wilkie;
    hosek_wilkie.hosek_wilkie_offset = 513;
    for (const Case& c : {Case{"isotropic", isotropic, 7.0, 7.0}, Case{"table", table, 2.0, 0.0},
                          Case{"hosek-wilkie", hosek_wilkie, 3.0, 0.0}}) {
        EXPECT_NEAR(sky_radiance(p, c.sky, up, 0), c.above, 1e-6) << c.name;
        EXPECT_NEAR(thermal_sky_radiance(p, c.sky, up, 0), c.above, 1e-6) << c.name;
        for (const Vec3f d : {Vec3f{1, 0, 0}, Vec3f{0, 0.6f, -0.8f}, Vec3f{0, 0, -1}}) {
            EXPECT_EQ(sky_radiance(p, c.sky, d, 0), 0.0) << c.name;
            EXPECT_EQ(thermal_sky_radiance(p, c.sky, d, 0), c.thermal_below) << c.name;
        }
    }
    EXPECT_EQ(hosek_wilkie_radiance(p, 513, Vec3f{0, 0, 1}, Vec3f{0, 0, -1}, 0), 0.0f);
}

// Expects a start `offset` outside the face of inward normal `inward`, on
// the ray through the face point `on`.
void expect_start_up_the_ray(const EmissionPlaneSample& s, Vec3f on, Vec3f inward, float offset, float tolerance) {
    const float along = dot(s.direction, inward);
    ASSERT_GT(along, 0.0f);
    EXPECT_NEAR(dot(on - s.origin, inward), offset, tolerance);
    const Vec3f crossing = s.origin + s.direction * (offset / along);
    EXPECT_NEAR(crossing.x, on.x, tolerance);
    EXPECT_NEAR(crossing.y, on.y, tolerance);
    EXPECT_NEAR(crossing.z, on.z, tolerance);
}

TEST(EmissionPlanes, SkyFacesAreChosenByArea) {
    // Box 2 x 1 x 0.5: top 2, x faces 0.5 each, y faces 1 each; total 5.
    const Vec3f lo{0, 0, 0};
    const Vec3f hi{2, 1, 0.5f};
    struct Case {
        float ua;
        Vec3f on;  // where the ray crosses the face
        Vec3f inward;
    };
    const Case cases[] = {
        {0.1f, {1.0f, 0.5f, 0.5f}, {0, 0, -1}},   // a = 0.5 < top
        {0.45f, {0.0f, 0.5f, 0.25f}, {1, 0, 0}},  // a = 2.25
        {0.55f, {2.0f, 0.5f, 0.25f}, {-1, 0, 0}}, // a = 2.75
        {0.7f, {1.0f, 0.0f, 0.25f}, {0, 1, 0}},   // a = 3.5
        {0.9f, {1.0f, 1.0f, 0.25f}, {0, -1, 0}},  // a = 4.5
    };
    for (const Case& c : cases) {
        const EmissionPlaneSample s = sample_sky_emission_plane(lo, hi, c.ua, 0.5f, 0.5f, 0.3f, 0.7f);
        EXPECT_NEAR(s.area_ratio, 2.5f, 1e-6f);
        expect_start_up_the_ray(s, c.on, c.inward, kEmissionPlaneOffset, 1e-6f);
        EXPECT_NEAR(length(s.direction), 1.0f, 1e-6f);
        // The cosine about the inward normal is sqrt(1 - ud) for ud = 0.3.
        EXPECT_NEAR(dot(s.direction, c.inward), std::sqrt(0.7f), 1e-5f) << c.ua;
    }
    EXPECT_EQ(sample_sky_emission_plane(lo, Vec3f{0, 1, 1}, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f).area_ratio, 0.0f);
}

TEST(EmissionPlanes, SunFacesAreTheOnesTheLightEnters) {
    const Vec3f lo{0, 0, 0};
    const Vec3f hi{1, 1, 1};
    const Vec3f t = normalize(Vec3f{-1, 0.5f, -1});  // travelling down, towards -x, +y
    const float pt = std::fabs(t.z);
    const float px = std::fabs(t.x);
    const float py = std::fabs(t.y);
    const float total = pt + px + py;
    const EmissionPlaneSample top = sample_sun_emission_plane(lo, hi, t, 0.5f * pt / total, 0.25f, 0.75f);
    expect_start_up_the_ray(top, {0.25f, 0.75f, 1.0f}, {0, 0, -1}, kEmissionPlaneOffset, 1e-6f);
    EXPECT_NEAR(top.area_ratio, total, 1e-6f);
    EXPECT_EQ(top.direction.x, t.x);
    const EmissionPlaneSample xs = sample_sun_emission_plane(lo, hi, t, (pt + 0.5f * px) / total, 0.25f, 0.75f);
    // t.x < 0 enters through x = max
    expect_start_up_the_ray(xs, {1.0f, 0.25f, 0.75f}, {-1, 0, 0}, kEmissionPlaneOffset, 1e-6f);
    const EmissionPlaneSample ys = sample_sun_emission_plane(lo, hi, t, (pt + px + 0.5f * py) / total, 0.25f, 0.75f);
    // t.y > 0 enters through y = min
    expect_start_up_the_ray(ys, {0.25f, 0.0f, 0.75f}, {0, 1, 0}, kEmissionPlaneOffset, 1e-6f);
}

// Far from the origin 0.1 is lost in float: the start keeps 8 float steps
// or more of the box's largest coordinate outside the face.
TEST(EmissionPlanes, StartsStayOutsideFarBoxes) {
    for (const float z : {3e6f, 1e7f, -1e7f, 1e9f, -1e9f}) {
        const Vec3f lo{0, 0, z};
        const Vec3f hi{10, 10, z};
        const float offset = emission_plane_offset(lo, hi);
        EXPECT_GE(offset, 8.0f * (std::nextafter(std::fabs(z), INFINITY) - std::fabs(z))) << z;
        const Vec3f t = normalize(Vec3f{-0.5f, 0.0f, -0.866f});
        const EmissionPlaneSample sun = sample_sun_emission_plane(lo, hi, t, 0.5f, 0.25f, 0.75f);
        EXPECT_GT(sun.origin.z, z) << z;
        const EmissionPlaneSample sky = sample_sky_emission_plane(lo, hi, 0.5f, 0.25f, 0.75f, 0.3f, 0.7f);
        EXPECT_GT(sky.origin.z, z) << z;
    }
    EXPECT_EQ(emission_plane_offset(Vec3f{-100, -100, -100}, Vec3f{100, 100, 100}), kEmissionPlaneOffset);
}

// The offset picks its largest magnitude without fmaxf's library call: the
// same bits as fmaxf's choice, with a NaN or an infinite coordinate too.
TEST(EmissionPlanes, OffsetIsFmaxfsChoice) {
    const float nan = std::nanf("");
    const std::vector<std::pair<Vec3f, Vec3f>> boxes = {
        {{0, 0, 0}, {10, 10, 3}},           {{-1e7f, 2, 3}, {4, 5, 6}},     {{1, 2, 3}, {4, 5, -3e8f}},
        {{-0.0f, 0, 0}, {0, 0, 0}},         {{nan, 0, 0}, {1e8f, 1, 1}},    {{1e8f, 1, 1}, {2, 2, nan}},
        {{nan, nan, nan}, {nan, nan, nan}}, {{-INFINITY, 0, 0}, {1, 1, 1}},
    };
    for (const auto& [lo, hi] : boxes) {
        const float m = std::fmax(std::fmax(std::fmax(std::fabs(lo.x), std::fabs(lo.y)), std::fabs(lo.z)),
                                  std::fmax(std::fmax(std::fabs(hi.x), std::fabs(hi.y)), std::fabs(hi.z)));
        const float expected = std::fmax(kEmissionPlaneOffset, m * kEmissionPlaneRelativeOffset);
        EXPECT_EQ(float_bits(emission_plane_offset(lo, hi)), float_bits(expected)) << lo.x << " " << hi.z;
    }
}

EmissionSceneView photon_scene(std::vector<float>& params) {
    // params: sun irradiance 2.0 at offset 0, isotropic sky 0.5 at offset 1.
    params = {2.0f, 0.5f};
    EmissionSceneView s;
    s.params = view_of(params);
    s.sun_direction = normalize(Vec3f{0.0f, 0.6f, 0.8f});
    s.sun_spectral_offset = 0;
    s.sky.isotropic_offset = 1;
    s.num_repetitions = 3;
    s.scene_x_size = 10.0f;
    s.scene_y_size = 20.0f;
    s.bounds_min = Vec3f{0, 0, 0};
    s.bounds_max = Vec3f{10, 20, 2};
    return s;
}

TEST(EmitPhoton, SunProbabilityOneGivesOnlySunPhotonsAndZeroOnlySkyPhotons) {
    std::vector<float> params;
    const EmissionSceneView scene = photon_scene(params);
    double spectrum[1];
    for (std::uint64_t i = 0; i < 200; ++i) {
        Pcg32 rng;
        PhotonStart p;
        p.spectrum = spectrum;
        ASSERT_TRUE(emit_photon(scene, i, 10.0f, 20.0f, 4.0, 1.0f, 1, rng, p));
        EXPECT_EQ(p.from_sun, 1);
        EXPECT_NEAR(spectrum[0], 2.0 * 0.8, 1e-6);  // irradiance x |d.z|
        EXPECT_EQ(p.weight, 4.0);
        // The photon starts 0.1 above the scene top (2; the measurement
        // plane at 1 lies below it) and crosses the top inside the tile.
        EXPECT_EQ(p.origin.z, 2.0f + kEmissionPlaneOffset);
        const float h = (p.origin.z - 2.0f) / -p.direction.z;
        const float x = p.origin.x + p.direction.x * h;
        const float y = p.origin.y + p.direction.y * h;
        EXPECT_TRUE(x >= -1e-4f && x <= 10.0f + 1e-4f && y >= -1e-4f && y <= 20.0f + 1e-4f) << i;
        ASSERT_TRUE(emit_photon(scene, i, 10.0f, 20.0f, 4.0, 0.0f, 1, rng, p));
        EXPECT_EQ(p.from_sun, 0);
        EXPECT_NEAR(spectrum[0], 0.5 * kPiF, 1e-6);
        EXPECT_LT(p.direction.z, 0.0f);
        EXPECT_EQ(p.repetitive, 1);
        EXPECT_EQ(p.repetitions, 3);
    }
}

TEST(EmitPhoton, SunPhotonsOverTheBoxCarryTheAreaRatio) {
    std::vector<float> params;
    EmissionSceneView scene = photon_scene(params);
    scene.num_repetitions = 0;
    scene.sky = SkyView{};  // no sky: every photon is a sun photon, no choice drawn
    double spectrum[1];
    Pcg32 rng;
    PhotonStart p;
    p.spectrum = spectrum;
    ASSERT_TRUE(emit_photon(scene, 5, 0.0f, 0.0f, 1.0, 1.0f, 1, rng, p));
    const Vec3f t = -scene.sun_direction;
    const float ratio = (200.0f * std::fabs(t.z) + std::fabs(t.y) * 10.0f * 2.0f) / 200.0f;
    EXPECT_NEAR(spectrum[0], 2.0 * ratio, 1e-5);
    EXPECT_EQ(p.repetitive, 0);
    // Photon 5 draws three numbers from its own stream (u3, u2, u1 into the plane).
    Pcg32 replay = photon_stream(5);
    const float u1 = replay.next_float();
    const float u2 = replay.next_float();
    const float u3 = replay.next_float();
    const EmissionPlaneSample s = sample_sun_emission_plane(scene.bounds_min, scene.bounds_max, t, u3, u2, u1);
    EXPECT_EQ(p.origin.x, s.origin.x);
    EXPECT_EQ(p.origin.y, s.origin.y);
    EXPECT_EQ(p.origin.z, s.origin.z);
    EXPECT_EQ(rng.state, replay.state);
}

// A sun at the horizon (or a never-set all-zero emitter) must not silence
// the sky: only sun photons need the sun above the horizon.
TEST(EmitPhoton, SunNearTheHorizonStillEmitsSkyPhotons) {
    std::vector<float> params;
    EmissionSceneView scene = photon_scene(params);
    double spectrum[1];
    for (const Vec3f sun : {normalize(Vec3f{1, 0, 0.005f}), Vec3f{0, 0, 0}}) {
        scene.sun_direction = sun;
        Pcg32 rng;
        PhotonStart p;
        p.spectrum = spectrum;
        EXPECT_TRUE(emit_photon(scene, 1, 10.0f, 20.0f, 1.0, 0.0f, 1, rng, p));
        EXPECT_EQ(p.from_sun, 0);
        EXPECT_FALSE(emit_photon(scene, 1, 10.0f, 20.0f, 1.0, 1.0f, 1, rng, p));
    }
}

TEST(EmitPhoton, RefusesWithoutBandsOrSource) {
    std::vector<float> params;
    EmissionSceneView scene = photon_scene(params);
    double spectrum[1];
    Pcg32 rng;
    PhotonStart p;
    p.spectrum = spectrum;
    EXPECT_FALSE(emit_photon(scene, 0, 10.0f, 20.0f, 1.0, 0.5f, 0, rng, p));
    scene.sky = SkyView{};
    // Without a sky the caller's sun share does not matter: every photon is a
    // sun photon of the full weight.
    for (const float share : {0.0f, 0.25f, 1.0f}) {
        EXPECT_TRUE(emit_photon(scene, 0, 10.0f, 20.0f, 1.0, share, 1, rng, p));
        EXPECT_EQ(p.from_sun, 1);
        EXPECT_EQ(p.weight, 1.0);
    }
    PhotonStart no_storage;
    EXPECT_FALSE(emit_photon(scene, 0, 10.0f, 20.0f, 1.0, 1.0f, 1, rng, no_storage));
}

// Sky photons carry the radiance of the sky they come from, against their
// travel direction, over the tile as through the box faces: a table bright
// only towards +x (azimuth pi/2 from -y) lights photons travelling towards -x.
TEST(EmitPhoton, SkyPhotonsCarryTheRadianceFromWhereTheyCome) {
    std::vector<float> params;
    EmissionSceneView scene = photon_scene(params);
    params.assign(2 + kSkyTableValuesPerBand, 0.0f);
    params[0] = 2.0f;
    for (int r = 0; r < kSkyTableRows; ++r) {
        for (int c = 0; c < kSkyTableColumns; ++c) params[2 + r * kSkyTableColumns + c] = c < 16 ? 1.0f : 0.0f;
    }
    scene.params = view_of(params);
    scene.sky.directional_offset = 2;
    double spectrum[1];
    for (const int32_t repetitions : {3, 0}) {
        scene.num_repetitions = repetitions;
        for (std::uint64_t i = 0; i < 200; ++i) {
            Pcg32 rng;
            PhotonStart p;
            p.spectrum = spectrum;
            ASSERT_TRUE(emit_photon(scene, i, 10.0f, 20.0f, 1.0, 0.0f, 1, rng, p));
            const double from = lookup_sky_table(scene.params, 2, -p.direction, 0);
            // Over the box the face's area ratio scales the radiance as well.
            if (repetitions > 0) {
                EXPECT_NEAR(spectrum[0], from * kPiF, 1e-6) << i;
            } else {
                EXPECT_EQ(spectrum[0] > 0.0, from > 0.0) << i;
            }
        }
    }
}

TEST(EmitPhoton, MixedSourcesFollowTheSunProbability) {
    // 20000 photons with p = 0.3: the sun fraction has standard deviation
    // sqrt(0.3 x 0.7 / 20000) = 0.0032; 0.015 is about 4.6 of them.
    std::vector<float> params;
    const EmissionSceneView scene = photon_scene(params);
    double spectrum[1];
    int sun = 0;
    constexpr int kPhotons = 20000;
    for (int i = 0; i < kPhotons; ++i) {
        Pcg32 rng;
        PhotonStart p;
        p.spectrum = spectrum;
        ASSERT_TRUE(emit_photon(scene, static_cast<std::uint64_t>(i), 10.0f, 20.0f, 1.0, 0.3f, 1, rng, p));
        sun += p.from_sun;
        EXPECT_NEAR(p.weight, p.from_sun ? 1.0 / 0.3 : 1.0 / 0.7, 1e-6);
    }
    EXPECT_NEAR(static_cast<double>(sun) / kPhotons, 0.3, 0.015);
}

TEST(Planck, BlackBodyRadiance) {
    // 10 um at 300 K: 0.0099240 W m-2 sr-1 nm-1.
    EXPECT_NEAR(planck_radiance(10000.0f, 300.0f), 0.0099240f, 1e-6f);
    EXPECT_EQ(planck_radiance(10000.0f, 0.0f), 0.0f);
    // 100 nm at 100 K: c2 / (lambda T) = 1439 > 500, no emission.
    EXPECT_EQ(planck_radiance(100.0f, 100.0f), 0.0f);
}

TEST(UniformBins, BoundariesBelongToTheUpperBin) {
    struct Case {
        float value;
        float range;
        std::int32_t count;
        std::int32_t bin;
    };
    const Case cases[] = {
        {0.1f, 1.0f, 10, 1},           // range / count
        {1.0f, 1.0f, 10, 9},           // range itself
        {0.0f, 1.0f, 10, 0},        {0.3f, 0.9f, 3, 1},            // 0.3 on the boundary of [0.3, 0.6)
        {0.6f, 0.9f, 3, 2},         {-1e-7f, 1.0f, 4, 0},          // within the 2^-20 slack
        {1.0f + 5e-7f, 1.0f, 4, 3}, {-1e-5f, 1.0f, 4, -1},         // beyond it
        {1.00001f, 1.0f, 4, -1},    {0.5f, 1.0f, 0, -1},     {0.5f, 0.0f, 4, -1},
        {0.5f, 1e-39f, 4, -1},         // subnormal range
        {NAN, 1.0f, 4, -1},         {INFINITY, 1.0f, 4, -1}, {0.5f, INFINITY, 4, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(uniform_bin_index(c.value, c.range, c.count), c.bin) << c.value << " " << c.range << " " << c.count;
    }
    // Every boundary k range / count of awkward ranges is the start of bin k.
    for (const float range : {0.7f, 3.3f, 1e-3f}) {
        for (int k = 0; k < 37; ++k) {
            EXPECT_EQ(uniform_bin_index(static_cast<float>(k) * range / 37.0f, range, 37), k) << range << " " << k;
        }
    }
}

}  // namespace
}  // namespace orvik
