// The sky and photon-emission twins against their C++ functions: the
// directional table across its azimuth wrap and in zenith row 15, the
// Hosek-Wilkie sky at the horizon, the optical and thermal skies below it,
// skies beyond the table, emission planes of flat and empty boxes, and photons from every source mix, over the tile
// and through the box, with sun probabilities below 1 and without a sky.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "core/shading/emission.h"
#include "core/shading/pcg32.h"
#include "core/shading/sky.h"
#include "tests/backends/vulkan/twins/sky_twin_records.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using ::testing::IsEmpty;

constexpr int32_t kSkyBands = 4;
constexpr int32_t kIsotropic = 0;
constexpr int32_t kSun = 4;
constexpr int32_t kHosekWilkie = 8;
constexpr int32_t kDirectional = kHosekWilkie + kSkyBands * kHosekWilkieValuesPerBand;

// Isotropic and sun values per band, Hosek-Wilkie coefficients (band 3 with
// L = 0), and a directional table that changes along both axes.
std::vector<float> spectral_table() {
    std::vector<float> t{0.5f, 0.6f, 0.7f, 0.8f, 2.0f, 1.9f, 1.8f, 1.7f};
    for (int b = 0; b < kSkyBands; ++b) {
        const float f = 0.1f * static_cast<float>(b);
        for (float k :
             {-1.0f + f, -0.32f, 10.0f - f, -3.0f, 0.45f, 0.2f + f, -0.5f, 0.3f, 0.1f, b == 3 ? 0.0f : 1.5f + f}) {
            t.push_back(k);
        }
    }
    for (int b = 0; b < kSkyBands; ++b) {
        for (int r = 0; r < kSkyTableRows; ++r) {
            for (int c = 0; c < kSkyTableColumns; ++c) {
                t.push_back(1.0f + 0.1f * static_cast<float>(r) + 0.37f * std::sin(0.2f * static_cast<float>(c + b)));
            }
        }
    }
    return t;
}

// The zenith, the horizon and just above it, zenith row 15, either side of
// the azimuth wrap (-y), along the axes, below the horizon.
const Vec3f kSkyDirections[] = {{0, 0, 1},
                                {0, -1, 0},
                                {0.0f, -0.99999994f, 3.4526698e-4f},
                                {0.0f, -0.9999f, 0.0141414f},
                                {-1e-6f, -0.8f, 0.6f},
                                {1e-6f, -0.8f, 0.6f},
                                {0.0f, -0.8f, 0.6f},
                                {-0.0f, 0.8f, 0.6f},
                                {0.8f, 0.0f, 0.6f},
                                {-0.8f, 0.0f, 0.6f},
                                {0.6f, 0.0f, -0.8f}};

// The distance along a start's ray to where it enters the box [lo, hi] (or
// its nearest face plane ahead, where it misses the box): a start lies that
// far up the ray from the face point it was drawn for.
float climb_to_box(Vec3f o, Vec3f d, Vec3f lo, Vec3f hi) {
    const float origin[3] = {o.x, o.y, o.z};
    const float direction[3] = {d.x, d.y, d.z};
    const float low[3] = {lo.x, lo.y, lo.z};
    const float high[3] = {hi.x, hi.y, hi.z};
    float enter = 0.0f;
    for (int axis = 0; axis < 3; ++axis) {
        if (direction[axis] == 0.0f) continue;
        const float a = (low[axis] - origin[axis]) / direction[axis];
        const float b = (high[axis] - origin[axis]) / direction[axis];
        const float near = std::min(a, b);
        if (std::isfinite(near)) enter = std::max(enter, near);
    }
    return enter;
}

// The bound of a start `climb` up its ray: a difference e in the direction
// moves it by about climb e, and by climb^2 e / offset through the cosine
// to the face (offset / climb) that the climb is divided by.
FloatBound start_bound(FloatBound position, float climb, Vec3f lo, Vec3f hi) {
    const float amplification = 1.0f + climb + climb * climb / emission_plane_offset(lo, hi);
    return FloatBound{position.ulps, position.relative, position.absolute * amplification};
}

