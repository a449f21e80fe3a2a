// Content hash of a texture, so that the registry stores identical textures
// once. Element hashes are 64-bit FNV-1a over little-endian bytes, folded in
// a fixed order with the boost-style hash_combine step.
#pragma once

#include "core/fnv1a.h"

#include <cstdint>
#include <span>

namespace orvik {

struct TextureResource;

// Returns the 64-bit FNV-1a hash of the four little-endian bytes of `value`.
std::uint64_t hash_int32_bits(std::uint32_t value);

// Returns hash_int32_bits of the bits of `value`, with -0 hashed as +0 so
// that the two zeros, which compare equal, hash equal.
std::uint64_t hash_float_bits(float value);

// Returns the content hash of a texture: width, height, channels,
// mip_level_count, mapping, filter, wrap, encoding, outside_spectral_value,
// every value, every wavelength, every validity byte and the six
// world_to_texel coefficients, folded in that order from seed 0. The
// resource's offsets are not part of the content.
std::uint64_t texture_content_hash(const TextureResource& texture, std::span<const float> values,
                                   std::span<const float> wavelengths, std::span<const std::uint8_t> validity);

}  // namespace orvik
