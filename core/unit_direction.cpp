#include "core/unit_direction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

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

void require_normalisable_directions(std::span<const float> directions, std::string_view name) {
    require_normalisable_directions(directions, 3, name);
}

void require_normalisable_directions(std::span<const float> directions, std::size_t stride, std::string_view name) {
    const std::size_t count = directions.size() / stride;
    for (std::size_t i = 0; i < count; ++i) {
        Direction3 d;
        refuse_in_array(scale(directions.data() + stride * i, d), name);
    }
}

std::vector<float> unit_directions(std::span<const float> directions, std::string_view name) {
    return unit_directions(directions, 3, name);
}

std::vector<float> unit_directions(std::span<const float> directions, std::size_t stride, std::string_view name) {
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
