// The weight update and Russian roulette that every scattering step shares.
#include "core/shading/surface_scatter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik {
namespace {

TEST(PathWeights, UpdateExtinctionAndRoulette) {
    struct Case {
        std::string name;
        std::vector<double> factors;
        double extinguished;
        bool roulette;
        bool alive;
        float survival;  // roulette's q; 0 when no number is drawn
    };
    // Weights start at 1, so after the update they equal the factors, and q is the largest of
    // them: 0.5 for {0.5, 0.25}. A factor of 3.0 would give q above 1, so the last row expects the
    // cap of 0.95.
    const Case cases[] = {
        {"plain update", {0.5, 0.25}, 1e-6, false, true, 0.0f},
        {"every band extinguished", {1e-7, 0.0}, 1e-6, true, false, 0.0f},
        // One band above the threshold keeps the path.
        {"one band left", {1e-7, 2e-6}, 1e-6, false, true, 0.0f},
        {"roulette on the largest band", {0.5, 0.25}, 1e-6, true, true, 0.5f},
        {"roulette capped", {3.0}, 1e-6, true, true, 0.95f},
    };
    for (const Case& c : cases) {
        std::vector<double> weights(c.factors.size(), 1.0);
        Pcg32 rng;
        rng.seed(3, 4);
        // Copied after seeding and before the call, so in the roulette rows it replays the very
        // number the update draws and predicts the outcome.
        Pcg32 mirror = rng;
        const int32_t bands = static_cast<int32_t>(weights.size());
        const bool alive = update_path_weights(
            weights.data(), bands, [&](int32_t j) { return c.factors[static_cast<size_t>(j)]; }, c.extinguished,
            c.roulette, rng);
        // Roulette draws one number and compares it with q.
        const bool survives = c.survival == 0.0f || mirror.next_float() < c.survival;
        EXPECT_EQ(alive, c.alive && survives) << c.name;
        if (c.survival == 0.0f) {
            mirror = rng;  // no number may have been drawn
        }
        EXPECT_EQ(rng.state, mirror.state) << c.name;
        if (!alive) continue;
        for (int32_t j = 0; j < bands; ++j) {
            // A survivor is divided by q to keep the expected weight unchanged: 0.5 and 0.25 with
            // q = 0.5 become 1.0 and 0.5.
            const double scale = c.survival == 0.0f ? 1.0 : static_cast<double>(c.survival);
            EXPECT_DOUBLE_EQ(weights[static_cast<size_t>(j)], c.factors[static_cast<size_t>(j)] / scale) << c.name;
        }
    }
}

TEST(PathWeights, FloatWeightsOfTheRadiationField) {
    float weights[2] = {1.0f, 1.0f};
    Pcg32 rng;
    EXPECT_TRUE(update_path_weights(weights, 2, [](int32_t j) { return j == 0 ? 0.5f : 2e-7f; }, 1e-6f, false, rng));
    EXPECT_EQ(weights[0], 0.5f);
    // The weights carry over from the first call: 0.5 * 1e-6 = 5e-7 and 2e-7 * 1e-6 = 2e-13 are
    // both below the 1e-6 threshold, so the path ends.
    EXPECT_FALSE(update_path_weights(weights, 2, [](int32_t) { return 1e-6f; }, 1e-6f, false, rng));
}

TEST(ScatterStep, AMaterialWithoutASurfaceModelEndsThePathAfterThreeDraws) {
    const SceneMaterial legacy{};
    const MaterialTablesView tables{};
    const ShadingContext site{};
    // Holds pointers to the three locals above, which must outlive the call.
    SurfaceScatterSite at;
    at.materials = &tables;
    at.material = &legacy;
    at.site = &site;
    double weights[1] = {1.0};
    Pcg32 rng;
    rng.seed(8, 1);
    Pcg32 mirror = rng;
    // The failing step must still use up three numbers, leaving the generator where next3 leaves
    // this copy.
    mirror.next3();
    Vec3f wi;
    EXPECT_FALSE(scatter_step(at, [](int32_t, Vec3f) { return 0.0f; }, weights, 1, 1e-6, 0, 0, rng, wi));
    EXPECT_EQ(rng.state, mirror.state);
    // The direction is set even though the step returned false.
    EXPECT_EQ(wi.z, 1.0f);  // the local normal
}

}  // namespace
}  // namespace orvik
