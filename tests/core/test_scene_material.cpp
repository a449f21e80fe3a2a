/*
 * Checks the path from a surface's text identifier to a row in the material table, and the bounds
 * of updates to the spectral parameter table. An identifier is hashed to a 32-bit id, and
 * add_checked accepts a material only when its type and identifier fit together. A refused
 * material must leave the table at its old length, and a refused spectral update must leave the
 * values as they were.
 */
#include "core/scene/material.h"
#include "core/spectral_parameter_table.h"
#include "core/surface_model_id.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvik::MaterialTable;

TEST(SurfaceModelId, BuiltInIdsAreFnv1aOfTheirTexts) {
    // These asserts need fnv1a32 to stay constexpr. The literals pin the hash, so a change to the
    // function breaks the build.
    static_assert(orvik::fnv1a32("surface.lambertian") == 0x3AD8A4A5u);
    static_assert(orvik::fnv1a32("surface.rpv") == 0x8C7944C6u);
    static_assert(orvik::fnv1a32("surface.diffuse_transmitter") == 0x7BBE3950u);
    static_assert(orvik::fnv1a32("surface.water") == 0xE7257071u);
    // FNV-1a of the empty text is the offset basis.
    EXPECT_EQ(orvik::fnv1a32(""), 0x811C9DC5u);
    // The named constants are compared with the same literals, not with a new hash call, so a
    // wrong constant cannot pass by following a wrong hash.
    EXPECT_EQ(orvik::kSurfaceLambertianId, 0x3AD8A4A5u);
    EXPECT_EQ(orvik::kSurfaceRpvId, 0x8C7944C6u);
    EXPECT_EQ(orvik::kSurfaceDiffuseTransmitterId, 0x7BBE3950u);
    EXPECT_EQ(orvik::kSurfaceWaterId, 0xE7257071u);
}

TEST(SurfaceModelId, OnlyTheExactTextsAreBuiltIn) {
    const struct {
        const char* text;
        std::uint32_t id;
    } cases[] = {
        {"surface.lambertian", 0x3AD8A4A5u},
        {"surface.rpv", 0x8C7944C6u},
        {"surface.diffuse_transmitter", 0x7BBE3950u},
        {"surface.water", 0xE7257071u},
        {"SURFACE.RPV", orvik::kNoSurfaceModelId},   // case-sensitive
        {"surface.rpv ", orvik::kNoSurfaceModelId},  // exact length
        {"surface.rp", orvik::kNoSurfaceModelId},
        {"", orvik::kNoSurfaceModelId},
        {"surface.microwave", orvik::kNoSurfaceModelId},  // registered elsewhere, not a built-in Surface
    };
    for (const auto& c : cases) EXPECT_EQ(orvik::builtin_surface_model_id(c.text), c.id) << c.text;
    // An embedded NUL makes a different text.
    EXPECT_EQ(orvik::builtin_surface_model_id(std::string_view("surface.rpv\0", 12)), orvik::kNoSurfaceModelId);
}

