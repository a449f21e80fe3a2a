/*
 * Expands a LiDAR survey declaration into a list of timed pulses with origins and unit directions.
 * A planning step first sizes the work: moving platforms become segments between consecutive
 * waypoints, tripods become scan positions with an azimuth and zenith grid. Counting and
 * generation both run the same planning functions, so the count matches what is emitted.
 * generate_survey_pulses counts first, which also runs the only check of the scene size and rates,
 * then reserves, generates and checks the finished pulses. The two generators divide by those
 * rates without testing them, so they depend on that order.
 */
#include "models/lidar_survey.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvik::sensor {

namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;

[[noreturn]] void throw_too_many_pulses() {
    throw std::invalid_argument("LiDAR survey pulse count exceeds native device indexing");
}

// One pair of consecutive legs of a moving platform, with what it emits.
struct MobileSegment {
    // Both pointers refer into the leg vector given to plan_mobile_segments, which must outlive
    // the segments and not be resized meanwhile.
    const LidarWaypointLeg* a = nullptr;
    const LidarWaypointLeg* b = nullptr;
    double dx = 0.0;
    double dy = 0.0;
    double g = 0.0;                // horizontal length, m
    double start_seconds = 0.0;    // flight time before the segment
    std::int64_t lines = 0;        // scan lines; 0 when the segment emits nothing
    std::int64_t line_pulses = 0;  // pulses per line
};

// One tripod scan position with its angular step and grid size.
struct ScanPositionPlan {
    LidarScanPositionLeg position;
    double z = 0.0;
    double step_degrees = 0.0;
    std::uint64_t azimuths = 0;
    std::uint64_t zeniths = 0;
};

std::vector<LidarWaypointLeg> mobile_legs(const LidarSurveyDeclaration& d) {
    if (!d.waypoints.empty()) return d.waypoints;
    // One flight line along y through the middle of the scene.
    LidarWaypointLeg first;
    // A scene 100 wide and 200 deep is flown from (50, 0) to (50, 200). Fields not set here keep
    // the defaults of the leg type.
    first.x = d.scene_width / 2.0;
    first.y = 0.0;
    LidarWaypointLeg second = first;
    second.y = d.scene_depth;
    return {first, second};
}

// Walks the leg pairs exactly as generation does (same checks, same order) and
// sizes each segment. The counts stay in floating point until they are known
// to fit, so absurd durations or rates cannot overflow an integer conversion.
std::vector<MobileSegment> plan_mobile_segments(const LidarSurveyDeclaration& d,
                                                const std::vector<LidarWaypointLeg>& legs) {
    std::vector<MobileSegment> segments;
    const double max_pulses = static_cast<double>(kMaxLidarSurveyPulses);
    double elapsed = 0.0;
    // Written as k + 1 < size because size - 1 would wrap around for an empty list. A single
    // waypoint gives no segment.
    for (std::size_t k = 0; k + 1 < legs.size(); ++k) {
        MobileSegment s;
        s.a = &legs[k];
        s.b = &legs[k + 1];
        s.dx = s.b->x - s.a->x;
        s.dy = s.b->y - s.a->y;
        s.g = std::sqrt(s.dx * s.dx + s.dy * s.dy);
        if (s.g < 0.01) continue;  // a hover in place takes no time and emits nothing
        // The negated comparison also refuses NaN. Hovers are skipped before this point, so a
        // survey made only of hovers never has its speed checked.
        if (!(d.speed > 0.0) || !std::isfinite(d.speed)) {
            throw std::invalid_argument("LiDAR mobile platform speed must be finite and positive");
        }
        const double duration = s.g / d.speed;
        s.start_seconds = elapsed;
        // The flag of the starting leg decides for the whole segment. An inactive segment emits
        // nothing but still adds its duration to elapsed, leaving a gap in the pulse times.
        if (s.a->active) {
            // Partial lines and pulses are dropped. For example, 100 m at 10 m/s lasts 10 s, which
            // at 50 lines per second gives 500 lines; 100,000 pulses per second then gives 2,000
            // pulses per line.
            const double lines = std::trunc(d.scan_freq * duration);
            const double count = std::trunc(d.pulse_rate / d.scan_freq);
            if (lines >= 1.0 && count >= 1.0) {
                // Infinite values fail here too, before the integer casts below, where they would
                // be undefined.
                if (!(lines <= max_pulses) || !(count <= max_pulses) || lines * count > max_pulses) {
                    throw_too_many_pulses();
                }
                s.lines = static_cast<std::int64_t>(lines);
                s.line_pulses = static_cast<std::int64_t>(count);
            }
        }
        elapsed += duration;
        segments.push_back(s);
    }
    return segments;
}

