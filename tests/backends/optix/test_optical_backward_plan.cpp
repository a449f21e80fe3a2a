// The host decisions of the backward image on OptiX: the variant a scene
// runs, the kind its key covers, how an image is cut into launches, the
// sizes refused before any allocation and the finished statistics.
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/transport/optical_backward.h"
#include "tests/support/expect_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace orvik::optix;
using orvik::OpticalOutputSelection;
using orvik::test::outcome;
namespace kind = orvik::backend;

// Checks the planning done on the host before a backward image is launched, using plain values
// only, so no device is opened. Small scene descriptions go to the slot choice, and the chosen
// slot then goes on to the key functions. Image sizes go to the batch planner, whose rows per
// launch are the limit under which a pass is cut into launch spans. The remaining tests hold the
// output size check to its exact 32-bit edge and the closing arithmetic to hand-computed sums.
// Most expectations are tables of cases, with a label or the inputs streamed into the failure
// text.
BackwardSceneFacts facts(std::uint8_t emission, bool textured, std::uint8_t profile, std::int32_t bands = 2) {
    BackwardSceneFacts f;
    f.emission_mode = emission;
    f.textured = textured;
    f.profile = profile;
    f.bands = bands;
    f.width = 4;
    f.height = 3;
    return f;
}

TEST(BackwardVariant, SlotAndKeyKindOfEachSceneKind) {
    struct Case {
        const char* name;
        BackwardSceneFacts facts;
        bool diffuse;
        int slot;
        std::uint8_t key_kind;
    };
    // Takes the scene by value and returns the changed copy, so a case can set flags that facts()
    // has no parameter for while staying a single initializer in the table.
    auto with = [](BackwardSceneFacts f, auto change) {
        change(f);
        return f;
    };
    // The key kind is not simply the profile passed in. An untextured thermal scene with a sampled
    // profile is keyed constant, a textured one with a state profile is keyed reconstructed, and
    // the turbid cases are keyed reconstructed whatever their profile. The slot alone does not
    // settle it either: kBackwardDynamic appears here with sampled, reconstructed and constant
    // keys.
    const Case cases[] = {
        {"reflected sampled", facts(0, true, kind::kFieldKindSampled), false, kBackwardReflectedSampled,
         kind::kFieldKindSampled},
        {"reflected sampled, 128 bands", facts(0, true, kind::kFieldKindSampled, 128), false, kBackwardReflectedSampled,
         kind::kFieldKindSampled},
        // Past 128 bands the same scene runs the dynamic program under a sampled key.
        {"reflected sampled, 129 bands", facts(0, true, kind::kFieldKindSampled, 129), false, kBackwardDynamic,
         kind::kFieldKindSampled},
        {"reflected reconstructed", facts(0, true, kind::kFieldKindReconstructed), false,
         kBackwardReflectedReconstructed, kind::kFieldKindReconstructed},
        {"reflected textured, state profile", facts(0, true, kind::kFieldKindState), false, kBackwardDynamic,
         kind::kFieldKindReconstructed},
        {"thermal sampled", facts(1, true, kind::kFieldKindSampled), false, kBackwardThermalSampled,
         kind::kFieldKindSampled},
        {"thermal reconstructed", facts(1, true, kind::kFieldKindReconstructed), false, kBackwardDynamic,
         kind::kFieldKindReconstructed},
        {"thermal untextured", facts(1, false, kind::kFieldKindSampled), false, kBackwardThermal,
         kind::kFieldKindConstant},
        {"thermal untextured, stateful",
         with(facts(1, false, kind::kFieldKindState), [](auto& f) { f.stateful = true; }), false, kBackwardThermal,
         kind::kFieldKindState},
        {"passive sampled", facts(2, true, kind::kFieldKindSampled), false, kBackwardPassiveSampled,
         kind::kFieldKindSampled},
        {"SIF state", with(facts(2, false, kind::kFieldKindState), [](auto& f) { f.stateful = true; }), false,
         kBackwardSifState, kind::kFieldKindState},
        {"SIF only, plain", facts(2, false, kind::kFieldKindConstant), true, kBackwardDynamic,
         kind::kFieldKindConstant},
        {"reflected diffuse", facts(0, false, kind::kFieldKindConstant), true, kBackwardDynamicDiffuse,
         kind::kFieldKindConstant},
        {"reflected, not diffuse", facts(0, false, kind::kFieldKindConstant), false, kBackwardDynamic,
         kind::kFieldKindConstant},
        {"reflected diffuse, 500 bands", facts(0, false, kind::kFieldKindConstant, 500), true, kBackwardDynamicDiffuse,
         kind::kFieldKindConstant},
        // Media decide alone: turbid slots whatever profile and band count.
        {"turbid diffuse", with(facts(0, false, kind::kFieldKindSampled), [](auto& f) { f.turbid = true; }), true,
         kBackwardDynamicTurbidDiffuse, kind::kFieldKindReconstructed},
        {"turbid textured", with(facts(0, true, kind::kFieldKindSampled), [](auto& f) { f.turbid = true; }), true,
         kBackwardDynamicTurbid, kind::kFieldKindReconstructed},
        {"homogeneous",
         with(facts(0, false, kind::kFieldKindConstant), [](auto& f) { f.turbid = f.homogeneous = true; }), true,
         kBackwardDynamicTurbid, kind::kFieldKindReconstructed},
        {"turbid thermal", with(facts(1, false, kind::kFieldKindConstant), [](auto& f) { f.turbid = true; }), true,
         kBackwardDynamicTurbid, kind::kFieldKindReconstructed},
    };
    for (const Case& c : cases) {
        int asked = 0;
        // The diffuse answer is handed over as a callback rather than a value, so the test can
        // count how often the selection needs it. Scenes settled by their flags must leave the
        // counter at 0.
        const int slot = select_backward_slot(c.facts, [&] {
            ++asked;
            return c.diffuse;
        });
        EXPECT_EQ(slot, c.slot) << c.name;
        // The key kind is derived from the slot just selected, not from the expected one, so a
        // wrong slot can make this line fail as well; look at the slot failure first.
        EXPECT_EQ(backward_key_kind(c.facts, slot), c.key_kind) << c.name;
        // The material query is asked only for the diffuse candidates.
        const bool candidate = !c.facts.textured && !c.facts.stateful && c.facts.emission_mode == 0 &&
                               !(c.facts.turbid && c.facts.homogeneous);
        // An exact count also catches a repeated query. The turbid diffuse case asks once, while
        // the homogeneous one asks zero times although its callback would answer true.
        EXPECT_EQ(asked, candidate ? 1 : 0) << c.name;
    }
}

