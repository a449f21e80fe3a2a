// Texture lookups of the material functions: texel fetches at one MIP
// level (nearest or bilinear, weighted by the validity mask), MIP selection
// from the ray footprint, and the spectral value of a texture field
// (tabulated channels or RGB2Spec coefficients).
//
// MIP selection follows the usual isotropic trilinear scheme (Williams 1983):
// lambda = log2 of the longer footprint axis in level-0 texels, blending the
// two levels around it.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/material_tables.h"
#include "core/shading/property_values.h"
#include "core/shading/shading_context.h"
#include "core/device/host_device.h"
#include "core/device/rgb_spectrum_model.h"
#include "core/texture_resource.h"

namespace orvik {

// Wavelength range of the RGB2Spec reflectance, nm.
inline constexpr float kRgb2SpecMinWavelengthNm = 360.0f;
inline constexpr float kRgb2SpecMaxWavelengthNm = 830.0f;

// Returns the value of channel `channel` of `texture` at the context, at MIP
// level `level`: the nearest texel (filter 0) or the bilinear blend of four
// (any other filter), over uv (mapping 0; clamp or repeat) or world x, y
// (mapping 1 through world_to_texel; clamp only). With a validity mask,
// masked texels are invalid under nearest filtering and drop out of the
// bilinear blend (weights renormalised). Invalid when the level, channel,
// mapping or wrap does not fit, uv is missing, the level lies outside the
// tables, no valid texel contributes, or the result is not finite.
ORVIK_HD inline PropertyValue texture_sample_level(const TextureTablesView& tables, const TextureResource& texture,
                                                   const ShadingContext& ctx, std::int32_t channel,
                                                   std::int32_t level) {
    if (texture.width <= 0 || texture.height <= 0 || texture.channels <= 0) return PropertyValue{};
    if (level < 0 || level >= texture.mip_level_count || channel < 0 || channel >= texture.channels) {
        return PropertyValue{};
    }
    // Size and first texel of the level in the packed pyramid.
    std::int64_t w = texture.width;
    std::int64_t h = texture.height;
    std::int64_t first_texel = 0;
    for (std::int32_t l = 0; l < level; ++l) {
        first_texel += w * h;
        w = w > 1 ? (w + 1) / 2 : 1;
        h = h > 1 ? (h + 1) / 2 : 1;
    }
    const float last_x = static_cast<float>(w - 1);
    const float last_y = static_cast<float>(h - 1);

    float f = 0.0f;
    float g = 0.0f;
    if (texture.mapping == kTextureMappingWorldXy) {
        if (texture.wrap != kTextureWrapClamp) return PropertyValue{};
        const float* m = texture.world_to_texel;
        const float scale = std::ldexp(1.0f, -level);
        const float x = ctx.position.x;
        const float y = ctx.position.y;
        f = (m[0] * x + m[1] * y + m[2] + 0.5f) * scale - 0.5f;
        g = (m[3] * x + m[4] * y + m[5] + 0.5f) * scale - 0.5f;
        if (!std::isfinite(f) || !std::isfinite(g)) return PropertyValue{};
        f = f < 0.0f ? 0.0f : (f > last_x ? last_x : f);
        g = g < 0.0f ? 0.0f : (g > last_y ? last_y : g);
    } else if (texture.mapping == kTextureMappingUv) {
        if (!ctx.has_uv) return PropertyValue{};
        float u = ctx.uv[0];
        float v = ctx.uv[1];
        if (!std::isfinite(u) || !std::isfinite(v)) return PropertyValue{};
        if (texture.wrap == kTextureWrapRepeat) {
            u -= std::floor(u);
            v -= std::floor(v);
        } else if (texture.wrap == kTextureWrapClamp) {
            u = u < 0.0f ? 0.0f : (u > 1.0f ? 1.0f : u);
            v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
        } else {
            return PropertyValue{};
        }
        f = last_x * u;
        g = last_y * (1.0f - v);  // v = 1 is the first row
        // u - floor(u) can round up to 1.
        f = f > last_x ? last_x : f;
        g = g > last_y ? last_y : (g < 0.0f ? 0.0f : g);
    } else {
        return PropertyValue{};
    }

    const std::int64_t channels = texture.channels;
    const std::int64_t value_base = static_cast<std::int64_t>(texture.values_offset) + first_texel * channels;
    if (tables.values == nullptr || texture.values_offset < 0 || value_base + w * h * channels > tables.value_count) {
        return PropertyValue{};
    }
    const bool masked = texture.validity_offset >= 0;
    const std::int64_t mask_base = static_cast<std::int64_t>(texture.validity_offset) + first_texel;
    if (masked && (tables.validity == nullptr || mask_base + w * h > tables.validity_count)) return PropertyValue{};
    const float* values = tables.values + value_base;

    if (texture.filter == kTextureFilterNearest) {
        const std::int64_t x = static_cast<std::int64_t>(f + 0.5f);
        const std::int64_t y = static_cast<std::int64_t>(g + 0.5f);
        if (masked && tables.validity[mask_base + x + w * y] == 0) return PropertyValue{};
        return finite_property(values[channels * (x + w * y) + channel]);
    }

    const std::int64_t x0 = static_cast<std::int64_t>(std::floor(f));
    const std::int64_t y0 = static_cast<std::int64_t>(std::floor(g));
    const std::int64_t x1 = x0 + 1 < w ? x0 + 1 : x0;
    const std::int64_t y1 = y0 + 1 < h ? y0 + 1 : y0;
    const float fx = f - static_cast<float>(x0);
    const float fy = g - static_cast<float>(y0);
    const std::int64_t xs[4] = {x0, x1, x0, x1};
    const std::int64_t ys[4] = {y0, y0, y1, y1};
    float weights[4] = {(1.0f - fx) * (1.0f - fy), fx * (1.0f - fy), (1.0f - fx) * fy, fx * fy};
    float weight_sum = 1.0f;
    if (masked) {
        weight_sum = 0.0f;
        for (int i = 0; i < 4; ++i) {
            weights[i] *= static_cast<float>(tables.validity[mask_base + xs[i] + w * ys[i]]);
            weight_sum += weights[i];
        }
        if (!(weight_sum > 0.0f)) return PropertyValue{};
    }
    float sum = 0.0f;
    for (int i = 0; i < 4; ++i) {
        if (weights[i] != 0.0f) sum += weights[i] * values[channels * (xs[i] + w * ys[i]) + channel];
    }
    return finite_property(sum / weight_sum);
}

// Returns the MIP level coordinate lambda of the context's footprint: log2
// of the longer footprint axis in level-0 texels, 0 at or below one texel
// (and without a footprint), at most levels - 1.
ORVIK_HD inline float texture_mip_lambda(const TextureResource& texture, const ShadingContext& ctx) {
    float ax, ay, bx, by;
    if (texture.mapping == kTextureMappingWorldXy) {
        const float* m = texture.world_to_texel;
        ax = m[0] * ctx.footprint_xy[0] + m[1] * ctx.footprint_xy[1];
        ay = m[3] * ctx.footprint_xy[0] + m[4] * ctx.footprint_xy[1];
        bx = m[0] * ctx.footprint_xy[2] + m[1] * ctx.footprint_xy[3];
        by = m[3] * ctx.footprint_xy[2] + m[4] * ctx.footprint_xy[3];
    } else {
        ax = static_cast<float>(texture.width) * ctx.dudx;
        ay = static_cast<float>(texture.height) * ctx.dvdx;
        bx = static_cast<float>(texture.width) * ctx.dudy;
        by = static_cast<float>(texture.height) * ctx.dvdy;
    }
    const float lx = std::sqrt(ax * ax + ay * ay);
    const float ly = std::sqrt(bx * bx + by * by);
    const float m = lx > ly ? lx : ly;
    // A non-finite footprint says nothing about the scale: use level 0.
    if (!(m > 1.0f) || !std::isfinite(m)) return 0.0f;
    const float top = static_cast<float>(texture.mip_level_count - 1);
    const float lambda = std::log2(m);
    return lambda < top ? lambda : top;
}

// Returns channel `channel` of `texture` at the context: with filter 2 and
// more than one level, the blend of the two levels around the footprint's
// lambda (one of them when only one is valid); otherwise level 0.
ORVIK_HD inline PropertyValue texture_sample(const TextureTablesView& tables, const TextureResource& texture,
                                             const ShadingContext& ctx, std::int32_t channel) {
    if (texture.filter != kTextureFilterMipBilinear || texture.mip_level_count <= 1) {
        return texture_sample_level(tables, texture, ctx, channel, 0);
    }
    const float lambda = texture_mip_lambda(texture, ctx);
    const std::int32_t k = static_cast<std::int32_t>(std::floor(lambda));
    const PropertyValue a = texture_sample_level(tables, texture, ctx, channel, k);
    if (k + 1 >= texture.mip_level_count) return a;
    const PropertyValue b = texture_sample_level(tables, texture, ctx, channel, k + 1);
    if (a.valid && b.valid) {
        const float t = lambda - static_cast<float>(k);
        return finite_property(a.value + (b.value - a.value) * t);
    }
    return a.valid ? a : b;
}

// Returns the texture of a texture field, or null when its index is outside
// the resource table.
ORVIK_HD inline const TextureResource* field_texture(const MaterialTablesView& view, const PropertyField& field) {
    const TextureTablesView& t = view.textures;
    return (t.resources != nullptr && field.offset >= 0 && field.offset < t.resource_count) ? t.resources + field.offset
                                                                                            : nullptr;
}

// Returns the texture's outside-spectral value, valid only within [0, 1].
ORVIK_HD inline PropertyValue outside_spectral_value(const TextureResource& texture) {
    const float v = texture.outside_spectral_value;
    PropertyValue p;
    p.value = v;
    p.valid = (v >= 0.0f && v <= 1.0f) ? 1 : 0;
    return p;
}

// Returns the value at the context's band wavelength of a spectral texture
// field (source 1, value type 1, of `quantity`, texture channel count equal
// to the field's count):
// - RGB2Spec (encoding 1, three coefficient channels): the reflectance of
//   the MIP-filtered coefficients between 360 and 830 nm, the texture's
//   outside-spectral value beyond;
// - tabulated, one channel: that channel for every band when no wavelength
//   is listed, else only at exactly the listed wavelength (outside value
//   elsewhere);
// - tabulated, n channels with n listed wavelengths: the channel at an exact
//   wavelength or the linear blend of the two around it, the outside value
//   beyond the listed range.
// Where the fetches give no valid value the field's constant fallback is
// used. A field or texture that does not match, a wavelength the lookup
// needs but the band lacks (<= 0), or an outside value beyond [0, 1] gives
// no value.
ORVIK_HD inline PropertyValue texture_spectral_value(const MaterialTablesView& view, const PropertyField& field,
                                                     const ShadingContext& ctx, std::uint32_t quantity) {
    if (field.source != kFieldSourceTexture || field.quantity != quantity || field.value_type != kFieldValueSpectral) {
        return PropertyValue{};
    }
    const TextureResource* texture = field_texture(view, field);
    if (texture == nullptr || texture->channels <= 0 || static_cast<std::uint32_t>(texture->channels) != field.count) {
        return PropertyValue{};
    }
    const TextureTablesView& tables = view.textures;
    const float wl = ctx.band_wavelength_nm;
    PropertyValue fetched;
    if (texture->encoding == kTextureEncodingRgb2Spec) {
        if (texture->channels != 3 || !(wl > 0.0f)) return PropertyValue{};
        if (wl < kRgb2SpecMinWavelengthNm || wl > kRgb2SpecMaxWavelengthNm) return outside_spectral_value(*texture);
        const PropertyValue c0 = texture_sample(tables, *texture, ctx, 0);
        const PropertyValue c1 = texture_sample(tables, *texture, ctx, 1);
        const PropertyValue c2 = texture_sample(tables, *texture, ctx, 2);
        if (c0.valid && c1.valid && c2.valid) {
            const float coefficients[3] = {c0.value, c1.value, c2.value};
            fetched = finite_property(rgb2spec_reflectance(coefficients, wl));
        }
    } else if (texture->encoding == kTextureEncodingTabulated) {
        const std::int32_t n = texture->channels;
        const std::int32_t listed = texture->wavelength_count;
        const float* wavelengths = nullptr;
        if (listed > 0) {
            if (tables.wavelengths == nullptr || texture->wavelengths_offset < 0 ||
                static_cast<std::int64_t>(texture->wavelengths_offset) + listed > tables.wavelength_count) {
                return PropertyValue{};
            }
            wavelengths = tables.wavelengths + texture->wavelengths_offset;
        }
        if (n == 1) {
            if (listed == 0) {
                fetched = texture_sample(tables, *texture, ctx, 0);
            } else if (listed == 1) {
                if (!(wl > 0.0f)) return PropertyValue{};
                if (wl != wavelengths[0]) return outside_spectral_value(*texture);
                fetched = texture_sample(tables, *texture, ctx, 0);
            } else {
                return PropertyValue{};
            }
        } else {
            if (listed != n || !(wl > 0.0f)) return PropertyValue{};
            if (wl < wavelengths[0] || wl > wavelengths[n - 1]) return outside_spectral_value(*texture);
            std::int32_t k = 1;
            while (k < n - 1 && wavelengths[k] < wl) ++k;
            if (wavelengths[k] == wl) {
                fetched = texture_sample(tables, *texture, ctx, k);
            } else {
                const PropertyValue a = texture_sample(tables, *texture, ctx, k - 1);
                const PropertyValue b = texture_sample(tables, *texture, ctx, k);
                if (a.valid && b.valid) {
                    const float t = (wl - wavelengths[k - 1]) / (wavelengths[k] - wavelengths[k - 1]);
                    fetched = finite_property(a.value + (b.value - a.value) * t);
                }
            }
        }
    } else {
        return PropertyValue{};
    }
    if (fetched.valid) return fetched;
    return fallback_property_value(view, field, ctx);
}

// Returns the value of a scalar texture field (one channel), falling back to
// the field's constant fallback where the texture gives none.
ORVIK_HD inline PropertyValue texture_scalar_value(const MaterialTablesView& view, const PropertyField& field,
                                                   const ShadingContext& ctx) {
    const TextureResource* texture = field_texture(view, field);
    if (texture == nullptr || texture->channels != 1) return PropertyValue{};
    const PropertyValue v = texture_sample(view.textures, *texture, ctx, 0);
    if (v.valid) return v;
    return fallback_property_value(view, field, ctx);
}

}  // namespace orvik
