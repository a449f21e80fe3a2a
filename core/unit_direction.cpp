#include "core/unit_direction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/runtime/parallel_for.h"

namespace orvik {

namespace {

enum class DirectionFault { none, not_finite, zero };

float squared_length(const Direction3& d) { return d[0] * d[0] + d[1] * d[1] + d[2] * d[2]; }

bool normal_positive(float v) { return v >= std::numeric_limits<float>::min() && std::isfinite(v); }

// The direction with a squared length that is a normal float, as
// normalisable_direction returns it.
DirectionFault scale(const float* direction, Direction3& out) {
    out = {direction[0], direction[1], direction[2]};
    for (const float v : out) {
        if (!std::isfinite(v)) return DirectionFault::not_finite;
    }
    if (normal_positive(squared_length(out))) return DirectionFault::none;
    const float largest = std::fmax(std::fabs(out[0]), std::fmax(std::fabs(out[1]), std::fabs(out[2])));
    if (!(largest > 0.0f)) return DirectionFault::zero;
    for (float& v : out) v /= largest;
    return DirectionFault::none;
}

// 2^-20: a unit vector rounded to float has a squared length within a few
// ulps of 1, a normalisation would only move its last bits.
constexpr float kUnitLengthTolerance = 9.5367431640625e-7f;

// Directions of an array checked on the thread team (see kTeamValues of
// core/require_finite.cpp).
constexpr std::size_t kTeamDirections = std::size_t{1} << 16;

// True when unit() returns every direction of the array as given: its
// squared length lies within the tolerance of 1, which no non-finite or
// zero direction's does. The common case of a large array, tested without a
// branch per direction and on the team; the per-direction rules run only
// where it fails.
bool every_direction_unit(std::span<const float> directions, std::size_t stride) {
    const float* values = directions.data();
    const auto unit = [values, stride](std::size_t begin, std::size_t end) {
        bool all = true;
        for (std::size_t i = begin; i < end; ++i) {
            const Direction3 d{values[stride * i], values[stride * i + 1], values[stride * i + 2]};
            all &= std::fabs(squared_length(d) - 1.0f) <= kUnitLengthTolerance;
        }
        return all;
    };
    return parallel_all_of(directions.size() / stride, kTeamDirections, unit);
}

DirectionFault unit(const float* direction, Direction3& out) {
    const DirectionFault fault = scale(direction, out);
    if (fault != DirectionFault::none) return fault;
    const float length2 = squared_length(out);
    if (std::fabs(length2 - 1.0f) <= kUnitLengthTolerance) return DirectionFault::none;
    const float inv_length = 1.0f / std::sqrt(length2);
    for (float& v : out) v *= inv_length;
    return DirectionFault::none;
}

Direction3 refused_unless_none(DirectionFault fault, const Direction3& d, std::string_view name) {
    if (fault == DirectionFault::not_finite) throw std::invalid_argument(std::string(name) + " must be finite");
    if (fault == DirectionFault::zero) throw std::invalid_argument(std::string(name) + " must be non-zero");
    return d;
}

void refuse_in_array(DirectionFault fault, std::string_view name) {
    if (fault == DirectionFault::not_finite) {
        throw std::invalid_argument(std::string(name) + " contains a non-finite value");
    }
    if (fault == DirectionFault::zero) throw std::invalid_argument(std::string(name) + " contains a zero direction");
}

}  // namespace

bool is_normalisable(const float* direction) {
    Direction3 d;
    return scale(direction, d) == DirectionFault::none;
}

Direction3 normalisable_direction(const float* direction, std::string_view name) {
    Direction3 d;
    return refused_unless_none(scale(direction, d), d, name);
}

Direction3 unit_direction(const float* direction, std::string_view name) {
    Direction3 d;
    return refused_unless_none(unit(direction, d), d, name);
}

bool require_normalisable_directions(std::span<const float> directions, std::string_view name) {
    return require_normalisable_directions(directions, 3, name);
}

bool require_normalisable_directions(std::span<const float> directions, std::size_t stride, std::string_view name) {
    if (every_direction_unit(directions, stride)) return true;
    const std::size_t count = directions.size() / stride;
    for (std::size_t i = 0; i < count; ++i) {
        Direction3 d;
        refuse_in_array(scale(directions.data() + stride * i, d), name);
    }
    return false;
}

std::vector<float> unit_directions(std::span<const float> directions, std::string_view name) {
    return unit_directions(directions, 3, name);
}

std::vector<float> unit_directions(std::span<const float> directions, std::size_t stride, std::string_view name) {
    if (every_direction_unit(directions, stride)) return {};
    std::vector<float> copy;
    const std::size_t count = directions.size() / stride;
    for (std::size_t i = 0; i < count; ++i) {
        const float* given = directions.data() + stride * i;
        Direction3 d;
        refuse_in_array(unit(given, d), name);
        const bool as_given = d[0] == given[0] && d[1] == given[1] && d[2] == given[2];
        if (copy.empty() && !as_given) copy.assign(directions.begin(), directions.begin() + stride * count);
        if (!copy.empty()) std::copy(d.begin(), d.end(), copy.begin() + stride * i);
    }
    return copy;
}

}  // namespace orvik
