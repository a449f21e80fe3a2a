// The microwave wavefront: its checks of the caller's tables, the dispatch
// of large batches, the GLSL twins of the per-ray physics and of the walk
// (core/transport/microwave_walk.h, ray by ray over a host tracer), and flat
// soil against the host reference built from the same functions and the
// surface.microwave soil rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/microwave_request.h"
#include "core/shading/pcg32.h"
#include "core/transport/microwave_walk.h"
#include "backends/vulkan/transport/microwave.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "models/microwave_evaluators.h"
#include "models/microwave_wavefront.h"
#include "tests/backends/vulkan/twins/microwave_twin_records.h"
#include "tests/support/expect_error.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using namespace orvik::surface;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

// A request of one ray over S = 2 soils, R = 3 nodes, no vegetation or trunks.
MicrowaveWavefrontRequest one_ray_request() {
    // Two soils by three nodes give 2 x 3 x 4 = 24 values in the passive and active tables and 2 x
    // 3 x 2 = 12 in the smooth and dihedral ground ones. The tests below start from this request
    // and break one rule at a time, so it has to stay acceptable.
    MicrowaveWavefrontRequest r;
    r.soil_count = 2;
    r.response_table_size = 3;
    r.origins = {0, 0, 10, 0};
    r.directions = {0, 0, -1, 0};
    r.material_map = {0};
    r.passive_soil_table.assign(24, 0.0f);
    r.active_soil_table.assign(24, 0.0f);
    r.smooth_soil_table.assign(12, 0.0f);
    r.dihedral_ground_table.assign(12, 0.0f);
    return r;
}

// Several cases break two rules at once, and the message that comes back shows which check ran
// first.
TEST(MicrowaveRequest, ChecksDimensionsShapesAndTableSizesInOrder) {
    const std::string dimensions = "Vulkan microwave wavefront received invalid dimensions";
    const std::string shape = "Vulkan microwave origins and directions must have shape (N, 4)";
    const std::string soil = "Vulkan microwave soil response tables have invalid sizes";
    const std::string classes = "Vulkan microwave vegetation/trunk data has invalid sizes";
    // Each entry pairs a change to a good request with the whole message it must raise. The text
    // is compared in full, so rewording a message in the checker fails here.
    const std::pair<std::function<void(MicrowaveWavefrontRequest&)>, std::string> cases[] = {
        {[](auto& r) { r.response_table_size = 1; }, dimensions},
        {[](auto& r) { r.max_depth = 0; }, dimensions},
        {[](auto& r) { r.trunk_count = -1; }, dimensions},
        // Dimensions come before shapes and shapes before tables.
        {[](auto& r) { r.soil_count = -1, r.origins.pop_back(); }, dimensions},
        {[](auto& r) { r.origins.pop_back(), r.passive_soil_table.pop_back(); }, shape},
        {[](auto& r) { r.directions.push_back(0); }, shape},
        {[](auto& r) { r.passive_soil_table.pop_back(); }, soil},
        {[](auto& r) { r.smooth_soil_table.push_back(0); }, soil},
        {[](auto& r) { r.dihedral_ground_table.pop_back(); }, classes},
        {[](auto& r) { r.vegetation_count = 1; }, classes},
        {[](auto& r) { r.trunk_count = 1; }, classes},
        {[](auto& r) { r.trunk_dihedral_scattering.assign(1, 0.0f); }, classes},
        // Rays before tables, sizes before values.
        {[](auto& r) { r.origins[1] = NAN, r.passive_soil_table.pop_back(); },
         "Vulkan microwave origins contains a non-finite value"},
        {[](auto& r) { r.directions = {0, 0, 0, 1}; }, "Vulkan microwave directions contains a zero direction"},
        {[](auto& r) { r.passive_soil_table[0] = NAN, r.smooth_soil_table.pop_back(); }, soil},
        {[](auto& r) { r.dihedral_ground_table[11] = INFINITY; },
         "Vulkan microwave dihedral_ground_table contains a non-finite value"},
    };
    // The untouched request has to pass and report its one ray. Otherwise the cases below could
    // throw for a reason other than their own change.
    EXPECT_EQ(check_microwave_request(one_ray_request()), 1u);
    for (const auto& [change, message] : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        MicrowaveWavefrontRequest r = one_ray_request();
        change(r);
        EXPECT_THAT([&] { check_microwave_request(r); }, ThrowsMessage<std::invalid_argument>(message)) << message;
    }
    // The fourth value of a ray is not read.
    MicrowaveWavefrontRequest padded = one_ray_request();
    padded.origins[3] = NAN;
    padded.directions[3] = NAN;
    EXPECT_EQ(check_microwave_request(padded), 1u);
    // An empty batch tests no table.
    MicrowaveWavefrontRequest empty = one_ray_request();
    // The passive table is emptied as well, which would be refused if there were a ray. A return
    // of 0 therefore shows that the ray count is settled before the table sizes are looked at.
    empty.origins.clear();
    empty.directions.clear();
    empty.passive_soil_table.clear();
    EXPECT_EQ(check_microwave_request(empty), 0u);
}