// The type is checked first, so type -1 is refused for its type even with a valid identifier. Type
// 14 needs a built-in identifier, and the other accepted types need an empty one.
TEST(MaterialTable, SurfaceIdChecks) {
    const struct {
        int type;
        const char* surface_id;
        const char* error;  // nullptr: accepted
        std::uint32_t id;
    } cases[] = {
        {14, "surface.rpv", nullptr, 0x8C7944C6u},
        {14, "surface.water", nullptr, 0xE7257071u},
        {14, "SURFACE.RPV", "unknown built-in Surface identifier: SURFACE.RPV", 0},
        {14, "", "unknown built-in Surface identifier: ", 0},
        {0, "surface.rpv", "surface_id is valid only for a registered Surface", 0},
        {1, "x", "surface_id is valid only for a registered Surface", 0},
        {0, "", nullptr, orvik::kNoSurfaceModelId},
        {13, "", nullptr, orvik::kNoSurfaceModelId},
        {1, "", nullptr, orvik::kNoSurfaceModelId},
        {11, "", nullptr, orvik::kNoSurfaceModelId},
        // Any other type compiles to no model: refused, whatever the id.
        {99, "", "add_material: type 99 is not a material type (0, 1, 11, 13 or 14)", 0},
        {15, "", "add_material: type 15 is not a material type (0, 1, 11, 13 or 14)", 0},
        {-1, "surface.rpv", "add_material: type -1 is not a material type (0, 1, 11, 13 or 14)", 0},
    };
    for (const auto& c : cases) {
        MaterialTable table;
        // One row is present beforehand, so an accepted material must return index 1 and a refused
        // one must leave the size at 1.
        table.add(0, 0, 0, orvik::kNoSurfaceModelId);
        if (c.error) {
            try {
                table.add_checked(c.type, 0, {}, 0, c.surface_id);
                ADD_FAILURE() << "accepted " << c.type << " " << c.surface_id;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            EXPECT_EQ(table.size(), 1u) << "a refused material must not be added";
            // Energy policies sit in an array of their own with one entry per material, so a
            // refusal must not have grown it either.
            EXPECT_EQ(table.energy_policies().size(), 1u);
        } else {
            EXPECT_EQ(table.add_checked(c.type, 0, {}, 0, c.surface_id), 1);
            EXPECT_EQ(table.materials().back().surface_model_id, c.id);
            EXPECT_EQ(table.materials().back().type, c.type);
        }
    }
}

TEST(MaterialTable, StoresFirstEightParamsAndReturnsIndex) {
    MaterialTable table;
    EXPECT_EQ(table.add_checked(0, 0, std::vector<float>{0.5f}, 0, ""), 0);
    // Nine values for eight slots: the last one is dropped without an error.
    const std::vector<float> params = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(table.add_checked(0, 10, params, 1, ""), 1);
    const orvik::SceneMaterial& m = table.materials()[1];
    for (int i = 0; i < 8; ++i) EXPECT_EQ(m.params[i], params[i]);
    EXPECT_EQ(m.spectral_offset, 10);
    // No compile has run, so the material still has no parameter slots and no closure.
    EXPECT_EQ(m.parameter_slot_count, 0);
    EXPECT_EQ(m.closure_index, -1);
    for (int r : m.reserved) EXPECT_EQ(r, 0);
    EXPECT_EQ(table.energy_policies(), (std::vector<std::int32_t>{0, 1}));
    // Fewer params leave the rest zero.
    EXPECT_EQ(table.materials()[0].params[0], 0.5f);
    EXPECT_EQ(table.materials()[0].params[1], 0.0f);
}

// An update is valid when offset lies in [0, 8] and count is at most 8 - offset. Put that way, the
// rule needs no sum, which would overflow for INT64_MAX.
TEST(SpectralParameterTable, UpdateRange) {
    const struct {
        std::int64_t offset;
        std::size_t count;
        bool ok;
    } cases[] = {
        {5, 3, true},   // ends exactly at the table's end
        {5, 4, false},  // one past
        {0, 8, true},  {8, 0, true},  // empty update at the end
        {9, 0, false}, {-1, 1, false}, {INT64_MAX, 1, false},  // offset + n would wrap
    };
    for (const auto& c : cases) {
        orvik::SpectralParameterTable table;
        table.upload(std::vector<float>(8, 0.0f));
        const std::vector<float> values(c.count, 1.0f);
        if (c.ok) {
            table.update(c.offset, values);
            for (std::size_t i = 0; i < 8; ++i) {
                // Offset 5 with count 3 writes indices 5, 6 and 7; the others must keep the 0 from
                // the upload.
                const bool written = static_cast<std::int64_t>(i) >= c.offset &&
                                     static_cast<std::int64_t>(i) < c.offset + static_cast<std::int64_t>(c.count);
                EXPECT_EQ(table.values()[i], written ? 1.0f : 0.0f);
            }
        } else {
            EXPECT_THROW(table.update(c.offset, values), std::out_of_range) << c.offset << " " << c.count;
            EXPECT_EQ(table.values(), std::vector<float>(8, 0.0f));
        }
    }
}

}  // namespace
