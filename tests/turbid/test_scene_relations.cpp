/*
 * Checks a relation table of owners, parts, overlaps and shared mesh arrays against the
 * validation, fingerprint and geometry helpers. The tests of the table start from table_of, which
 * builds a small consistent table of two tetrahedra, then alter a copy and look at one result, so
 * a failure points at the altered value. Calls that may throw go through outcome, which turns the
 * result into text: "ok", or a prefix such as "invalid: " or "range: " followed by the message.
 * The last test needs no table and pins the rounding tolerances that decide when stored bounds
 * count as equal to computed ones.
 */
#include "tests/support/expect_error.h"
#include "tests/turbid/boundary_meshes.h"
#include "turbid/scene_relations.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::test::BoundaryMesh;
using orvik::test::outcome;
using orvik::test::tetrahedron;

using orvik::test::kAllOnes;

// A table of one owner (medium 4) whose one part is the unit tetrahedron,
// and a second owner (medium 6) with a tetrahedron at x = 3.
TurbidSceneRelations table_of(const BoundaryMesh& mesh, const BoundaryMesh& second = tetrahedron({3, 0, 0})) {
    // Bounds and volumes are fixed numbers for unit tetrahedra at x = 0 and x = 3, while counts
    // and offsets come from the meshes. A caller passing another shape must correct the bounds and
    // volume before the table can validate.
    TurbidSceneRelations t;
    // The first, fourth and fifth values of an owner come back below as the part's owner_id,
    // medium_id and domain_key: 1, 4, 40 and 3, 6, 60. Changing one side alone breaks the
    // ownership check.
    t.owners = {{1, 2, 5, 4, 40}, {3, 3, 5, 6, 60}};
    TurbidRelationPart p;
    p.part_id = 11;
    p.owner_id = 1;
    p.medium_id = 4;
    // All ones means that the part has no periodic alias; the shift must then stay zero.
    p.alias_medium_id = kAllOnes;
    p.domain_key = 40;
    p.bounds_max = {1, 1, 1};
    p.volume = 1.0 / 6.0;
    p.vertex_count = mesh.vertex_count();
    p.triangle_count = mesh.triangle_count();
    t.parts.push_back(p);
    // The same object is edited for the second part, so whatever is not reassigned carries over,
    // namely the missing alias and the volume of 1/6. Both still hold because the second mesh is
    // the same tetrahedron moved along x.
    p.part_id = 13;
    p.owner_id = 3;
    p.medium_id = 6;
    p.domain_key = 60;
    p.backend_instance_id = 1;
    p.bounds_min = {3, 0, 0};
    p.bounds_max = {4, 1, 1};
    // The parts share one vertex and one triangle array, and the second range begins where the
    // first ends. With two tetrahedra, part 13 covers vertices 4 to 7 and triangles 4 to 7.
    p.vertex_offset = mesh.vertex_count();
    p.vertex_count = second.vertex_count();
    p.triangle_offset = mesh.triangle_count();
    p.triangle_count = second.triangle_count();
    t.parts.push_back(p);
    // The append order must match the offsets above: first mesh, then second.
    BoundaryMesh both = mesh;
    both.append(second);
    t.vertices = both.vertices;
    t.triangles = both.triangles;
    return t;
}

