/*
 * Runs the turbid closed-boundary validators, the point containment test and the shell volume
 * arithmetic on small hand-built meshes, and compares each outcome with an exact expected text or
 * number. The validator tests build a request, damage one aspect of it, take a view and turn
 * success or an exception into a string, so a table row can expect either. Offset tables are
 * checked before the owner ranges that rely on them, and the tests keep that order except where
 * they probe unvalidated tables on purpose. The later tests bypass requests and work on
 * world-space triangles, sweep counters or a single shell.
 */
#include "tests/support/expect_error.h"
#include "tests/turbid/boundary_meshes.h"
#include "turbid/closed_boundary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::make_vec3;
using orvik::Vec3f;
using orvik::test::BoundaryMesh;
using orvik::test::BoundaryRequest;
using orvik::test::cube;
using orvik::test::diagonal_transform;
using orvik::test::icosphere;
using orvik::test::outcome;
using orvik::test::tetrahedron;

using orvik::test::kOk;
// The expected texts are compared whole, so a change of wording or of exception kind in the
// validator fails these tests as surely as a change of rule.
const std::string kMissing = "invalid: Turbid closed triangle boundary is missing geometry";
const std::string kOpen = "invalid: Turbid closed triangle boundary is open";
const std::string kInconsistent = "invalid: Turbid closed triangle boundary has inconsistent orientation";
const std::string kIndices = "invalid: Turbid closed triangle boundary has invalid indices";
const std::string kNonFinite = "invalid: Turbid closed triangle boundary contains non-finite vertices";
const std::string kDegenerate = "invalid: Turbid closed triangle boundary contains a degenerate triangle";
const std::string kNonManifoldEdge = "invalid: Turbid closed triangle boundary has a non-manifold edge";
const std::string kBowTie = "invalid: Turbid closed triangle boundary has a bow-tie/non-manifold vertex";
const std::string kContact =
    "invalid: Turbid closed triangle boundary has an intersection or overlap beyond the shared adjacent simplex";
const std::string kShell = "invalid: Turbid connected shell orientation does not match outer/cavity nesting semantics";
const std::string kOtherRange = "invalid: Turbid part triangle references another geometry range";
const std::string kPartition = "invalid: Turbid part ranges do not partition owner geometry";

// The view is taken inside the lambda, at the moment of validation, so changes made to the request
// between two calls are seen by the second.
std::string validate_whole(const BoundaryRequest& r) {
    return outcome([&] { validate_closed_triangle_boundary(r.view()); });
}

// Works on a copy of the first mesh, so the arguments stay usable. Vertex indices in the result
// count through both meshes: after two tetrahedra, the second one owns vertices 4 to 7.
BoundaryMesh two(const BoundaryMesh& a, const BoundaryMesh& b) { return BoundaryMesh(a).append(b); }

// T with its vertex 0 also the corner of a second tetrahedron on the -x side.
BoundaryMesh bow_tie() {
    // The new vertices get indices 4, 5 and 6, giving 7 vertices and 8 triangles. Each edge is
    // still used twice, in opposite directions, so the edge rules hold and only the check around
    // vertex 0 can refuse the mesh.
    BoundaryMesh m = tetrahedron();
    const std::uint32_t a = m.add_vertex(-1, 0, 0), c = m.add_vertex(-1, 1, 0), d = m.add_vertex(-1, 0, 1);
    // tetrahedron({-1, 0, 0}) with its vertex 1 (the origin) replaced by 0
    m.add_triangle(a, c, 0);
    m.add_triangle(a, 0, d);
    m.add_triangle(a, d, c);
    m.add_triangle(0, c, d);
    return m;
}

