#include "tests/support/expect_error.h"
#include "tests/turbid/boundary_meshes.h"
#include "turbid/device_field_records.h"
#include "turbid/field_lookup.h"
#include "turbid/scene_relations.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using namespace orvik::turbid;
using orvik::test::BoundaryMesh;
using orvik::test::outcome;

// One part over the whole mesh, with the mesh's bounding box.
struct PartTable {
    TurbidSceneRelations relations;
    TurbidRelationPart part;

    explicit PartTable(const BoundaryMesh& mesh) {
        relations.vertices = mesh.vertices;
        relations.triangles = mesh.triangles;
        part.triangle_count = mesh.triangle_count();
        part.bounds_min = {mesh.vertices[0], mesh.vertices[1], mesh.vertices[2]};
        part.bounds_max = part.bounds_min;
        for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
            part.bounds_min[i % 3] = std::min(part.bounds_min[i % 3], mesh.vertices[i]);
            part.bounds_max[i % 3] = std::max(part.bounds_max[i % 3], mesh.vertices[i]);
        }
    }
    bool contains(std::array<float, 3> p) const { return closed_surface_contains_point(relations, part, p.data()); }
};

TEST(ClosedSurfaceContainsPoint, InsideOutsideAndOnTheSurface) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::array<float, 3> point;
        bool inside;
    };
    const Case cases[] = {
        {"centre", {0.5f, 0.5f, 0.5f}, true},
        {"near a face inside", {0.5f, 0.5f, 0.999f}, true},
        {"near a face outside, within the bound tolerance", {0.5f, 0.5f, 1.0000005f}, false},
        {"beside the cube", {1.5f, 0.5f, 0.5f}, false},
        {"a vertex", {1.0f, 1.0f, 1.0f}, true},
        {"within 1e-6 of a vertex", {1.0f, 1.0f, 1.0000002f}, true},
        {"NaN", {kNaN, 0.5f, 0.5f}, false},
    };
    const PartTable cube(orvik::test::cube());
    BoundaryMesh inward_mesh = orvik::test::cube();
    const PartTable inward(inward_mesh.reverse_all());
    for (const Case& c : cases) {
        EXPECT_EQ(cube.contains(c.point), c.inside) << c.what;
        // The orientation of the surface does not matter.
        EXPECT_EQ(inward.contains(c.point), c.inside) << c.what << " (inward)";
    }

    // Inside the box of a tetrahedron but outside its slanted face.
    const PartTable tetra(orvik::test::tetrahedron());
    EXPECT_TRUE(tetra.contains({0.2f, 0.2f, 0.2f}));
    EXPECT_FALSE(tetra.contains({0.6f, 0.6f, 0.6f}));
}

TEST(ClosedSurfaceContainsPoint, EmptyPartsAndBrokenTables) {
    PartTable empty(orvik::test::cube());
    empty.part.triangle_count = 0;
    EXPECT_FALSE(empty.contains({0.5f, 0.5f, 0.5f}));

    const std::string range = "range: invalid vector subscript";
    PartTable past_triangles(orvik::test::cube());
    past_triangles.part.triangle_offset = 1;
    EXPECT_EQ(outcome([&] { past_triangles.contains({0.5f, 0.5f, 0.5f}); }), range);
    BoundaryMesh bad_index = orvik::test::cube();
    PartTable past_vertices(bad_index.set_index(4, 8));
    EXPECT_EQ(outcome([&] { past_vertices.contains({0.5f, 0.5f, 0.5f}); }), range);
    // Refused only when reached: a point outside the bounds reads nothing.
    EXPECT_FALSE(past_vertices.contains({5.0f, 0.5f, 0.5f}));
}

TEST(TurbidFieldChannelNames, ParseTheThreeKinds) {
    EXPECT_EQ(parse_turbid_field_channel("source"), TurbidFieldChannel::source);
    EXPECT_EQ(parse_turbid_field_channel("direct"), TurbidFieldChannel::direct);
    EXPECT_EQ(parse_turbid_field_channel("diffuse"), TurbidFieldChannel::diffuse);
    for (const char* kind : {"total", "Source", ""}) {
        EXPECT_EQ(outcome([&] { parse_turbid_field_channel(kind); }),
                  std::string("invalid: unknown Turbid field source kind: ") + kind);
    }
}

TEST(DeviceTurbidFieldRecords, CellsAndOwnerRanges) {
    TurbidField field;
    field.owner_bounds = {{{0, 0, 0}, {1, 1, 1}}, {{2, 3, 4}, {5, 6, 7}}};
    field.owner_cell_offsets = {0, 10, 18};
    field.cells.resize(18);
    field.cells[12].path = 0x123456789ull;
    field.cells[12].parent = 10;
    field.cells[12].owner = 1;
    field.cells[12].depth = 3;
    field.cells[12].sample_count = 64;

    const auto cells = orvik::backend::make_device_field_cells(field);
    ASSERT_EQ(cells.size(), 18u);
    EXPECT_EQ(cells[12].path_low, 0x23456789u);
    EXPECT_EQ(cells[12].path_high, 0x1u);
    EXPECT_EQ(cells[12].parent, 10u);
    EXPECT_EQ(cells[12].owner, 1u);
    EXPECT_EQ(cells[12].depth, 3u);
    EXPECT_EQ(cells[12].sample_count, 64u);
    EXPECT_EQ(cells[0].parent, kTurbidFieldNoParent);

    const auto bounds = orvik::backend::make_device_field_bounds(field);
    ASSERT_EQ(bounds.size(), 2u);
    EXPECT_EQ(bounds[1].first_cell, 10.0f);
    EXPECT_EQ(bounds[1].end_cell, 18.0f);
    EXPECT_EQ(bounds[1].min[2], 4.0f);
    EXPECT_EQ(bounds[1].max[0], 5.0f);

    // Offsets that do not match the owners leave the ranges at 0.
    field.owner_cell_offsets = {0, 18};
    EXPECT_EQ(orvik::backend::make_device_field_bounds(field)[1].end_cell, 0.0f);
}

TEST(DeviceTurbidFieldRecords, RangesPastFloatPrecisionAreRefused) {
    // 2^24 + 1 has no float: the owner's last cell would be lost.
    constexpr std::uint64_t kLimit = orvik::backend::kDeviceTurbidFieldCellLimit;
    ASSERT_NE(static_cast<std::uint64_t>(static_cast<float>(kLimit + 1)), kLimit + 1);
    TurbidField field;
    field.owner_bounds.resize(1);
    field.owner_cell_offsets = {0, kLimit};
    EXPECT_EQ(orvik::backend::make_device_field_bounds(field)[0].end_cell, 16777216.0f);
    field.owner_cell_offsets = {0, kLimit + 1};
    EXPECT_EQ(outcome([&] { orvik::backend::make_device_field_bounds(field); }),
              "invalid: Turbid field has too many cells for device owner ranges");
}

}  // namespace
