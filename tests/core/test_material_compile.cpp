/*
 * Compiles short material lists into flat tables and checks the indices that link them: a material
 * points to its closure, a closure slot to a field, and a field to a block of spectral values. One
 * closure index serves both the surface and the thermal table, so each material gets an entry in
 * both, empty where no model applies. The last argument of compile_material_tables selects thermal
 * mode, which leaves the surface entry empty; optical mode leaves the thermal one empty.
 */
#include "core/material_compile.h"
#include "core/texture_registry.h"

#include <gtest/gtest.h>

#include <cmath>

#include <stdexcept>
#include <vector>

namespace {

using namespace orvik;

// Members not set here keep their defaults. The thermal test fills in the temperatures afterwards,
// and the last two tests rely on closure_index starting at -1.
SceneMaterial material(std::int32_t type, std::int32_t offset, std::uint32_t model = kNoSurfaceModelId) {
    SceneMaterial m;
    m.type = type;
    m.spectral_offset = offset;
    m.surface_model_id = model;
    return m;
}

// The position of an entry in its list is also the index expected in the compiled field table, so
// the order of the entries matters.
struct ExpectedField {
    int slot;
    std::uint32_t quantity;
    std::int32_t offset;  // -1: a constant 0 of count 1
};

// Optical compile of one material with 3 bands: which field lands in which
// closure slot, pointing where.
struct OpticalCase {
    const char* name;
    SceneMaterial material;
    // Expected even when the closure stays empty: type 13 reports 3 slots with a negative offset
    // too. It need not equal the number of fields either, as type 1 has 5 slots but 4 fields.
    std::int32_t slot_count;
    std::int32_t kind;
    std::vector<ExpectedField> fields;  // empty: an empty closure
};

TEST(MaterialCompile, OpticalClosures) {
    // Each block holds one value per band, so consecutive blocks lie 3 apart: type 13 at offset 6
    // reads from 6, 9 and 12. At offset 2147483639 the last block covers 2147483645 to 2147483647
    // and just fits. One further on, its start would still fit but its end would not, and the
    // closure stays empty.
    constexpr std::int32_t kBands = 3;
    const std::vector<OpticalCase> cases = {
        {"type 13 blocks follow each other", material(13, 6), 3, kClosureDiffuse, {{0, 1, 6}, {1, 2, 9}, {2, 3, 12}}},
        {"type 0 shares one block, no transmittance",
         material(0, 6),
         1,
         kClosureDiffuse,
         {{0, 1, 6}, {1, 2, 6}, {2, 3, -1}}},
        {"type 1 is RPV", material(1, 0), 5, kClosureRpv, {{4, 10, 0}, {5, 11, 3}, {6, 12, 6}, {7, 13, 9}}},
        {"surface.rpv",
         material(14, 0, kSurfaceRpvId),
         4,
         kClosureRpv,
         {{4, 10, 0}, {5, 11, 3}, {6, 12, 6}, {7, 13, 9}}},
        {"surface.lambertian",
         material(14, 2, kSurfaceLambertianId),
         1,
         kClosureDiffuse,
         {{0, 1, 2}, {1, 2, 2}, {2, 3, -1}}},
        {"surface.diffuse_transmitter",
         material(14, 0, kSurfaceDiffuseTransmitterId),
         3,
         kClosureDiffuse,
         {{0, 1, 0}, {1, 2, 3}, {2, 3, 6}}},
        {"surface.water",
         material(14, 1, kSurfaceWaterId),
         5,
         kClosureWater,
         {{8, 14, 1}, {9, 15, 4}, {10, 16, 7}, {11, 17, 10}, {12, 18, 13}}},
        {"unknown Surface id", material(14, 0, 0x12345678u), 0, 0, {}},
        {"unknown type", material(7, 0), 1, 0, {}},
        {"negative spectral offset", material(13, -1), 3, 0, {}},
        // The last block would end past the largest 32-bit offset.
        {"offsets past 32 bits", material(13, 2147483647 - 7), 3, 0, {}},
        {"last block ends at the largest offset",
         material(13, 2147483647 - 8),
         3,
         kClosureDiffuse,
         {{0, 1, 2147483639}, {1, 2, 2147483642}, {2, 3, 2147483645}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second vector holds one energy policy per material. It is 1 here so that a built
        // closure can be told from an empty one, which has 0.
        CompiledMaterialTables t = compile_material_tables(
            std::vector<SceneMaterial>{c.material}, std::vector<std::int32_t>{1}, TextureRegistry{}, kBands, false);
        ASSERT_EQ(t.surface_closures.size(), 1u);
        ASSERT_EQ(t.thermal_closures.size(), 1u);
        EXPECT_EQ(t.materials[0].closure_index, 0);
        EXPECT_EQ(t.materials[0].parameter_slot_count, c.slot_count);
        const SurfaceClosure& closure = t.surface_closures[0];
        EXPECT_EQ(closure.slots[surface_slot::kKind], c.kind);
        // The energy policy travels with a built closure; an empty one has 0.
        EXPECT_EQ(closure.slots[surface_slot::kEnergyPolicy], c.fields.empty() ? 0 : 1);
        EXPECT_EQ(t.thermal_closures[0].emissivity_field, -1);
        // The loop below indexes the fields by position, so a wrong count has to stop the test
        // here.
        ASSERT_EQ(t.fields.size(), c.fields.size());
        std::vector<bool> used(surface_slot::kCount, false);
        for (std::size_t i = 0; i < c.fields.size(); ++i) {
            const ExpectedField& e = c.fields[i];
            used[e.slot] = true;
            // Fields are appended in slot order.
            ASSERT_EQ(closure.slots[e.slot], static_cast<std::int32_t>(i));
            const PropertyField& f = t.fields[i];
            EXPECT_EQ(f.source, kFieldSourceConstant);
            EXPECT_EQ(f.value_type, kFieldValueSpectral);
            EXPECT_EQ(f.quantity, e.quantity);
            EXPECT_EQ(f.offset, e.offset);
            // A field without a spectral block, such as the missing transmittance of type 0, has
            // offset -1 and a single value.
            EXPECT_EQ(f.count, e.offset < 0 ? 1u : static_cast<std::uint32_t>(kBands));
            EXPECT_EQ(f.constant, 0.0f);
            EXPECT_EQ(f.fallback_field, -1);
        }
        for (int s = 0; s < surface_slot::kCount; ++s) {
            // The policy and the kind are checked above and are 0, not -1, in an empty closure.
            // Any other slot the case does not list must be -1, so a field landing in a wrong slot
            // is caught.
            if (s == surface_slot::kEnergyPolicy || s == surface_slot::kKind || used[s]) continue;
            EXPECT_EQ(closure.slots[s], -1) << "slot " << s;
        }
    }
}

// With no bands there is nothing for a field to point to. The same type 13 compiles with 3 bands,
// yet here it yields no fields, though the material still gets its closure entry.
TEST(MaterialCompile, ZeroBandsGiveEmptyClosures) {
    CompiledMaterialTables t = compile_material_tables(std::vector<SceneMaterial>{material(13, 0)},
                                                       std::vector<std::int32_t>{0}, TextureRegistry{}, 0, false);
    EXPECT_TRUE(t.fields.empty());
    EXPECT_EQ(t.surface_closures[0].slots[0], -1);
    EXPECT_EQ(t.materials[0].closure_index, 0);
}

struct ThermalCase {
    const char* name;
    SceneMaterial material;
    float t1, t2, t3;
    // Otherwise 1 or 3. The first temperature decides whether there is a model at all, and the
    // other two count only when both are present: 300, 290, 0 gives one field holding 300, while
    // 0, 290, 310 gives none.
    int temperature_fields;  // 0: empty thermal closure
};

TEST(MaterialCompile, ThermalClosures) {
    const std::vector<ThermalCase> cases = {
        {"one temperature", material(0, 4), 300, 0, 0, 1},
        {"three temperatures", material(0, 4), 300, 290, 310, 3},
        {"only the third missing", material(0, 4), 300, 290, 0, 1},
        {"no temperature", material(0, 4), 0, 290, 310, 0},
        {"NaN temperature counts as missing", material(0, 4), NAN, 0, 0, 0},
        {"lambertian Surface", material(14, 4, kSurfaceLambertianId), 300, 0, 0, 1},
        {"type 13 has no thermal model", material(13, 4), 300, 0, 0, 0},
        {"RPV Surface has no thermal model", material(14, 4, kSurfaceRpvId), 300, 0, 0, 0},
        {"negative offset", material(0, -1), 300, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SceneMaterial m = c.material;
        // The three temperatures are read from params 2, 3 and 4.
        m.params[2] = c.t1;
        m.params[3] = c.t2;
        m.params[4] = c.t3;
        CompiledMaterialTables t = compile_material_tables(std::vector<SceneMaterial>{m}, std::vector<std::int32_t>{0},
                                                           TextureRegistry{}, 2, true);
        // In thermal mode the slot count is 1 whatever the type, even for type 13, which has 3 in
        // optical mode.
        EXPECT_EQ(t.materials[0].parameter_slot_count, 1);
        EXPECT_EQ(t.materials[0].closure_index, 0);
        // Thermal mode has no optical model.
        EXPECT_EQ(t.surface_closures[0].slots[0], -1);
        const ThermalClosure& th = t.thermal_closures[0];
        if (c.temperature_fields == 0) {
            EXPECT_TRUE(t.fields.empty());
            EXPECT_EQ(th.temperature_fields[0], -1);
            EXPECT_EQ(th.emissivity_field, -1);
            EXPECT_EQ(th.three_temperature, 0);
            continue;
        }
        // The temperature fields come first, followed by one emissivity field.
        ASSERT_EQ(t.fields.size(), static_cast<std::size_t>(c.temperature_fields + 1));
        const float temps[3] = {c.t1, c.t2, c.t3};
        for (int s = 0; s < 3; ++s) {
            // With one temperature all three indices share field 0, so each of them is valid in
            // either case. With three, index s refers to field s.
            const int expected = c.temperature_fields == 3 ? s : 0;
            EXPECT_EQ(th.temperature_fields[s], expected);
            const PropertyField& f = t.fields[expected];
            EXPECT_EQ(f.value_type, kFieldValueScalar);
            EXPECT_EQ(f.quantity, 5u);
            EXPECT_EQ(f.offset, -1);
            EXPECT_EQ(f.constant, c.temperature_fields == 3 ? temps[s] : c.t1);
        }
        EXPECT_EQ(th.three_temperature, c.temperature_fields == 3 ? 1 : 0);
        const PropertyField& emissivity = t.fields[th.emissivity_field];
        EXPECT_EQ(emissivity.quantity, 4u);
        EXPECT_EQ(emissivity.value_type, kFieldValueSpectral);
        // The emissivity block starts at the material's spectral offset and has one value for each
        // of the 2 bands.
        EXPECT_EQ(emissivity.offset, 4);
        EXPECT_EQ(emissivity.count, 2u);
    }
}

TEST(MaterialCompile, ClosureIndicesFollowMaterialOrder) {
    // The unknown type 99 in the middle takes closure index 1 but adds no fields.
    const std::vector<SceneMaterial> materials = {material(13, 0), material(99, 0), material(1, 0)};
    CompiledMaterialTables t =
        compile_material_tables(materials, std::vector<std::int32_t>{0, 0, 0}, TextureRegistry{}, 1, false);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.materials[i].closure_index, i);
    EXPECT_EQ(t.fields.size(), 3u + 4u);
    // Type 13 fills fields 0 to 2 and the empty closure none, so the first RPV field is number 3.
    EXPECT_EQ(t.surface_closures[2].slots[surface_slot::kRpvFirst], 3);
    // The inputs are copies: the caller's materials are not compiled in place.
    EXPECT_EQ(materials[2].closure_index, -1);
}

TEST(MaterialCompile, MissingEnergyPolicyIsRefused) {
    try {
        // Two materials but one policy: looking up the policy of the second one must throw.
        compile_material_tables(std::vector<SceneMaterial>{material(0, 0), material(0, 0)},
                                std::vector<std::int32_t>{0}, TextureRegistry{}, 1, false);
        FAIL() << "compiled without an energy policy";
    } catch (const std::out_of_range& e) {
        // The text is compared exactly. What std::vector::at reports differs between standard
        // libraries, so its message cannot be relied on to match.
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
}

TEST(MaterialCompile, ClosureTablesOfDifferentLengthAreRefused) {
    SceneMaterial m = material(0, 0);
    std::vector<PropertyField> fields;
    std::vector<SurfaceClosure> surface(1, empty_surface_closure());
    std::vector<ThermalClosure> thermal;
    // A surface table of length 1 beside an empty thermal table could not share one closure index.
    // The call returns -1 and leaves the tables and the material as they were.
    EXPECT_EQ(append_material_closure(m, 1, false, fields, surface, thermal, 0), -1);
    EXPECT_EQ(surface.size(), 1u);
    EXPECT_TRUE(fields.empty());
    EXPECT_EQ(m.closure_index, -1);
}

}  // namespace
