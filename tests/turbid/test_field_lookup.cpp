#include "tests/support/expect_error.h"
#include "tests/turbid/boundary_meshes.h"
#include "tests/turbid/turbid_field_fixture.h"
#include "core/device/turbid_field_source_bin.h"
#include "turbid/device_field_records.h"
#include "turbid/field_lookup.h"
#include "turbid/scene_relations.h"

#include <gtest/gtest.h>

#include <algorithm>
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

using orvik::TurbidFieldSourceChoice;
using orvik::test::FieldFixture;
using orvik::test::FieldRecords;

// The cell and bin a leaf collision reads its source from, on the device
// records of a host field, against the host's choice: points inside the
// owners, on their faces and corners and outside them, axis and random
// normals and a zero one; the field as built, with most bins emptied (the
// root's nearest populated bin), and with an owner that has no leaf area
// (the host throws, the device has no bin).
TEST(TurbidFieldDeviceSourceBin, IsTheHostsChoiceAndNoneWhereTheHostThrows) {
    orvik::Pcg32 draw;
    draw.seed(79, 6);
    enum class Bins { as_built, thinned, owner_emptied };
    for (const Bins variant : {Bins::as_built, Bins::thinned, Bins::owner_emptied}) {
        FieldFixture f({orvik::test::scattered_leaves(draw, 160), orvik::test::scattered_leaves(draw, 40)});
        ASSERT_EQ(f.plan(), orvik::test::kOk);
        for (TurbidFieldCell& cell : f.field.cells) {
            for (std::uint32_t b = 0; b < kTurbidFieldBinCount; ++b) {
                const bool root_keeps = cell.parent == kTurbidFieldNoParent && b % 9 == 4;
                if (variant == Bins::thinned && !root_keeps && draw.next_float() < 0.8f) cell.bins[b].weight = 0.0;
                if (variant == Bins::owner_emptied && cell.owner == 1) cell.bins[b].weight = 0.0;
            }
        }
        const FieldRecords records(f.field);
        std::vector<std::array<float, 3>> normals = {{0, 0, 1},  {0, 0, -1}, {1, 0, 0},       {0, 1, 0},
                                                     {-1, 0, 0}, {0, -1, 0}, {0.6f, 0, 0.8f}, {0, 0, 0}};
        for (int k = 0; k < 40; ++k) normals.push_back(orvik::test::unit_normal(draw.next_float(), draw.next_float()));
        int fallbacks = 0;
        int refused = 0;
        int expected_refusals = 0;
        for (std::uint32_t owner = 0; owner < 2; ++owner) {
            const TurbidFieldCell& root = f.field.cells[f.field.owner_cell_offsets[owner]];
            const bool bare = std::none_of(root.bins.begin(), root.bins.end(),
                                           [](const TurbidFieldBin& b) { return b.weight > 0.0; });
            std::vector<std::array<float, 3>> points;
            for (int corner = 0; corner < 8; ++corner) {
                points.push_back({float(corner & 1), float((corner >> 1) & 1), float((corner >> 2) & 1)});
            }
            for (int k = 0; k < 80; ++k) {
                std::array<float, 3> p{};
                for (int axis = 0; axis < 3; ++axis) {
                    // A face every third point, a little outside now and then.
                    p[axis] = k % 3 == 0 && axis == k % 9 / 3 ? float(k % 2) : -0.05f + 1.1f * draw.next_float();
                }
                // Some near the crowded corner, where the tree is deep.
                if (k % 4 == 1) {
                    for (float& x : p) x *= 0.05f;
                }
                points.push_back(p);
            }
            for (std::size_t k = 0; k < points.size(); ++k) {
                const float* point = points[k].data();
                const float* normal = normals[(k + owner) % normals.size()].data();
                // The host refuses a zero normal, and every collision of an owner without leaf area.
                expected_refusals += bare || (normal[0] == 0.0f && normal[1] == 0.0f && normal[2] == 0.0f);
                const std::string what = "variant " + std::to_string(int(variant)) + " owner " + std::to_string(owner) +
                                         " point " + std::to_string(k);
                const TurbidFieldSourceChoice device =
                    orvik::turbid_field_source_bin(records.view(), owner, point, normal);
                try {
                    const TurbidFieldSourceBin host = turbid_field_source_bin(f.field, owner, point, normal);
                    EXPECT_EQ(device.cell, host.cell) << what;
                    EXPECT_EQ(device.bin, host.bin) << what;
                    fallbacks += host.bin != turbid_field_orientation_bin(normal);
                } catch (const std::invalid_argument&) {
                    ++refused;
                    EXPECT_EQ(device.bin, orvik::kTurbidFieldNoBin) << what;
                }
            }
        }
        // Each variant shows what it is for: the thinned bins send many
        // collisions to the root's nearest bin; the emptied owner refuses all.
        EXPECT_GE(fallbacks, variant == Bins::thinned ? 20 : 0);
        EXPECT_EQ(refused, expected_refusals) << int(variant);
        if (variant == Bins::owner_emptied) {
            EXPECT_GE(refused, 88);
        }
    }
}

// Tables the device cannot trust give no bin instead of reading past them.
TEST(TurbidFieldDeviceSourceBin, RefusesOwnersAndRangesOutsideTheTables) {
    orvik::Pcg32 draw;
    draw.seed(3, 1);
    FieldFixture f({orvik::test::scattered_leaves(draw, 30)});
    ASSERT_EQ(f.plan(), orvik::test::kOk);
    FieldRecords records(f.field);
    const float point[3] = {0.5f, 0.5f, 0.5f};
    const float up[3] = {0, 0, 1};
    const auto bin = [&](std::uint32_t owner) {
        return orvik::turbid_field_source_bin(records.view(), owner, point, up).bin;
    };
    EXPECT_NE(bin(0), orvik::kTurbidFieldNoBin);
    EXPECT_EQ(bin(1), orvik::kTurbidFieldNoBin);
    const auto cells = static_cast<float>(records.cells.size());
    const struct {
        const char* what;
        float first;
        float end;
    } ranges[] = {{"past the cells", 0.0f, cells + 1.0f}, {"empty", 0.0f, 0.0f}, {"NaN", orvik::test::kNaN, cells}};
    for (const auto& r : ranges) {
        records.bounds[0].first_cell = r.first;
        records.bounds[0].end_cell = r.end;
        EXPECT_EQ(bin(0), orvik::kTurbidFieldNoBin) << r.what;
    }
}

}  // namespace
