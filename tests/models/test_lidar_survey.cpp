/*
 * Checks how a LiDAR survey declaration becomes a list of pulses: platform words, angle lists,
 * pulse counts, refusals and pulse geometry. Two builders give a 100 m by 100 m aircraft or tripod
 * survey, and the tests edit a fresh copy before passing it to count_survey_pulses or
 * generate_survey_pulses. Those two must agree, with equal sizes for a small survey and
 * std::invalid_argument for oversized ones. Refusals are compared by message text, so both the
 * wording and the order of the checks are pinned here.
 */
#include "models/lidar_survey.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvik::sensor::LidarPlatformKind;
using orvik::sensor::LidarSurveyDeclaration;

LidarSurveyDeclaration aircraft() {
    LidarSurveyDeclaration d;
    d.scene_width = 100.0;
    d.scene_depth = 100.0;
    return d;
}

// Keeps the scene size from aircraft() and changes the platform alone, so both kinds are counted
// over the same scene.
LidarSurveyDeclaration tripod() {
    LidarSurveyDeclaration d = aircraft();
    d.platform_kind = LidarPlatformKind::tripod;
    return d;
}

// Passes only if generation throws std::invalid_argument with exactly this text. ADD_FAILURE
// records a failure without throwing, so it is not caught below, and an exception of another type
// escapes to the test framework.
void expect_invalid(const LidarSurveyDeclaration& d, const std::string& message) {
    try {
        orvik::sensor::generate_survey_pulses(d);
        ADD_FAILURE() << "expected: " << message;
    } catch (const std::invalid_argument& e) {
        // The std::string operand makes this a comparison of text, not of pointers.
        EXPECT_EQ(e.what(), message);
    }
}

TEST(LidarSurveyPlatform, KindWords) {
    using orvik::sensor::lidar_platform_kind;
    EXPECT_EQ(lidar_platform_kind("aircraft"), LidarPlatformKind::aircraft);
    EXPECT_EQ(lidar_platform_kind("uav"), LidarPlatformKind::uav);
    EXPECT_EQ(lidar_platform_kind("tripod"), LidarPlatformKind::tripod);
    EXPECT_EQ(lidar_platform_kind("vehicle"), LidarPlatformKind::vehicle);
    // Words must match exactly: a capital letter or a trailing blank is refused, and the message
    // repeats the word untrimmed.
    for (const char* word : {"", "Aircraft", "boat", "uav "}) {
        try {
            lidar_platform_kind(word);
            ADD_FAILURE() << "accepted '" << word << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unknown LiDAR platform kind: ") + word);
        }
    }
}

TEST(LidarSurveyAngles, ValuesStartAtStartAndExcludeTheEnd) {
    using orvik::sensor::angular_resolution_directions;
    // Steps of 0.25 are exact in binary, so exact vector equality holds and 1.0 is left out as the
    // end.
    EXPECT_EQ(angular_resolution_directions(0.0, 1.0, 0.25), (std::vector<double>{0.0, 0.25, 0.5, 0.75}));
    // 3 * 0.1 rounds to 0.30000000000000004, which is not below 0.3.
    EXPECT_EQ(angular_resolution_directions(0.0, 0.3, 0.1), (std::vector<double>{0.0, 0.1, 0.2}));
    // An equal, reversed or NaN range is an empty list, not an error, unlike a bad step.
    EXPECT_TRUE(angular_resolution_directions(5.0, 5.0, 1.0).empty());
    EXPECT_TRUE(angular_resolution_directions(5.0, 4.0, 1.0).empty());
    EXPECT_TRUE(angular_resolution_directions(std::nan(""), 4.0, 1.0).empty());
}