// Applies one edit to a valid table per case and compares the full message, so a case also fails
// when a different rule refuses the table first. An edit that needs two fields to be plausible
// sets both: the self alias comes with a shift, otherwise the missing shift would be a second
// fault.
TEST(TurbidSceneRelations, ValidationRulesInOrder) {
    struct Case {
        const char* what;
        std::function<void(TurbidSceneRelations&)> change;
        std::string outcome;
    };
    // Captured by the volume cases. 1/6 has no exact binary form, which is why validation must
    // accept a neighbouring double but not a relative error of 1e-6.
    const double sixth = 1.0 / 6.0;
    // Some cases sit right at a limit. Index 5 exists among the eight shared vertices, yet lies
    // outside the four of part 11. A vertex offset of all ones minus one would wrap to 2 when 4 is
    // added, so a plain end-of-range sum would miss it. The accepted shift of -3 moves part 13
    // onto the tetrahedron of medium 4. Overlap pairs must name two known media in ascending
    // order, so {4, 6} passes and {6, 4} does not.
    const std::vector<Case> cases = {
        {"valid", [](TurbidSceneRelations&) {}, "ok"},
        {"contract", [](TurbidSceneRelations& t) { t.contract_revision = 2; },
         "invalid: incompatible Turbid scene relation contract revision"},
        {"revision", [](TurbidSceneRelations& t) { t.relation_revision = 0; },
         "invalid: Turbid scene relation revision must be non-zero"},
        {"vertex triples", [](TurbidSceneRelations& t) { t.vertices.pop_back(); },
         "invalid: Turbid scene part geometry shape mismatch"},
        {"reserved owner id", [](TurbidSceneRelations& t) { t.owners[1].model_id = kAllOnes; },
         "invalid: Turbid scene owner stable identifier is reserved"},
        {"duplicate medium", [](TurbidSceneRelations& t) { t.owners[1].medium_id = 4; },
         "invalid: duplicate Turbid scene owner or medium identifier"},
        {"unknown owner", [](TurbidSceneRelations& t) { t.parts[1].owner_id = 99; },
         "invalid: invalid Turbid scene part ownership or identity"},
        {"foreign domain key", [](TurbidSceneRelations& t) { t.parts[1].domain_key = 40; },
         "invalid: invalid Turbid scene part ownership or identity"},
        {"duplicate part id", [](TurbidSceneRelations& t) { t.parts[1].part_id = 11; },
         "invalid: invalid Turbid scene part ownership or identity"},
        {"negative backend id", [](TurbidSceneRelations& t) { t.parts[1].backend_instance_id = -1; },
         "invalid: invalid Turbid scene part ownership or identity"},
        {"duplicate backend id", [](TurbidSceneRelations& t) { t.parts[1].backend_instance_id = 0; },
         "invalid: duplicate Turbid scene part backend instance identity"},
        {"self alias", [](TurbidSceneRelations& t) { t.parts[1].alias_medium_id = 6, t.parts[1].shift = {1, 0, 0}; },
         "invalid: invalid or duplicate Turbid periodic alias identity"},
        {"unknown alias", [](TurbidSceneRelations& t) { t.parts[1].alias_medium_id = 8, t.parts[1].shift = {1, 0, 0}; },
         "invalid: invalid or duplicate Turbid periodic alias identity"},
        {"alias with shift",
         [](TurbidSceneRelations& t) { t.parts[1].alias_medium_id = 4, t.parts[1].shift = {-3, 0, 0}; }, "ok"},
        {"shift without alias", [](TurbidSceneRelations& t) { t.parts[1].shift = {1, 0, 0}; },
         "invalid: Turbid scene part alias/shift structure is inconsistent"},
        {"alias without shift", [](TurbidSceneRelations& t) { t.parts[1].alias_medium_id = 4; },
         "invalid: Turbid scene part alias/shift structure is inconsistent"},
        {"empty bounds", [](TurbidSceneRelations& t) { t.parts[0].bounds_max[1] = 0; },
         "invalid: invalid Turbid scene part bounds or shift"},
        {"nan shift", [](TurbidSceneRelations& t) { t.parts[0].shift[2] = NAN; },
         "invalid: invalid Turbid scene part bounds or shift"},
        {"zero volume", [](TurbidSceneRelations& t) { t.parts[0].volume = 0; },
         "invalid: Turbid scene part volume must be positive"},
        {"three triangles", [](TurbidSceneRelations& t) { t.parts[0].triangle_count = 3; },
         "invalid: Turbid scene part geometry range is invalid"},
        {"range past the end", [](TurbidSceneRelations& t) { t.parts[1].vertex_offset = kAllOnes - 1; },
         "invalid: Turbid scene part geometry range is invalid"},
        {"crossing index", [](TurbidSceneRelations& t) { t.triangles[0] = 5; },
         "invalid: Turbid scene part triangle crosses a geometry range"},
        {"non-finite vertex", [](TurbidSceneRelations& t) { t.vertices[4] = INFINITY; },
         "invalid: Turbid scene part vertex must be finite"},
        {"bounds off by 1e-3", [](TurbidSceneRelations& t) { t.parts[0].bounds_max[0] = 1.001f; },
         "invalid: Turbid scene part bounds do not match authoritative geometry"},
        {"bounds off by one float ulp",
         [](TurbidSceneRelations& t) { t.parts[0].bounds_max[0] = std::nextafter(1.0f, 2.0f); }, "ok"},
        {"degenerate face", [](TurbidSceneRelations& t) { t.triangles[1] = 0; },
         "invalid: Turbid scene part contains a degenerate face"},
        {"one flipped triangle", [](TurbidSceneRelations& t) { std::swap(t.triangles[1], t.triangles[2]); },
         "invalid: Turbid scene part is not a consistently oriented closed surface"},
        {"all flipped",
         [](TurbidSceneRelations& t) {
             // Swapping two corners reverses a triangle. Reversing all four of part 11 keeps
             // neighbouring faces consistent and only negates the signed volume, so an
             // inward-facing surface is accepted, unlike the single flip above.
             for (int k = 0; k < 4; ++k) std::swap(t.triangles[3 * k + 1], t.triangles[3 * k + 2]);
         },
         "ok"},
        {"volume off by 1e-6", [sixth](TurbidSceneRelations& t) { t.parts[0].volume = sixth * (1 + 1e-6); },
         "invalid: Turbid scene part volume does not match authoritative geometry"},
        {"volume off by one ulp", [sixth](TurbidSceneRelations& t) { t.parts[0].volume = std::nextafter(sixth, 1.0); },
         "ok"},
        {"owner without part", [](TurbidSceneRelations& t) { t.parts.pop_back(); },
         "invalid: Turbid scene owner requires an authoritative part"},
        {"overlap", [](TurbidSceneRelations& t) { t.overlaps = {{4, 6}}; }, "ok"},
        {"reversed overlap", [](TurbidSceneRelations& t) { t.overlaps = {{6, 4}}; },
         "invalid: invalid Turbid global overlap relation"},
        {"overlap with a stranger", [](TurbidSceneRelations& t) { t.overlaps = {{4, 5}}; },
         "invalid: invalid Turbid global overlap relation"},
        {"repeated overlap", [](TurbidSceneRelations& t) { t.overlaps = {{4, 6}, {4, 6}}; },
         "invalid: duplicate Turbid global overlap relation"},
    };
    for (const Case& c : cases) {
        // A fresh table per case keeps one edit from leaking into the next.
        TurbidSceneRelations t = table_of(tetrahedron());
        c.change(t);
        EXPECT_EQ(outcome([&] { t.validate(); }), c.outcome) << c.what;
    }
}

