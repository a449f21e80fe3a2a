// The energy-balance transport's host side (push block, dispatch grid,
// primitive records), its GLSL twins (face optics, grey-body emission) and
// the device-resident outputs of a dispatch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/shading/face_optics.h"
#include "core/shading/grey_body.h"
#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/transport/energy_balance.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "tests/backends/vulkan/twins/energy_balance_twin_records.h"
#include "twin_harness.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The lanes are the samples rounded up to a power of two, at most 64. For 100 primitives with 3
// samples that is 4 lanes, so 16 primitives per group and 7 groups. A grid row stops at 65,535
// groups, the count Vulkan guarantees per dimension. 262,141 primitives with 16 samples go four to
// a group, which makes 65,536 groups and so a second row.
TEST(EnergyBalancePush, PrimitivesShareWorkgroupsByTheirSamplesWithTheGridWidthPushed) {
    // The lanes cover the samples in a power of two up to the group of 64;
    // a group holds 64 / lanes primitives, the last one possibly fewer.
    const struct {
        uint32_t primitives;
        int32_t samples;
        uint32_t lanes, x, y;
    } cases[] = {{1, 64, 64, 1, 1},
                 {65535, 64, 64, 65535, 1},
                 {65536, 100, 64, 65535, 2},
                 {70000, 33, 64, 65535, 2},
                 {131071, 64, 64, 65535, 3},
                 {1, 1, 1, 1, 1},
                 {65, 1, 1, 2, 1},
                 {10, 16, 16, 3, 1},
                 {8, 16, 16, 2, 1},
                 {262141, 16, 16, 65535, 2},
                 {3, 17, 32, 2, 1},
                 {5, 32, 32, 3, 1},
                 {7, 2, 2, 1, 1},
                 {100, 3, 4, 7, 1}};
    EnergyBalanceDispatch dispatch;
    dispatch.sun_irradiance = {1.0f};
    dispatch.sky_radiance = {1.0f};
    for (const auto& c : cases) {
        dispatch.n_samples = c.samples;
        const EnergyBalancePushConstants push = energy_balance_push(dispatch, c.primitives);
        // The grid is computed from the lanes in the push block. Taking them from anywhere else
        // could dispatch a different number of groups than the block describes.
        const DispatchGrid grid = energy_balance_grid(c.primitives, push.primitive_lanes);
        EXPECT_EQ(push.primitive_lanes, c.lanes) << c.samples;
        EXPECT_EQ(grid.x, c.x) << c.primitives << " " << c.samples;
        EXPECT_EQ(grid.y, c.y) << c.primitives << " " << c.samples;
        EXPECT_EQ(grid.z, 1u);
        // The width is pushed because the grid can have several rows. With 65,536 groups the last
        // one sits at x = 0, y = 1, and only the width turns that into group 65,535.
        EXPECT_EQ(push.groups_x, c.x) << c.primitives;
        EXPECT_EQ(push.n_primitives, c.primitives);
        // One pass over every primitive unless the caller splits it.
        EXPECT_EQ(
            (std::vector<uint32_t>{push.first_primitive, push.range_primitives, push.first_sample, push.end_sample}),
            (std::vector<uint32_t>{0, c.primitives, 0, static_cast<uint32_t>(c.samples)}));
    }
}