// Without declared positions, one tripod scans a full turn, from 60 degrees above the horizontal
// to 60 degrees below it.
std::vector<LidarScanPositionLeg> scan_positions(const LidarSurveyDeclaration& d) {
    if (!d.scan_positions.empty()) return d.scan_positions;
    LidarScanPositionLeg p;
    p.azimuth_min = 0.0;
    p.azimuth_max = 360.0;
    p.zenith_min = 30.0;
    p.zenith_max = 150.0;
    return {p};
}

void check_angular_resolution(double step) {
    if (!std::isfinite(step) || !(step > 0.0)) {
        throw std::invalid_argument("LiDAR angular resolution must be finite and positive");
    }
}

// Multiplying instead of adding the step repeatedly keeps rounding errors from building up, and
// gives counting and generation identical values.
double angle_value(double start, double step, std::uint64_t k) { return start + static_cast<double>(k) * step; }

// Length of the angle list of angular_resolution_directions, in closed form;
// kMaxLidarSurveyPulses + 1 stands for "more than can be indexed".
std::uint64_t angle_count(double start, double end, double step) {
    check_angular_resolution(step);
    // Equal or reversed bounds give an empty list, not an error; a NaN bound does the same.
    if (!(start < end)) return 0;
    constexpr std::uint64_t too_many = kMaxLidarSurveyPulses + 1;
    const double span = (end - start) / step;
    // Negated so that an infinite or NaN quotient also ends here, before the cast to an integer.
    if (!(span <= static_cast<double>(kMaxLidarSurveyPulses))) return too_many;
    // The quotient is within a few units of the count; settle the rounding with
    // the very expression that generates the values (monotone in k).
    std::uint64_t n = static_cast<std::uint64_t>(std::ceil(span));
    while (n > 0 && !(angle_value(start, step, n - 1) < end)) --n;
    while (n < too_many && angle_value(start, step, n) < end) ++n;
    // The end is excluded: 0 to 360 in steps of 0.5 gives 720 values, the last being 359.5, so a
    // full turn does not repeat its first azimuth.
    return n;
}

std::vector<ScanPositionPlan> plan_scan_positions(const LidarSurveyDeclaration& d) {
    std::vector<ScanPositionPlan> plans;
    for (const LidarScanPositionLeg& p : scan_positions(d)) {
        ScanPositionPlan plan;
        plan.position = p;
        plan.z = p.has_z ? p.z : d.height;
        if (d.has_angular_resolution) {
            plan.step_degrees = d.angular_resolution;
        } else {
            // One scan line's worth of pulses across the zenith span sets both
            // axes; the count stays in floating point so huge rates cannot
            // overflow a conversion.
            const double count = std::trunc(d.pulse_rate / d.scan_freq);
            // With 100,000 pulses and 50 lines per second, a span of 120 degrees is divided by
            // 2,000 to give 0.06 degrees. The inner maximum prevents a division by zero when the
            // pulse rate is below the scan frequency, and 0.02 degrees is the finest step derived
            // this way.
            plan.step_degrees = std::max(0.02, (p.zenith_max - p.zenith_min) / std::max(1.0, count));
        }
        plan.azimuths = angle_count(p.azimuth_min, p.azimuth_max, plan.step_degrees);
        plan.zeniths = angle_count(p.zenith_min, p.zenith_max, plan.step_degrees);
        plans.push_back(plan);
    }
    return plans;
}