// The counterpart of the refusals above: with a trunk count of one, the trunk tables become
// mandatory and are accepted at these sizes. The response table is 1 trunk x 3 nodes x 4 columns =
// 12 values, and the one class adds a single LUT record of eight words.
TEST(MicrowaveRequest, OneTrunkTakesItsDihedralTable) {
    MicrowaveWavefrontRequest r = one_ray_request();
    r.trunk_count = 1;
    r.trunk_parameters.assign(8, 0.0f);
    r.trunk_response_table.assign(12, 0.0f);
    r.lut_info.assign(8, 0u);
    r.trunk_dihedral_scattering.assign(131584, 0.0f);
    EXPECT_EQ(check_microwave_request(r), 1u);
}

// The indices the program reads from the caller's tables, unchecked on the
// device, are checked here: a map entry beyond the classes and a LUT record
// reaching past its tables are refused.
TEST(MicrowaveRequest, RefusesMapEntriesAndLutRecordsOutsideTheirTables) {
    // Class numbers run on from soils to vegetation. With two soils and one vegetation class, 0
    // and 1 are soils, 2 is the vegetation, -1 is no class, and 3 is the first number out of
    // range.
    MicrowaveWavefrontRequest r = one_ray_request();
    r.vegetation_count = 1;
    r.vegetation_parameters.assign(8, 0.0f);
    // Words 3 to 5 hold the incident, scattered and azimuth bin counts. The tables below are sized
    // exactly for them with starts of zero, so moving a start by one or dropping one value already
    // reaches outside.
    r.lut_info = {0, 0, 0, 2, 3, 4, 0, 0};  // 2 x 3 x 4 cells
    // Sixteen floats for each of the 24 cells, since a cell holds a 4 x 4 matrix. The cosine CDF
    // has one row of 3 per incident bin, the azimuth CDF one row of 4 per incident and scattered
    // pair.
    r.mueller_lut.assign(2 * 3 * 4 * 16, 0.0f);
    r.cosine_cdf.assign(2 * 3, 0.0f);
    r.azimuth_cdf.assign(2 * 3 * 4, 0.0f);
    r.material_map = {-1, 0, 1, 2};
    EXPECT_EQ(check_microwave_request(r), 1u);
    // The start of 0xFFFFFFFF catches a bounds check done in 32 bits: adding a table length of 24
    // would wrap to 23 and seem to fit. A single zero bin count beside nonzero ones is refused
    // too, and is not taken to mean a class without tables.
    const std::pair<std::function<void(MicrowaveWavefrontRequest&)>, std::string> cases[] = {
        {[](auto& q) { q.material_map[1] = 3; }, "material map entry 1 (3) is neither -1 nor"},
        {[](auto& q) { q.material_map[0] = -2; }, "material map entry 0 (-2)"},
        {[](auto& q) { q.lut_info[0] = 1; }, "LUT record 0 reaches outside"},
        {[](auto& q) { q.cosine_cdf.pop_back(); }, "LUT record 0 reaches outside"},
        {[](auto& q) { q.lut_info[2] = 0xFFFFFFFFu; }, "LUT record 0 reaches outside"},
        {[](auto& q) { q.lut_info[5] = 0; }, "LUT record 0 reaches outside"},
    };
    for (const auto& [change, message] : cases) {
        MicrowaveWavefrontRequest bad = r;
        change(bad);
        // Only part of the message is matched here, enough to name the entry or record at fault.
        EXPECT_THAT([&] { check_microwave_request(bad); }, ThrowsMessage<std::invalid_argument>(HasSubstr(message)))
            << message;
    }
    // A class without tables needs none.
    r.lut_info = {0, 0, 0, 0, 0, 0, 0, 0};
    // The two CDF tables keep their old values, so unused entries are accepted as long as no
    // record points outside its tables.
    r.mueller_lut.clear();
    EXPECT_EQ(check_microwave_request(r), 1u);
}

TEST(MicrowaveDispatch, FoldsLargeBatchesWithTheWidthPushed) {
    // At 64 rays to a group this is 65536 groups, one more than the 65535 that fit in one
    // dimension here. The grid becomes 65535 x 2, which covers more groups than are needed.
    const uint32_t rays = 64u * 65536u;
    const DispatchGrid grid = microwave_dispatch_grid(rays);
    EXPECT_EQ(grid.x, 65535u);
    EXPECT_EQ(grid.y, 2u);
    EXPECT_EQ(grid.z, 1u);
    // The repetition count goes in as -2 and must come out as 0, as checked below.
    const MicrowavePushConstants push = microwave_push(one_ray_request(), rays, -2, 10.0f, 20.0f, -1.0f, 30.0f);
    uint32_t at_36;
    // The width is read by byte offset and not by field name, because the shader finds push
    // constants by offset. Moving a field ahead of it would break the device side while host code
    // still compiled. With two rows of groups, the ray index can't be rebuilt without this width.
    std::memcpy(&at_36, reinterpret_cast<const char*>(&push) + 36, sizeof at_36);
    EXPECT_EQ(at_36, 65535u);
    EXPECT_EQ(push.ray_count, rays);
    EXPECT_EQ(push.num_repetitions, 0);
    EXPECT_EQ(push.bottom_height, -1.0f);
    EXPECT_EQ(push.top_height, 30.0f);
    // The 65th ray needs a second group, so the division rounds up.
    EXPECT_EQ(microwave_dispatch_grid(65).x, 2u);
}