// With 1,000 samples, 65,536 / 1,000 leaves room for 65 whole primitives. With 2,048 samples a
// pass takes 1,024 of them, and 64 primitives fill the dispatch. The range does not exceed the
// primitives there are, down to 0. At 2,147,483,647 samples, the largest int32_t, a 32-bit product
// with the primitive count would overflow.
TEST(EnergyBalancePasses, BoundTheSamplesOfOneDispatch) {
    // At most 65,536 samples and 1,024 per primitive in one dispatch: ranges
    // of primitives, and passes of 64 primitives that carry their sums once
    // a primitive has more samples (a multiple of the lanes).
    const struct {
        uint32_t primitives;
        int32_t samples;
        uint32_t range, pass;
    } cases[] = {{1, 64, 1, 64},
                 {1024, 64, 1024, 64},
                 {1025, 64, 1024, 64},
                 {200, 1000, 65, 1000},
                 {100, 3, 100, 3},
                 {1, 1024, 1, 1024},
                 {1, 1025, 1, 1024},
                 {100000, 2048, 64, 1024},
                 {10, 2147483647, 10, 1024},
                 {3, 100000, 3, 1024},
                 {0, 8, 0, 8}};
    for (const auto& c : cases) {
        const EnergyBalancePasses passes = energy_balance_passes(c.primitives, c.samples);
        EXPECT_EQ(passes.range_primitives, c.range) << c.primitives << " primitives, " << c.samples << " samples";
        EXPECT_EQ(passes.pass_samples, c.pass) << c.primitives << " primitives, " << c.samples << " samples";
    }
}

// The sun counts as on when at least one band is positive: {0, 5} switches it on, while {0, 0} and
// {-1} leave it off. The two face flags are independent bits, so the third case expects both
// together.
TEST(EnergyBalancePush, NormalisesTheSunAndSetsTheFlagsOfTheDispatch) {
    const struct {
        std::vector<float> sun;
        bool two_sided, absorbed, table;
        uint32_t faces;
        float sun_on;
    } cases[] = {
        {{0.0f, 0.0f}, true, false, false, ENERGY_BALANCE_FACES_TWO_SIDED, 0.0f},
        {{0.0f, 5.0f}, false, true, true, ENERGY_BALANCE_FACES_ABSORBED, 1.0f},
        {{-1.0f}, true, true, false, ENERGY_BALANCE_FACES_TWO_SIDED | ENERGY_BALANCE_FACES_ABSORBED, 0.0f},
    };
    for (const auto& c : cases) {
        EnergyBalanceDispatch dispatch;
        dispatch.n_bands = static_cast<int32_t>(c.sun.size());
        dispatch.n_samples = 9;
        dispatch.max_depth = 3;
        dispatch.band_type = 0;
        dispatch.sun_irradiance = c.sun;
        // The direction (3, 0, 4) has length 5, so the pushed unit vector is (0.6, 0, 0.8).
        dispatch.sun_dir[0] = 3.0f;
        dispatch.sun_dir[1] = 0.0f;
        dispatch.sun_dir[2] = 4.0f;
        dispatch.two_sided = c.two_sided;
        dispatch.absorbed = c.absorbed;
        // The table takes 512 values per band. Only the case that fills it expects sky_table_on to
        // be 1.
        if (c.table) dispatch.sky_directional_table.assign(c.sun.size() * 512, 1.0f);
        dispatch.band_offset = 32;
        const EnergyBalancePushConstants push = energy_balance_push(dispatch, 5);
        EXPECT_EQ(push.faces, c.faces);
        EXPECT_EQ(push.sun_on, c.sun_on);
        EXPECT_EQ(push.sky_table_on, c.table ? 1.0f : 0.0f);
        EXPECT_FLOAT_EQ(push.sun_x, 0.6f);
        EXPECT_FLOAT_EQ(push.sun_z, 0.8f);
        EXPECT_EQ(push.n_bands, c.sun.size());
        EXPECT_EQ(push.n_samples, 9u);
        EXPECT_EQ(push.max_depth, 3.0f);
        EXPECT_EQ(push.band_offset, 32u);
        EXPECT_EQ(push.stream_salt, 7765u);
    }
}