TEST(LidarSurveyAngles, RefusesBadStepsAndEndlessLists) {
    using orvik::sensor::angular_resolution_directions;
    static constexpr double inf = std::numeric_limits<double>::infinity();
    for (double step : {0.0, -1.0, inf, std::nan("")}) {
        SCOPED_TRACE(step);
        try {
            angular_resolution_directions(0.0, 1.0, step);
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "LiDAR angular resolution must be finite and positive");
        }
    }
    // An infinite range or a step far below the range would otherwise loop
    // (and allocate) without end.
    for (double end : {inf, 1e12}) {
        SCOPED_TRACE(end);
        try {
            angular_resolution_directions(0.0, end, 1e-3);
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "LiDAR survey pulse count exceeds native device indexing");
        }
    }
}

TEST(LidarSurveyCount, MatchesGenerationAndTheClosedForms) {
    // Aircraft over 100 m at 60 m/s: 166 lines of 300000 / 100 pulses.
    EXPECT_EQ(orvik::sensor::count_survey_pulses(aircraft()), 166u * 3000u);
    // Default tripod: step max(0.02, 120 / 3000) = 0.04 degrees, 9000 azimuths by 3000 zeniths.
    EXPECT_EQ(orvik::sensor::count_survey_pulses(tripod()), 9000u * 3000u);

    // An explicit 3 degree step replaces the one derived from the pulse rate: 360 / 3 = 120
    // azimuths by 120 / 3 = 40 zeniths. That is 4800 pulses, few enough to generate and compare
    // with the count.
    LidarSurveyDeclaration small = tripod();
    small.has_angular_resolution = true;
    small.angular_resolution = 3.0;
    const auto pulses = orvik::sensor::generate_survey_pulses(small);
    EXPECT_EQ(pulses.size(), orvik::sensor::count_survey_pulses(small));
    EXPECT_EQ(pulses.size(), 120u * 40u);
}

TEST(LidarSurveyCount, RefusesSurveysBeyondTheSigned32BitPulseIndex) {
    // Each asks for far more pulses than a LiDAR run can index; without the
    // closed-form count these loop for hours and exhaust memory.
    std::vector<LidarSurveyDeclaration> surveys;
    // Each factor fits in 32 bits here; only their product, about 4.3e16, is too large.
    LidarSurveyDeclaration fine_tripod = tripod();
    fine_tripod.has_angular_resolution = true;
    fine_tripod.angular_resolution = 1e-6;  // 3.6e8 azimuths x 1.2e8 zeniths
    surveys.push_back(fine_tripod);
    LidarSurveyDeclaration fast_scanner = aircraft();
    fast_scanner.pulse_rate = 1e15;  // 1e13 pulses per line
    surveys.push_back(fast_scanner);
    // Lines lie speed / scan_freq = 1e-302 m apart, so 100 m needs about 1e304 of them. That is
    // still a finite double, so the limit has to be tested before converting to an integer.
    LidarSurveyDeclaration slow_aircraft = aircraft();
    slow_aircraft.speed = 1e-300;  // lines beyond every integer type
    surveys.push_back(slow_aircraft);
    LidarSurveyDeclaration long_flight = aircraft();
    long_flight.waypoints = {{0, 0, false, 0, true}, {0, 1e7, false, 0, true}};  // ~5e10 pulses
    surveys.push_back(long_flight);
    // A range that runs from 0 to infinity has no finite count at any step.
    LidarSurveyDeclaration open_range = tripod();
    open_range.has_angular_resolution = true;
    open_range.angular_resolution = 1.0;
    open_range.scan_positions = {{0, 0, false, 0, 0, std::numeric_limits<double>::infinity(), 30, 150}};
    surveys.push_back(open_range);
    for (std::size_t k = 0; k < surveys.size(); ++k) {
        SCOPED_TRACE(k);
        // The count must refuse on its own, and generation must then refuse with the shared
        // message.
        EXPECT_THROW(orvik::sensor::count_survey_pulses(surveys[k]), std::invalid_argument);
        expect_invalid(surveys[k], "LiDAR survey pulse count exceeds native device indexing");
    }
}