TEST_F(TwinTest, SkiesAndPhotonEmissionMatchTheHost) {
    const std::vector<float> table = spectral_table();
    const int32_t param_count = static_cast<int32_t>(table.size());
    std::vector<SkyCase> cases;
    Pcg32 draw;
    draw.seed(77, 3);
    const Vec3f boxes[][2] = {{{0, 0, 0}, {10, 20, 2}}, {{-5, 1, 0}, {5, 2, 0}}, {{1, 1, 1}, {1, 1, 1}}};
    const Vec3f suns[] = {normalize(Vec3f{0.3f, 0.4f, 0.8f}), normalize(Vec3f{-1, 0.2f, 0.0101f}),
                          normalize(Vec3f{1, 0, 0.0099f}), Vec3f{0, 0, 0}, Vec3f{0, 0, 1}};
    const int32_t sky_sets[][3] = {{-1, -1, -1},
                                   {kIsotropic, -1, -1},
                                   {-1, kDirectional, -1},
                                   {-1, -1, kHosekWilkie},
                                   {kIsotropic, kDirectional, -1}};
    const float probabilities[] = {0.0f, 0.3f, 1.0f, 0.999f};
    for (int k = 0; k < 1200; ++k) {
        SkyCase c{};
        const bool fixed = k < 11 * 5;
        const Vec3f d = fixed ? kSkyDirections[k % 11] : unit_vector(draw.next_float(), draw.next_float());
        c.direction = v4(d);
        c.hosek_wilkie_sun = v4(suns[k % 2]);
        c.box_min = v4(boxes[k % 3][0]);
        c.box_max = v4(boxes[k % 3][1]);
        c.sun_direction = v4(suns[(k / 3) % 5]);
        const int32_t* skies = sky_sets[(k / 15) % 5];
        c.isotropic_offset = skies[0];
        c.directional_offset = k % 17 == 3 ? param_count - kSkyTableValuesPerBand + 1 : skies[1];  // beyond the table
        c.hosek_wilkie_offset = k % 19 == 4 ? param_count - 5 : skies[2];
        c.band = fixed ? k / 11 - 1 : static_cast<int32_t>(draw.next_u32() % 5);
        for (float& u : c.u) u = k < 8 ? static_cast<float>(k % 2) : draw.next_float();
        c.num_repetitions = k % 4 == 1 ? 0 : 3;
        c.scene_x_size = 10.0f;
        c.scene_y_size = 20.0f;
        c.extent_x = 10.0f;
        c.extent_y = 20.0f;
        c.total_weight = k % 5 == 0 ? 1.0f : 3.5f;
        c.sun_probability = probabilities[(k / 7) % 4];
        c.band_count = k % 23 == 0 ? 0 : kSkyBands;
        c.sun_spectral_offset = k % 29 == 0 ? -1 : kSun;
        c.param_count = param_count;
        c.photon = words(k % 2 ? uint64_t{draw.next_u32()} << 24 : static_cast<uint64_t>(k));
        cases.push_back(c);
    }
    const std::vector<SkyResult> device =
        run_twin<SkyResult>(*context, twin_program("twin_sky_emission"), cases, {table_bytes(table)});
    const SpectralParamsView params{table.data(), param_count};
    TwinComparison cmp;
    int photons[2] = {0, 0};  // sky, sun
    // The table is interpolated in double on the host, in float here; the
    // Hosek-Wilkie sky goes through acos and exp of arguments up to ~30.
    const FloatBound sky_bound{16, 1e-5f, 1e-6f};
    const FloatBound position_bound{16, 2e-6f, 2e-6f};
    for (size_t i = 0; i < cases.size(); ++i) {
        const SkyCase& c = cases[i];
        const SkyResult& r = device[i];
        const Vec3f d = v3(c.direction);
        SkyView sky;
        sky.isotropic_offset = c.isotropic_offset;
        sky.directional_offset = c.directional_offset;
        sky.hosek_wilkie_offset = c.hosek_wilkie_offset;
        sky.hosek_wilkie_sun = v3(c.hosek_wilkie_sun);
        cmp.close("lookup_sky_table", i, r.table,
                  static_cast<float>(lookup_sky_table(params, c.directional_offset, d, c.band)), sky_bound);
        cmp.close("hosek_wilkie_radiance", i, r.hosek_wilkie,
                  hosek_wilkie_radiance(params, c.hosek_wilkie_offset, sky.hosek_wilkie_sun, d, c.band), sky_bound);
        cmp.bits("isotropic_sky_radiance", i, r.isotropic, isotropic_sky_radiance(params, c.isotropic_offset, c.band));
        cmp.close("sky_radiance", i, r.sky, static_cast<float>(sky_radiance(params, sky, d, c.band)), sky_bound);
        cmp.close("thermal_sky_radiance", i, r.thermal_sky,
                  static_cast<float>(thermal_sky_radiance(params, sky, d, c.band)), sky_bound);
        cmp.bits("sun_irradiance", i, r.sun, static_cast<float>(sun_irradiance(params, c.sun_spectral_offset, c.band)));
        const EmissionPlaneSample s =
            sample_sky_emission_plane(v3(c.box_min), v3(c.box_max), c.u[0], c.u[1], c.u[2], c.u[3], c.u[4]);
        const EmissionPlaneSample t =
            sample_sun_emission_plane(v3(c.box_min), v3(c.box_max), -v3(c.sun_direction), c.u[0], c.u[1], c.u[2]);
        const Vec3f lo = v3(c.box_min);
        const Vec3f hi = v3(c.box_max);
        const std::tuple<vec4, Vec3f, float> vectors[] = {
            {r.sky_plane_origin, s.origin, climb_to_box(s.origin, s.direction, lo, hi)},
            {r.sky_plane_direction, s.direction, 0.0f},
            {r.sun_plane_origin, t.origin, climb_to_box(t.origin, t.direction, lo, hi)}};
        for (const auto& [dv, hv, climb] : vectors) {
            const FloatBound bound = start_bound(position_bound, climb, lo, hi);
            cmp.close("emission plane x", i, dv.x, hv.x, bound);
            cmp.close("emission plane y", i, dv.y, hv.y, bound);
            cmp.close("emission plane z", i, dv.z, hv.z, bound);
        }
        cmp.close("sky plane area ratio", i, r.sky_area_ratio, s.area_ratio);
        cmp.close("sun plane area ratio", i, r.sun_area_ratio, t.area_ratio);

        EmissionSceneView scene;
        scene.params = params;
        scene.sun_direction = v3(c.sun_direction);
        scene.sun_spectral_offset = c.sun_spectral_offset;
        scene.sky = sky;
        scene.num_repetitions = c.num_repetitions;
        scene.scene_x_size = c.scene_x_size;
        scene.scene_y_size = c.scene_y_size;
        scene.bounds_min = v3(c.box_min);
        scene.bounds_max = v3(c.box_max);
        Pcg32 stream;
        double spectrum[kSkyBands] = {};
        PhotonStart start;
        start.spectrum = spectrum;
        const bool emitted = emit_photon(scene, joined(c.photon), c.extent_x, c.extent_y, c.total_weight,
                                         c.sun_probability, c.band_count, stream, start);
        cmp.exact("emitted", i, r.emitted, uint32_t{emitted});
        cmp.exact("stream state", i, joined(r.state), stream.state);
        cmp.exact("stream inc", i, joined(r.inc), stream.inc);
        if (!emitted) continue;
        ++photons[start.from_sun];
        cmp.exact("from_sun", i, r.from_sun, uint32_t{start.from_sun});
        cmp.exact("repetitive", i, r.repetitive, uint32_t{start.repetitive});
        cmp.exact("repetitions", i, r.repetitions, start.repetitions);
        cmp.close("photon weight", i, r.photon_weight, static_cast<float>(start.weight));
        const float climb = start.repetitive ? 0.0f : climb_to_box(start.origin, start.direction, lo, hi);
        for (const auto& [dv, hv, up] :
             {std::tuple{r.photon_origin, start.origin, climb}, {r.photon_direction, start.direction, 0.0f}}) {
            const FloatBound bound = start_bound(position_bound, up, lo, hi);
            cmp.close("photon x", i, dv.x, hv.x, bound);
            cmp.close("photon y", i, dv.y, hv.y, bound);
            cmp.close("photon z", i, dv.z, hv.z, bound);
        }
        for (int b = 0; b < kSkyBands; ++b) {
            cmp.close("photon spectrum", i, r.spectrum[b], static_cast<float>(spectrum[b]), sky_bound);
        }
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
    // The table reaches both sources often.
    EXPECT_GT(photons[0], 200);
    EXPECT_GT(photons[1], 200);
}

}  // namespace
}  // namespace orvik::vulkan
