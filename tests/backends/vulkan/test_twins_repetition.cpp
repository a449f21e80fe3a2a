// The repetition, fluorescence and running-tally twins against their C++
// functions: points on and beyond the tile walls, rays from above the scene
// and escaping it; SIF from sided spectra and from published fields; running
// means and squared deviations, whose standard errors match the CPU tally's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/shading/fluorescence.h"
#include "core/shading/pcg32.h"
#include "core/shading/repetition.h"
#include "core/backward_tally.h"
#include "backends/vulkan/scene/material_records.h"
#include "core/device/running_tally.h"
#include "tests/backends/vulkan/twins/tile_twin_records.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using ::testing::IsEmpty;

TEST_F(TwinTest, TileWallsWrapsAndTileEntriesMatchTheHost) {
    std::vector<TileCase> cases;
    Pcg32 draw;
    draw.seed(8, 8);
    // The last two tiles have a size of 0 in x and of -1 in y, which are no real tiles. They check
    // that both sides agree on degenerate sizes as well.
    const float sizes[][2] = {{10.0f, 20.0f}, {3.0f, 3.0f}, {0.0f, 5.0f}, {5.0f, -1.0f}};
    // On the walls and corners, just inside and outside them, far away, above the top.
    const Vec3f points[] = {{0, 0, 1},       {10, 20, 1},
                            {10, 5, 1},      {0, 20, 1},
                            {5e-5f, 5, 1},   {9.99995f, 5, 1},
                            {-1e-7f, 3, 1},  {10.0001f, 19.9999f, 1},
                            {-37.5f, 64, 2}, {1234.5f, -987.25f, 0},
                            {5, 5, 100},     {5, 5, -100},
                            {kNaN, 1, 1},    {kInf, 2, 1},
                            {1.5f, 1.5f, 50}};
    // Besides the axes there is a direction with an x component of 1e-9, for which an x wall 5
    // units away is reached only after 5e9 units, while the y wall is near.
    const Vec3f directions[] = {{1, 0, 0},  {-1, 0, 0},       {0, 1, 0},     {0, -1, 0},           {0, 0, 1},
                                {0, 0, -1}, {0.6f, -0.8f, 0}, {1e-9f, 1, 0}, {0.3f, 0.4f, -0.866f}};
    // Four tiles, 15 points and 9 directions give 540 cases. The other inputs are picked by
    // remainders of the number of cases so far, so inserting a point or direction changes them for
    // the cases after it.
    for (const auto& s : sizes) {
        for (const Vec3f& p : points) {
            for (const Vec3f& d : directions) {
                TileCase c{};
                c.origin = v4(p);
                c.direction = v4(d);
                c.scene_x_size = s[0];
                c.scene_y_size = s[1];
                // In every third case the heights are close to the largest float, so the scene is
                // practically unbounded in z. The other cases use a scene from 0 to 10, which the
                // points at z = 50 and z = 100 lie above.
                c.bottom = cases.size() % 3 ? 0.0f : -3.0e38f;
                c.top = cases.size() % 3 ? 10.0f : 3.0e38f;
                c.region_depth = static_cast<int32_t>(cases.size() % 4 == 0);
                // Gives 0, 1 and 2, and in every seventh case -2, -1 or 0. Values other than 0 and
                // 1 name neither the x nor the y walls.
                c.axis = static_cast<int32_t>(cases.size() % 3) - (cases.size() % 7 == 0 ? 2 : 0);
                c.num_repetitions = cases.size() % 5 == 0 ? 0 : 4;
                c.z_top = 10.0f;
                // Below, at and past the repetitions and the wrap bound.
                const int32_t wraps[] = {0, 3, 4, 1023, 1024};
                // The same remainder sets the repetitions above: at 0 there are 0 wraps of 0
                // allowed, at 1 there are 3 of 4, at 2 there are 4 of 4, and at 3 and 4 the wraps
                // are far past the limit.
                c.wraps_made = wraps[cases.size() % 5];
                // Must come after the line that sets 0 or 4 repetitions, as it replaces that
                // value. With 100000 allowed, 1023 and 1024 wraps are below the repetitions, and
                // only the bound on wraps can stop the ray.
                if (cases.size() % 11 == 0) c.num_repetitions = 100000;
                cases.push_back(c);
            }
        }
    }
    // Random rays start up to 100 units from a tile of 10 x 20, many tiles away, at heights from 0
    // to 40. About three quarters of them start above the top at 10. Fields not set here, such as
    // the wraps made, remain 0.
    for (int k = 0; k < 300; ++k) {
        TileCase c{};
        c.origin = v4(
            Vec3f{200.0f * draw.next_float() - 100.0f, 200.0f * draw.next_float() - 100.0f, 40.0f * draw.next_float()});
        c.direction = v4(unit_vector(draw.next_float(), draw.next_float()));
        c.scene_x_size = 10.0f;
        c.scene_y_size = 20.0f;
        c.bottom = 0.0f;
        c.top = 10.0f;
        c.axis = k % 2;
        c.num_repetitions = 3;
        c.z_top = 10.0f;
        cases.push_back(c);
    }
    const std::vector<TileResult> device = run_twin<TileResult>(*context, twin_program("twin_repetition"), cases);
    TwinComparison cmp;
    // enter_repetitive_tile divides and advances along the ray: a few ulps
    // of the coordinates, which reach 1e3.
    const FloatBound entry_bound{8, 2e-6f, 1e-5f};
    for (size_t i = 0; i < cases.size(); ++i) {
        const TileCase& c = cases[i];
        const TileResult& r = device[i];
        const Vec3f o = v3(c.origin);
        const Vec3f d = v3(c.direction);
        const SceneHeights heights{c.bottom, c.top};
        // Collects the four functions that return a point so that one loop can compare them. The
        // flag holds wrap_into_tile to identical bits, while the other three get the tolerance
        // above.
        const struct {
            const char* name;
            glsl::vec4 device;
            Vec3f host;
            bool exact;
        } points_out[] = {
            {"wrap_into_tile", r.wrapped, wrap_into_tile(o, d, c.axis, c.scene_x_size, c.scene_y_size), true},
            {"move_into_tile", r.moved, move_into_tile(o, c.scene_x_size, c.scene_y_size), false},
            {"keep_in_tile", r.kept, keep_in_tile(o, d, c.scene_x_size, c.scene_y_size), false},
            {"enter_repetitive_tile", r.entered,
             enter_repetitive_tile(o, d, c.num_repetitions, c.scene_x_size, c.scene_y_size, c.z_top), false}};
        for (const auto& p : points_out) {
            if (p.exact) {
                cmp.bits(p.name, i, p.device.x, p.host.x);
                cmp.bits(p.name, i, p.device.y, p.host.y);
                cmp.bits(p.name, i, p.device.z, p.host.z);
            } else {
                cmp.close(p.name, i, p.device.x, p.host.x, entry_bound);
                cmp.close(p.name, i, p.device.y, p.host.y, entry_bound);
                cmp.close(p.name, i, p.device.z, p.host.z, entry_bound);
            }
        }
        const WallDistance wall = tile_wall_ahead(o, d, c.scene_x_size, c.scene_y_size);
        cmp.close("tile_wall_ahead", i, r.wall, wall.distance);
        cmp.exact("tile_wall_ahead axis", i, r.wall_axis, wall.axis);
        // This overload also takes the scene heights and the number of regions the walk is in, and
        // may give another wall than the plain call before it. Both are compared for the same ray.
        const WallDistance escaped = tile_wall_ahead(o, d, c.scene_x_size, c.scene_y_size, heights, c.region_depth);
        cmp.close("tile_wall_ahead of a walk", i, r.escaped_wall, escaped.distance);
        cmp.exact("tile_wall_ahead of a walk axis", i, r.escaped_axis, escaped.axis);
        cmp.exact("clear_of_scene", i, r.clear, uint32_t{clear_of_scene(o, d, heights)});
        const WallDistance next =
            next_wrap_wall(o, d, c.scene_x_size, c.scene_y_size, heights, c.wraps_made, c.num_repetitions);
        cmp.close("next_wrap_wall", i, r.next_wall, next.distance);
        cmp.exact("next_wrap_wall axis", i, r.next_axis, next.axis);
        // Takes the same inputs as next_wrap_wall. Comparing both shows whether the reason for
        // having no next wall agrees too, not just its absence.
        cmp.exact(
            "wraps_stopped", i, r.stopped,
            uint32_t{wraps_stopped(o, d, c.scene_x_size, c.scene_y_size, heights, c.wraps_made, c.num_repetitions)});
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

TEST_F(TwinTest, PrimitiveFluorescenceMatchesTheHost) {
    // Sided spectra of 2 bands x 3 primitives per face (a negative and a NaN
    // among them), and SIF fields: a block, a constant, a NaN constant and
    // one of the wrong quantity.
    const std::vector<float> sided{0.1f, 0.2f, 0.3f, 0.4f, -0.5f, 0.6f, 1.1f, 1.2f, kNaN, 1.4f, 1.5f, 1.6f};
    // The block field covers the first two values, one for each band. The 7 lies directly behind
    // it, so a read for band 2 that ignored the length of the block would be easy to notice.
    const std::vector<float> params{0.01f, 0.02f, 7.0f};
    const std::vector<PropertyField> fields{
        {kFieldSourceConstant, kFieldValueSpectral, kQuantitySifEmission, 0, 2, 0.0f, -1},
        {kFieldSourceConstant, kFieldValueSpectral, kQuantitySifEmission, -1, 1, 0.05f, -1},
        {kFieldSourceConstant, kFieldValueSpectral, kQuantitySifEmission, -1, 1, kNaN, -1},
        {kFieldSourceConstant, kFieldValueSpectral, 1, 0, 2, 0.0f, -1}};
    // The device gets packed records made from the same fields that the host reads directly below,
    // so this test also covers the packing of the fields.
    const auto [device_fields, device_closures] = pack_property_and_surface_records(fields, {});
    std::vector<FluorescenceCase> cases;
    // The full table has 2 faces x 2 bands x 3 primitives = 12 values. A count of 11 is one short
    // of that, and 0 stands for no sided spectra at all.
    for (int32_t sided_count : {0, 12, 11}) {
        for (int32_t source : {-1, 0, 2}) {
            for (int32_t published : {-1, 0}) {
                // Primitives run from -1 to 3 and bands from -1 to 2, so each index is taken one
                // step outside its range on both sides.
                for (int32_t element = -1; element <= 3; ++element) {
                    for (int32_t band = -1; band <= 2; ++band) {
                        FluorescenceCase c{};
                        c.param_count = static_cast<int32_t>(params.size());
                        c.field_count = static_cast<int32_t>(fields.size());
                        c.sided_count = sided_count;
                        c.sif_bands = 2;
                        c.n_primitives = 3;
                        c.source_index = source;
                        c.absorption_partition_field = published;
                        c.fluorescence_yield_field = published;
                        // Runs from -1 to 3: no field, then each of the four fields, the one of
                        // the wrong quantity included. The reverse field runs over 0 to 2 with
                        // another period, so the two faces combine differently from case to case.
                        c.sif_normal_field = static_cast<int32_t>(cases.size() % 5) - 1;
                        c.sif_reverse_field = static_cast<int32_t>(cases.size() % 3);
                        // Even cases leave the global id at -1 and give only primitive_id; odd
                        // cases give both with the same value.
                        c.global_primitive_id = cases.size() % 2 ? element : -1;
                        c.primitive_id = element;
                        c.band = band;
                        // The face changes after every two cases and the global id with each one.
                        // Four cases in a row thus cover front without and with a global id, then
                        // back without and with it.
                        c.back_face = static_cast<uint32_t>(cases.size() / 2 % 2);
                        cases.push_back(c);
                    }
                }
            }
        }
    }
    const std::vector<FluorescenceResult> device =
        run_twin<FluorescenceResult>(*context, twin_program("twin_fluorescence"), cases,
                                     {table_bytes(params), table_bytes(device_fields), table_bytes(device_closures),
                                      table_bytes(pack_thermal_closure_records({})), table_bytes(sided)});
    TwinComparison cmp;
    for (size_t i = 0; i < cases.size(); ++i) {
        const FluorescenceCase& c = cases[i];
        MaterialTablesView view;
        view.fields = fields.data();
        view.field_count = c.field_count;
        view.params = SpectralParamsView{params.data(), c.param_count};
        FluorescenceInputsView in;
        // Without sided spectra the host gets a null pointer together with the count of 0. The
        // device still has the full buffer bound and has only the count to go by.
        in.sided_spectra = c.sided_count > 0 ? sided.data() : nullptr;
        in.sided_count = c.sided_count;
        in.sif_bands = c.sif_bands;
        in.n_primitives = c.n_primitives;
        in.source_index = c.source_index;
        in.absorption_partition_field = c.absorption_partition_field;
        in.fluorescence_yield_field = c.fluorescence_yield_field;
        in.sif_normal_field = c.sif_normal_field;
        in.sif_reverse_field = c.sif_reverse_field;
        ShadingContext ctx;
        ctx.global_primitive_id = c.global_primitive_id;
        ctx.primitive_id = c.primitive_id;
        ctx.band = c.band;
        ctx.back_face = static_cast<uint8_t>(c.back_face);
        const FluorescenceSample f = primitive_fluorescence(view, in, ctx);
        cmp.bits("normal_face", i, device[i].normal_face, f.normal_face);
        cmp.bits("reverse_face", i, device[i].reverse_face, f.reverse_face);
        cmp.bits("value", i, device[i].value, f.value);
        cmp.exact("source", i, device[i].source, f.source);
        cmp.exact("valid", i, device[i].valid, uint32_t{f.valid});
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

// The device keeps a running mean and sum of squared deviations per element;
// the standard error it gives equals the CPU tally's from sums and squares.
TEST_F(TwinTest, RunningTalliesMatchTheHostAndTheCpuStandardError) {
    std::vector<TallyCase> cases;
    Pcg32 draw;
    draw.seed(4, 40);
    for (int k = 0; k < 400; ++k) {
        TallyCase c{};
        // The first four cases have 0, 1, 2 and 3 samples. The others have from 2 up to
        // kTallySamples, as the remainder ends at kTallySamples - 2.
        c.count = k < 4 ? k : 2 + static_cast<int32_t>(draw.next_u32() % (kTallySamples - 1));
        // Spreads from none (equal samples) to wide, on offsets up to 1e4.
        const float offset = k % 3 == 0 ? 0.0f : std::pow(10.0f, static_cast<float>(k % 5));
        const float spread = k % 7 == 0 ? 0.0f : 0.001f + draw.next_float();
        // The whole array is filled even when the count is smaller, so samples beyond the count
        // would change the result if they were added. With an offset of 0 they lie on both sides
        // of 0.
        for (uint32_t s = 0; s < kTallySamples; ++s) c.samples[s] = offset + spread * (draw.next_float() - 0.3f);
        cases.push_back(c);
    }
    const std::vector<TallyResult> device = run_twin<TallyResult>(*context, twin_program("twin_running_tally"), cases);
    TwinComparison cmp;
    const FloatBound tally_bound{16, 1e-5f, 1e-6f};
    for (size_t i = 0; i < cases.size(); ++i) {
        const TallyCase& c = cases[i];
        float mean = 0.0f;
        float squared_deviations = 0.0f;
        // The last argument is the number of samples already added, so it starts at 0. For the
        // samples 1 and 3 the mean goes from 1 to 2 and the sum of squared deviations from 0 to 2.
        for (int32_t k = 0; k < c.count; ++k) running_tally_add(mean, squared_deviations, c.samples[k], k);
        cmp.close("mean", i, device[i].mean, mean, tally_bound);
        // The sum is of terms of either sign's rounding: near 0 it is
        // compared relative to the squared scale of the samples.
        const float scale = std::fabs(mean) * std::fabs(mean) * static_cast<float>(c.count);
        cmp.close("squared_deviations", i, device[i].squared_deviations, squared_deviations,
                  FloatBound{16, 1e-5f, 1e-6f * scale + 1e-7f});
        // The standard error divides by n - 1 and does not exist for fewer than two samples. Mean
        // and squared deviations of such cases have been compared by now.
        if (c.count < 2) continue;
        // The CPU backward tracer's tally of the same samples, one pixel of one band.
        const OpticalOutputSelection selection{true, false, false, 0};
        ImageTally image(1, selection);
        SampleTally sample;
        for (int32_t k = 0; k < c.count; ++k) {
            // The sample tally is emptied before each value and handed to the image after it.
            // Without the reset, values would add up within one sample, and the spread between
            // samples would be lost.
            sample.reset(1, selection);
            sample.add(0, c.samples[k], 0, 0, selection);
            image.accumulate(0, 1, sample, selection);
        }
        OpticalBackwardResult result;
        // A failed assertion ends the test here, before the differences gathered so far are
        // reported.
        ASSERT_TRUE(image.finalize(result, c.count, selection));
        const double n = c.count;
        // Standard error from the sum of squared deviations S: sqrt(S / ((n - 1) n)). For the
        // samples 1 and 3, S is 2 and n is 2, which gives 1. The maximum with 0 keeps a slightly
        // negative sum from turning into NaN.
        const float device_error = static_cast<float>(
            std::sqrt(std::max(0.0, static_cast<double>(device[i].squared_deviations)) / ((n - 1.0) * n)));
        // Welford in float against sums in double: agreement to single
        // precision of the mean's scale.
        cmp.close("standard error", i, device_error, result.standard_error[0],
                  FloatBound{16, 1e-3f, 2e-6f * std::fabs(mean)});
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

}  // namespace
}  // namespace orvik::vulkan
