// The four-component imager below its Python function: the pixel label rule,
// the entry into the repetitive tile, and the run's guards.
#include "backends/cpu/transport/embree_modes.h"
#include "core/shading/repetition.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvik::FourComponentResult;
using orvik::Vec3f;
using orvik::embree::EmbreeSceneManager;

TEST(FourComponentLabel, MajorityWithTiesToTheEarlierClass) {
    struct Case {
        const char* what;
        // Hits per class in label order: class k has label k + 1, and label 0 is kept for a pixel
        // without hits.
        int32_t counts[4];
        // The divisor of the fractions, misses included: counts {1, 0, 0, 2} of 4 rays give 0.25
        // and 0.5, which sum to 0.75 rather than 1.
        int32_t num_samples;
        uint8_t label;
        float fractions[4];
    };
    // Fractions are exact in float: counts over 8 and 4 are dyadic.
    const Case cases[] = {
        {"no hit", {0, 0, 0, 0}, 8, 0, {0, 0, 0, 0}},
        {"tie of the two sunlit classes", {3, 3, 0, 0}, 8, 1, {0.375f, 0.375f, 0, 0}},
        {"later class strictly larger", {1, 0, 0, 2}, 4, 4, {0.25f, 0, 0, 0.5f}},
        {"tie of shaded soil and shaded leaf", {0, 0, 4, 4}, 8, 3, {0, 0, 0.5f, 0.5f}},
        {"missed rays lower every fraction", {0, 1, 0, 0}, 8, 2, {0, 0.125f, 0, 0}},
    };
    for (const Case& c : cases) {
        // Starts at -1, a value no fraction can take, so an entry the call leaves unwritten fails
        // the comparison, even where 0 is expected.
        float fractions[4] = {-1, -1, -1, -1};
        EXPECT_EQ(orvik::embree::classify_four_component_pixel(c.counts, c.num_samples, fractions), c.label) << c.what;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(fractions[k], c.fractions[k]) << c.what << " class " << k;
    }
}

TEST(RepetitiveTileEntry, ShiftsAndAdvancesIntoTheTile) {
    struct Case {
        const char* what;
        Vec3f origin, direction;
        // Zero turns the tile off and the origin comes back unchanged. It does not cap the shift:
        // with one repetition, x = 35 still moves back three tiles to 5, and y = -7 moves up one
        // to 13.
        int32_t repetitions;
        Vec3f expected;
    };
    // Tile 10 x 20, scene top at z = 5.
    const Case cases[] = {
        {"not repetitive", {35, -7, 50}, {0, 0, -1}, 0, {35, -7, 50}},
        {"inside already", {3, 4, 50}, {0, 0, -1}, 2, {3, 4, 50}},
        {"whole tiles back from +x and -y", {35, -7, 50}, {0, 0, -1}, 1, {5, 13, 50}},
        // A ray of slope 1 from (57, 4, 50) crosses z = 5 at x = 12, one tile
        // over; the shift by one tile leaves the origin at x = 47, still
        // outside, so it is advanced to the wall x = 10 (37 units down) and
        // held 0.001 inside.
        {"advanced to the wall after the shift", {57, 4, 50}, {-0.70710677f, 0, -0.70710677f}, 1, {9.999f, 4, 50 - 37}},
    };
    for (const Case& c : cases) {
        // The shift follows the tile in which the ray crosses the scene top, not the tile of the
        // origin; for vertical rays the two agree.
        const Vec3f o = orvik::enter_repetitive_tile(c.origin, c.direction, c.repetitions, 10, 20, 5);
        EXPECT_NEAR(o.x, c.expected.x, 1e-3f) << c.what;
        EXPECT_NEAR(o.y, c.expected.y, 1e-3f) << c.what;
        EXPECT_NEAR(o.z, c.expected.z, 1e-3f) << c.what;
    }
}

// The result is an out parameter, so what was written before the exception can still be read after
// it.
TEST(FourComponentRun, UnbuiltSceneIsRefusedAfterTheRecordIsFilled) {
    EmbreeSceneManager scene;
    orvik::SensorDescription sensor{};
    // A positive image size, so that the missing build is the only ground for refusal.
    sensor.width = 4;
    sensor.height = 3;
    scene.set_sensor(sensor);
    FourComponentResult result;
    try {
        orvik::embree::run_four_component(result, scene, 8, -1, 1);
        FAIL() << "an unbuilt scene was traced";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Embree: build the scene before tracing rays");
    }
    // No labels but a filled execution record: the record has to be written before the guard
    // throws.
    EXPECT_TRUE(result.labels.empty());
    EXPECT_EQ(result.execution.executor, "embree.cpu.four_component");
    EXPECT_EQ(result.execution.workflow, orvik::kNativeWorkflowFourComponentClassification);
}

TEST(FourComponentRun, AnImageOfNoPixelsIsRefusedAfterTheRecordIsFilled) {
    // Its empty arrays used to come back as a result.
    EmbreeSceneManager scene;
    // A built scene with one triangle passes the build guard, which leaves the image size as the
    // reason to refuse. The instance refers to mesh 0, the first one added.
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0, {});
    scene.add_instance(0, 0, 0, 0, 1);
    scene.build();
    struct Case {
        int32_t width, height;
    };
    for (const Case c : {Case{0, 3}, Case{4, 0}}) {
        orvik::SensorDescription sensor{};
        sensor.width = c.width;
        sensor.height = c.height;
        // The sensor is replaced after the build, and the run reads the new size without a
        // rebuild.
        scene.set_sensor(sensor);
        FourComponentResult result;
        try {
            orvik::embree::run_four_component(result, scene, 8, 0, 2);
            // Non-fatal, unlike FAIL, so the checks below and the second size still run.
            ADD_FAILURE() << "an image of " << c.width << " x " << c.height << " pixels was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "FourComponentImager requires a sensor with a positive image size.");
        }
        EXPECT_TRUE(result.labels.empty());
        // The size is copied into the result before it is checked, so even the refused zero can be
        // read back.
        EXPECT_EQ(result.width, c.width);
        EXPECT_EQ(result.height, c.height);
    }
}

TEST(FourComponentRun, NoRayPerPixelIsRefused) {
    EmbreeSceneManager scene;
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0, {});
    scene.add_instance(0, 0, 0, 0, 1);
    scene.build();
    orvik::SensorDescription sensor{};
    sensor.width = 4;
    sensor.height = 3;
    scene.set_sensor(sensor);
    // Zero and a negative count both have to be refused; the count is what the class fractions are
    // divided by.
    for (int32_t num_samples : {0, -2}) {
        FourComponentResult result;
        try {
            orvik::embree::run_four_component(result, scene, num_samples, 0, 2);
            FAIL() << num_samples << " rays per pixel were accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "num_samples must be positive");
        }
    }
}

}  // namespace