// Each row breaks a rule for a mesh with a single component. Rows with two faults pin down which
// one is reported, so reordering the checks in the validator shows up here.
TEST(ClosedTriangleBoundary, OneBoundaryPassesOrFailsAtTheFirstBrokenRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto identity = diagonal_transform(1, 1, 1);
    const auto mirror = diagonal_transform(-1, 1, 1);
    const auto t = [] { return tetrahedron(); };
    // T with a third triangle on its edge from 0 to 1.
    const auto fin = [] {
        // The added vertex has index 4. The tetrahedron already uses edge 0-1 once in each
        // direction, so the triangle 0, 1, 4 is its third user.
        BoundaryMesh m = tetrahedron();
        m.add_triangle(0, 1, m.add_vertex(0, -1, 0));
        return m;
    };
    // The mesh is stored by value, so each row carries its own damaged copy. The orientation is
    // the sign that, combined with the sign of the transform's determinant, must match the
    // winding.
    struct Case {
        const char* what;
        BoundaryMesh mesh;
        std::array<float, 12> transform;
        std::int8_t orientation;
        std::string expected;
    };
    // Fewer than four vertices or triangles counts as missing geometry, while a cube with 11 of
    // its 12 triangles has enough of both and gets as far as the open-edge check. Flattening z
    // makes the determinant 1 * 1 * 0 = 0, so no sign can agree with the orientation. Shells
    // alternate by nesting depth: outermost outward, cavity inward, island outward again.
    const Case cases[] = {
        {"outward tetrahedron", t(), identity, 1, kOk},
        {"outward cube", cube(), identity, 1, kOk},
        {"one triangle reversed", t().reverse(2), identity, 1, kInconsistent},
        {"all reversed, +1", t().reverse_all(), identity, 1, kShell},
        {"all reversed, -1", t().reverse_all(), identity, -1, kOk},
        {"mirrored, +1", t(), mirror, 1, kShell},
        {"mirrored, -1", t(), mirror, -1, kOk},
        {"stretched", t(), diagonal_transform(2, 3, 0.5f), 1, kOk},
        {"flattening transform", t(), diagonal_transform(1, 1, 0), 1, kShell},
        {"3 vertices, 4 triangles", t().remove_vertex(), identity, 1, kMissing},
        {"4 vertices, 3 triangles", t().remove_triangle(3), identity, 1, kMissing},
        {"cube less one triangle", cube().remove_triangle(5), identity, 1, kOpen},
        {"repeated index", t().set_index(4, 0), identity, 1, kIndices},
        {"index past the vertices", t().set_index(11, 4), identity, 1, kIndices},
        {"collinear vertices", t().set_vertex(3, 0.5f, 0.5f, 0), identity, 1, kDegenerate},  // on the edge 1-2
        {"NaN coordinate", t().set_vertex(3, 0, nan, 1), identity, 1, kNonFinite},
        {"three triangles on one edge", fin(), identity, 1, kNonManifoldEdge},
        // The triangles are read in order and each fails on its own first.
        {"repeated index and NaN in one triangle", t().set_index(4, 0).set_vertex(3, nan, 0, 1), identity, 1, kIndices},
        {"degenerate before a later bad index", t().set_vertex(0, 0.5f, 0.5f, 0).set_index(11, 9), identity, 1,
         kDegenerate},
        {"third use of an edge before a later NaN",
         [&] {
             // The fin already owns vertex 4, so the NaN vertex is number 5 and belongs only to
             // the last triangle. The edge 0-1 fails one triangle earlier, before that coordinate
             // matters.
             BoundaryMesh m = fin();
             m.add_triangle(1, 4, m.add_vertex(nan, 0, 0));
             return m;
         }(),
         identity, 1, kNonManifoldEdge},
        // Several broken edges: the first in triangle order is reported.
        {"turned edge before an open one", cube().remove_triangle(11).reverse(0), identity, 1, kInconsistent},
        {"open edge before a turned one", cube().reverse(11).remove_triangle(0), identity, 1, kOpen},
        {"two tetrahedra sharing one vertex index", bow_tie(), identity, 1, kBowTie},
        {"interpenetrating tetrahedra", two(t(), tetrahedron({0.2f, 0.2f, 0.2f})), identity, 1, kContact},
        {"vertex of one on a face of the other", two(t(), tetrahedron({0.2f, 0.2f, -1})), identity, 1, kContact},
        {"cubes sharing a face plane, not its vertices", two(cube(), cube({1, 0, 0})), identity, 1, kContact},
        {"disjoint tetrahedra", two(t(), tetrahedron({3, 0, 0})), identity, 1, kOk},
        {"unused vertices, one of them NaN",
         [&] {
             // No triangle refers to vertices 4 and 5, so the NaN must not be reported: finiteness
             // is required of the vertices that triangles use, not of the whole buffer.
             BoundaryMesh m = t();
             m.add_vertex(9, 9, 9);
             m.add_vertex(nan, 0, 0);
             return m;
         }(),
         identity, 1, kOk},
        {"cavity", two(cube({0, 0, 0}, 4), cube({1, 1, 1}, 2).reverse_all()), identity, 1, kOk},
        {"cavity wound outward", two(cube({0, 0, 0}, 4), cube({1, 1, 1}, 2)), identity, 1, kShell},
        {"cavity, every winding turned", two(cube({0, 0, 0}, 4).reverse_all(), cube({1, 1, 1}, 2)), identity, -1, kOk},
        {"island in a cavity",
         two(cube({0, 0, 0}, 6), cube({1, 1, 1}, 4).reverse_all()).append(cube({2.5f, 2.5f, 2.5f}, 1)), identity, 1,
         kOk},
        {"island in a cavity wound as a cavity",
         two(cube({0, 0, 0}, 6), cube({1, 1, 1}, 4).reverse_all()).append(cube({2.5f, 2.5f, 2.5f}, 1).reverse_all()),
         identity, 1, kShell},
    };
    // The request starts with one component, whose transform and orientation are then replaced by
    // the row's. A failed comparison does not stop the loop, so one run reports all the rows that
    // differ.
    for (const Case& c : cases) {
        BoundaryRequest r(1, c.mesh);
        r.domain.components[0].object_to_world = c.transform;
        r.domain.components[0].closed_orientation = c.orientation;
        EXPECT_EQ(validate_whole(r), c.expected) << c.what;
    }
}

