/*
 * Checks a scene's table of turbid media and the table that maps each material to a medium. A test
 * fills both at once through set_optical_turbid_media, may then turn a single medium homogeneous,
 * and reads the result back through records, kinds and material lookups. Refused input must leave
 * both tables as they were, which is checked against a copy taken beforehand. Later tests follow
 * the same tables into free-path sampling, transmittance and the derivation of field programs.
 */
#include "core/scene/media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/leaf_projection.h"

namespace {

using orvik::OpticalTurbidMediumRecord;
using orvik::SceneMedia;

// The five lists of set_optical_turbid_media.
struct MediaLists {
    // The first four lists run in parallel, one entry per medium. The last has one entry per
    // material and holds the medium's index, or -1 for none.
    std::vector<float> density;
    std::vector<int32_t> types;
    std::vector<int32_t> orientations;
    std::vector<float> lengths;
    std::vector<int32_t> material_ids;
};

// The material count is passed apart from the lists so that a test can make it disagree with
// material_ids.
void set(SceneMedia& media, const MediaLists& l, size_t materials) {
    media.set_optical_turbid_media(l.density, l.types, l.orientations, l.lengths, l.material_ids, materials);
}

// Compares raw bytes, so two NaNs with the same bits count as equal while 0 and -0 do not; any
// padding counts too.
bool same_record(const OpticalTurbidMediumRecord& a, const OpticalTurbidMediumRecord& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

std::vector<int32_t> kinds(const SceneMedia& media) {
    return {media.medium_kinds().begin(), media.medium_kinds().end()};
}

// Both tables compared word by word.
void expect_same_tables(const SceneMedia& a, const SceneMedia& b, const std::string& what) {
    // ASSERT leaves only this helper, before medium(m) could run past the end of a shorter table;
    // the calling test goes on.
    ASSERT_EQ(a.size(), b.size()) << what;
    for (int32_t m = 0; m < a.size(); ++m) EXPECT_TRUE(same_record(a.medium(m), b.medium(m))) << what;
    EXPECT_EQ(a.material_medium_ids(), b.material_medium_ids()) << what;
    EXPECT_EQ(kinds(a), kinds(b)) << what;
}

TEST(SceneMedia, VegetationMediumTakesItsLeafParametersAndGRow) {
    SceneMedia media;
    set(media, {{2.0f, 0.5f}, {1, 4}, {1, -1}, {0.1f, 0.0f}, {-1, 1, 0}}, 3);
    ASSERT_EQ(media.size(), 2);
    const OpticalTurbidMediumRecord& m = media.medium(0);
    EXPECT_EQ(m.leaf_area_density, 2.0f);
    EXPECT_EQ(m.leaf_characteristic_length, 0.1f);
    EXPECT_EQ(m.leaf_angle_type, 1);
    EXPECT_EQ(m.orientation, 1);
    // Material 2 names medium 0 in the last list, and the record holds that link in the other
    // direction.
    EXPECT_EQ(m.material_id, 2);
    EXPECT_EQ(m.medium_kind, orvik::kMediumKindVegetation);
    for (int j = 0; j < orvik::kProjectionTableSize; ++j) {
        // The angle type picks the row of the projection table: row 1 for medium 0 and row 4 for
        // medium 1.
        EXPECT_EQ(m.projection_g[j], orvik::leaf_projection_table()[1][j]);
        EXPECT_EQ(media.medium(1).projection_g[j], orvik::leaf_projection_table()[4][j]);
    }
    EXPECT_EQ(media.medium(1).orientation, -1);
    EXPECT_EQ(media.medium(1).material_id, 1);
    EXPECT_EQ(media.material_medium_ids(), (std::vector<int32_t>{-1, 1, 0}));
    EXPECT_EQ(kinds(media), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(media.boundary_medium_of_material(0), -1);
    EXPECT_EQ(media.boundary_medium_of_material(2), 0);
    EXPECT_EQ(media.boundary_medium_of_material(3), -1);  // no entry
    EXPECT_EQ(media.boundary_medium_of_material(-1), -1);
}

// Materials 0 and 1 both name medium 0, but its record has room for one material_id, so the last
// in list order stays.
TEST(SceneMedia, LaterMaterialNamingAMediumReplacesTheEarlierOne) {
    SceneMedia media;
    set(media, {{1.0f}, {0}, {1}, {0.0f}, {0, 0}}, 2);
    EXPECT_EQ(media.medium(0).material_id, 1);
}

TEST(SceneMedia, ZeroMediaNeedEveryMaterialWithoutMedium) {
    SceneMedia media;
    set(media, {{}, {}, {}, {}, {-1, -1}}, 2);
    EXPECT_EQ(media.size(), 0);
    EXPECT_EQ(media.material_medium_ids(), (std::vector<int32_t>{-1, -1}));
    try {
        set(media, {{}, {}, {}, {}, {0, -1}}, 2);
        FAIL() << "medium 0 of an empty table was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "material_medium_ids contains an invalid medium index.");
    }
}

struct RefusedMediaCase {
    const char* what;
    MediaLists lists;
    const char* message;
};

// No fault may surface after a table has been touched: a bad medium index, for one, sits in the
// last list, behind four lists that are valid on their own.
TEST(SceneMedia, RefusedListsLeaveBothTablesUnchanged) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Every case is valid but for one fault, on a scene of two materials.
    const RefusedMediaCase cases[] = {
        {"unequal lengths",
         {{1, 2}, {0}, {1}, {0}, {-1, -1}},
         "Optical turbid-medium parameter arrays must have equal length."},
        {"one id for two materials",
         {{1}, {0}, {1}, {0}, {0}},
         "material_medium_ids length must equal the material count."},
        {"negative density",
         {{-1}, {0}, {1}, {0}, {0, -1}},
         "Optical turbid-medium leaf area density must be finite and >= 0."},
        {"NaN density",
         {{nan}, {0}, {1}, {0}, {0, -1}},
         "Optical turbid-medium leaf area density must be finite and >= 0."},
        {"infinite leaf length",
         {{1}, {0}, {1}, {inf}, {0, -1}},
         "Optical turbid-medium leaf characteristic length must be finite and >= 0."},
        {"type 6", {{1}, {6}, {1}, {0}, {0, -1}}, "Optical turbid-medium leaf angle type must be in [0, 5]."},
        {"type -1", {{1}, {-1}, {1}, {0}, {0, -1}}, "Optical turbid-medium leaf angle type must be in [0, 5]."},
        {"orientation 0", {{1}, {0}, {0}, {0}, {0, -1}}, "Optical turbid-medium orientation must be -1 or 1."},
        {"id past the table", {{1}, {0}, {1}, {0}, {1, -1}}, "material_medium_ids contains an invalid medium index."},
        {"id below -1", {{1}, {0}, {1}, {0}, {-2, -1}}, "material_medium_ids contains an invalid medium index."},
    };
    // The starting state is unlike the refused lists and holds a homogeneous medium, so a partial
    // overwrite or a fall back to vegetation would show in the comparison.
    SceneMedia media;
    set(media, {{2.0f}, {3}, {-1}, {0.2f}, {-1, 0}}, 2);
    media.set_homogeneous_medium(0, 4, 300.0f, 3.0f, 2.0f);
    // The copy must own its tables; if it shared them with media, a change would appear on both
    // sides and go unnoticed.
    const SceneMedia before = media;
    for (const auto& c : cases) {
        try {
            set(media, c.lists, 2);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
        expect_same_tables(media, before, c.what);
    }
}

TEST(SceneMedia, HomogeneousMediumKeepsItsAngleTypeOrientationAndMaterial) {
    SceneMedia media;
    set(media, {{2.0f}, {3}, {-1}, {0.2f}, {0}}, 1);
    media.set_homogeneous_medium(0, 4, 300.0f, 3.0f, 2.0f);
    const OpticalTurbidMediumRecord& m = media.medium(0);
    EXPECT_EQ(m.medium_kind, orvik::kMediumKindHomogeneous);
    EXPECT_EQ(m.homogeneous_spectral_offset, 4);
    EXPECT_EQ(m.homogeneous_temperature, 300.0f);
    EXPECT_EQ(m.extinction_majorant, 3.0f);
    EXPECT_EQ(m.maximum_scattering, 2.0f);
    // The leaf density and length are zeroed, while the angle type, orientation, material link and
    // projection row survive the change of kind.
    EXPECT_EQ(m.leaf_area_density, 0.0f);
    EXPECT_EQ(m.leaf_characteristic_length, 0.0f);
    EXPECT_EQ(m.leaf_angle_type, 3);
    EXPECT_EQ(m.orientation, -1);
    EXPECT_EQ(m.material_id, 0);
    EXPECT_EQ(m.projection_g[0], orvik::leaf_projection_table()[3][0]);
    EXPECT_EQ(kinds(media), (std::vector<int32_t>{1}));
}

struct DescriptorCase {
    const char* what;
    int32_t offset;
    float temperature, majorant, scattering;
};

TEST(SceneMedia, InvalidHomogeneousDescriptorsAreRefusedAndChangeNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each descriptor departs from the valid values offset 4, temperature 300, majorant 3 and
    // scattering 2. The first swaps the last two, since scattering may not exceed the majorant.
    const DescriptorCase cases[] = {
        {"scattering above majorant", 4, 300, 2, 3}, {"negative offset", -1, 300, 3, 2},
        {"NaN temperature", 4, nan, 3, 2},           {"negative temperature", 4, -1, 3, 2},
        {"infinite majorant", 4, 300, inf, 2},       {"negative scattering", 4, 300, 3, -1},
        {"NaN scattering", 4, 300, 3, nan},
    };
    // The list of material ids is left out below and so is empty, which fits a material count of
    // 0: a medium needs no material.
    SceneMedia media;
    set(media, {{2.0f}, {1}, {1}, {0.1f}}, 0);
    const SceneMedia before = media;
    for (const auto& c : cases) {
        try {
            media.set_homogeneous_medium(0, c.offset, c.temperature, c.majorant, c.scattering);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid homogeneous medium descriptor") << c.what;
        }
        expect_same_tables(media, before, c.what);
    }
}

TEST(SceneMedia, MediumIndexIsCheckedBeforeTheDescriptor) {
    SceneMedia media;
    // The table is empty, so index 0 is already one past its end. The exception type tells which
    // check ran first.
    for (const int32_t index : {0, -1}) {
        try {
            media.set_homogeneous_medium(index, -1, 300, 2, 3);  // descriptor invalid too
            ADD_FAILURE() << index;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
    }
    EXPECT_THROW(media.medium(0), std::out_of_range);
}

TEST(SceneMedia, DiagnosticsReadTheSceneTable) {
    SceneMedia media;
    set(media, {{2.0f}, {1}, {1}, {0.0f}}, 0);
    const int32_t ids[] = {0};
    const float up[] = {0, 0, 1};
    const orvik::FreePathSample s = media.sample_combined_free_path(ids, up, 0.5f, 0.2f);
    // The direction straight up reads entry 0 of row 1, and the extinction is the density 2 times
    // that projection value.
    EXPECT_EQ(s.total_extinction, 2.0f * orvik::leaf_projection_table()[1][0]);
    EXPECT_EQ(s.medium, 0);
    // Leaf size 0: plain Beer-Lambert.
    EXPECT_FLOAT_EQ(media.conditional_hotspot_transmittance(0, 0.7f, 1, 1, up, up), std::exp(-0.7f));
    EXPECT_THROW(media.conditional_hotspot_transmittance(1, 0.7f, 1, 1, up, up), std::out_of_range);
}

// The native field-program record derives the "turbid" program, the medium
// domain and the vegetation model from the scene's media.
TEST(SceneMedia, FieldProgramsSeeTheCurrentMedia) {
    using namespace orvik::backend;
    SceneMedia media;
    NativeFieldSceneData data;
    data.num_materials = 2;
    media.describe_for_field_program(data);
    EXPECT_EQ(derive_native_domains(data), 1u);  // surfaces only
    set(media, {{2.0f, 1.0f}, {1, 0}, {1, 1}, {0.0f, 0.0f}, {0, 1}}, 2);
    media.describe_for_field_program(data);
    // The value rises from 1 to 3: the surface bit stays and the medium bit, 2, joins it.
    EXPECT_EQ(derive_native_domains(data), 3u);
    EXPECT_EQ(derive_native_models(kFieldWorkflowOpticalSurface, data) & 1u, 1u);  // vegetation
    EXPECT_FALSE(is_homogeneous_medium_boundary(data, 1));
    // The views follow a medium turned homogeneous.
    media.set_homogeneous_medium(1, 0, 290.0f, 1.0f, 0.5f);
    // No second describe call comes in between: the record views the scene's own tables, so a
    // medium changed in place is seen at once, and media must outlive data.
    EXPECT_TRUE(is_homogeneous_medium_boundary(data, 1));
    EXPECT_FALSE(is_homogeneous_medium_boundary(data, 0));
}

TEST(SceneMedia, ClearEmptiesBothTables) {
    SceneMedia media;
    set(media, {{2.0f}, {1}, {1}, {0.1f}, {0}}, 1);
    media.clear();
    EXPECT_EQ(media.size(), 0);
    EXPECT_TRUE(media.material_medium_ids().empty());
    // Once cleared, a lookup of material 0 gives -1, as for a material without an entry, and does
    // not throw.
    EXPECT_EQ(media.boundary_medium_of_material(0), -1);
    EXPECT_TRUE(media.medium_kinds().empty());
}

}  // namespace
