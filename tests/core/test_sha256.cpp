/*
 * Checks the SHA-256 functions against known digests, once through the text entry point and once
 * through the byte entry point. Messages with bytes that aren't printable are written as hex and
 * decoded by from_hex() when the table is built.
 */
#include "core/sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Vector {
    const char* name;
    std::string message;
    const char* digest;
};

// Turns two digits at a time into one byte, so "11af" gives the bytes 0x11 and 0xaf. An unpaired
// last digit is ignored, so the input needs an even length.
std::string from_hex(const char* hex) {
    std::string bytes;
    for (const char* p = hex; p[0] && p[1]; p += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
    }
    return bytes;
}

// Published vectors: the FIPS 180-2 examples (one block, two blocks of 448
// and 896 bits, a million "a"), the empty message and byte messages of the
// NIST SHAVS short-message file, and RFC 6234's ten blocks of
// "01234567" x 8, whose padding fills a block of its own.
const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two_blocks_448_bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"two_blocks_896_bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
     "nopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"million_a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"shavs_8_bits", from_hex("d3"), "28969cdfa74a12c82f3bad960b0b000aca2ac329deea5c2328ebc6f2ba9802c1"},
    {"shavs_16_bits", from_hex("11af"), "5ca7133fa735326081558ac312c620eeca9970d1e70a4b95533d956f072d1f98"},
    {"shavs_24_bits", from_hex("b4190e"), "dff2e73091f6c05e528896c4c831b9448653dc2ff043528f6769437bc7b975c2"},
    {"shavs_32_bits", from_hex("74ba2521"), "b16aa56be3880d18cd41e68384cf1ec8c17680c45a02b1575dc1518923ae8b0e"},
    {"rfc6234_ten_blocks",
     [] {
         std::string m;
         // 80 * 8 = 640 bytes fill ten 64-byte blocks exactly. The padding and the length then
         // need an eleventh.
         for (int i = 0; i < 80; ++i) m += "01234567";
         return m;
     }(),
     "594847328451bdfa85056225462cc1d867d877fb388df0ce35f25ab5562bfbb5"},
};

TEST(Sha256, StandardVectors) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(orvik::sha256_hex(v.message), v.digest);
        // Converting to uint8_t turns a char that may be negative back into its byte: 0xd3 becomes
        // 211 again. Both entry points must therefore agree on values above 127.
        EXPECT_EQ(orvik::sha256_hex_bytes(std::vector<std::uint8_t>(v.message.begin(), v.message.end())), v.digest);
    }
}

TEST(Sha256, TextIsSixtyFourLowercaseDigits) {
    const std::string text = orvik::sha256_hex("field program");
    // The digest is 32 bytes, two digits each; a byte below 16 has to keep its leading zero.
    ASSERT_EQ(text.size(), 64u);
    for (const char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
}

}  // namespace
