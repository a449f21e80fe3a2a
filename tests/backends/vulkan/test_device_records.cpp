// The records the Vulkan programs read, packed from the host tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "backends/vulkan/scene/material_records.h"

namespace orvik::vulkan {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Slot i holds 100 + i, so a packed word tells which slot it came from: 108 was read from slot 8.
// Only the kind slot is overwritten with the real kind.
SurfaceClosure closure_of_kind(int32_t kind) {
    SurfaceClosure c{};
    for (int i = 0; i < surface_slot::kCount; ++i) c.slots[i] = 100 + i;
    c.slots[surface_slot::kKind] = kind;
    return c;
}

TEST(SurfaceClosureRecords, CarryTheSlotsOfTheirKind) {
    struct Case {
        int32_t kind;
        std::vector<int32_t> words;
    };
    // The words are four fields, the kind, the energy policy, the extra radiation field and the
    // last word. Water takes its fields from slots 8 to 11 and its last word from slot 12; RPV
    // takes slots 4 to 7. Diffuse takes slots 0 to 2 and has -1 where no slot applies. Slots 3 and
    // 14 are carried for every kind here. The unknown kind 7 is not refused: it gets the diffuse
    // layout and keeps its number.
    const Case cases[] = {
        {kClosureWater, {108, 109, 110, 111, 2, 103, 114, 112}},
        {kClosureRpv, {104, 105, 106, 107, 1, 103, 114, -1}},
        {kClosureDiffuse, {100, 101, 102, -1, 0, 103, 114, -1}},
        {7, {100, 101, 102, -1, 7, 103, 114, -1}},
    };
    for (const Case& c : cases) {
        const auto packed = pack_property_and_surface_records({}, {closure_of_kind(c.kind)});
        ASSERT_EQ(packed.second.size(), 1u);
        const DeviceSurfaceClosure& r = packed.second[0];
        EXPECT_THAT((std::vector<int32_t>{r.fields[0], r.fields[1], r.fields[2], r.fields[3], r.kind, r.energy_policy,
                                          r.radiation_field_extra, r.last}),
                    ElementsAreArray(c.words))
            << "kind " << c.kind;
    }
}

TEST(DeviceRecords, EmptyTablesPackOneRecordOfZeros) {
    const auto [fields, closures] = pack_property_and_surface_records({}, {});
    // A Vulkan buffer cannot have size 0, so an empty table that still packs one record leaves
    // something to allocate and bind. Code that sizes buffers from these vectors relies on that.
    ASSERT_EQ(fields.size(), 1u);
    ASSERT_EQ(closures.size(), 1u);
    EXPECT_EQ(fields[0].source, 0u);
    EXPECT_EQ(fields[0].fallback_field, 0);
    EXPECT_EQ(closures[0].kind, 0);
    EXPECT_EQ(closures[0].last, 0);
    EXPECT_EQ(pack_thermal_closure_records({}).size(), 1u);

    const std::vector<DeviceTextureRecord> textures = pack_texture_records(TextureRegistry{});
    ASSERT_EQ(textures.size(), 1u);
    // Reads the record as raw 32-bit words, so the check covers the first 80 bytes without naming
    // the members.
    const auto* words = reinterpret_cast<const uint32_t*>(&textures[0]);
    EXPECT_THAT(std::vector<uint32_t>(words, words + 20), ::testing::Each(0u));
}

TextureInput texture_input(int32_t width, int32_t height, int32_t channels, std::vector<float> values) {
    TextureInput input;
    input.width = width;
    input.height = height;
    input.channels = channels;
    input.values = std::move(values);
    return input;
}

TEST(DeviceRecords, TextureRecordSplitsTheWorldMapIntoPaddedRows) {
    TextureRegistry registry;
    TextureInput input = texture_input(2, 1, 1, {0.1f, 0.2f});
    input.sampling.mapping = kTextureMappingWorldXy;
    // The six values are two rows of three. Each packed row has a fourth element that must be 0:
    // {1, 2, 3, 0} and {4, 5, 6, 0}.
    input.sampling.world_to_texel = {1, 2, 3, 4, 5, 6};
    input.sampling.outside_spectral_value = 0.5f;
    registry.add_texture(input);
    const std::vector<DeviceTextureRecord> packed = pack_texture_records(registry);
    ASSERT_EQ(packed.size(), 1u);
    const DeviceTextureRecord& r = packed[0];
    EXPECT_EQ(r.width, 2);
    EXPECT_EQ(r.height, 1);
    // No wavelengths were given, and -1 marks their absence; 0 would be a valid offset.
    EXPECT_EQ(r.wavelengths_offset, -1);
    EXPECT_EQ(r.mapping, kTextureMappingWorldXy);
    EXPECT_EQ(r.outside_spectral_value, 0.5f);
    EXPECT_EQ(r.mip_level_count, 1);
    EXPECT_THAT(r.world_to_texel_row0, ElementsAre(1, 2, 3, 0));
    EXPECT_THAT(r.world_to_texel_row1, ElementsAre(4, 5, 6, 0));
}

// A 3 x 3, two-channel texture with its 2 x 2 and 1 x 1 levels; texel 0 of
// the first and of the second level is invalid.
TEST(DeviceRecords, InvalidTexelsBecomeQuietNanInEveryChannelOnEveryLevel) {
    TextureRegistry registry;
    // This one-value texture goes in first so that the texture under test does not have the
    // registry to itself. Its value must come through unchanged, and positions below are counted
    // from the second texture's own offset.
    registry.add_texture(texture_input(1, 1, 1, {0.9f}));

    // The three levels hold 9, 4 and 1 texels, 14 in all, and two channels make 28 values.
    const int texels = 9 + 4 + 1;
    TextureInput input = texture_input(3, 3, 2, {});
    for (int i = 0; i < 2 * texels; ++i) input.values.push_back(0.01f * static_cast<float>(i + 1));
    input.wavelengths = {500, 600};
    input.sampling.filter = kTextureFilterMipBilinear;
    input.sampling.mip_level_count = 3;
    input.sampling.validity.assign(texels, 1);
    input.sampling.validity[0] = 0;
    // Validity has one entry per texel, with the levels one after another, so entry 9 is the first
    // texel of the 2 x 2 level.
    input.sampling.validity[9] = 0;
    registry.add_texture(input);

    const std::vector<float> texels_out = copy_texture_texels(registry);
    const std::vector<float>& source = registry.values();
    ASSERT_EQ(texels_out.size(), source.size());
    const int32_t base = registry.resources()[1].values_offset;
    for (size_t i = 0; i < source.size(); ++i) {
        const int64_t local = static_cast<int64_t>(i) - base;
        // Texel n occupies values 2n and 2n + 1. Texel 0 therefore covers local values 0 and 1,
        // and texel 9 covers 18 and 19.
        const bool invalid = (local >= 0 && local < 2) || (local >= 18 && local < 20);
        if (invalid) {
            // NaN compares unequal to itself, so the bits are compared instead. 0x7FC00000 is the
            // single-precision quiet NaN with no sign and no payload.
            EXPECT_EQ(std::bit_cast<uint32_t>(texels_out[i]), 0x7FC00000u) << "value " << i;
        } else {
            EXPECT_EQ(texels_out[i], source[i]) << "value " << i;
        }
    }
}

}  // namespace
}  // namespace orvik::vulkan