TEST(BackwardVariant, KeyNamesProgramKindAndCapacity) {
    // 64 characters is the length of a SHA-256 digest in hex. The identity does not show up in the
    // key text; it has to come back unchanged in the coverage part of the result.
    const std::string identity(64, 'a');
    const auto key = [&](const BackwardSceneFacts& f, int slot) {
        return backward_program_key(f, slot, kind::kFieldWorkflowOpticalSurface, identity).key;
    };
    // At 128 and 129 bands the slots differ, yet the two keys differ only in the band field. The
    // key spells out kind and band count, not the slot that was chosen.
    EXPECT_EQ(key(facts(0, true, kind::kFieldKindSampled, 128), kBackwardReflectedSampled),
              "optix:optical_surface:mesh:sampled:128:v1");
    EXPECT_EQ(key(facts(0, true, kind::kFieldKindSampled, 129), kBackwardDynamic),
              "optix:optical_surface:mesh:sampled:129:v1");
    // The profile here is constant, but turbid media turn the geometry field from mesh into turbid
    // and the kind into reconstructed. The band count 7 is carried over as it is.
    BackwardSceneFacts turbid = facts(0, false, kind::kFieldKindConstant, 7);
    turbid.turbid = true;
    EXPECT_EQ(key(turbid, kBackwardDynamicTurbid), "optix:optical_surface:turbid:reconstructed:7:v1");
    EXPECT_EQ(backward_program_key(turbid, kBackwardDynamicTurbid, kind::kFieldWorkflowOpticalSurface, identity)
                  .coverage.identity_sha256,
              identity);
}