// With one geometry shared by two components, a single component that disagrees is enough to
// refuse it.
TEST(ClosedTriangleBoundary, WholeGeometryIsOrientedAgainstEveryComponent) {
    BoundaryRequest r(2, tetrahedron());
    EXPECT_EQ(validate_whole(r), kOk);
    // Component 0 still agrees with the outward winding, but mirroring y gives component 1 a
    // determinant of -1 against an orientation of +1.
    r.domain.components[1].object_to_world = diagonal_transform(1, -1, 1);
    EXPECT_EQ(validate_whole(r), kShell);
    // Now both components have a positive product: 1 * 1 for the first and -1 * -1 for the second,
    // so the same outward mesh suits them both.
    r.domain.components[1].closed_orientation = -1;
    EXPECT_EQ(validate_whole(r), kOk);
}

// Two tetrahedra, one per owner, with both owner tables.
BoundaryRequest two_owners() {
    // An offset table has one entry more than it has ranges, and range i runs from entry i up to
    // but not including entry i + 1. Here {0, 4, 8} gives each owner four vertices in table 0 and
    // four triangles in table 1. Tables 2 to 4 stay empty, which means no parts: table 2 maps
    // owners to parts, tables 3 and 4 map parts to vertices and triangles.
    BoundaryRequest r(2, two(tetrahedron(), tetrahedron({3, 0, 0})));
    r.tables[0] = {0, 4, 8};
    r.tables[1] = {0, 4, 8};
    return r;
}