// The fingerprint identifies content, so the revision counter and the stored fingerprint must not
// feed into it; otherwise installing a table would change its own identity.
TEST(TurbidSceneRelations, FingerprintCoversContentButNotRevisions) {
    const TurbidSceneRelations base = table_of(tetrahedron());
    TurbidSceneRelations t = base;
    t.relation_revision = 9;
    t.installed_fingerprint = 5;
    EXPECT_EQ(t.fingerprint(), base.fingerprint());
    // Comparison is by bit pattern, not by value: a shift of -0.0f equals zero numerically and
    // still counts as a change. One ulp of volume counts too, although validate accepts it.
    const std::vector<std::function<void(TurbidSceneRelations&)>> changes = {
        [](TurbidSceneRelations& x) { x.owners[0].instance_id = 8; },
        [](TurbidSceneRelations& x) { x.parts[0].backend_instance_id = 7; },
        [](TurbidSceneRelations& x) { x.parts[0].volume = std::nextafter(x.parts[0].volume, 1.0); },
        [](TurbidSceneRelations& x) { x.parts[1].shift[2] = -0.0f; },
        [](TurbidSceneRelations& x) { x.overlaps = {{4, 6}}; },
        [](TurbidSceneRelations& x) { x.vertices[0] = 1e-30f; },
        [](TurbidSceneRelations& x) { x.triangles[0] = 1; },
    };
    for (std::size_t k = 0; k < changes.size(); ++k) {
        TurbidSceneRelations changed = base;
        changes[k](changed);
        EXPECT_NE(changed.fingerprint(), base.fingerprint()) << k;
    }
}

