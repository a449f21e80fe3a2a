/*
 * Tests how SceneGeometry takes in meshes and instances, and which counts and flags it derives
 * from them. Meshes go in first, since an instance names its mesh by index and is refused when the
 * table has no such entry. Faulty input must throw and leave the earlier contents as they were.
 * Where the dirty flag matters after a call, the test first clears it by hand, so that the call's
 * own effect can be seen.
 */
#include "core/scene/geometry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using orvik::Float2;
using orvik::Float3;
using orvik::Int3;
using orvik::SceneGeometry;

// The unit quad at z = 0, two triangles.
const std::vector<Float3> kQuadVertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
// Both triangles wind counter-clockwise seen from +z and share the edge between vertices 1 and 2.
// Valid indices run from 0 to 3.
const std::vector<Int3> kQuadTriangles{{0, 1, 2}, {1, 3, 2}};

// One mesh that add_mesh must refuse, with the exact exception text. The name also becomes the
// test's suffix, so it must be unique and use only letters, digits and underscores.
struct BadMeshCase {
    const char* name;
    std::vector<Float3> vertices;
    std::vector<Float3> normals;
    std::vector<Int3> indices;
    std::vector<Float2> texcoords;
    const char* message;
};

class BadMesh : public ::testing::TestWithParam<BadMeshCase> {};