// Only the tables change here; the two tetrahedra stay valid throughout, so each refusal comes
// from the offsets alone.
TEST(ClosedTriangleBoundary, OffsetTablesMustPartitionTheGeometry) {
    // The change is applied to a fresh pair of owners for each row, so no edit leaks into the
    // next. The expected text is "true" or "false" for the returned flag, or the error message.
    struct Case {
        const char* what;
        std::function<void(BoundaryRequest&)> change;
        std::string expected;
    };
    const std::string owner_parts_alone = "invalid: Turbid part geometry offsets must be supplied together";
    const std::string inconsistent_parts = "invalid: Turbid part geometry offsets have inconsistent counts";
    // A table can end correctly and still be wrong: {0, 9, 8} ends at the 8 vertices, but its
    // middle entry lies past them. In {0, 5, 8} the second owner keeps only 8 - 5 = 3 vertices,
    // too few for a closed boundary.
    const Case cases[] = {
        {"owner tables", [](BoundaryRequest&) {}, "true"},
        {"no tables", [](BoundaryRequest& r) { r.tables = {}; }, "false"},
        {"vertex table alone", [](BoundaryRequest& r) { r.tables[1].clear(); },
         "invalid: Turbid per-owner geometry offsets must be supplied together"},
        {"triangle table alone", [](BoundaryRequest& r) { r.tables[0].clear(); },
         "invalid: Turbid per-owner geometry offsets must be supplied together"},
        {"vertex table short", [](BoundaryRequest& r) { r.tables[0] = {0, 8}; },
         "invalid: Turbid owner vertex buffer length mismatch"},
        {"triangle table short of the end", [](BoundaryRequest& r) { r.tables[1] = {0, 4, 7}; },
         "invalid: Turbid owner triangle offsets must span the referenced buffer"},
        {"vertex table past the end", [](BoundaryRequest& r) { r.tables[0] = {0, 9, 8}; },
         "invalid: Turbid owner vertex offsets are non-monotonic or out of range"},
        {"owner with three triangles", [](BoundaryRequest& r) { r.tables[1] = {0, 3, 8}; },
         "invalid: Turbid owner geometry is missing a closed boundary"},
        {"owner with three vertices", [](BoundaryRequest& r) { r.tables[0] = {0, 5, 8}; },
         "invalid: Turbid owner geometry is missing a closed boundary"},
        {"one part per owner",
         [](BoundaryRequest& r) {
             // Owner 0 takes part 0 and owner 1 takes part 1, and the part boundaries at 4
             // coincide with the owner boundaries.
             r.tables[2] = {0, 1, 2};
             r.tables[3] = {0, 4, 8};
             r.tables[4] = {0, 4, 8};
         },
         "true"},
        {"owner part table alone", [](BoundaryRequest& r) { r.tables[2] = {0, 1, 2}; }, owner_parts_alone},
        {"part tables without owner parts",
         [](BoundaryRequest& r) {
             // Without table 2 nothing says which owner a part belongs to, so the part tables are
             // refused even though their own offsets fit.
             r.tables[3] = {0, 4, 8};
             r.tables[4] = {0, 4, 8};
         },
         owner_parts_alone},
        {"part tables of different lengths",
         [](BoundaryRequest& r) {
             // Three vertex entries describe two parts while four triangle entries describe three.
             r.tables[2] = {0, 1, 2};
             r.tables[3] = {0, 4, 8};
             r.tables[4] = {0, 4, 6, 8};
         },
         inconsistent_parts},
        {"part tables of one entry",
         [](BoundaryRequest& r) {
             // The lengths agree, but a single entry bounds no range at all, so equal length is
             // not enough.
             r.tables[2] = {0, 0, 0};
             r.tables[3] = {0};
             r.tables[4] = {0};
         },
         inconsistent_parts},
        {"owner part table short",
         [](BoundaryRequest& r) {
             // Two owners need three entries; {0, 2} would describe one owner holding both parts.
             r.tables[2] = {0, 2};
             r.tables[3] = {0, 4, 8};
             r.tables[4] = {0, 4, 8};
         },
         "invalid: Turbid owner part buffer length mismatch"},
        {"part vertices short of the end",
         [](BoundaryRequest& r) {
             // The last entry must equal the buffer length: 7 would leave the eighth vertex in no
             // part.
             r.tables[2] = {0, 1, 2};
             r.tables[3] = {0, 4, 7};
             r.tables[4] = {0, 4, 8};
         },
         "invalid: Turbid part vertex offsets must span the referenced buffer"},
        {"part triangles going back",
         [](BoundaryRequest& r) {
             // The triangle table starts at 0 and ends at 8, so it spans the buffer; only the step
             // from 5 back to 4 is wrong.
             r.tables[2] = {0, 1, 3};
             r.tables[3] = {0, 4, 6, 8};
             r.tables[4] = {0, 5, 4, 8};
         },
         "invalid: Turbid part triangle offsets are non-monotonic or out of range"},
        {"part straddling two owners",
         [](BoundaryRequest& r) {
             // These offsets rise and span the buffers, but part 0 covers 0 to 6 and so reaches
             // two vertices and two triangles into owner 1, which starts at 4.
             r.tables[2] = {0, 1, 2};
             r.tables[3] = {0, 6, 8};
             r.tables[4] = {0, 6, 8};
         },
         kPartition},
        {"owner without parts",
         [](BoundaryRequest& r) {
             // Owner 0 gets the empty part range 0 to 0, leaving its geometry to a part that
             // belongs to owner 1.
             r.tables[2] = {0, 0, 1};
             r.tables[3] = {0, 8};
             r.tables[4] = {0, 8};
         },
         kPartition},
    };
    for (const Case& c : cases) {
        BoundaryRequest r = two_owners();
        c.change(r);
        // The flag is assigned only when validation returns, so it is read only after a successful
        // outcome. Folding it into the text lets one comparison cover both the return value and
        // the error.
        bool has_tables = false;
        const std::string result = outcome([&] { has_tables = validate_turbid_owner_geometry_offsets(r.view()); });
        EXPECT_EQ(result == kOk ? (has_tables ? "true" : "false") : result, c.expected) << c.what;
    }
}

