// FNV-1a 64 over a byte string, written out without the project's helpers:
// fingerprints are checked against a second implementation.
#pragma once

#include <cstdint>
#include <vector>

namespace orvik::test {

inline std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

}  // namespace orvik::test
