// SHA-256 after FIPS 180-4, section 6.2: one pass over 64-byte blocks, the
// padding (0x80, zeros, 64-bit big-endian bit length) built in a tail buffer
// so the input is never copied.
#include "core/sha256.h"

#include <cstring>

namespace orvik {
namespace {

// Round t of compress adds entry t. The standard fixes these words, so changing one would make the
// digests disagree with other SHA-256 implementations.
constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t kInitialHash[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must lie in 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes exactly 64 bytes at block into state in place. Each call starts from the state the
// previous one left, so blocks must be passed in message order.
void compress(std::uint32_t state[8], const std::uint8_t* block) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
        // Shifting bytes together makes the result independent of host byte order and alignment:
        // 61 62 63 80 becomes 0x61626380. The casts come first so that a high byte is not shifted
        // into the sign bit of an int.
        w[t] = (std::uint32_t(block[4 * t]) << 24) | (std::uint32_t(block[4 * t + 1]) << 16) |
               (std::uint32_t(block[4 * t + 2]) << 8) | std::uint32_t(block[4 * t + 3]);
    }
    // Each new word reads words 2 to 16 places back, so the schedule must be filled in ascending
    // order. Unsigned sums wrap modulo 2^32, as the algorithm requires.
    for (int t = 16; t < 64; ++t) {
        const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
        const std::uint32_t big_s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        // Each bit of e picks the matching bit of f where it is 1 and of g where it is 0.
        const std::uint32_t choose = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + big_s1 + choose + kRoundConstants[t] + w[t];
        const std::uint32_t big_s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = big_s0 + majority;
        // Shifted from h downwards so that each value is read before it is overwritten; e needs
        // the old d, and a comes last because b takes its old value.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The rounds' result is added to the incoming state, not stored over it; this links each block
    // to the ones before.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

std::string to_hex(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // High nibble first, so byte 0x0a becomes "0a" and keeps its leading zero.
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0xF];
    }
    return text;
}

}  // namespace

std::array<std::uint8_t, 32> sha256_digest(const void* data, std::size_t size) {
    std::uint32_t state[8];
    std::memcpy(state, kInitialHash, sizeof(state));
    const auto* bytes = static_cast<const std::uint8_t*>(data);

    // Whole blocks straight from the input.
    const std::size_t whole = size / 64 * 64;
    for (std::size_t offset = 0; offset < whole; offset += 64) compress(state, bytes + offset);

    // Remaining bytes and padding: one block, or two when the length field
    // no longer fits behind the 0x80 byte.
    std::uint8_t tail[128] = {};
    // At most 63. A size of 150 gives whole = 128 and rest = 22.
    const std::size_t rest = size - whole;
    // The guard keeps a null data pointer, allowed for size 0, away from memcpy.
    if (rest > 0) std::memcpy(tail, bytes + whole, rest);
    tail[rest] = 0x80;
    // With rest = 55 the sum is 64 and one block is enough; with rest = 56 it is 65 and a second
    // block is needed.
    const std::size_t tail_size = rest + 1 + 8 <= 64 ? 64 : 128;
    const std::uint64_t bit_length = static_cast<std::uint64_t>(size) * 8u;
    // Written backwards from the last byte, lowest byte first, which makes the field big-endian.
    // Three input bytes are 24 bits, so tail[63] becomes 0x18 and the seven bytes before it 0.
    for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bit_length >> (8 * i));
    for (std::size_t offset = 0; offset < tail_size; offset += 64) compress(state, tail + offset);

    std::array<std::uint8_t, 32> digest{};
    for (int i = 0; i < 8; ++i) {
        // Each state word is written high byte first, matching the order in which compress reads
        // its input.
        digest[4 * i] = static_cast<std::uint8_t>(state[i] >> 24);
        digest[4 * i + 1] = static_cast<std::uint8_t>(state[i] >> 16);
        digest[4 * i + 2] = static_cast<std::uint8_t>(state[i] >> 8);
        digest[4 * i + 3] = static_cast<std::uint8_t>(state[i]);
    }
    return digest;
}

// The length comes from the view, so embedded null characters are hashed like other bytes.
std::string sha256_hex(std::string_view text) { return to_hex(sha256_digest(text.data(), text.size())); }

std::string sha256_hex_bytes(const std::vector<std::uint8_t>& bytes) {
    return to_hex(sha256_digest(bytes.data(), bytes.size()));
}

}  // namespace orvik