std::uint64_t add_pulse_count(std::uint64_t total, std::uint64_t a, std::uint64_t b) {
    // This also catches the "too many" value of angle_count, even when the other axis is empty and
    // the product would be 0.
    if (a > kMaxLidarSurveyPulses || b > kMaxLidarSurveyPulses) throw_too_many_pulses();
    const std::uint64_t sum = total + a * b;  // each factor < 2^31: no wrap-around
    if (sum > kMaxLidarSurveyPulses) throw_too_many_pulses();
    return sum;
}

// Finiteness is tested first, so an infinite value gets the message naming its field. Heights and
// the scan angle are not examined here; if non-finite, they spoil the origin or direction of the
// pulses that use them, which check_pulses refuses.
void check_survey_scalars(const LidarSurveyDeclaration& d) {
    const struct {
        double value;
        const char* message;
    } finite_checks[] = {
        {d.scene_width, "LiDAR scene width must be finite"},
        {d.scene_depth, "LiDAR scene depth must be finite"},
        {d.pulse_rate, "LiDAR pulse rate must be finite"},
        {d.scan_freq, "LiDAR scan frequency must be finite"},
    };
    for (const auto& check : finite_checks) {
        if (!std::isfinite(check.value)) throw std::invalid_argument(check.message);
    }
    if (!(d.scene_width > 0.0) || !(d.scene_depth > 0.0)) {
        throw std::invalid_argument("LiDAR scene dimensions must be finite and positive");
    }
    if (!(d.pulse_rate > 0.0) || !(d.scan_freq > 0.0)) {
        throw std::invalid_argument("LiDAR pulse rate and scan frequency must be positive");
    }
}

// Checks the stored single-precision values, because a coordinate that is finite in double
// precision may no longer be so after conversion.
void check_pulses(const std::vector<LidarSurveyPulse>& pulses) {
    for (const LidarSurveyPulse& p : pulses) {
        const double dx = p.direction[0];
        const double dy = p.direction[1];
        const double dz = p.direction[2];
        const double norm = std::sqrt(dy * dy + dx * dx + dz * dz);
        // 2.2e-5 covers the rounding of a unit vector stored in single precision.
        const bool ok = std::isfinite(p.origin[0]) && std::isfinite(p.origin[1]) && std::isfinite(p.origin[2]) &&
                        std::isfinite(norm) && norm > 0.0 && std::fabs(norm - 1.0) <= 2.2e-5 &&
                        std::isfinite(p.time_seconds);
        if (!ok) throw std::invalid_argument("LiDAR survey pulses must be finite unit directions");
    }
}

}  // namespace

// The match is exact and case-sensitive.
LidarPlatformKind lidar_platform_kind(const std::string& kind) {
    if (kind == "aircraft") return LidarPlatformKind::aircraft;
    if (kind == "uav") return LidarPlatformKind::uav;
    if (kind == "tripod") return LidarPlatformKind::tripod;
    if (kind == "vehicle") return LidarPlatformKind::vehicle;
    throw std::invalid_argument("unknown LiDAR platform kind: " + kind);
}

std::vector<double> angular_resolution_directions(double start, double end, double step) {
    const std::uint64_t n = angle_count(start, end, step);
    // Refused before the allocation below, whose size would otherwise be the "too many" value.
    if (n > kMaxLidarSurveyPulses) throw_too_many_pulses();
    std::vector<double> values(n);
    for (std::uint64_t k = 0; k < n; ++k) values[k] = angle_value(start, step, k);
    return values;
}