// Each row is judged once for each owner, which shows that damage to one owner does not spill into
// the verdict on the other.
TEST(ClosedTriangleBoundary, OwnersAndPartsAreValidatedInTheirOwnRanges) {
    struct Case {
        const char* what;
        std::function<void(BoundaryRequest&)> change;
        std::string owner0;
        std::string owner1;
    };
    // Owner 0 keeps its tetrahedron as part 0, and owner 1 gets parts 1 and 2. The part offsets
    // are fixed for two cubes of 8 vertices and 12 triangles each: vertices 4 + 8 = 12 and 12 + 8
    // = 20, triangles 4 + 12 = 16 and 16 + 12 = 28. Another kind of second mesh would need other
    // numbers.
    const auto parts_of_owner1 = [](BoundaryRequest& r, BoundaryMesh second) {
        r.mesh = two(tetrahedron(), second);
        r.tables[0] = {0, 4, r.mesh.vertex_count()};
        r.tables[1] = {0, 4, r.mesh.triangle_count()};
        r.tables[2] = {0, 1, 3};
        r.tables[3] = {0, 4, 12, 20};
        r.tables[4] = {0, 4, 16, 28};
    };
    // In the second row the changed slot belongs to triangle 1 of owner 0. Vertex 5 exists in the
    // geometry, so the index is refused for lying outside owner 0's vertices 0 to 3, not for being
    // past the end.
    const Case cases[] = {
        {"one tetrahedron each", [](BoundaryRequest&) {}, kOk, kOk},
        {"a triangle of owner 0 uses a vertex of owner 1", [](BoundaryRequest& r) { r.mesh.triangles[5] = 5; },
         kOtherRange, kOk},
        // Owner 1 mirrored with +1 needs its triangles turned inward; owner 0
        // would fail under that transform.
        {"each owner judged by its own transform",
         [](BoundaryRequest& r) {
             // Triangles 4 to 7 are exactly owner 1's. The mirror gives a determinant of -1 and
             // the orientation stays +1, so the inward winding is the one that fits.
             r.domain.components[1].object_to_world = diagonal_transform(1, 1, -1);
             for (std::size_t k = 4; k < 8; ++k) r.mesh.reverse(k);
         },
         kOk, kOk},
        {"owner 1 reversed", [](BoundaryRequest& r) { r.mesh.reverse(5); }, kOk, kInconsistent},
        // Each part alone is a valid cube; their boxes overlap, so the owner
        // is validated once more as a whole.
        {"interpenetrating parts",
         [&](BoundaryRequest& r) { parts_of_owner1(r, two(cube(), cube({0.5f, 0.5f, 0.5f}))); }, kOk, kContact},
        // Their boxes only touch: the shared face plane, a contact as a
        // whole, is never looked at.
        {"parts side by side", [&](BoundaryRequest& r) { parts_of_owner1(r, two(cube(), cube({1, 0, 0}))); }, kOk, kOk},
        {"a part triangle uses a vertex of the other part",
         [&](BoundaryRequest& r) {
             // The cubes are kept apart so that contact cannot be the reason for the failure.
             parts_of_owner1(r, two(cube(), cube({3, 0, 0})));
             // This is the first corner of triangle 5, which lies in part 1 (triangles 4 to 15).
             // Vertex 13 belongs to part 2 (vertices 12 to 19): still inside owner 1, so only the
             // part range can refuse it.
             r.mesh.triangles[3 * 5] = 13;
         },
         kOk, kOtherRange},
    };
    for (const Case& c : cases) {
        BoundaryRequest r = two_owners();
        c.change(r);
        // The owner check relies on tables that passed this one, so a row with bad tables ends the
        // test here instead of producing misleading results below.
        ASSERT_EQ(outcome([&] { validate_turbid_owner_geometry_offsets(r.view()); }), kOk) << c.what;
        EXPECT_EQ(outcome([&] { validate_owner_boundaries(r.view(), 0, true); }), c.owner0) << c.what;
        EXPECT_EQ(outcome([&] { validate_owner_boundaries(r.view(), 1, true); }), c.owner1) << c.what;
    }
}

