// LiDAR survey compiler: turns a survey declaration (scene extent, scanner,
// platform, flight legs or scan positions) into explicit pulses, each an
// origin, a unit direction and an emission time, as the LiDAR simulations
// consume them.
//
// Angles in declarations are degrees, lengths metres (scene units), speeds
// metres per second, rates hertz, times seconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::sensor {

enum class LidarPlatformKind : std::int32_t { aircraft = 0, uav = 1, tripod = 2, vehicle = 3 };

struct LidarWaypointLeg {
    double x = 0.0;
    double y = 0.0;
    bool has_z = false;
    double z = 0.0;
    bool active = true;
};

struct LidarScanPositionLeg {
    double x = 0.0;
    double y = 0.0;
    bool has_z = false;
    double z = 0.0;
    double azimuth_min = 0.0;  // degrees
    double azimuth_max = 0.0;  // degrees
    double zenith_min = 0.0;   // degrees from +z
    double zenith_max = 0.0;   // degrees from +z
};

struct LidarSurveyDeclaration {
    double scene_width = 0.0;
    double scene_depth = 0.0;
    double pulse_rate = 300000.0;
    double scan_freq = 100.0;
    double scan_angle = 20.0;  // half angle, degrees
    std::string optics = "oscillating";
    bool has_angular_resolution = false;
    double angular_resolution = 0.0;  // degrees
    LidarPlatformKind platform_kind = LidarPlatformKind::aircraft;
    double altitude = 800.0;
    double height = 1.5;
    double speed = 60.0;
    std::vector<LidarWaypointLeg> waypoints;
    std::vector<LidarScanPositionLeg> scan_positions;
};

struct LidarSurveyPulse {
    float origin[3];
    float direction[3];
    double time_seconds;
};
static_assert(sizeof(LidarSurveyPulse) == 32, "LidarSurveyPulse is a 32-byte record");

// The largest pulse count a survey may compile to: the LiDAR simulations
// index pulses with signed 32-bit integers.
inline constexpr std::uint64_t kMaxLidarSurveyPulses = 2147483647u;

// The platform of a declaration's kind word ("aircraft", "uav", "tripod",
// "vehicle"); throws std::invalid_argument "unknown LiDAR platform kind: <kind>".
LidarPlatformKind lidar_platform_kind(const std::string& kind);

// The angles start + k * step (degrees) below end, k = 0, 1, ...; empty unless
// start < end. Throws std::invalid_argument unless step is finite and positive,
// and when the list would be longer than kMaxLidarSurveyPulses.
std::vector<double> angular_resolution_directions(double start, double end, double step);

// Number of pulses generate_survey_pulses would produce, computed in closed
// form without generating them. Applies the same checks in the same order as
// generation (up to, not including, the "no active pulses" and per-pulse
// checks) and throws std::invalid_argument when the count exceeds
// kMaxLidarSurveyPulses.
std::uint64_t count_survey_pulses(const LidarSurveyDeclaration& declaration);

// The pulses of the survey, in flight order (segment, line, scan position) or
// scan order (position, azimuth, zenith). Directions are unit vectors, times in
// seconds from the start of the survey. Throws std::invalid_argument for
// invalid declarations, surveys without pulses and surveys with more pulses
// than kMaxLidarSurveyPulses (refused before any pulse is generated).
std::vector<LidarSurveyPulse> generate_survey_pulses(const LidarSurveyDeclaration& declaration);

// Pulses of a moving platform (aircraft, uav, vehicle), appended to pulses.
void mobile_platform_pulses(const LidarSurveyDeclaration& declaration, std::vector<LidarSurveyPulse>& pulses);

// Pulses of a tripod's scan positions, appended to pulses.
void scan_position_pulses(const LidarSurveyDeclaration& declaration, std::vector<LidarSurveyPulse>& pulses);

}  // namespace orvik::sensor