// The triangle uses material 1 of two, and material 0 keeps its defaults, so reading the wrong
// entry shows up in the type and offsets.
TEST(EnergyBalanceRecords, CarryTheMaterialWordOfTheProgramAndRefuseUnknownMaterials) {
    WorldTriangle tri{};
    tri.vertex1 = {1, 0, 0};
    tri.vertex2 = {0, 1, 0};
    tri.normal = {0, 0, 1};
    tri.uv1 = {1, 0};
    tri.has_texcoords = 1;
    tri.material_id = 1;
    std::vector<SceneMaterial> materials(2);
    materials[1].type = 14;
    materials[1].spectral_offset = 7;
    materials[1].closure_index = 4;
    materials[1].surface_model_id = 3;
    // The length of 2 is deliberate input: the record must carry the object normal as given,
    // without normalising it, next to the triangle's own unit normal.
    const std::vector<Float3> object_normals{{0, 0, 2}};
    const std::vector<int32_t> policies{0, 5};
    for (const bool constant : {true, false}) {
        const auto records = energy_balance_primitive_records({tri}, object_normals, materials, policies, constant);
        ASSERT_EQ(records.size(), 1u);
        const EnergyBalancePrimitiveRecord& r = records[0];
        // The constant program gets the material's policy, policies[1] = 5. The other program gets
        // the material's closure index, 4.
        EXPECT_EQ(r.material_word, constant ? 5 : 4);
        EXPECT_EQ(r.material_type, 14);
        EXPECT_EQ(r.spectral_offset, 7);
        EXPECT_EQ(r.surface_model_id, 3u);
        EXPECT_EQ(r.has_texcoords, 1u);
        EXPECT_EQ(r.vertex1.x, 1.0f);
        EXPECT_EQ(r.uv1.x, 1.0f);
        EXPECT_EQ(r.normal.z, 1.0f);
        EXPECT_EQ(r.object_normal[2], 2.0f);
    }
    // These are the two ids just outside the valid range [0, 2), one on each side.
    for (const int32_t bad : {-1, 2}) {
        tri.material_id = bad;
        EXPECT_THAT(
            [&] { energy_balance_primitive_records({tri}, object_normals, materials, policies, true); },
            ThrowsMessage<std::runtime_error>(StrEq("Vulkan energy balance primitive references an invalid material")));
    }
}