TEST_P(BadMesh, IsRefusedWithTheFirstFaultAndChangesNothing) {
    const BadMeshCase& c = GetParam();
    SceneGeometry geometry;
    geometry.add_mesh(kQuadVertices, {}, kQuadTriangles, 0, {});
    // Adding the good mesh raises the flag; lowering it here lets the last check show that a
    // refused mesh does not raise it again.
    geometry.set_primitive_arrays_dirty(false);
    try {
        geometry.add_mesh(c.vertices, c.normals, c.indices, 0, c.texcoords);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(geometry.mesh_count(), 1u);
    EXPECT_FALSE(geometry.primitive_arrays_dirty());
}

// The no_vertex case also holds an index that no vertex backs, so the vertex count must be checked
// before the indices. In index_past_end, triangle 1 uses index 4 while the quad's last vertex is
// 3, and the message must carry that triangle's position in the list.
INSTANTIATE_TEST_SUITE_P(
    Checks, BadMesh,
    ::testing::Values(BadMeshCase{"no_vertex", {}, {}, {{0, 0, 0}}, {}, "mesh must contain at least one vertex"},
                      BadMeshCase{"no_triangle", kQuadVertices, {}, {}, {}, "mesh must contain at least one triangle"},
        // The normals check comes before the texcoords check.
                      BadMeshCase{"normals_count",
                                  kQuadVertices,
                                  {{0, 0, 1}},
                                  kQuadTriangles,
                                  {{0, 0}},
                                  "mesh normals must be empty or have one entry per vertex"},
                      BadMeshCase{"texcoords_count",
                                  kQuadVertices,
                                  {},
                                  kQuadTriangles,
                                  {{0, 0}},
                                  "mesh texcoords must be empty or have one entry per vertex"},
                      BadMeshCase{"index_past_end",
                                  kQuadVertices,
                                  {},
                                  {{0, 1, 2}, {1, 4, 2}},
                                  {},
                                  "mesh triangle 1 references a vertex outside the vertex buffer"},
                      BadMeshCase{"negative_index",
                                  kQuadVertices,
                                  {},
                                  {{0, -1, 2}},
                                  {},
                                  "mesh triangle 0 references a vertex outside the vertex buffer"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(SceneGeometry, AcceptsDegenerateMeshesAndUncheckedMaterialIds) {
    SceneGeometry geometry;
    // One vertex used three times makes a triangle without area, which is accepted, and 99 is
    // stored as given.
    EXPECT_EQ(geometry.add_mesh({{0, 0, 0}}, {}, {{0, 0, 0}}, 99, {}), 0u);
    EXPECT_EQ(geometry.add_mesh(kQuadVertices, {}, kQuadTriangles, 0, {}), 1u);
    EXPECT_EQ(geometry.meshes()[0].material_id, 99);
    EXPECT_TRUE(geometry.primitive_arrays_dirty());
}

TEST(SceneGeometry, InstanceMeshIdIsCheckedAgainstTheMeshTable) {
    SceneGeometry geometry;
    struct Case {
        int32_t mesh_id;
        const char* message;
    };
    // With no mesh added, the allowed range is empty, so even id 0 is refused.
    try {
        geometry.add_instance(0, 0, 0, 0, 1);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "instance mesh id 0 is outside [0, 0)");
    }
    for (int k = 0; k < 3; ++k) geometry.add_mesh(kQuadVertices, {}, kQuadTriangles, 0, {});
    for (const Case& c :
         {Case{3, "instance mesh id 3 is outside [0, 3)"}, Case{-1, "instance mesh id -1 is outside [0, 3)"}}) {
        try {
            geometry.add_instance_xform(c.mesh_id, orvik::identity_transform().data());
            FAIL() << c.mesh_id;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(geometry.instance_count(), 0u);
}

TEST(SceneGeometry, AddInstanceScalesThenTranslates) {
    SceneGeometry geometry;
    geometry.add_mesh(kQuadVertices, {}, kQuadTriangles, 0, {});
    EXPECT_EQ(geometry.add_instance(0, 1, 2, 3, 2), 0);
    // Row-major 3x4, with the scale 2 on the diagonal and the offset in the last column. The
    // offset stays (1, 2, 3); translating first would have scaled it to (2, 4, 6).
    const orvik::Transform3x4 expected{2, 0, 0, 1, 0, 2, 0, 2, 0, 0, 2, 3};
    EXPECT_EQ(geometry.instances()[0].transform, expected);
}

TEST(SceneGeometry, BatchAddReturnsTheFirstIndexAndEmptyBatchesChangeNothing) {
    SceneGeometry geometry;
    geometry.add_mesh(kQuadVertices, {}, kQuadTriangles, 0, {});
    for (int k = 0; k < 5; ++k) geometry.add_instance(0, 0, 0, 0, 1);
    geometry.set_primitive_arrays_dirty(false);
    // An empty batch checks nothing, not even the mesh id.
    EXPECT_EQ(geometry.add_instances_xform(7, nullptr, 0), 5);
    EXPECT_FALSE(geometry.primitive_arrays_dirty());
    EXPECT_THROW(geometry.add_instances_xform(0, nullptr, 2), std::invalid_argument);

    float rows[24] = {};
    // Each value equals its position, so instance 5 takes 0 to 11 and instance 6 takes 12 to 23; a
    // stride other than 12 floats would fail the checks below.
    for (int k = 0; k < 24; ++k) rows[k] = static_cast<float>(k);
    EXPECT_EQ(geometry.add_instances_xform(0, rows, 2), 5);
    ASSERT_EQ(geometry.instance_count(), 7u);
    EXPECT_EQ(geometry.instances()[6].transform[0], 12.0f);
    EXPECT_EQ(geometry.instances()[6].transform[11], 23.0f);
}

// The flag holds only when each triangle has an area and its vertex normals are parallel or
// antiparallel to its face normal, within a tolerance that lets 1e-7 pass and stops 1e-5.
TEST(SceneGeometry, FaceNormalsAreFoundPerMesh) {
    // A tilted quad folded along its diagonal when `fold` is not 0.
    const auto quad = [](float fold) { return std::vector<Float3>{{0, 0, 0}, {1, 0, 1}, {0, 1, 0}, {1, 1, 1 + fold}}; };
    // Half the square root of 2. Edges (1, 0, 1) and (0, 1, 0) have the cross product (-1, 0, 1),
    // so the flat quad's unit normal is (-s, 0, s).
    const float s = 0.70710678f;
    struct Case {
        const char* name;
        std::vector<Float3> vertices;
        std::vector<Float3> normals;
        bool face_normals;
    };
    const Case cases[] = {
        {"no normals", quad(0), {}, false},
        {"face normals", quad(0), {{-s, 0, s}, {-s, 0, s}, {-s, 0, s}, {-s, 0, s}}, true},
        {"antiparallel at some vertices", quad(0), {{s, 0, -s}, {-s, 0, s}, {s, 0, -s}, {-s, 0, s}}, true},
        // 1e-7 off the face, as a normal rounded to float is.
        {"within rounding", quad(0), {{-s, 1e-7f, s}, {-s, 0, s}, {-s, 0, s}, {-s, 0, s}}, true},
        {"leaning by 1e-5", quad(0), {{-s, 1e-5f, s}, {-s, 0, s}, {-s, 0, s}, {-s, 0, s}}, false},
        // Each vertex normal is one of its triangles' face normals, not both's.
        {"folded, shared vertices", quad(0.5f), {{-s, 0, s}, {-s, 0, s}, {-s, 0, s}, {-s, 0, s}}, false},
        {"degenerate triangle",
         {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {1, 1, 0}},
         {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}},
         false},
    };
    SceneGeometry geometry;
    for (const Case& c : cases) {
        const uint32_t id = geometry.add_mesh(c.vertices, c.normals, kQuadTriangles, 0, {});
        EXPECT_EQ(geometry.mesh_face_normals(id), c.face_normals) << c.name;
    }
}

TEST(SceneGeometry, CountsFollowTheInstances) {
    SceneGeometry geometry;
    // There is one offset more than there are instances, so an empty scene still yields the
    // leading 0.
    EXPECT_EQ(geometry.instance_primitive_offsets(), std::vector<int32_t>{0});
    geometry.add_mesh(kQuadVertices, {}, kQuadTriangles, 0, {});
    geometry.add_mesh(kQuadVertices, {}, {{0, 1, 2}, {1, 3, 2}, {0, 1, 3}}, 1, {});
    geometry.add_instance(0, 0, 0, 0, 1);
    geometry.add_instance(1, 0, 0, 0, 1);
    geometry.add_instance(0, 0, 0, 0, 1);
    // Primitives count once per instance, 2 + 3 + 2 = 7, while mesh triangles count once per
    // stored mesh, 2 + 3 = 5, however often a mesh is placed.
    EXPECT_EQ(geometry.n_primitives(), 7u);
    EXPECT_EQ(geometry.total_mesh_triangles(), 5u);
    EXPECT_EQ(geometry.instance_triangle_counts(), (std::vector<int32_t>{2, 3, 2}));
    EXPECT_EQ(geometry.instance_primitive_offsets(), (std::vector<int32_t>{0, 2, 5, 7}));
}

}  // namespace