// The whole geometry is then validated once, on behalf of owner 0, and the call for any other
// valid owner has nothing left to do.
TEST(ClosedTriangleBoundary, WithoutOwnerTablesOwnerZeroValidatesTheWholeGeometry) {
    BoundaryRequest r(2, tetrahedron().reverse(1));
    // The mesh has a reversed triangle, yet owner 1 passes because the work falls to owner 0.
    EXPECT_EQ(outcome([&] { validate_owner_boundaries(r.view(), 1, false); }), kOk);
    EXPECT_EQ(outcome([&] { validate_owner_boundaries(r.view(), 0, false); }), kInconsistent);
    r.mesh = tetrahedron();
    // Owner 0 also answers for the orientation of component 1, since the shared geometry must suit
    // both.
    r.domain.components[1].closed_orientation = -1;
    EXPECT_EQ(outcome([&] { validate_owner_boundaries(r.view(), 0, false); }), kShell);
}

// The geometry has 8 vertices, 8 triangles and 2 owners. Range ends are exclusive, so 8 is the
// largest end allowed and 1 the largest owner index.
TEST(ClosedTriangleBoundary, RangesOutsideTheRequestAreRefusedBeforeReading) {
    const BoundaryRequest r = two_owners();
    EXPECT_EQ(outcome([&] { validate_boundary_range(r.view(), 0, 4, 8, 4, 8); }), kOk);
    // An end of 9 is one past the geometry, while the other range and the owner are valid; the
    // next call does the same to the other range.
    EXPECT_EQ(outcome([&] { validate_boundary_range(r.view(), 0, 4, 9, 4, 8); }),
              "range: Turbid boundary range is outside the request geometry");
    EXPECT_EQ(outcome([&] { validate_boundary_range(r.view(), 0, 0, 4, 4, 9); }),
              "range: Turbid boundary range is outside the request geometry");
    // Both ranges fit, but owner index 2 has no component to supply a transform.
    EXPECT_EQ(outcome([&] { validate_boundary_range(r.view(), 2, 0, 4, 0, 4); }),
              "range: Turbid boundary range is outside the request geometry");
    EXPECT_EQ(outcome([&] { validate_owner_boundaries(r.view(), 2, true); }),
              "range: Turbid owner index is out of range");
    BoundaryRequest short_parts = two_owners();  // part tables that were never validated
    // Table 2 sends owner 1 to part 1, whose end would be entry 2 of tables that hold only two
    // entries. The call must refuse this rather than read beyond them.
    short_parts.tables[2] = {0, 1, 2};
    short_parts.tables[3] = {0, 4};
    short_parts.tables[4] = {0, 4};
    EXPECT_EQ(outcome([&] { validate_owner_boundaries(short_parts.view(), 1, true); }),
              "range: Turbid owner index is out of range");
}

// The mesh in world space as the candidate generators read it.
ClosedTriangleBoundary world_boundary(const BoundaryMesh& m) {
    // No transform is applied, so object coordinates serve directly as world coordinates. Shared
    // vertices are expanded into three corners per triangle, keeping the winding; with three
    // floats per vertex, index i starts at float 3 * i.
    ClosedTriangleBoundary b;
    for (std::size_t k = 0; k < m.triangles.size(); k += 3) {
        ClosedBoundaryTriangle t{};
        for (int s = 0; s < 3; ++s) {
            const float* p = &m.vertices[3 * m.triangles[k + s]];
            t.v[s] = {p[0], p[1], p[2], 0.0f};
        }
        b.triangles.push_back(t);
    }
    return b;
}

