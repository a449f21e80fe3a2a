// 64-bit FNV-1a over little-endian bytes, and the boost-style fold of two
// hashes: the hashing steps that fingerprints and content hashes share.
#pragma once

#include <bit>
#include <cstdint>

namespace orvik {

inline constexpr std::uint64_t kFnv1a64OffsetBasis = 0xCBF29CE484222325ull;
inline constexpr std::uint64_t kFnv1a64Prime = 0x100000001B3ull;

// Feeds the low `bytes` bytes of value into hash, least significant first.
constexpr std::uint64_t fnv1a64_feed(std::uint64_t hash, std::uint64_t value, int bytes = 8) {
    for (int i = 0; i < bytes; ++i) hash = (hash ^ ((value >> (8 * i)) & 0xFFu)) * kFnv1a64Prime;
    return hash;
}

// Feeds the four bytes of a float's bit pattern.
constexpr std::uint64_t fnv1a64_feed_float(std::uint64_t hash, float value) {
    return fnv1a64_feed(hash, std::bit_cast<std::uint32_t>(value), 4);
}

// Returns seed XOR (element + 0x9E3779B9 + (seed << 6) + (seed >> 2)) in
// wrapping 64-bit arithmetic (the 32-bit golden-ratio constant).
constexpr std::uint64_t hash_combine(std::uint64_t seed, std::uint64_t element) {
    return seed ^ (element + 0x9E3779B9ull + (seed << 6) + (seed >> 2));
}

}  // namespace orvik