TEST(LidarSurveyGeneration, ChecksInOrder) {
    // Static storage lets the lambdas below name inf without a capture; a capturing lambda would
    // not convert to the function pointer in Case.
    static constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        void (*edit)(LidarSurveyDeclaration&);
        const char* message;
    };
    // The first row breaks two fields and expects the width message, which shows that width is
    // checked before pulse rate. An infinite negative rate is reported as not finite, so
    // finiteness comes before sign. A scan frequency of 400000 gives 300000 / 400000 = 0.75 pulses
    // per line, which truncates to none.
    const Case cases[] = {
        {[](LidarSurveyDeclaration& d) {
             d.scene_width = inf;
             d.pulse_rate = inf;
         },
         "LiDAR scene width must be finite"},
        {[](LidarSurveyDeclaration& d) { d.scene_depth = std::nan(""); }, "LiDAR scene depth must be finite"},
        {[](LidarSurveyDeclaration& d) { d.pulse_rate = -inf; }, "LiDAR pulse rate must be finite"},
        {[](LidarSurveyDeclaration& d) { d.scan_freq = inf; }, "LiDAR scan frequency must be finite"},
        {[](LidarSurveyDeclaration& d) { d.scene_depth = 0.0; }, "LiDAR scene dimensions must be finite and positive"},
        {[](LidarSurveyDeclaration& d) { d.scan_freq = 0.0; }, "LiDAR pulse rate and scan frequency must be positive"},
        {[](LidarSurveyDeclaration& d) { d.speed = 0.0; }, "LiDAR mobile platform speed must be finite and positive"},
        {[](LidarSurveyDeclaration& d) { d.speed = inf; }, "LiDAR mobile platform speed must be finite and positive"},
        {[](LidarSurveyDeclaration& d) { d.scan_freq = 400000.0; }, "LiDAR survey generated no active pulses"},
        {[](LidarSurveyDeclaration& d) { d.scan_angle = std::nan(""); },
         "LiDAR survey pulses must be finite unit directions"},
        // Legs shorter than 1 cm never test the speed.
        {[](LidarSurveyDeclaration& d) {
             d.speed = 0.0;
             d.waypoints = {{1, 1, false, 0, true}, {1, 1.005, false, 0, true}};
         },
         "LiDAR survey generated no active pulses"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A new declaration for each case keeps one edit from leaking into the next.
        LidarSurveyDeclaration d = aircraft();
        c.edit(d);
        expect_invalid(d, c.message);
    }
}

TEST(LidarSurveyGeneration, VehicleFliesAtItsHeightAndRotatingOpticsStopShortOfTheEdge) {
    LidarSurveyDeclaration d = aircraft();
    d.platform_kind = LidarPlatformKind::vehicle;
    d.optics = "rotating";
    d.pulse_rate = 400.0;
    d.scan_freq = 100.0;  // 4 pulses per line at -20, -10, 0, 10 degrees
    const auto pulses = orvik::sensor::generate_survey_pulses(d);
    // Stops the test here on a wrong size, since the lines below index the first four pulses.
    ASSERT_EQ(pulses.size(), 166u * 4u);
    EXPECT_FLOAT_EQ(pulses[0].origin[2], 1.5f);
    const double expected_deg[] = {-20.0, -10.0, 0.0, 10.0};
    // Four steps of 10 degrees from -20 leave out +20. The first pulse has x = -sin(-20) = 0.342
    // and z = -cos(-20) = -0.940, so it points down.
    for (int i = 0; i < 4; ++i) {
        // Across-track axis of a flight along +y is -x.
        EXPECT_NEAR(pulses[i].direction[0], -std::sin(expected_deg[i] * M_PI / 180.0), 1e-6);
        EXPECT_NEAR(pulses[i].direction[2], -std::cos(expected_deg[i] * M_PI / 180.0), 1e-6);
    }
}

}  // namespace
