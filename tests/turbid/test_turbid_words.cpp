/*
 * Pins the exact words, numbers and refusal texts of Turbid workflow stages, state fields and
 * sampling choices, and the rules of a sampling descriptor. The outcome helper turns a call into
 * text, either "ok" or the kind of failure followed by its message, so one string comparison
 * covers both. The tests share no state and can run in any order.
 */
#include "tests/support/expect_error.h"
#include "turbid/sampling_descriptor.h"
#include "turbid/workflow_words.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace orvik::turbid;
using orvik::test::outcome;

// Namer and parser must be inverses: each stage from 0 to 3 goes to its word and back to the same
// number. Some refused words are near misses, with a capital, a trailing space or a hyphen for an
// underscore, so a parser that trims or folds case fails here.
TEST(TurbidWorkflowStage, FourExactWordsBothWays) {
    for (std::uint8_t stage = 0; stage < 4; ++stage) {
        EXPECT_EQ(static_cast<std::uint8_t>(parse_turbid_workflow_stage(turbid_workflow_stage_name(stage))), stage);
    }
    EXPECT_EQ(turbid_workflow_stage_name(2), "static_physiology");
    for (const char* word : {"Radiation", "radiation ", "", "static-physiology", "energy"}) {
        EXPECT_EQ(outcome([&] { parse_turbid_workflow_stage(word); }), "invalid: reserved Turbid workflow stage")
            << '"' << word << '"';
    }
    EXPECT_EQ(outcome([] { turbid_workflow_stage_name(4); }), "invalid: reserved Turbid workflow stage");
}

TEST(TurbidStateField, FifteenDistinctNamesInStorageOrder) {
    std::set<std::string> names;
    // A set drops duplicates, so fifteen entries after fifteen inserts prove that no two fields
    // share a name.
    for (std::uint8_t f = 0; f < 15; ++f) names.emplace(turbid_state_field_name(f));
    EXPECT_EQ(names.size(), 15u);
    EXPECT_EQ(turbid_state_field_name(static_cast<std::uint8_t>(TurbidStateField::temperature)), "temperature");
    EXPECT_EQ(turbid_state_field_name(14), "apar_total");
    EXPECT_EQ(outcome([] { turbid_state_field_name(15); }), "invalid: unknown Turbid state field");
}

TEST(TurbidSamplingWords, ExactWordsOnly) {
    EXPECT_EQ(parse_turbid_sampling_quality("high"), TurbidSamplingQuality::high);
    EXPECT_EQ(parse_leaf_angle_distribution("spherical"), LeafAngleDistribution::spherical);
    EXPECT_EQ(parse_leaf_angle_distribution("uniform"), LeafAngleDistribution::uniform);
    for (const char* word : {"Standard", "standard ", "best", ""}) {
        EXPECT_EQ(outcome([&] { parse_turbid_sampling_quality(word); }),
                  std::string("invalid: unknown Turbid sampling quality: ") + word);
    }
    for (const char* word : {"Spherical", " spherical", "de Wit"}) {
        EXPECT_EQ(outcome([&] { parse_leaf_angle_distribution(word); }),
                  std::string("invalid: unknown de Wit leaf-angle distribution: ") + word);
    }
}

TEST(TurbidSamplingDescriptor, ZeroBudgetTakesTheQualityDefault) {
    struct Case {
        TurbidSamplingQuality quality;
        std::uint32_t budget, expected;
    };
    // The first three cases pass a budget of 0 and get the default of their quality; the last
    // passes 3 with high quality and must keep 3 instead of 16384.
    for (const Case& c : {Case{TurbidSamplingQuality::preview, 0, 512}, Case{TurbidSamplingQuality::standard, 0, 4096},
                          Case{TurbidSamplingQuality::high, 0, 16384}, Case{TurbidSamplingQuality::high, 3, 3}}) {
        const TurbidDomainDescriptor d = make_turbid_sampling_descriptor(c.quality, c.budget, 9);
        EXPECT_EQ(d.sample_budget, c.expected);
        EXPECT_EQ(d.quality, static_cast<std::uint8_t>(c.quality));
        EXPECT_EQ(d.seed, 9u);
        EXPECT_EQ(d.validate(), 32u);  // 4 x 8 orientation bins
        EXPECT_EQ(d.max_samples_per_leaf_cell, 64u);
    }
    EXPECT_EQ(outcome([] { default_turbid_sample_budget(3); }), "invalid: unknown Turbid quality");
}

TEST(TurbidSamplingDescriptor, RulesInOrderWithTheirKinds) {
    struct Case {
        const char* what;
        TurbidDomainDescriptor d;
        std::string expected;
    };
    // A row may break later rules too, and the expected text then shows which is checked first:
    // the quality row also has a zero budget and zero bins. For the bins, 65536 x 65536 is 2^32,
    // which would wrap to 0 in 32 bits, while 46341 x 46340 is 2147441940, just under 2^31, and
    // passes.
    const Case cases[] = {
        {"largest budget", {0, 4194303, 1, 4, 8, 64}, "ok"},
        {"quality", {3, 0, 1, 0, 0, 0}, "invalid: unknown Turbid quality"},
        {"no budget", {0, 0, 1, 0, 0, 0}, "invalid: Turbid accepted sample budget must be positive"},
        {"budget",
         {0, 4194304, 1, 0, 0, 0},
         "overflow: Turbid accepted sample budget exceeds the native candidate/index limit"},
        // Orientation is looked at before the leaf-cell maximum.
        {"theta", {0, 1, 1, 0, 8, 0}, "invalid: Turbid orientation dimensions must be positive"},
        {"phi", {0, 1, 1, 4, 0, 64}, "invalid: Turbid orientation dimensions must be positive"},
        {"cell maximum", {0, 1, 1, 4, 8, 0}, "invalid: Turbid maximum samples per leaf cell must be positive"},
        {"2^32 bins", {0, 1, 1, 65536, 65536, 64}, "invalid: Turbid orientation exceeds native device indexing"},
        {"2^31 bins", {0, 1, 1, 65536, 32768, 64}, "invalid: Turbid orientation exceeds native device indexing"},
        {"most bins", {0, 1, 1, 46341, 46340, 64}, "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome([&] { c.d.validate(); }), c.expected) << c.what;
}

}  // namespace