TEST(BackwardBatch, RowsPerLaunchWithinThePathCap) {
    // The non-dynamic cap is 4,194,304 paths, which is 2^22. The dynamic cap is 536,870,912
    // divided by 12 times the bands, held between 1 and that same 2^22. With 50,000,000 bands the
    // divisor is 600,000,000, so the quotient is 0 and is raised to 1.
    EXPECT_EQ(backward_path_cap(false, 128), 4194304);
    EXPECT_EQ(backward_path_cap(true, 2), 4194304);             // 22,369,621 clamped
    EXPECT_EQ(backward_path_cap(true, 1000), 44739);            // 536,870,912 / 12,000
    EXPECT_EQ(backward_path_cap(true, 50000000), 1);            // at least one path
    struct Case {
        bool dynamic;
        std::int32_t bands, width, height;
        std::int32_t rows, paths, launches;
    };
    // Rows are the cap divided by the width, rounded down and limited to the height; paths are
    // rows times width; launches are the height divided by rows, rounded up. For 1000 x 100 at
    // 1000 bands, 44739 / 1000 gives 44 rows, 44,000 paths and 3 launches of 44, 44 and 12 rows.
    const Case cases[] = {
        {false, 3, 640, 480, 480, 307200, 1},     {false, 3, 4096, 4096, 1024, 4194304, 4},
        {false, 3, 3000, 3000, 1398, 4194000, 3},  // the last launch has the 204 rows left
        {true, 1000, 1000, 100, 44, 44000, 3},    {true, 1000, 44739, 5, 1, 44739, 5},
        {false, 1, 4194304, 2, 1, 4194304, 2},
    };
    for (const Case& c : cases) {
        const BackwardBatch b = plan_backward_batch(c.dynamic, c.bands, c.width, c.height);
        EXPECT_EQ(b.rows_per_launch, c.rows) << c.width << " x " << c.height;
        EXPECT_EQ(b.paths_per_launch, c.paths) << c.width << " x " << c.height;
        EXPECT_EQ(b.launches_per_pass, c.launches) << c.width << " x " << c.height;
    }
    // A row is never split: a wider one would outgrow the launch buffers.
    EXPECT_EQ(outcome([] { plan_backward_batch(false, 1, 4194305, 1); }),
              "invalid: sensor width 4194305 exceeds the 4194304 paths of one launch");
    // The width limit follows the band count: 44739 passes in the table above as one row per
    // launch, and one pixel more is refused.
    EXPECT_EQ(outcome([] { plan_backward_batch(true, 1000, 44740, 1); }),
              "invalid: sensor width 44740 exceeds the 44739 paths of one launch");
    EXPECT_EQ(outcome([] { plan_backward_batch(false, 1, 0, 5); }),
              "invalid: sensor image size must be positive, got 0 x 5");
    EXPECT_EQ(outcome([] { plan_backward_batch(false, 1, 5, 0); }),
              "invalid: sensor image size must be positive, got 5 x 0");
}

TEST(BackwardBatch, PassLaunchesCoverTheirRowSamplesOnceInSampleOrder) {
    // (rows per launch, height, first, count): passes starting and ending
    // inside a sample, across several, of whole samples, and launches split
    // by the row batch.
    struct Case {
        std::int32_t rows_per_launch, height;
        std::int64_t first, count;
        std::size_t launches;
    };
    // With 8 rows per launch and height 8, first 5 and count 29 cover units 5 to 33: rows 5 to 7
    // of sample 0, samples 1 to 3 whole, then rows 0 and 1 of sample 4, so 3 launches. With 3 rows
    // per launch, two whole samples of 8 rows split by rows into 3 + 3 + 2, and each launch
    // carries both samples.
    const Case cases[] = {
        {8, 8, 0, 1, 1},  {8, 8, 3, 2, 1},
        {8, 8, 6, 4, 2},  {8, 8, 0, 24, 1},
        {8, 8, 5, 29, 3}, {3, 8, 0, 16, 3},
        {3, 8, 2, 9, 3},  {1, 1, 7, 5, 1},
        {4, 5, 4, 13, 4}, {1024, 1024, int64_t{1} << 29, 256, 1},  // late in a 2^20-sample image
    };
    for (const Case& c : cases) {
        BackwardBatch batch;
        batch.rows_per_launch = c.rows_per_launch;
        const auto launches = backward_pass_launches(batch, c.height, c.first, c.count);
        EXPECT_EQ(launches.size(), c.launches) << c.first << " + " << c.count;
        // Unit u is sample u / height of row u % height.
        std::vector<std::int64_t> units;
        // Starting at -1 lets sample 0 pass the strict comparison below.
        std::vector<std::int64_t> last_sample(static_cast<std::size_t>(c.height), -1);
        for (const BackwardLaunchSpan& s : launches) {
            EXPECT_GE(s.rows, 1);
            EXPECT_LE(s.rows, c.rows_per_launch);
            EXPECT_GE(s.samples, 1);
            for (std::int32_t k = 0; k < s.samples; ++k) {
                for (std::int32_t r = s.first_row; r < s.first_row + s.rows; ++r) {
                    const std::int64_t sample = std::int64_t{s.first_sample} + k;
                    // Samples of a row must rise strictly through the launches in the order
                    // returned. This catches a repeated sample as well as one that arrives too
                    // early, which the sorted comparison at the end cannot see.
                    EXPECT_GT(sample, last_sample[static_cast<std::size_t>(r)]) << "row " << r;
                    last_sample[static_cast<std::size_t>(r)] = sample;
                    units.push_back(sample * c.height + r);
                }
            }
        }
        // Launches walk blocks of rows, so units do not arrive in order: 3 rows of height 8 over
        // two samples give 0, 1, 2, 8, 9, 10 first. After sorting, equality with the consecutive
        // range rules out gaps, duplicates and units outside the pass.
        std::sort(units.begin(), units.end());
        std::vector<std::int64_t> expected(static_cast<std::size_t>(c.count));
        std::iota(expected.begin(), expected.end(), c.first);
        EXPECT_EQ(units, expected) << c.first << " + " << c.count;
    }
}

