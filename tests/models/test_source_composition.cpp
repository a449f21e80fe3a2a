/*
 * Pins how evaluate_passive_source turns a mode code and three candidate values into one radiance.
 * Modes 0 and 2 pass their value through, while mode 1 scales the thermal value by 1/pi. Bad input
 * ends in std::invalid_argument, whose exact text is compared, so rewording a message breaks the
 * tests.
 */
#include "models/source_composition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using orvik::transport::evaluate_passive_source;
using orvik::transport::PassiveSourceMode;

TEST(PassiveSource, SelectsOneTermPerMode) {
    const struct {
        int mode;
        PassiveSourceMode want_mode;
        float want_radiance;
    } cases[] = {
        {0, PassiveSourceMode::reflected_solar, 2.0f},
        {1, PassiveSourceMode::thermal, 3.0f * 0.31830987f},
        {2, PassiveSourceMode::sif, 5.0f},
    };
    for (const auto& c : cases) {
        const auto e = evaluate_passive_source(c.mode, 2.0f, 3.0f, 5.0f);
        EXPECT_EQ(e.mode, c.want_mode);
        EXPECT_EQ(e.radiance, c.want_radiance) << "mode " << c.mode;
    }
    // A black-body exitance of pi gives radiance 1 to single precision.
    EXPECT_NEAR(evaluate_passive_source(1, 0.0f, static_cast<float>(M_PI), 0.0f).radiance, 1.0f, 1e-7f);
    // Negative zero compares equal to zero, so it must pass the non-negative check.
    EXPECT_NO_THROW(evaluate_passive_source(0, -0.0f, -0.0f, -0.0f));
}

// Mode 3 with a negative value has two faults and must report the mode. The values are checked
// even when the mode does not select them: mode 0 still fails on a negative sif.
TEST(PassiveSource, RejectsReservedModesBeforeValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        int mode;
        float reflected, thermal, sif;
        const char* message;
    } cases[] = {
        {3, 1, 1, 1, "reserved passive source mode"},
        {-1, 1, 1, 1, "reserved passive source mode"},
        {3, -1, 1, 1, "reserved passive source mode"},
        {0, 1, 0, -1, "passive source values must be finite and non-negative"},
        {1, nan, 1, 1, "passive source values must be finite and non-negative"},
        {2, 1, inf, 1, "passive source values must be finite and non-negative"},
    };
    for (const auto& c : cases) {
        try {
            evaluate_passive_source(c.mode, c.reflected, c.thermal, c.sif);
            ADD_FAILURE() << "expected: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