// Each case is evaluated by the GLSL twin on the device and by the shared host functions, and the
// two results are compared function by function. Integer results must be equal, while floats get a
// bound suited to their size.
TEST_F(TwinTest, MicrowavePhysicsMatchesTheHost) {
    // Tables: 2 classes x 5 nodes x 4 columns each, and CDF rows with an
    // empty (all-zero) row among them.
    const int32_t nodes = 5;
    // The table number shifts the phase of the sine, so a read from the wrong table, row or column
    // gives a different value and can't pass unnoticed.
    std::vector<float> tables[4];
    for (int t = 0; t < 4; ++t) {
        for (int k = 0; k < 2 * nodes * 4; ++k) tables[t].push_back(std::sin(0.37f * k + t) * 100.0f);
    }
    // Three rows of four bins. The first repeats 0.4, which makes a bin of zero weight, the second
    // is the empty row, and the third ends at 2, so a row's total can't be taken to be 1.
    const std::vector<float> cosine_cdf{0.1f, 0.4f, 0.4f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.5f, 2.0f, 2.0f};
    std::vector<float> azimuth_cdf;
    // Twelve rows, one for each of the 3 x 4 incident and scattered pairs. Rows 1, 6 and 11 are
    // all zero, and the others climb in equal steps to 3(k + 1), so their totals differ from row
    // to row.
    for (int k = 0; k < 12; ++k) {
        for (int j = 1; j <= 3; ++j) azimuth_cdf.push_back(k % 5 == 1 ? 0.0f : static_cast<float>(j * (k + 1)));
    }
    std::vector<MicrowaveCase> cases;
    Pcg32 draw;
    // A fixed seed gives the same cases on each run, so a failing index can be looked up again.
    draw.seed(38, 5);
    // The first eleven cases take these cosines: both ends, values on and near table nodes, a
    // grazing 1e-6, and the inputs 2 and NaN that are no cosine at all. Host and device have to
    // treat those alike too.
    const float mus[] = {0.0f, 1.0f, -1.0f, 0.5f, 0.25f, 0.999f, 1e-6f, 2.0f, kNaN, -0.75f, 0.8660254f};
    for (size_t k = 0; k < 220; ++k) {
        MicrowaveCase c{};
        c.mu = k < std::size(mus) ? mus[k] : 2.0f * draw.next_float() - 1.0f;
        c.nodes = nodes;
        c.row_class = static_cast<int32_t>(k % 2);
        c.table = static_cast<int32_t>(k % 4);
        // With two columns the same 40 floats are read at a shorter stride, up to 2 x 5 x 2 = 20,
        // so the index stays inside the table. The column is 0 or 1, which exists at either width.
        c.columns = k % 3 == 0 ? 2 : 4;
        c.column = static_cast<int32_t>(k % 2);
        // A negative extinction in every seventh case and a NaN length in every eleventh check
        // that both sides handle bad slab input the same way. Case 0 has both.
        c.extinction_per_m = k % 7 == 0 ? -1.0f : 3.0f * draw.next_float();
        c.length_m = k % 11 == 0 ? kNaN : 2.0f * draw.next_float();
        c.atmosphere_tau = k % 5 == 0 ? 0.0f : 0.2f * draw.next_float();
        c.air_temperature_k = 250.0f + 50.0f * draw.next_float();
        c.albedo = draw.next_float();
        c.phase_back_per_sr = 0.1f * draw.next_float();
        c.scene_value = 300.0f * draw.next_float();
        // The range of -10 to 10 radians is more than one turn either way, so the dihedral index
        // has to wrap the azimuth.
        c.azimuth = 20.0f * draw.next_float() - 10.0f;
        // Three incident cosine bins, four scattered bins, three azimuth bins
        // (none in every ninth case).
        c.incident_bins = k % 9 == 0 ? 0 : 3;
        c.scattered_bins = 4;
        c.azimuth_bins = 3;
        c.cosine_offset = 0;
        c.azimuth_offset = 0;
        // Braces evaluate their entries from left to right, which keeps the order of the draws,
        // and so the cases, fixed.
        c.u = {draw.next_float(), draw.next_float(), draw.next_float(), draw.next_float()};
        // Outside, in the hit's crown, in another; a hit on no crown, on
        // one; on either side of a crown wound either way.
        c.crown_current = static_cast<int32_t>(k % 3) - 1;
        // The four crown inputs are read off k like digits, so 36 successive cases cover every
        // combination. For k = 31 the ray is in crown 0 (31 % 3 = 1), hits crown 0 (10 % 3 = 1),
        // on a back face (3 % 2 = 1) of an inward crown (1 % 2 = 1).
        c.crown_hit = static_cast<int32_t>(k / 3 % 3) - 1;
        c.crown_back_face = static_cast<uint32_t>(k / 9 % 2);
        c.crown_inward = static_cast<uint32_t>(k / 18 % 2);
        cases.push_back(c);
    }
    // The tables are bound in the order listed, and results come back in case order, so device[i]
    // answers cases[i].
    const auto device =
        run_twin<MicrowaveResult>(*context, twin_program("twin_microwave_wavefront"), cases,
                                  {table_bytes(tables[0]), table_bytes(tables[1]), table_bytes(tables[2]),
                                   table_bytes(tables[3]), table_bytes(cosine_cdf), table_bytes(azimuth_cdf)});
    TwinComparison cmp;
    // exp and division differ from the host's by a few ulps on the device;
    // brightness temperatures of a few hundred kelvin carry 1 - t, whose
    // cancellation turns those ulps into up to 1e-4 K.
    const FloatBound transcendental{8, 1e-5f, 1e-6f};
    // The last number is the absolute allowance: 1e-4 for values in kelvin against 1e-6 for
    // transmittances, which lie near one or below.
    const FloatBound kelvin{8, 1e-5f, 1e-4f};
    for (size_t i = 0; i < cases.size(); ++i) {
        const MicrowaveCase& c = cases[i];
        const MicrowaveResult& r = device[i];
        const MicrowaveCosineNode node = microwave_cosine_node(c.nodes, c.mu);
        cmp.exact("node", i, r.node_lower, node.lower);
        cmp.close("node fraction", i, r.node_fraction, node.fraction);
        cmp.close("interpolate_cosine_table", i, r.interpolated,
                  interpolate_cosine_table(tables[c.table].data(), c.row_class, c.nodes, c.columns, c.column, c.mu),
                  FloatBound{8, 1e-5f, 1e-4f});
        // The host's transmittance is also the input of the host's emission and backscatter below.
        const float t = slab_transmittance(c.extinction_per_m, c.length_m);
        cmp.close("slab_transmittance", i, r.slab, t, transcendental);
        cmp.close("atmosphere_transmittance", i, r.atmosphere, atmosphere_transmittance(c.atmosphere_tau, c.mu),
                  transcendental);
        cmp.close("sky_brightness_k", i, r.sky, sky_brightness_k(c.air_temperature_k, c.atmosphere_tau, c.mu), kelvin);
        cmp.close("vegetation_segment_emission", i, r.emission,
                  vegetation_segment_emission(c.air_temperature_k, c.albedo, t), kelvin);
        cmp.close("vegetation_backscatter", i, r.backscatter, vegetation_backscatter(c.phase_back_per_sr, c.mu, t),
                  FloatBound{8, 1e-5f, 1e-6f});
        cmp.close("compose_passive_channel", i, r.passive,
                  compose_passive_channel(c.scene_value, c.air_temperature_k, c.atmosphere_tau, c.mu), kelvin);
        cmp.close("compose_active_channel", i, r.active_value,
                  compose_active_channel(c.scene_value, c.atmosphere_tau, c.mu), transcendental);
        // Every ninth case asks for a bin out of none, so the answer for an empty range is
        // compared as well.
        cmp.exact("uniform_bin_index", i, r.bin, uniform_bin_index(c.mu, -1.0f, 1.0f, c.incident_bins));
        // Only the first row of the cosine CDF is searched here. The other rows are reached
        // through sample_mueller_direction, which picks its row by the incident bin.
        cmp.exact("sample_cdf_bin", i, r.cdf_bin, sample_cdf_bin(cosine_cdf.data(), c.scattered_bins, c.u.x));
        const MuellerSample s =
            sample_mueller_direction(cosine_cdf.data(), azimuth_cdf.data(), c.incident_bins, c.scattered_bins,
                                     c.azimuth_bins, c.mu, c.u.x, c.u.y, c.u.z, c.u.w);
        cmp.exact("sample_mueller_direction cell", i, r.cell, s.cell);
        cmp.close("sample_mueller_direction cosine", i, r.cos_scattered, s.cos_scattered);
        cmp.close("sample_mueller_direction azimuth", i, r.sample_azimuth, s.azimuth);
        // Without incident bins there is no backscatter cell to compare, so those cases are left
        // out.
        if (c.incident_bins > 0) {
            cmp.exact("backscatter_mueller_cell", i, r.back_cell,
                      backscatter_mueller_cell(c.incident_bins, c.scattered_bins, c.azimuth_bins, c.mu));
        }
        cmp.exact("trunk_dihedral_index", i, r.dihedral, trunk_dihedral_index(c.mu, c.azimuth));
        const MicrowaveCrownStep step =
            microwave_crown_step(c.crown_current, c.crown_hit, c.crown_back_face != 0, c.crown_inward != 0);
        cmp.exact("microwave_crown_step stretch", i, r.crown_stretch, step.stretch);
        cmp.exact("microwave_crown_step after", i, r.crown_after, step.after);
    }
    // Mismatches are gathered over all cases and reported together, which shows whether one
    // function or one kind of input is at fault.
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

// A suite of its own for the tests that trace a built scene. Each one makes its own context and
// scene, so no state passes between them.
class MicrowaveSceneTest : public DeviceTest {};

// A 100 m soil square at z = 0 (material 0 -> soil 0) under rays from 10 m
// up at zenith angles 0 to 80 degrees and azimuths all round.
TEST_F(MicrowaveSceneTest, FlatSoilMatchesTheHostReferenceAtEachIncidenceCosine) {
    VulkanContext context(0, "");
    VulkanSceneManager scene(&context, kTraceShader);
    scene.add_material(0, 0, {}, 0, "");
    // Both triangles are wound counterclockwise seen from above, so the soil faces up towards the
    // rays.
    scene.add_mesh({{-50, -50, 0}, {50, -50, 0}, {-50, 50, 0}, {50, 50, 0}}, {}, {{0, 1, 2}, {1, 3, 2}}, 0, {});
    scene.build();

    // A loam with roughness, at L band; 17 table nodes over the cosine.
    const float frequency = 1.4e9f;
    const std::vector<float> soil{0.3f, 0.2f, 0.25f, 0.3f, 1.0f, 0.5f, 0.1f, 295.0f, 290.0f, 0.0f, 0.02f, 0.0f};
    const int32_t nodes = 17;
    std::vector<float> cosines;
    // Dividing by nodes - 1 puts nodes at both 0 and 1, so every cosine in between has a node on
    // either side.
    for (int k = 0; k < nodes; ++k) cosines.push_back(static_cast<float>(k) / (nodes - 1));
    const std::vector<int64_t> soil_shape{12}, cosine_shape{nodes};
    // The arrays are handed the data pointers of the vectors, which must stay alive and unchanged
    // while the tables are evaluated.
    const MicrowaveArray soil_array{soil.data(), soil_shape}, cosine_array{cosines.data(), cosine_shape};

    MicrowaveWavefrontRequest r;
    // One interaction only: the ray meets the soil and the walk ends, which is the case the
    // formula below describes.
    r.max_depth = 1;
    r.air_temperature = 260.0f;
    r.atmosphere_tau = 0.05f;
    r.soil_count = 1;
    r.response_table_size = nodes;
    r.material_map = {0};
    r.passive_soil_table = evaluate_microwave_soil(frequency, soil_array, cosine_array, false);
    r.active_soil_table = evaluate_microwave_soil(frequency, soil_array, cosine_array, true);
    r.smooth_soil_table = evaluate_microwave_soil_reflectivity(frequency, soil_array, cosine_array, false);
    // There is no trunk to use this table, but the request check wants it at full size for each
    // soil all the same.
    r.dihedral_ground_table = r.smooth_soil_table;
    std::vector<float> mus;
    for (int k = 0; k < 40; ++k) {
        const float zenith = 0.0349f * static_cast<float>(k);  // 0 to 78 degrees
        // Steps of 0.9 radians go round the circle more than five times over the 40 rays, so
        // azimuth and zenith are not tied together.
        const float azimuth = 0.9f * static_cast<float>(k);
        const float d[3] = {std::sin(zenith) * std::cos(azimuth), std::sin(zenith) * std::sin(azimuth),
                            -std::cos(zenith)};
        // Starting 10 d back from the centre keeps slanted rays on the square. The steepest slant,
        // 78 degrees, has a cosine near 0.208 and lands about 9.78 x (1 / 0.208 - 1) = 37 m out,
        // inside the 50 m edge.
        r.origins.insert(r.origins.end(), {-10.0f * d[0], -10.0f * d[1], 10.0f, 0.0f});
        r.directions.insert(r.directions.end(), {d[0], d[1], d[2], 0.0f});
        mus.push_back(std::fabs(d[2]));
    }
    for (bool active : {false, true}) {
        r.active_mode = active;
        const std::vector<float> first = scene.run_microwave_wavefront(r);
        // Compared for exact equality, so the same request has to give the same bits each time.
        EXPECT_EQ(scene.run_microwave_wavefront(r), first) << "a second run differs";
        // An assertion that stops the test, since the loop below indexes four channels for each
        // ray.
        ASSERT_EQ(first.size(), 4 * mus.size());
        for (size_t i = 0; i < mus.size(); ++i) {
            const float mu = mus[i];
            for (int c = 0; c < 4; ++c) {
                float expected;
                if (active) {
                    // In active mode all four columns are backscatter channels, read at the ray's
                    // cosine and then passed through the atmosphere.
                    const float sigma = interpolate_cosine_table(r.active_soil_table.data(), 0, nodes, 4, c, mu);
                    expected = compose_active_channel(sigma, r.atmosphere_tau, mu);
                } else if (c < 2) {
                    // Columns 0 and 1 hold the brightness temperature of the two polarisations,
                    // and columns 2 and 3 their reflectivities, hence c + 2 for the partner of
                    // channel c.
                    const float tb = interpolate_cosine_table(r.passive_soil_table.data(), 0, nodes, 4, c, mu);
                    const float reflectivity =
                        interpolate_cosine_table(r.passive_soil_table.data(), 0, nodes, 4, c + 2, mu);
                    // What leaves the soil is its own emission plus the reflected share of the
                    // sky. The atmosphere on the way up is added afterwards, in
                    // compose_passive_channel.
                    const float scene_tb =
                        tb + reflectivity * sky_brightness_k(r.air_temperature, r.atmosphere_tau, mu);
                    expected = compose_passive_channel(scene_tb, r.air_temperature, r.atmosphere_tau, mu);
                } else {
                    expected = 0.0f;  // no cross-polarised emission off a flat soil
                }
                const float device = first[4 * i + c];
                EXPECT_TRUE(std::isfinite(device)) << i << " " << c;
                // The bound is relative, about 0.003 K at 290 K. The floor of 1e-3 keeps it above
                // zero for channels expected to be 0, which get 1e-8.
                EXPECT_NEAR(device, expected, 1e-5f * std::fmax(std::fabs(expected), 1e-3f))
                    << (active ? "active" : "passive") << " ray " << i << " channel " << c << " mu " << mu;
            }
        }
    }
    // A second interaction takes the specular ray to the same sky.
    r.active_mode = false;
    // Nothing stands above the flat soil, so the reflected ray escapes. Following it for a further
    // interaction must give what the single interaction got from the sky directly, to within 0.003
    // K.
    r.max_depth = 2;
    const std::vector<float> deeper = scene.run_microwave_wavefront(r);
    r.max_depth = 1;
    const std::vector<float> single = scene.run_microwave_wavefront(r);
    for (size_t i = 0; i < deeper.size(); ++i) EXPECT_NEAR(deeper[i], single[i], 1e-5f * 300.0f) << i;
}

// The closest of a list of world triangles, by brute force: the host
// tracer of the walk's twin check.
struct HostTriangleTracer {
    // Both lists are borrowed, and they must outlive the tracer.
    const std::vector<WorldTriangle>* triangles = nullptr;
    const std::vector<uint8_t>* inward = nullptr;  // per instance (inward_crown_instances)

    // Solves for the barycentric u and v and the distance t of each triangle in turn, keeping the
    // nearest. The result starts as a miss and stays one if no triangle passes.
    MicrowaveSceneHit closest_scene_hit(Vec3f o, Vec3f d) const {
        MicrowaveSceneHit best;
        for (const WorldTriangle& tri : *triangles) {
            const Vec3f v0{tri.vertex0[0], tri.vertex0[1], tri.vertex0[2]};
            const Vec3f e1 = Vec3f{tri.vertex1[0], tri.vertex1[1], tri.vertex1[2]} - v0;
            const Vec3f e2 = Vec3f{tri.vertex2[0], tri.vertex2[1], tri.vertex2[2]} - v0;
            const Vec3f pv = cross(d, e2);
            const float det = dot(e1, pv);
            // A determinant near zero means the ray runs along the triangle's plane or the
            // triangle has no area, and dividing by it would give useless numbers. The sign is
            // ignored, so triangles are hit from either side, as the crown walls need.
            if (std::fabs(det) < 1e-12f) continue;
            const Vec3f tv = o - v0;
            const float u = dot(tv, pv) / det;
            if (u < 0.0f || u > 1.0f) continue;
            const Vec3f qv = cross(tv, e1);
            const float v = dot(d, qv) / det;
            if (v < 0.0f || u + v > 1.0f) continue;
            const float t = dot(e2, qv) / det;
            // Hits at or before kRayStart are dropped so that a ray leaving a surface doesn't find
            // that surface again. Of two triangles at the same distance, the first in the list
            // wins.
            if (t > kRayStart && t < best.t) {
                best.hit = true;
                best.t = t;
                best.normal = Vec3f{tri.normal[0], tri.normal[1], tri.normal[2]};
                best.material = tri.material_id;
                // A direction along the stored normal means the ray reaches the triangle from
                // behind. Together with the inward flag of the instance, this tells the walk
                // whether it enters or leaves a crown.
                best.back_face = dot(d, best.normal) > 0.0f;
                best.inward = (*inward)[static_cast<size_t>(tri.instance_index)] != 0;
            }
        }
        return best;
    }
};

// The triangles of an axis-aligned box, facing out (or in).
void add_box(VulkanSceneManager& scene, Float3 lo, Float3 hi, int32_t material, bool inward = false) {
    std::vector<Float3> v;
    // The bits of k choose the low or high end on x, y and z. Corner 5 is binary 101, so high x,
    // low y, high z, and the index list below relies on this numbering.
    for (int k = 0; k < 8; ++k) v.push_back({k & 1 ? hi[0] : lo[0], k & 2 ? hi[1] : lo[1], k & 4 ? hi[2] : lo[2]});
    std::vector<Int3> triangles{{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    if (inward) {
        // Swapping two corners reverses the winding, and with it the side the triangle faces.
        for (Int3& t : triangles) std::swap(t[1], t[2]);
    }
    scene.add_mesh(v, {}, triangles, material, {});
}

// Soil under a crown (wound inward) with scattering tables and beside a
// trunk, rays from above and onto the trunk's face: the program's walk and the host body
// over the same tables and streams agree ray by ray. Random choices hang
// on single-precision comparisons, so a few rays may part ways on a last
// ulp; the rest agree to rounding.
TEST_F(MicrowaveSceneTest, WalkMatchesItsHostTwinRayByRay) {
    VulkanContext context(0, "");
    VulkanSceneManager scene(&context, kTraceShader);
    // Materials 0, 1 and 2 are the soil, the crown and the trunk, in the order their meshes are
    // added.
    for (int k = 0; k < 3; ++k) scene.add_material(0, 0, {}, 0, "");
    scene.add_mesh({{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {10, 10, 0}}, {}, {{0, 1, 2}, {1, 3, 2}}, 0, {});
    // The crown floats from 2 to 4 m over the half of the soil with x below 5, and the trunk
    // stands on the soil at x = 7, clear of it.
    add_box(scene, {0, 0, 2}, {5, 10, 4}, 1, true);
    add_box(scene, {7, 4.5f, 0}, {7.5f, 5, 3}, 2);
    scene.build();

    const float frequency = 1.4e9f;
    const int32_t nodes = 9;
    std::vector<float> cosines;
    for (int k = 0; k < nodes; ++k) cosines.push_back(static_cast<float>(k) / (nodes - 1));
    const std::vector<float> soil{0.3f, 0.2f, 0.25f, 0.3f, 1.0f, 0.5f, 0.1f, 295.0f, 290.0f, 0.0f, 0.02f, 0.0f};
    const std::vector<float> trunk{0.25f, 3.0f, 0.4f, 290.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    // The trunk vector has eight values, the length of a parameter record in the request, but the
    // evaluator is told to read just the first seven.
    const std::vector<int64_t> soil_shape{12}, trunk_shape{7}, cosine_shape{nodes};
    const MicrowaveArray cosine_array{cosines.data(), cosine_shape};

    MicrowaveWavefrontRequest r;
    r.air_temperature = 260.0f;
    r.atmosphere_tau = 0.05f;
    r.soil_count = 1;
    r.vegetation_count = 1;
    r.trunk_count = 1;
    r.response_table_size = nodes;
    // One soil, one vegetation class and one trunk are numbered in that order, so the three
    // materials map to classes 0, 1 and 2.
    r.material_map = {0, 1, 2};
    r.passive_soil_table = evaluate_microwave_soil(frequency, {soil.data(), soil_shape}, cosine_array, false);
    r.active_soil_table = evaluate_microwave_soil(frequency, {soil.data(), soil_shape}, cosine_array, true);
    r.smooth_soil_table =
        evaluate_microwave_soil_reflectivity(frequency, {soil.data(), soil_shape}, cosine_array, true);
    r.dihedral_ground_table = r.smooth_soil_table;
    r.trunk_response_table = evaluate_microwave_trunk(frequency, {trunk.data(), trunk_shape}, cosine_array);
    r.vegetation_parameters = {0.4f, 0.3f, 300.0f, 0, 0, 0, 0, 0};
    r.trunk_parameters = trunk;
    // A slow sine between 0.1 and 0.9 keeps the table positive and makes distant entries differ,
    // so reading the wrong one shows.
    for (size_t k = 0; k < kTrunkDihedralValues; ++k) {
        r.trunk_dihedral_scattering.push_back(0.5f + 0.4f * std::sin(0.001f * static_cast<float>(k)));
    }
    // The crown's tables: 2 incident, 4 scattered and 3 azimuth bins, one
    // empty cosine row; the trunk has none.
    Pcg32 draw;
    draw.seed(7, 11);
    for (int k = 0; k < 2 * 4 * 3 * 16; ++k) r.mueller_lut.push_back(0.05f * draw.next_float());
    r.cosine_cdf = {0.2f, 0.5f, 0.5f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int k = 0; k < 8; ++k) {
        for (int j = 1; j <= 3; ++j) r.azimuth_cdf.push_back(static_cast<float>(j) * (1.0f + draw.next_float()));
    }
    // The trunk's specular matrices (used in one run) follow in the
    // Mueller LUT: three rows over the cosine.
    const uint32_t specular_offset = static_cast<uint32_t>(r.mueller_lut.size());
    // The start of this block, 2 x 4 x 3 x 16 = 384, had to be taken before these values were
    // appended.
    for (int k = 0; k < 3 * 16; ++k) r.mueller_lut.push_back(draw.next_float());
    // Two records of eight words, the crown's first and the trunk's second. Words 14 and 15 belong
    // to the trunk and are filled in for each run below.
    r.lut_info = {0, 0, 0, 2, 4, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

    // Rays from above over the whole scene, and rays onto the trunk's
    // x = 7 face from outside the crown.
    const size_t rays = 640;
    for (size_t i = 0; i < rays; ++i) {
        Vec3f o, d;
        // Every fourth ray, 160 of the 640, starts between the crown's side at x = 5 and the
        // trunk. Its lowest start is 3.5 m and its highest target 2.8 m, so it always travels down
        // and can go on from the upright face to the soil, making a double bounce.
        if (i % 4 == 3) {
            o = {5.5f + draw.next_float(), 4.0f + draw.next_float() * 1.5f, 3.5f + 1.5f * draw.next_float()};
            const Vec3f target{7.0f, 4.55f + 0.4f * draw.next_float(), 0.3f + 2.5f * draw.next_float()};
            d = normalize(target - o);
        } else {
            // Starts reach 1 m beyond the soil on each side, so some rays can miss the scene and
            // see only sky.
            o = {-1.0f + 12.0f * draw.next_float(), -1.0f + 12.0f * draw.next_float(), 10.0f};
            const float zenith = 1.05f * draw.next_float();
            const float azimuth = 6.2831853f * draw.next_float();
            d = {std::sin(zenith) * std::cos(azimuth), std::sin(zenith) * std::sin(azimuth), -std::cos(zenith)};
        }
        r.origins.insert(r.origins.end(), {o.x, o.y, o.z, 0.0f});
        r.directions.insert(r.directions.end(), {d.x, d.y, d.z, 0.0f});
    }

    const std::vector<WorldTriangle>& world = scene.world_triangles();
    // The second argument flags the materials that are crowns, and the result flags the instances
    // wound inward.
    const std::vector<uint8_t> inward = inward_crown_instances(scene.geometry(), std::vector<uint8_t>{0, 1, 0});
    // If the crown were not recognised as inward, the host would take entering for leaving and
    // every later comparison would mean little, so the test stops here.
    ASSERT_EQ(inward, (std::vector<uint8_t>{0, 1, 0}));
    const HostTriangleTracer tracer{&world, &inward};
    std::vector<uint32_t> lut_records(r.lut_info.begin(), r.lut_info.end());
    MicrowaveTableClasses classes;
    classes.soil_count = 1;
    classes.vegetation_count = 1;
    classes.trunk_count = 1;
    classes.response_table_size = nodes;
    // From here on the classes hold raw pointers into the request. Its vectors must not grow or be
    // replaced until the runs are over.
    classes.material_map = r.material_map.data();
    classes.material_map_size = static_cast<int32_t>(r.material_map.size());
    classes.passive_soil_table = r.passive_soil_table.data();
    classes.active_soil_table = r.active_soil_table.data();
    classes.dihedral_ground_table = r.dihedral_ground_table.data();
    classes.trunk_response_table = r.trunk_response_table.data();
    classes.trunk_dihedral_scattering = r.trunk_dihedral_scattering.data();
    classes.vegetation_records = r.vegetation_parameters.data();
    classes.trunk_records = r.trunk_parameters.data();
    classes.lut_records = lut_records.data();
    classes.mueller_lut = r.mueller_lut.data();
    classes.cosine_cdf = r.cosine_cdf.data();
    classes.azimuth_cdf = r.azimuth_cdf.data();

    struct Run {
        bool active;
        int32_t depth;
        bool specular;
    };
    // Two passive runs allow four interactions, without and with the trunk's specular matrices,
    // and the active run allows two, enough for a trunk-ground bounce.
    for (const Run run : {Run{false, 4, false}, Run{false, 4, true}, Run{true, 2, false}}) {
        const bool active = run.active;
        const int32_t depth = run.depth;
        r.active_mode = active;
        r.max_depth = depth;
        // Word 6 of the trunk's record is where its specular matrices start, counted in floats,
        // and word 7 is the number of rows. Zero rows switches them off.
        r.lut_info[14] = run.specular ? specular_offset : 0;
        r.lut_info[15] = run.specular ? 3 : 0;
        lut_records.assign(r.lut_info.begin(), r.lut_info.end());
        // The pointer is set again after the copy is refilled, because assigning to a vector may
        // move its storage.
        classes.lut_records = lut_records.data();
        const std::vector<float> device = scene.run_microwave_wavefront(r);
        ASSERT_EQ(device.size(), 4 * rays);
        MicrowaveWalkSettings settings;
        settings.active_mode = active;
        settings.max_depth = depth;
        settings.air_temperature = r.air_temperature;
        settings.atmosphere_tau = r.atmosphere_tau;
        size_t parted = 0, scattered = 0, bounced = 0;
        for (size_t i = 0; i < rays; ++i) {
            const float* o = &r.origins[4 * i];
            const float* d = &r.directions[4 * i];
            // The host goes through the same three stages for each ray: start a state, walk it
            // through the scene, then turn it into four values.
            orvik::MicrowaveRayState s = microwave_ray_start(settings, {o[0], o[1], o[2]}, {d[0], d[1], d[2]});
            Pcg32 rng;
            // The stream is seeded from the ray's index and a fixed constant that has to match the
            // shader's. With another seed the two walks would make different random choices and
            // nearly all scattered rays would part.
            rng.seed(i, 0x6d77);
            microwave_walk(tracer, classes, settings, s, rng);
            const MicrowaveResponse host = microwave_finish(settings, s);
            scattered += s.depth >= 2;
            bounced += active && host.values[0] > 0.0f && host.values[1] == 0.0f;
            bool same = true;
            // A ray counts as the same only if all four channels are finite and within 1e-4 of the
            // host, with a floor of 1e-7 for values near zero.
            for (int c = 0; c < 4; ++c) {
                const float expected = host.values[c];
                same = same && std::isfinite(device[4 * i + c]) &&
                       std::fabs(device[4 * i + c] - expected) <= 1e-4f * std::fmax(std::fabs(expected), 1e-3f);
            }
            parted += !same;
        }
        // At most 640 / 50 = 12 rays may differ, which leaves room for rounding at a random choice
        // but not for a systematic error.
        EXPECT_LE(parted, rays / 50) << (active ? "active" : "passive") << (run.specular ? " specular" : "")
                                     << ": rays whose values differ";
        if (active) {
            // These lower limits keep the comparison from passing on rays that do nothing of
            // interest: more than 640 / 20 = 32 have to take the path in question.
            EXPECT_GT(bounced, rays / 20) << "too few trunk-ground double bounces to compare";
        } else {
            EXPECT_GT(scattered, rays / 20) << "too few crown scatterings and reflections to compare";
        }
    }
}

TEST_F(MicrowaveSceneTest, RefusesUnbuiltScenesAndUncoveredMaterials) {
    VulkanContext context(0, "");
    VulkanSceneManager scene(&context, kTraceShader);
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 3, {});
    // The mesh uses material 3, so a map of three entries, for materials 0 to 2, falls one short.
    // That fault is already present at the first call, yet the unbuilt scene is what gets
    // reported.
    MicrowaveWavefrontRequest r = one_ray_request();
    r.material_map = {0, 0, 0};
    EXPECT_THAT([&] { scene.run_microwave_wavefront(r); },
                ThrowsMessage<std::runtime_error>("Vulkan: build the scene before microwave transport"));
    scene.build();
    EXPECT_THAT([&] { scene.run_microwave_wavefront(r); },
                ThrowsMessage<std::invalid_argument>("Vulkan microwave material map does not cover scene materials"));
    // A fourth entry of -1 covers material 3 without giving it a class. That is enough for the run
    // to go ahead and return four values for the one ray.
    r.material_map.push_back(-1);
    EXPECT_EQ(scene.run_microwave_wavefront(r).size(), 4u);
}

}  // namespace
}  // namespace orvik::vulkan
