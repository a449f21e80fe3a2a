// Directions a caller gives where the physics reads a unit vector (the
// sun's, a LiDAR pulse's): refused when they point nowhere, and made
// normalisable whatever their length.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace orvik {

using Direction3 = std::array<float, 3>;

// True when direction is finite and not zero: normalisable_direction takes it.
bool is_normalisable(const float* direction);

// Returns direction unchanged where its squared length, x*x + y*y + z*z in
// single precision as the kernels compute it, is a normal float: their own
// normalisation then keeps its bits. Otherwise returns it divided by its
// largest-magnitude component (squared length in [1, 3]), so that a length
// whose square overflows or underflows (1e20, 1e-19) still normalises to its
// unit vector. Throws std::invalid_argument "<name> must be finite" or
// "<name> must be non-zero".
Direction3 normalisable_direction(const float* direction, std::string_view name);

// Returns the unit vector of direction; a direction whose squared length
// lies within 2^-20 of 1 (a unit vector rounded to float) is returned as
// given, so that unit inputs keep their bits. Refuses as
// normalisable_direction.
Direction3 unit_direction(const float* direction, std::string_view name);

// Refuses a flat array of directions, three values each, holding one that
// normalisable_direction would refuse: std::invalid_argument "<name>
// contains a non-finite value" or "<name> contains a zero direction".
// Returns true when every direction is one that unit_direction returns as
// given (unit_directions then returns an empty copy): a caller that knows it
// need not scan the array again.
bool require_normalisable_directions(std::span<const float> directions, std::string_view name);
// The same over rows of `stride` values (at least 3), the direction first.
bool require_normalisable_directions(std::span<const float> directions, std::size_t stride, std::string_view name);

// The unit vectors of a flat array of directions, three values each: empty
// when every direction is returned as given by unit_direction (the caller
// keeps its array), else a copy holding them all. Throws
// std::invalid_argument "<name> contains a non-finite value" or "<name>
// contains a zero direction".
std::vector<float> unit_directions(std::span<const float> directions, std::string_view name);
// The same over rows of `stride` values (at least 3), the direction first:
// the copy keeps the other values of each row.
std::vector<float> unit_directions(std::span<const float> directions, std::size_t stride, std::string_view name);

}  // namespace orvik
