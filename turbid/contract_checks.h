// Small steps shared by the Turbid contract checks.
#pragma once

#include "core/require_finite.h"
#include "turbid/domain_view.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvik::turbid {

[[noreturn]] inline void refuse(const std::string& message) { throw std::invalid_argument(message); }

// Throws name + " contains a non-finite value" for NaN or infinity.
inline void require_finite(float value, const char* name) { orvik::require_finite(&value, 1, name); }

// Hash-container hasher of (instance id, model id) pairs.
struct IdPairHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
        return static_cast<std::size_t>(hash_u64_pair(p.first, p.second));
    }
};

}  // namespace orvik::turbid
