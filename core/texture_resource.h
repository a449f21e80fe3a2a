// Records of the texture registry: one texture resource and one binding of a
// texture to a material parameter.
#pragma once

#include <cstdint>

namespace orvik {

// TextureResource::mapping
inline constexpr std::int32_t kTextureMappingUv = 0;       // mesh texture coordinates
inline constexpr std::int32_t kTextureMappingWorldXy = 1;  // world x, y through world_to_texel
// TextureResource::filter
inline constexpr std::int32_t kTextureFilterNearest = 0;
inline constexpr std::int32_t kTextureFilterBilinear = 1;
inline constexpr std::int32_t kTextureFilterMipBilinear = 2;
// TextureResource::wrap
inline constexpr std::int32_t kTextureWrapClamp = 0;
inline constexpr std::int32_t kTextureWrapRepeat = 1;
// TextureResource::encoding
inline constexpr std::int32_t kTextureEncodingTabulated = 0;  // channels values per texel
inline constexpr std::int32_t kTextureEncodingRgb2Spec = 1;   // three RGB2Spec coefficients per texel

// A 2D texture with its packed MIP pyramid. Offsets index the registry's
// value, wavelength and validity tables.
struct TextureResource {
    std::int32_t width = 0;   // texels of MIP level 0
    std::int32_t height = 0;  // texels of MIP level 0
    std::int32_t channels = 0;
    std::int32_t values_offset = 0;
    std::int32_t wavelengths_offset = -1;  // -1: no wavelengths
    std::int32_t wavelength_count = 0;
    std::int32_t mapping = kTextureMappingUv;
    std::int32_t filter = kTextureFilterNearest;
    std::int32_t wrap = kTextureWrapClamp;
    std::int32_t encoding = kTextureEncodingTabulated;
    float outside_spectral_value = 0.0f;  // negative: no value outside the spectral range
    float world_to_texel[6] = {1, 0, 0, 0, 1, 0};  // (a x + b y + c, d x + e y + f)
    std::int32_t mip_level_count = 1;
    std::int32_t validity_offset = -1;  // -1: every texel valid
};
static_assert(sizeof(TextureResource) == 19 * 4);

// TextureBinding::fallback_kind
inline constexpr std::int32_t kTextureFallbackNone = 0;
inline constexpr std::int32_t kTextureFallbackComponentDefault = 1;  // the material's own constant field
inline constexpr std::int32_t kTextureFallbackExplicit = 2;          // fallback_value

// A texture bound to one Property quantity of one material.
struct TextureBinding {
    std::int32_t material_id = 0;
    std::int32_t quantity = 0;
    std::int32_t resource_id = 0;
    std::int32_t fallback_kind = kTextureFallbackNone;
    float fallback_value = 0.0f;
};
static_assert(sizeof(TextureBinding) == 5 * 4);

}  // namespace orvik
