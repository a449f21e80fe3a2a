// The textures of a scene and their bindings to material parameters.
//
// Textures are stored once per content (an identical texture added again
// returns the index it already has) and never replaced or removed; bindings
// are resolved into texture PropertyField rows at every material compile.
#pragma once

#include "core/device/property_field.h"
#include "core/scene/material.h"
#include "core/texture_resource.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace orvik {

// Sampling settings shared by tabulated and RGB textures.
struct TextureSampling {
    std::int32_t mapping = kTextureMappingUv;
    std::int32_t filter = kTextureFilterNearest;
    std::int32_t wrap = kTextureWrapClamp;
    float outside_spectral_value = 0.0f;
    std::array<float, 6> world_to_texel = {1, 0, 0, 0, 1, 0};
    std::int32_t mip_level_count = 1;
    std::vector<std::uint8_t> validity;  // empty: every texel valid
};

// A tabulated texture (encoding 0) or a texture of RGB2Spec coefficients
// (encoding 1), `channels` values per packed MIP texel.
struct TextureInput {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 0;
    std::vector<float> values;
    std::vector<float> wavelengths;  // nm, one per channel of a spectral texture
    std::int32_t encoding = kTextureEncodingTabulated;
    TextureSampling sampling;
};

// An RGB texture and the RGB2Spec model that converts it.
struct RgbTextureInput {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<float> rgb_values;  // R, G, B per packed MIP texel
    bool decode_srgb = false;
    std::vector<float> model_scale;
    std::vector<float> model_data;
    TextureSampling sampling;
};

class TextureRegistry {
public:
    // Adds a texture after the checks below, or finds an identical stored
    // one; returns its index. Throws std::invalid_argument (nothing stored):
    //   packed_mip_texel_count's two messages,
    //   "texture values must match all packed MIP levels and channels",
    //   "texture validity must contain one entry per packed MIP texel",
    //   "texture validity entries must be zero or one",
    //   "scalar texture accepts at most one wavelength",
    //   "spectral texture wavelengths must match channel count",
    //   "texture wavelengths must be positive and increasing",
    //   "RGB2Spec texture must contain three coefficient channels",
    //   "texture outside-spectral fallback must lie in [0, 1]",
    //   "texture mapping must be 0 (mesh texture coordinates) or 1 (world
    //   x, y): mapping = <code>", "texture filter must be 0 (nearest), 1
    //   (bilinear) or 2 (bilinear with MIP levels): filter = <code>",
    //   "texture wrap must be 0 (clamp) or 1 (repeat): wrap = <code>",
    //   "world-XY textures currently require clamp sampling",
    //   "world-to-texel coefficients must be finite".
    // Throws std::overflow_error "texture tables exceed 32-bit offsets" when
    // the new data would not be addressable by the resource's offsets.
    std::uint32_t add_texture(const TextureInput& input);

    // Converts the RGB texels to RGB2Spec coefficients and adds them as an
    // encoding-1 texture (add_texture's checks and result). Throws
    // std::invalid_argument first for:
    //   "RGB texture values must match all packed MIP levels * 3",
    //   "RGB2Spec model scale/data dimensions are invalid",
    //   "RGB2Spec model scale must be finite and increasing",
    //   "RGB texture samples must lie in [0, 1]".
    std::uint32_t add_rgb2spec_texture(const RgbTextureInput& input);

    // Binds texture `resource_id` to `quantity` of material `material_id`, or
    // replaces the binding of that pair. Throws std::invalid_argument:
    //   "texture binding references an invalid material or resource",
    //   "texture binding quantity is not a Property parameter",
    //   "explicit texture fallback must be finite",
    //   "temperature texture fallback must be positive",
    //   "spectral texture fallback must lie in [0, 1]",
    //   "texture fallback kind is invalid".
    void bind_material_texture(std::int32_t material_id, std::int32_t quantity, std::int32_t resource_id,
                               std::int32_t fallback_kind, float fallback_value);

    // Turns every binding, in list order, into a texture field (plus an
    // explicit fallback field) appended to `fields` and written into the
    // material's closure slot. Throws std::invalid_argument:
    //   "texture binding material is outside the material table",
    //   "texture binding property is outside the closure tables",
    //   "component-default texture fallback requires an existing constant Property field".
    // On a throw the output tables are partly written; callers compile into
    // temporaries.
    void resolve_bindings(std::span<const SceneMaterial> materials, std::vector<PropertyField>& fields,
                          std::vector<SurfaceClosure>& surface_closures,
                          std::vector<ThermalClosure>& thermal_closures) const;

    // Returns the number of textures.
    std::size_t size() const { return resources_.size(); }
    const std::vector<TextureResource>& resources() const { return resources_; }
    const std::vector<std::uint64_t>& content_hashes() const { return content_hashes_; }
    const std::vector<float>& values() const { return values_; }
    const std::vector<float>& wavelengths() const { return wavelengths_; }
    const std::vector<std::uint8_t>& validity() const { return validity_; }
    const std::vector<TextureBinding>& bindings() const { return bindings_; }

    // Removes every texture and binding.
    void clear();

private:
    // Returns the index of a stored texture identical to the candidate, or -1.
    std::int64_t find_identical(const TextureResource& candidate, std::uint64_t hash, const TextureInput& input) const;

    std::vector<TextureResource> resources_;
    std::vector<std::uint64_t> content_hashes_;
    std::vector<float> values_;
    std::vector<float> wavelengths_;
    std::vector<std::uint8_t> validity_;
    std::vector<TextureBinding> bindings_;
};

}  // namespace orvik