// Away from the surface, a point is inside only when the winding agrees with the given
// orientation; on the surface the orientation makes no difference, as the last row shows. The
// tolerance is pinned between 5e-7, which counts as touching, and 1e-3, which does not.
TEST(ClosedTriangleBoundary, ContainsCountsTheSurfaceAsInside) {
    const ClosedTriangleBoundary t = world_boundary(tetrahedron());
    const ClosedTriangleBoundary cavity = world_boundary(cube({-1, -1, -1}, 2).reverse_all());
    // The pointer refers to one of the two boundaries above, which outlive the table.
    struct Case {
        const char* what;
        const ClosedTriangleBoundary* boundary;
        Vec3f point;
        int orientation;
        bool inside;
    };
    const Case cases[] = {
        {"interior", &t, make_vec3(0.1f, 0.2f, 0.3f), 1, true},
        {"on a face", &t, make_vec3(0.25f, 0.25f, 0.0f), 1, true},
        {"on the slanted face", &t, make_vec3(1.0f / 3, 1.0f / 3, 1.0f / 3), 1, true},
        {"at a vertex", &t, make_vec3(1, 0, 0), 1, true},
        {"within the surface tolerance", &t, make_vec3(0.25f, 0.25f, -5e-7f), 1, true},
        {"just outside a face", &t, make_vec3(0.25f, 0.25f, -1e-3f), 1, false},
        {"in a face's plane beyond its edge", &t, make_vec3(1, 1, 0), 1, false},
        {"far away", &t, make_vec3(5, -3, 2), 1, false},
        {"interior with the orientation turned", &t, make_vec3(0.1f, 0.2f, 0.3f), -1, false},
        {"inside an inward cube, -1", &cavity, make_vec3(0.3f, -0.2f, 0.5f), -1, true},
        {"inside an inward cube, +1", &cavity, make_vec3(0.3f, -0.2f, 0.5f), 1, false},
        {"outside an inward cube, -1", &cavity, make_vec3(1.5f, 0, 0), -1, false},
        {"on an inward cube's face, +1", &cavity, make_vec3(1, 0.5f, 0.5f), 1, true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.boundary->contains(c.point, c.orientation), c.inside) << c.what;
}

// Answers from one thread serve as the reference for eight threads that query the same boundary
// object at once.
TEST(ClosedTriangleBoundary, ContainsGivesEveryThreadTheSameAnswers) {
    const ClosedTriangleBoundary sphere = world_boundary(icosphere(2));
    constexpr int kSide = 16;
    // Reads the index as three base-16 digits, x first, and maps digit 0 to -1.2 and digit 15 to
    // 1.2. Index 273 = 1 + 16 + 256 is the point with all three coordinates at -1.2 + 2.4 / 15 =
    // -1.04.
    const auto point = [](int i) {
        const auto coordinate = [](int k) { return -1.2f + 2.4f * static_cast<float>(k) / (kSide - 1); };
        return make_vec3(coordinate(i % kSide), coordinate(i / kSide % kSide), coordinate(i / (kSide * kSide)));
    };
    constexpr int kPoints = kSide * kSide * kSide;
    std::vector<char> expected(kPoints);
    int inside = 0;
    // The assignment stores 0 or 1 and its value is added to the count, so one pass fills the
    // reference and counts the inside points.
    for (int i = 0; i < kPoints; ++i) inside += expected[i] = sphere.contains(point(i), 1);
    // With 4096 points the count must lie above 819 and below 2048. This rules out a constant
    // answer, which would make the comparison between threads prove nothing.
    EXPECT_GT(inside, kPoints / 5);  // the ball fills 30% of the cube
    EXPECT_LT(inside, kPoints / 2);

    constexpr int kThreads = 8;
    std::vector<std::vector<char>> answers(kThreads, std::vector<char>(kPoints));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it. The rest is captured
        // by reference, so the threads must be joined before these locals go away; each writes
        // only its own row of answers and needs no lock.
        threads.emplace_back([&, t] {
            // Each thread walks the points from its own start.
            for (int n = 0; n < kPoints; ++n) {
                // Starts are 4096 / 8 = 512 points apart, so thread 3 begins at 1536 and wraps
                // round. At a given moment the threads thus tend to query different places.
                const int i = (n + t * kPoints / kThreads) % kPoints;
                answers[t][i] = sphere.contains(point(i), 1);
            }
        });
    }
    // All joins come before the first comparison, since reading a row while its thread still
    // writes it would be a data race.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(answers[t], expected) << "thread " << t;
}

