// Surface fluorescence at a hit: sided per-primitive spectra first, the
// published SIF StateFields otherwise.
#include "core/shading/fluorescence.h"
#include "tests/core/shading/material_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvik {
namespace {

ShadingContext primitive_band(std::int32_t primitive, std::int32_t band, std::uint8_t back_face) {
    ShadingContext c;
    c.global_primitive_id = primitive;
    c.band = band;
    c.back_face = back_face;
    return c;
}

TEST(PrimitiveFluorescence, SidedSpectraByBandAndPrimitive) {
    test::MaterialFixture s;
    // 2 SIF bands x 3 primitives per face, band-major: normal 1..6, reverse 11..16.
    const std::vector<float> spectra = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};
    FluorescenceInputsView in;
    in.sided_spectra = spectra.data();
    in.sided_count = static_cast<std::int64_t>(spectra.size());
    in.sif_bands = 2;
    in.n_primitives = 3;
    in.source_index = 0;
    const FluorescenceSample f = primitive_fluorescence(s.view(), in, primitive_band(2, 1, 0));
    ASSERT_TRUE(f.valid);
    EXPECT_EQ(f.normal_face, 6.0f);
    EXPECT_EQ(f.reverse_face, 16.0f);
    EXPECT_EQ(f.value, 6.0f);
    EXPECT_EQ(f.source, 0);
    EXPECT_EQ(primitive_fluorescence(s.view(), in, primitive_band(0, 0, 1)).value, 11.0f);
    // The mesh-local id stands in for a missing global id.
    ShadingContext local = primitive_band(-1, 0, 0);
    local.primitive_id = 1;
    EXPECT_EQ(primitive_fluorescence(s.view(), in, local).value, 2.0f);
    // Out of range, and with no published fields to fall back on: nothing.
    EXPECT_FALSE(primitive_fluorescence(s.view(), in, primitive_band(3, 0, 0)).valid);
    EXPECT_FALSE(primitive_fluorescence(s.view(), in, primitive_band(0, 2, 0)).valid);
    // No SIF source, or a negative value: nothing.
    in.source_index = -1;
    EXPECT_FALSE(primitive_fluorescence(s.view(), in, primitive_band(0, 0, 0)).valid);
    in.source_index = 0;
    std::vector<float> negative = spectra;
    negative[6] = -1.0f;
    in.sided_spectra = negative.data();
    EXPECT_FALSE(primitive_fluorescence(s.view(), in, primitive_band(0, 0, 1)).valid);
}

TEST(PrimitiveFluorescence, PublishedFieldsWhenSpectraDoNotCover) {
    test::MaterialFixture s;
    s.bands = 1;
    s.compile();
    // Two SIF rows over 2 primitives x 1 band, and one field per row.
    s.state_values = {0.5f, 0.25f, 0.75f, 1.5f};
    s.state_rows = {turbid::StateFieldResource{1, 8, 0, 0, 0, 2, 1}, turbid::StateFieldResource{1, 8, 0, 0, 2, 2, 1}};
    s.compiled.fields.push_back(PropertyField{kFieldSourceStateField, kFieldValueSpectral, 8, 0, 1, 0.0f, -1});
    s.compiled.fields.push_back(PropertyField{kFieldSourceStateField, kFieldValueSpectral, 8, 1, 1, 0.0f, -1});
    FluorescenceInputsView in;
    in.source_index = 0;
    in.sif_normal_field = 0;
    in.sif_reverse_field = 1;
    // Without sided spectra the partition and yield fields must be published.
    EXPECT_FALSE(primitive_fluorescence(s.view(), in, primitive_band(1, 0, 0)).valid);
    in.absorption_partition_field = 5;
    in.fluorescence_yield_field = 6;
    const FluorescenceSample f = primitive_fluorescence(s.view(), in, primitive_band(1, 0, 1));
    ASSERT_TRUE(f.valid);
    EXPECT_EQ(f.normal_face, 0.25f);
    EXPECT_EQ(f.reverse_face, 1.5f);
    EXPECT_EQ(f.value, 1.5f);
    // Sided spectra of the wrong size send the lookup to the fields as well.
    const std::vector<float> short_spectra = {9.0f};
    in.sided_spectra = short_spectra.data();
    in.sided_count = 1;
    in.sif_bands = 1;
    in.n_primitives = 2;
    in.absorption_partition_field = -1;
    EXPECT_EQ(primitive_fluorescence(s.view(), in, primitive_band(0, 0, 0)).value, 0.5f);
}

}  // namespace
}  // namespace orvik