// The arguments after the table are vertex offset, triangle offset and triangle count. The result
// is six times the enclosed volume, so a tetrahedron of 1/6 gives 1.0.
TEST(TurbidSceneRelations, SignedVolumeIsCompensatedAndBoundsChecked) {
    const TurbidSceneRelations t = table_of(tetrahedron());
    EXPECT_DOUBLE_EQ(neumaier_signed_volume(t, 0, 0, 4), 1.0);
    EXPECT_DOUBLE_EQ(neumaier_signed_volume(t, 4, 4, 4), 1.0);
    // An empty triangle range sums to exactly zero, even with a non-zero offset.
    EXPECT_EQ(neumaier_signed_volume(t, 0, 2, 0), 0.0);
    // The table holds eight vertices and eight triangles, so vertex offset 8 is already past the
    // end, and triangles 6 to 9 run over it.
    EXPECT_EQ(outcome([&] { neumaier_signed_volume(t, 8, 0, 4); }), "range: invalid vector subscript");
    EXPECT_EQ(outcome([&] { neumaier_signed_volume(t, 0, 6, 4); }), "range: invalid vector subscript");
    TurbidSceneRelations bad = t;
    // Index 9 exceeds the whole vertex array, not just the part's range, so the helper has to
    // catch it without validate having run.
    bad.triangles[0] = 9;
    EXPECT_EQ(outcome([&] { neumaier_signed_volume(bad, 0, 0, 1); }), "range: invalid vector subscript");
}

TEST(TurbidSceneRelations, UlpsAndNearlyEqualBounds) {
    EXPECT_EQ(ulp_of_double(1.0), std::ldexp(1.0, -52));  // the gap above is the larger
    EXPECT_EQ(ulp_of_float(1.0f), std::ldexp(1.0f, -23));
    // Above the largest float comes infinity, so the gap below has to be used; its neighbour has
    // the same spacing.
    EXPECT_EQ(ulp_of_float(std::numeric_limits<float>::max()),
              ulp_of_float(std::nextafter(std::numeric_limits<float>::max(), 0.0f)));
    EXPECT_EQ(ulp_of_double(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(turbid_bounds_nearly_equal(1.0, 1.0f, 1.0));
    // One float ulp at 1.0 is about 1.2e-7, far above the 1e-9 difference but far below the 1e-3
    // one on the next line.
    EXPECT_TRUE(turbid_bounds_nearly_equal(1.0 + 1e-9, 1.0f, 1.0));  // within a float ulp
    EXPECT_FALSE(turbid_bounds_nearly_equal(1.0, 1.001f, 1.0));
    EXPECT_TRUE(turbid_bounds_nearly_equal(0.0, 0.0f, 0.0));
    // Near zero the extent scales the tolerance.
    EXPECT_TRUE(turbid_bounds_nearly_equal(1e-20, 0.0f, 1e3));
    // The same 1e-9 that passes at 1.0 fails here, because float spacing at zero is tiny and an
    // extent of 1 allows less than that.
    EXPECT_FALSE(turbid_bounds_nearly_equal(1e-9, 0.0f, 1.0));
}

}  // namespace