// Counts work instead of measuring time, so the result does not depend on the machine.
TEST(ClosedTriangleBoundary, ExactPairTestsGrowLinearlyWithTheTriangles) {
    const auto pair_tests = [](int subdivisions) {
        const BoundaryRequest r(1, icosphere(subdivisions));
        BoundarySweepCounters counters;
        EXPECT_EQ(outcome([&] { validate_closed_triangle_boundary(r.view(), &counters); }), kOk) << subdivisions;
        return counters.exact_pair_tests;
    };
    const std::uint64_t small = pair_tests(4);  // 5,120 triangles
    // Two more subdivisions multiply the triangles by 16. Linear work grows by about that factor,
    // and the last check leaves 25% room, up to 20; testing all pairs would grow about 256 times.
    const std::uint64_t large = pair_tests(6);  // 81,920 triangles
    // Each triangle meets a dozen neighbours; all pairs would be 3.4e9.
    EXPECT_LT(large, 20u * 81920u);
    // The lower bound guards against a counter that is not being filled, which would satisfy the
    // upper bound trivially.
    EXPECT_GT(large, 81920u);
    EXPECT_LT(static_cast<double>(large) / static_cast<double>(small), 16.0 * 1.25);
}

TEST(ClosedTriangleBoundary, ShellVolumeKeepsTheSmallTermsBesideALargeOne) {
    // The volume is accumulated as six times the signed volume, one determinant of corners
    // relative to the origin per triangle. The first triangle has a corner at the origin and adds
    // 0; the second adds 2^18 * 2^18 * 2^17 = 2^53.
    BoundaryShell shell;
    shell.add_triangle(make_vec3(0, 0, 0), make_vec3(1, 0, 0), make_vec3(0, 1, 0));  // sets the origin
    shell.add_triangle(make_vec3(0x1p18f, 0, 0), make_vec3(0, 0x1p18f, 0), make_vec3(0, 0, 0x1p17f));  // 2^53
    // Each term of 1 alone falls below the last bit of 2^53.
    for (int k = 0; k < 1000; ++k) shell.add_triangle(make_vec3(1, 0, 0), make_vec3(0, 1, 0), make_vec3(0, 0, 1));
    // Exact equality is justified: doubles just above 2^53 are 2 apart and 1000 is even, so the
    // sum is representable. A plain running sum would round each added 1 away and stay at 2^53.
    EXPECT_EQ(shell.volume6, 0x1p53 + 1000.0);
    EXPECT_EQ(shell.triangle_count, 1002u);
    EXPECT_EQ(shell.origin, (std::array<float, 3>{0, 0, 0}));
    // The extent is the largest over the axes: x and y reach 2^18, z only 2^17.
    EXPECT_EQ(shell.largest_extent(), 0x1p18);
}

TEST(ClosedTriangleBoundary, OrientationToleranceAndDeterminant) {
    // Both a zero and an infinite extent give a bound of 0, so the infinity does not pass through
    // into the result.
    EXPECT_EQ(signed_volume_rounding_bound(12, 0.0), 0.0);
    EXPECT_EQ(signed_volume_rounding_bound(12, std::numeric_limits<double>::infinity()), 0.0);
    // For 12 triangles the factor is 32 * 12 + 16 = 400 units of 2^-52. The bound is ke / (1 - ke)
    // times the cube of the extent, here 2^3 = 8.
    const double ke = (32.0 * 12 + 16) * 0x1p-52;
    EXPECT_DOUBLE_EQ(signed_volume_rounding_bound(12, 2.0), ke / (1 - ke) * 8.0);
    // With 2^47 triangles, ke = (2^52 + 16) * 2^-52 exceeds 1, so 1 - ke is no longer positive and
    // the bound must become infinite rather than negative.
    EXPECT_EQ(signed_volume_rounding_bound(std::uint64_t(1) << 47, 1.0), std::numeric_limits<double>::infinity());
    // The translation column (9s) takes no part.
    EXPECT_DOUBLE_EQ(linear_part_determinant({2, 1, 0, 9, 0, 3, 1, 9, 1, 0, 4, 9}), 25.0);
}

}  // namespace