std::uint64_t count_survey_pulses(const LidarSurveyDeclaration& d) {
    // Has to come first, since the planning functions divide by scan_freq.
    check_survey_scalars(d);
    std::uint64_t total = 0;
    if (d.platform_kind == LidarPlatformKind::tripod) {
        for (const ScanPositionPlan& plan : plan_scan_positions(d)) {
            total = add_pulse_count(total, plan.azimuths, plan.zeniths);
        }
    } else {
        const std::vector<LidarWaypointLeg> legs = mobile_legs(d);
        for (const MobileSegment& s : plan_mobile_segments(d, legs)) {
            total =
                add_pulse_count(total, static_cast<std::uint64_t>(s.lines), static_cast<std::uint64_t>(s.line_pulses));
        }
    }
    // A total of 0 is a valid answer here; generate_survey_pulses is what rejects it.
    return total;
}

void mobile_platform_pulses(const LidarSurveyDeclaration& d, std::vector<LidarSurveyPulse>& pulses) {
    const std::vector<LidarWaypointLeg> legs = mobile_legs(d);
    // Used for waypoints without their own z: vehicles take the height, other moving platforms the
    // altitude.
    const double default_z = d.platform_kind == LidarPlatformKind::vehicle ? d.height : d.altitude;
    const bool rotating = d.optics == "rotating";
    std::vector<double> sin_theta;
    std::vector<double> cos_theta;
    for (const MobileSegment& s : plan_mobile_segments(d, legs)) {
        if (s.lines < 1 || s.line_pulses < 1) continue;
        // Flying along +x gives (0, 1), so positive scan angles look to the left of the track.
        // Planning dropped segments shorter than 0.01 m, so g is not zero.
        const double ax = -s.dy / s.g;  // across-track: flight direction turned 90 degrees counter-clockwise
        const double ay = s.dx / s.g;
        const double z0 = s.a->has_z ? s.a->z : default_z;
        const double z1 = s.b->has_z ? s.b->z : default_z;
        const std::int64_t count = s.line_pulses;
        sin_theta.resize(count);
        cos_theta.resize(count);
        // All lines of a segment share the same scan angles, so their sines and cosines are
        // computed once per segment.
        for (std::int64_t i = 0; i < count; ++i) {
            double theta_degrees;
            if (rotating) {
                // Dividing by count leaves out the end angle, which for a full turn equals the
                // start: a scan angle of 180 with 4 pulses gives -180, -90, 0 and 90.
                theta_degrees = 2.0 * d.scan_angle * static_cast<double>(i) / static_cast<double>(count) - d.scan_angle;
            } else if (count == 1) {
                // A single pulse would make the general formula below divide 0 by 0.
                theta_degrees = -d.scan_angle;
            } else {
                // Dividing by count - 1 includes both edges: a scan angle of 20 with 5 pulses
                // gives -20, -10, 0, 10 and 20.
                theta_degrees =
                    -d.scan_angle + 2.0 * d.scan_angle * static_cast<double>(i) / static_cast<double>(count - 1);
            }
            const double theta = theta_degrees * kDegreesToRadians;
            sin_theta[i] = std::sin(theta);
            cos_theta[i] = std::cos(theta);
        }
        // With 4 lines the origins lie at 1/8, 3/8, 5/8 and 7/8 of the segment, so neighbouring
        // segments do not both fire from their shared waypoint.
        for (std::int64_t v = 0; v < s.lines; ++v) {
            // Every pulse of a line starts at the middle of the line's time slot.
            const double t = (static_cast<double>(v) + 0.5) / static_cast<double>(s.lines);
            const float ox = static_cast<float>(s.a->x + t * s.dx);
            const float oy = static_cast<float>(s.a->y + t * s.dy);
            const float oz = static_cast<float>(z0 + t * (z1 - z0));
            for (std::int64_t i = 0; i < count; ++i) {
                LidarSurveyPulse p;
                p.origin[0] = ox;
                p.origin[1] = oy;
                p.origin[2] = oz;
                p.direction[0] = static_cast<float>(sin_theta[i] * ax);
                p.direction[1] = static_cast<float>(sin_theta[i] * ay);
                // Angle 0 points straight down. The across-track vector has length 1, so the three
                // components form a unit vector.
                p.direction[2] = static_cast<float>(-cos_theta[i]);
                p.time_seconds =
                    (static_cast<double>(v) + (static_cast<double>(i) + 0.5) / static_cast<double>(count)) /
                        d.scan_freq +
                    s.start_seconds;
                pulses.push_back(p);
            }
        }
    }
}

