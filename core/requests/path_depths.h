// The depth arguments of the path and photon runs, one rule each, whichever
// module takes them.
#pragma once

#include <cstdint>

namespace orvik {

struct PathDepths {
    std::int32_t max_depth = 16;   // most interactions of a path
    std::int32_t rr_depth = 0;     // interactions from which Russian roulette applies
    std::int32_t max_bounces = 0;  // most interactions a flux photon records; 0: all
};

// Throws std::invalid_argument at the first depth out of range, in this
// order: max_depth below 1 ("max_depth must be positive"), rr_depth below 0
// ("rr_depth must not be negative"), max_bounces below 0 ("max_bounces must
// not be negative (0: no limit)"). A mode whose own message covers all its
// depths passes it as `message`. Checks the caller's values: an
// ORVIK_MAX_DEPTH override replaces max_depth only after this check.
void check_path_depths(const PathDepths& depths, const char* message = nullptr);

// The depth of the reverse transfers to surfaces and leaves (the multiband
// energy balance, the Turbid leaf reverse transfer), where 0 means direct
// light only: the sun terms and, in the energy balance, the sky a path
// meets before its first surface. Only a negative depth has no meaning.
constexpr bool reverse_transfer_depth_valid(std::int32_t max_depth) { return max_depth >= 0; }

// Throws std::invalid_argument `message`, else "max_depth must not be
// negative", where reverse_transfer_depth_valid does not hold.
void check_reverse_transfer_depth(std::int32_t max_depth, const char* message = nullptr);

}  // namespace orvik
