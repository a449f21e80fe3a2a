/*
 * Translates host-side material, texture and state-field tables into fixed-layout records for
 * device buffers. The functions keep no state and do not call each other; what matters is order,
 * since a table's record keeps the index of its source. Texture data takes two calls: one packs
 * the descriptions with their offsets, the other copies the values those offsets point into, so
 * both must see the same registry contents.
 */
#include "backends/vulkan/scene/material_records.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace orvik::vulkan {

std::pair<std::vector<DevicePropertyField>, std::vector<DeviceSurfaceClosure>> pack_property_and_surface_records(
    const std::vector<PropertyField>& fields, const std::vector<SurfaceClosure>& closures) {
    std::pair<std::vector<DevicePropertyField>, std::vector<DeviceSurfaceClosure>> packed;
    for (const PropertyField& f : fields) {
        packed.first.push_back(
            {f.source, f.value_type, f.quantity, f.offset, f.count, f.constant, f.fallback_field, 0});
    }
    for (const SurfaceClosure& c : closures) {
        // The slots are one flat array in which the kinds keep their fields in different places.
        // The kind decides which ones move: 8 to 12 for water, 4 to 7 for RPV, 0 to 2 for the
        // rest, with -1 in the places left over.
        const int32_t* s = c.slots;
        const int32_t kind = s[surface_slot::kKind];
        const int32_t policy = s[surface_slot::kEnergyPolicy];
        const int32_t extra = s[surface_slot::kRadiationFieldExtra];
        if (kind == kClosureWater) {
            packed.second.push_back({{s[8], s[9], s[10], s[11]}, kind, policy, extra, s[12]});
        } else if (kind == kClosureRpv) {
            packed.second.push_back({{s[4], s[5], s[6], s[7]}, kind, policy, extra, -1});
        } else {
            packed.second.push_back({{s[0], s[1], s[2], -1}, kind, policy, extra, -1});
        }
    }
    if (packed.first.empty()) packed.first.push_back({});
    if (packed.second.empty()) packed.second.push_back({});
    return packed;
}

std::vector<DeviceThermalClosure> pack_thermal_closure_records(const std::vector<ThermalClosure>& closures) {
    std::vector<DeviceThermalClosure> packed;
    for (const ThermalClosure& c : closures) {
        packed.push_back({{c.temperature_fields[0], c.temperature_fields[1], c.temperature_fields[2]},
                          c.emissivity_field,
                          c.three_temperature ? 1u : 0u,
                          {0, 0, 0}});
    }
    if (packed.empty()) packed.push_back({});
    return packed;
}

std::vector<DeviceTextureRecord> pack_texture_records(const TextureRegistry& textures) {
    std::vector<DeviceTextureRecord> packed;
    for (const TextureResource& t : textures.resources()) {
        // Six floats form two rows of three; the 0 fills each row up to four.
        const float* m = t.world_to_texel;
        packed.push_back({t.width,
                          t.height,
                          t.channels,
                          t.values_offset,
                          t.wavelengths_offset,
                          t.wavelength_count,
                          t.mapping,
                          t.filter,
                          t.wrap,
                          t.encoding,
                          t.outside_spectral_value,
                          t.mip_level_count,
                          {m[0], m[1], m[2], 0},
                          {m[3], m[4], m[5], 0}});
    }
    if (packed.empty()) packed.push_back({});
    return packed;
}

std::vector<float> copy_texture_texels(const TextureRegistry& textures) {
    std::vector<float> texels = textures.values();
    const std::vector<uint8_t>& validity = textures.validity();
    // Without validity flags there is nothing to mark, and the values go out as they are.
    if (validity.empty()) return texels;
    const float invalid = std::bit_cast<float>(uint32_t{0x7FC00000});
    for (const TextureResource& t : textures.resources()) {
        // A negative offset means the texture has no flags; its texels stay unchanged.
        if (t.validity_offset < 0) continue;
        int64_t w = t.width, h = t.height;
        int64_t values = t.values_offset, flags = t.validity_offset;
        // Levels lie one behind another, and halving rounds up: a 5 by 3 texture goes on with 3 by
        // 2, 2 by 1 and 1 by 1. With 3 channels the first step moves the value offset by 45 but
        // the flag offset by 15, since a texel has one flag for all its channels.
        for (int32_t level = 0; level < t.mip_level_count; ++level) {
            for (int64_t texel = 0; texel < w * h; ++texel) {
                if (validity[flags + texel] != 0) continue;
                std::fill_n(texels.begin() + values + texel * t.channels, t.channels, invalid);
            }
            values += w * h * t.channels;
            flags += w * h;
            w = std::max<int64_t>(1, (w + 1) / 2);
            h = std::max<int64_t>(1, (h + 1) / 2);
        }
    }
    return texels;
}

BackwardOpticalMaterialRecord pack_backward_optical_material(const SceneMaterial& material) {
    BackwardOpticalMaterialRecord r{};
    r.type = material.type;
    r.spectral_offset = material.spectral_offset;
    r.parameter_slot_count = material.parameter_slot_count;
    r.closure_index = material.closure_index;
    for (int i = 0; i < kMaterialScalarParamCount; ++i) r.params[i] = material.params[i];
    r.surface_model_id = material.surface_model_id;
    return r;
}

std::vector<glsl::ivec4> pack_state_field_rows(const turbid::StateFieldResource* resources, int32_t count) {
    std::vector<glsl::ivec4> rows;
    for (int32_t i = 0; i < count; ++i) {
        // Resource i fills rows 2i and 2i + 1, so a reader doubles its index; a count of 0 leaves
        // the pointer unread.
        const turbid::StateFieldResource& r = resources[i];
        rows.push_back({r.value_kind, r.quantity, r.domain, r.topology});
        rows.push_back({r.value_offset, r.elements, r.bands, 0});
    }
    if (rows.empty()) rows.push_back({0, 0, 0, 0});
    return rows;
}

}  // namespace orvik::vulkan