TEST(BackwardSizes, OutputsPastDeviceIndexingAreRefusedByName) {
    const auto sizes = [](std::int32_t width, std::int32_t height, std::int32_t bands,
                          const OpticalOutputSelection& outputs) {
        BackwardSceneFacts f;
        f.width = width;
        f.height = height;
        f.bands = bands;
        return outcome([&] { check_backward_output_sizes(f, outputs); });
    };
    OpticalOutputSelection all;
    all.standard_error = all.event_aov = all.scattering_order = true;
    all.max_output_order = 3;
    EXPECT_EQ(sizes(640, 480, 3, all), "ok");
    EXPECT_EQ(sizes(640, 480, 0, {}), "invalid: optical image band count must be positive");
    // 2^31 - 1 values fit; one more does not, whatever the factors.
    EXPECT_EQ(sizes(2147483647, 1, 1, {}), "ok");
    // 65536 x 32768 is exactly 2^31, one more than the largest accepted count.
    EXPECT_EQ(sizes(65536, 32768, 1, {}), "overflow: radiance of 2147483648 x 1 values exceeds native device indexing");
    // The product of three int32 factors would wrap 64 bits.
    EXPECT_EQ(sizes(2147483647, 2147483647, 2147483647, {}),
              "overflow: radiance of 4611686014132420609 x 2147483647 values exceeds native device indexing");
    OpticalOutputSelection aov;
    aov.event_aov = true;
    // The radiance has 2^29 values and fits. The same image with event_aov comes to 2^31, 16
    // values per pixel here, so the refusal names that output and not the radiance.
    EXPECT_EQ(sizes(16384, 8192, 4, {}), "ok");
    EXPECT_EQ(sizes(16384, 8192, 4, aov), "overflow: event_aov of 2147483648 values exceeds native device indexing");
    OpticalOutputSelection orders;
    orders.scattering_order = true;
    orders.max_output_order = 2147483647;
    // The count is pixels times bands times the highest order plus 2. The first case gives
    // 2147483647 + 2, which must not be added in 32 bits; the next gives 2^28 x 8 = 2^31.
    EXPECT_EQ(sizes(1, 1, 1, orders), "overflow: scattering_order of 2147483649 values exceeds native device indexing");
    orders.max_output_order = 6;
    EXPECT_EQ(sizes(1024, 1024, 256, orders),
              "overflow: scattering_order of 2147483648 values exceeds native device indexing");
}

TEST(BackwardStatistics, StandardErrorAndMeansOfTheSums) {
    // Samples 1, 2, 6 and 4, 4, 4 of two entries.
    const std::vector<double> sum{9.0, 12.0};
    const std::vector<double> squares{41.0, 48.0};
    // The first entry has squares 1 + 4 + 36 = 41, so its variance is (41 - 81 / 3) / 2 = 7. The
    // second gives 48 - 144 / 3 = 0.
    const std::vector<float> error = standard_error_of_sums(sum, squares, 3);
    EXPECT_NEAR(error[0], std::sqrt(7.0 / 3.0), 1e-6);  // variance 7, over 3 samples
    EXPECT_EQ(error[1], 0.0f);                          // no negative residue
    // One sample has no spread to estimate, and dividing by count minus one would divide by zero;
    // the result is zero for every entry instead.
    EXPECT_EQ(standard_error_of_sums(sum, squares, 1), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(mean_of_sums({3.0, 1.5, 0.0}, 3), (std::vector<float>{1.0f, 0.5f, 0.0f}));
}

TEST(BackwardVariant, ModulesInSlotOrder) {
    // The names are C strings, so the text is compared and not the pointers. Slot constants and
    // names have to stay in step, because the slot value is all the lookup receives.
    EXPECT_STREQ(Simulator::backward_module_name(kBackwardPassiveSampled), "backward_optical_passive_sampled");
    EXPECT_STREQ(Simulator::backward_module_name(kBackwardDynamic), "backward_optical");
    EXPECT_STREQ(Simulator::backward_module_name(kBackwardDynamicDiffuse), "backward_optical_diffuse");
}

}  // namespace