void scan_position_pulses(const LidarSurveyDeclaration& d, std::vector<LidarSurveyPulse>& pulses) {
    // Runs on across all scan positions, so times keep increasing and moving the tripod takes no
    // time.
    std::uint64_t k = 0;
    for (const ScanPositionPlan& plan : plan_scan_positions(d)) {
        const LidarScanPositionLeg& p = plan.position;
        const std::vector<double> azimuths =
            angular_resolution_directions(p.azimuth_min, p.azimuth_max, plan.step_degrees);
        const std::vector<double> zeniths =
            angular_resolution_directions(p.zenith_min, p.zenith_max, plan.step_degrees);
        // Every azimuth sweeps the same zeniths: evaluate their sines and cosines once.
        std::vector<double> sin_zenith(zeniths.size());
        std::vector<double> cos_zenith(zeniths.size());
        for (std::size_t j = 0; j < zeniths.size(); ++j) {
            const double theta = zeniths[j] * kDegreesToRadians;  // from +z: 90 degrees is horizontal
            sin_zenith[j] = std::sin(theta);
            cos_zenith[j] = std::cos(theta);
        }
        // Azimuth is the outer loop and zenith the inner one; swapping them would change the
        // firing order and so the time of each pulse.
        for (const double azimuth : azimuths) {
            const double phi = azimuth * kDegreesToRadians;
            const double sin_phi = std::sin(phi);
            const double cos_phi = std::cos(phi);
            for (std::size_t j = 0; j < zeniths.size(); ++j) {
                LidarSurveyPulse pulse;
                pulse.origin[0] = static_cast<float>(p.x);
                pulse.origin[1] = static_cast<float>(p.y);
                pulse.origin[2] = static_cast<float>(plan.z);
                // Azimuth 0 points along -y and 90 along +x, which is counter-clockwise seen from
                // above.
                pulse.direction[0] = static_cast<float>(sin_phi * sin_zenith[j]);
                pulse.direction[1] = static_cast<float>(-cos_phi * sin_zenith[j]);
                pulse.direction[2] = static_cast<float>(cos_zenith[j]);
                // Derived from the index, not accumulated: at 100,000 pulses per second, pulse 250
                // fires at 0.0025 s.
                pulse.time_seconds = static_cast<double>(k) / d.pulse_rate;
                pulses.push_back(pulse);
                ++k;
            }
        }
    }
}

std::vector<LidarSurveyPulse> generate_survey_pulses(const LidarSurveyDeclaration& d) {
    // Sizing first refuses surveys that could never be simulated before any
    // memory is spent on them, and lets the vector be allocated once.
    const std::uint64_t expected = count_survey_pulses(d);
    std::vector<LidarSurveyPulse> pulses;
    pulses.reserve(expected);
    if (d.platform_kind == LidarPlatformKind::tripod) {
        scan_position_pulses(d, pulses);
    } else {
        mobile_platform_pulses(d, pulses);
    }
    // Reached, for instance, when every leg is inactive or an angular range is empty.
    if (pulses.empty()) throw std::invalid_argument("LiDAR survey generated no active pulses");
    check_pulses(pulses);
    return pulses;
}

}  // namespace orvik::sensor