// The cases are 49 pairs of reflectance and transmittance followed by 21 pairs of temperature and
// emissivity. The half that a case does not vary is zero, so all three outputs can be compared for
// each of the 70.
TEST_F(TwinTest, FaceOpticsAndGreyBodyEmissionMatchTheHost) {
    std::vector<EnergyBalanceTwinCase> cases;
    // The list reaches below 0, above 1 and to NaN, because the clamping has to agree on those
    // inputs as well as on valid ones.
    const float values[] = {-0.5f, 0.0f, 0.3f, 0.7f, 1.0f, 1.5f, kNaN};
    for (float r : values) {
        for (float t : values) cases.push_back({r, t, 0.0f, 0.0f});
    }
    const float temperatures[] = {-10.0f, 0.0f, 1e-3f, 273.15f, 300.0f, 5800.0f, kNaN};
    for (float temperature : temperatures) {
        for (float emissivity : {0.0f, 0.97f, 1.0f}) cases.push_back({0.0f, 0.0f, emissivity, temperature});
    }
    // Results are matched to cases by index, so the order in which the cases are pushed must stay
    // the order in which they are compared.
    const auto device = run_twin<EnergyBalanceTwinResult>(*context, twin_program("twin_energy_balance"), cases);
    TwinComparison cmp;
    for (size_t i = 0; i < cases.size(); ++i) {
        const EnergyBalanceTwinCase& c = cases[i];
        const FaceOptics host = clamped_face_optics(c.reflectance, c.transmittance);
        // Comparisons and one subtraction: equal, NaN where the host has NaN.
        const FloatBound equal{0, 0.0f, 0.0f};
        cmp.close("reflectance", i, device[i].reflectance, host.reflectance, equal);
        cmp.close("transmittance", i, device[i].transmittance, host.transmittance, equal);
        // T^4 in two squarings and a handful of products: a few ulps.
        cmp.close("radiance", i, device[i].radiance, grey_body_radiance(c.emissivity, c.temperature_k));
    }
    // Mismatches are collected over the whole loop and reported together, so one bad case does not
    // hide the others.
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

// Adds nothing to the fixture; it gives the scene tests a suite name of their own.
class EnergyBalanceSceneTest : public DeviceTest {};

// A closed inward-facing unit cube at 300 K under a black sky: every face
// receives sigma T^4, the others' emission and what they reflect of each
// other.
TEST_F(EnergyBalanceSceneTest, ResidentOutputsHoldWhatTheHostRunReturns) {
    VulkanContext context(0, "");
    VulkanSceneManager scene(&context, kTraceShader);
    scene.add_material(0, 0, {}, 0, "");
    const std::vector<Float3> corners{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                      {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    // Outward triangles, reversed to face inwards.
    const std::vector<std::array<int32_t, 3>> outward{{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                                      {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
    std::vector<std::array<int32_t, 3>> inward;
    // Reversing the corner order flips the normal. {0, 2, 1} on the floor faces down and out of
    // the cube; {1, 2, 0} faces up into it.
    for (const auto& t : outward) inward.push_back({t[2], t[1], t[0]});
    scene.add_mesh(corners, {}, inward, 0, {});
    scene.build();
    scene.primitive_inputs().set_primitive_temperatures(std::vector<float>(12, 300.0f), 12);

    EnergyBalanceDispatch dispatch;
    dispatch.band_type = 1;
    dispatch.n_samples = 64;
    // Sun and sky are both zero, so whatever a face receives comes from the other faces.
    dispatch.sun_irradiance = {0.0f};
    dispatch.sky_radiance = {0.0f};
    const EnergyBalanceTransportResult host = scene.run_energy_balance_device(dispatch);
    ASSERT_EQ(host.top.size(), 12u);
    // 300^4 is 8.1e9, so the expected value is about 459.3 W/m². In a closed enclosure at one
    // temperature this holds whatever the emissivity, because reflection makes up for what is not
    // emitted.
    for (float top : host.top) EXPECT_NEAR(top, 5.6703744e-8f * std::pow(300.0f, 4.0f), 1e-3f);

    EnergyBalanceResidentOutputs resident;
    // The dispatch keeps only a pointer, so the struct has to outlive the run that fills it.
    // Setting it also moves the results: the returned vectors are empty and the buffers hold the
    // values.
    dispatch.resident = &resident;
    const EnergyBalanceTransportResult none = scene.run_energy_balance_device(dispatch);
    EXPECT_TRUE(none.top.empty() && none.bottom.empty());
    ASSERT_NE(resident.top, nullptr);
    ASSERT_NE(resident.bottom, nullptr);
    ASSERT_NE(resident.temperatures, nullptr);
    ASSERT_NE(resident.emissivities, nullptr);
    std::vector<float> downloaded(12);
    resident.top->download(downloaded.data(), downloaded.size() * sizeof(float), 0);
    // The comparison is exact. The resident run differs from the first only in where its results
    // end up, so it must give the same bits.
    EXPECT_EQ(downloaded, host.top);
    std::vector<float> temperatures(12);
    resident.temperatures->download(temperatures.data(), temperatures.size() * sizeof(float), 0);
    EXPECT_EQ(temperatures, std::vector<float>(12, 300.0f));

    // A resident temperature buffer smaller than the primitives is refused.
    Buffer small(context, 8, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostCoherentMemory, kHostCoherentMemory);
    // The buffer has 8 bytes, room for two floats, while 12 primitives need 48. The mismatch must
    // be refused before the shader could read past the end.
    dispatch.resident_temperatures = &small;
    EXPECT_THAT(
        [&] { scene.run_energy_balance_device(dispatch); },
        ThrowsMessage<std::invalid_argument>(StrEq("Vulkan resident primitive temperature buffer is too small")));
}

TEST_F(EnergyBalanceSceneTest, PassesThatCarryTheirSumsGiveTheValuesOfOneDispatchToTheBit) {
    // An open unit cube under sun and sky, its faces reflecting half of what
    // they receive: paths that hit faces, escape, and a sun that some faces
    // see. Tiny limits split it into ranges of primitives, into passes that
    // carry their sums, or both.
    VulkanContext context(0, "");
    VulkanSceneManager scene(&context, kTraceShader);
    scene.add_material(0, 0, {}, 0, "");
    const std::vector<Float3> corners{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                      {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    // Nine of the cube's twelve triangles: the top is missing and so is half of the side at x = 0.
    // That lets sun and sky in and lets paths escape. The temperatures and albedos below therefore
    // have nine entries.
    scene.add_mesh(corners, {},
                   {{0, 2, 1}, {0, 3, 2}, {0, 1, 5}, {0, 5, 4}, {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}},
                   0, {});
    scene.build();
    scene.primitive_inputs().set_primitive_temperatures(std::vector<float>(9, 300.0f), 9);
    scene.primitive_inputs().set_thermal_mode(false, {550.0f});
    const struct {
        int32_t band_type, n_samples;
        EnergyBalancePassLimits limits;
    } cases[] = {{0, 200, {64, 4}}, {0, 3, {16, 4}}, {0, 130, {1, 1}}, {1, 100, {128, 2}}, {0, 64, {64, 64}}};
    for (const auto& c : cases) {
        EnergyBalanceDispatch dispatch;
        dispatch.band_type = c.band_type;
        dispatch.n_samples = c.n_samples;
        dispatch.max_depth = 2;
        dispatch.sun_irradiance = {800.0f};
        dispatch.sky_radiance = {50.0f};
        // The direction already has unit length, 0.25 + 0.75 = 1, and stands 60 degrees above the
        // horizon.
        dispatch.sun_dir[0] = 0.5f;
        dispatch.sun_dir[2] = 0.8660254f;
        dispatch.albedos = std::vector<float>(9, 0.5f);
        std::vector<float> sunlit_one, sunlit_passes;
        // This run is the reference in one dispatch. The largest case has 9 x 200 = 1,800 samples,
        // well under the regular bounds of 65,536 per dispatch and 1,024 per primitive.
        scene.set_energy_balance_pass_limits({});
        dispatch.sunlit_fraction = &sunlit_one;
        const EnergyBalanceTransportResult one = scene.run_energy_balance_device(dispatch);
        // The copy has to be taken here: the state belongs to the scene, and the second run
        // replaces it. Holding a reference would compare the second run with itself.
        const std::vector<float> direct_one = scene.energy_balance_state().direct_top;
        scene.set_energy_balance_pass_limits(c.limits);
        dispatch.sunlit_fraction = &sunlit_passes;
        const EnergyBalanceTransportResult passes = scene.run_energy_balance_device(dispatch);
        // The limits belong to the scene and not to the dispatch, so they would stay in force for
        // later runs if they were not set back.
        scene.set_energy_balance_pass_limits({});
        // No tolerance is allowed. Float addition depends on its order, so a split run matches
        // only if it adds the samples in the same sequence, continuing from the carried sums.
        EXPECT_EQ(passes.top, one.top) << c.n_samples << " samples";
        EXPECT_EQ(passes.bottom, one.bottom) << c.n_samples << " samples";
        EXPECT_EQ(sunlit_passes, sunlit_one) << c.n_samples << " samples";
        EXPECT_EQ(scene.energy_balance_state().direct_top, direct_one) << c.n_samples << " samples";
        // Two runs that both returned only zeros would pass the equalities above, so at least one
        // face must have received something.
        EXPECT_GT(*std::max_element(one.top.begin(), one.top.end()), 0.0f);
    }
}

}  // namespace
}  // namespace orvik::vulkan
