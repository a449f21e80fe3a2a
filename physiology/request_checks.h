// The small rules the process request validators are written in. Each
// throws std::invalid_argument with the validator's message.
#pragma once

#include "core/require_finite.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>

namespace orvik::physiology {

inline void require(bool ok, const char* message) {
    if (!ok) throw std::invalid_argument(message);
}

// "<name> buffer length mismatch" unless values holds exactly `expected`
// entries; a null pointer never does.
template <typename T>
void require_length(std::span<const T> values, std::uint64_t expected, const char* name) {
    if (values.data() == nullptr || values.size() != expected) {
        throw std::invalid_argument(std::string(name) + " buffer length mismatch");
    }
}

struct NamedValues {
    const char* name;
    std::span<const float> values;
};

// "<name> contains a non-finite value" at the first span that does.
inline void require_finite_all(std::initializer_list<NamedValues> spans) {
    for (const NamedValues& s : spans) require_finite(s.values, s.name);
}

inline bool in_unit_interval(float v) { return v >= 0.0f && v <= 1.0f; }

// A count the validators have found positive, as a size.
inline std::uint64_t counted(std::int32_t n) { return static_cast<std::uint64_t>(n); }

}  // namespace orvik::physiology
