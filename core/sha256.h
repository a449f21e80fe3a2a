// SHA-256 digests (FIPS 180-4) in their text form.
//
// Native programs and compiled field programs are named by the SHA-256 of
// their source; the text form is 64 lowercase hexadecimal digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// The 32-byte SHA-256 digest of `size` bytes at `data` (null allowed when size is 0).
std::array<std::uint8_t, 32> sha256_digest(const void* data, std::size_t size);

// The SHA-256 of the bytes of `text`, as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view text);

// The SHA-256 of `bytes`, as 64 lowercase hexadecimal digits.
std::string sha256_hex_bytes(const std::vector<std::uint8_t>& bytes);

}  // namespace orvik
