/*
 * Reduces a texture's sampling settings and data to one 64-bit number by hashing each element and
 * folding it into a running seed. Because the fold depends on order, changing the sequence changes
 * the result.
 */
#include "core/texture_content_hash.h"

#include "core/texture_resource.h"

#include <bit>

namespace orvik {

namespace {

std::uint64_t hash_byte(std::uint8_t byte) { return fnv1a64_feed(kFnv1a64OffsetBasis, byte, 1); }

}  // namespace

std::uint64_t hash_int32_bits(std::uint32_t value) { return fnv1a64_feed(kFnv1a64OffsetBasis, value, 4); }

std::uint64_t hash_float_bits(float value) {
    // The assignment looks idle but drops the sign of -0.
    if (value == 0.0f) value = 0.0f;  // -0 == +0 is true, so both take the +0 bits
    return hash_int32_bits(std::bit_cast<std::uint32_t>(value));
}

// Equal hashes do not prove equal textures. The wavelength count and span lengths are not folded
// on their own, so a caller must still compare contents.
std::uint64_t texture_content_hash(const TextureResource& texture, std::span<const float> values,
                                   std::span<const float> wavelengths, std::span<const std::uint8_t> validity) {
    std::uint64_t seed = 0;
    auto fold_int = [&seed](std::int32_t v) {
        // The cast keeps the bit pattern, so -1 is hashed as 0xFFFFFFFF.
        seed = hash_combine(seed, hash_int32_bits(static_cast<std::uint32_t>(v)));
    };
    auto fold_float = [&seed](float v) { seed = hash_combine(seed, hash_float_bits(v)); };
    fold_int(texture.width);
    fold_int(texture.height);
    fold_int(texture.channels);
    fold_int(texture.mip_level_count);
    fold_int(texture.mapping);
    fold_int(texture.filter);
    fold_int(texture.wrap);
    fold_int(texture.encoding);
    fold_float(texture.outside_spectral_value);
    for (float v : values) fold_float(v);
    for (float w : wavelengths) fold_float(w);
    for (std::uint8_t b : validity) seed = hash_combine(seed, hash_byte(b));
    for (float c : texture.world_to_texel) fold_float(c);
    return seed;
}

}  // namespace orvik
