/*
 * Checks the vegetation record from two sides: where each field sits when the record is read as
 * raw 32-bit words, and what extinction it yields for a ray direction. Every test gets its record
 * from one helper and overwrites single fields where a case needs other values. Expected
 * extinctions come from the record's own projection entries, so they hold whatever numbers the
 * leaf table contains.
 */
#include "core/device/optical_turbid_medium.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/leaf_projection.h"

namespace {

using orvik::OpticalTurbidMediumRecord;
using orvik::Vec3f;

OpticalTurbidMediumRecord vegetation_with_leaves(float lad, int type) {
    return orvik::make_vegetation_medium(lad, type, 1, 0.1f, orvik::leaf_projection_table());
}

TEST(OpticalTurbidMediumRecord, WordsSitWhereDevicesReadThem) {
    OpticalTurbidMediumRecord r = vegetation_with_leaves(2.0f, 3);
    r.orientation = -1;
    r.material_id = 7;
    r.medium_kind = 1;
    r.homogeneous_spectral_offset = 12;
    r.homogeneous_temperature = 300.0f;
    r.extinction_majorant = 3.0f;
    r.maximum_scattering = 2.0f;
    // 101 words are 5 leading scalars, 91 projection entries for the whole degrees 0 to 90, and 5
    // trailing scalars. A field added or moved before the end shifts the words read below.
    uint32_t words[101];
    std::memcpy(words, &r, sizeof(words));
    auto as_float = [&](int w) {
        float f;
        std::memcpy(&f, &words[w], 4);
        return f;
    };
    EXPECT_EQ(as_float(0), 2.0f);
    EXPECT_EQ(as_float(1), 0.1f);
    EXPECT_EQ(static_cast<int32_t>(words[2]), 3);
    EXPECT_EQ(static_cast<int32_t>(words[3]), -1);
    EXPECT_EQ(static_cast<int32_t>(words[4]), 7);
    // The leaf type selects the table row, here row 3; entry 0 lands in word 5 and entry 90 in
    // word 5 + 90 = 95.
    EXPECT_EQ(as_float(5), orvik::leaf_projection_table()[3][0]);
    EXPECT_EQ(as_float(95), orvik::leaf_projection_table()[3][90]);
    EXPECT_EQ(static_cast<int32_t>(words[96]), 1);
    EXPECT_EQ(static_cast<int32_t>(words[97]), 12);
    EXPECT_EQ(as_float(98), 300.0f);
    EXPECT_EQ(as_float(99), 3.0f);
    EXPECT_EQ(as_float(100), 2.0f);
}

TEST(OpticalTurbidMediumRecord, NewVegetationRecordHasNoMaterialAndZeroHomogeneousWords) {
    const OpticalTurbidMediumRecord r = vegetation_with_leaves(1.0f, 1);
    EXPECT_EQ(r.material_id, -1);
    EXPECT_EQ(r.medium_kind, 0);
    EXPECT_EQ(r.homogeneous_spectral_offset, 0);
    EXPECT_EQ(r.extinction_majorant, 0.0f);
    EXPECT_EQ(r.maximum_scattering, 0.0f);
}

struct ExtinctionCase {
    const char* what;
    Vec3f direction;
    int expected_entry;  // projection entry read exactly
};

TEST(OpticalTurbidExtinction, ReadsTheEntryOfTheDirectionsZenith) {
    const ExtinctionCase cases[] = {
        {"zenith", {0, 0, 1}, 0},
        {"nadir uses |z|", {0, 0, -1}, 0},
        {"horizontal", {1, 0, 0}, 90},
        {"longer than unit: z clamped to 1", {0, 0, 2}, 0},
    };
    const OpticalTurbidMediumRecord r = vegetation_with_leaves(2.0f, 1);
    for (const auto& c : cases) {
        // Exact equality is possible because a whole-degree angle needs no blending and doubling a
        // float does not round.
        EXPECT_EQ(orvik::optical_turbid_extinction(r, c.direction), 2.0f * r.projection_g[c.expected_entry]) << c.what;
    }
}

TEST(OpticalTurbidExtinction, InterpolatesBetweenWholeDegrees) {
    const OpticalTurbidMediumRecord r = vegetation_with_leaves(1.0f, 1);
    // 45.5 degrees lies midway between entries 45 and 46, so each gets weight 0.5.
    const double v = 45.5 * M_PI / 180.0;
    const Vec3f d{static_cast<float>(std::sin(v)), 0.0f, static_cast<float>(std::cos(v))};
    const float expected = 0.5f * (r.projection_g[45] + r.projection_g[46]);
    // The angle passes through acos and the degree factor in f32: ~1e-5 deg.
    EXPECT_NEAR(orvik::optical_turbid_extinction(r, d), expected, 1e-6f);
}

TEST(OpticalTurbidExtinction, HomogeneousMediumIsItsMajorantInEveryDirection) {
    OpticalTurbidMediumRecord r = vegetation_with_leaves(2.0f, 1);
    // Once the kind is homogeneous, the leaf density of 2 and the projection entries no longer
    // count.
    r.medium_kind = orvik::kMediumKindHomogeneous;
    r.extinction_majorant = 3.5f;
    for (const Vec3f d : {Vec3f{0, 0, 1}, Vec3f{1, 0, 0}, Vec3f{0.6f, 0, -0.8f}}) {
        EXPECT_EQ(orvik::optical_turbid_extinction(r, d), 3.5f);
    }
}

TEST(OpticalTurbidExtinction, NanDirectionStaysInsideTheTable) {
    // Undefined behaviour (a NaN cast to an index) would show under the
    // sanitizer build; the value itself is NaN.
    const OpticalTurbidMediumRecord r = vegetation_with_leaves(1.0f, 0);
    EXPECT_TRUE(std::isnan(orvik::optical_turbid_extinction(r, Vec3f{0, 0, NAN})));
}

}  // namespace
