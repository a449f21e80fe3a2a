// expand_hit over plain mesh and instance tables, without a traversal: the
// closest-hit record a preliminary hit becomes.
#include "core/shading/expand_hit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using orvik::Float2;
using orvik::Float3;
using orvik::Int3;
using orvik::Vec3f;

// Applies to interpolated or transformed values; flags, ids and the z of the geometric normal are
// compared exactly.
constexpr float kExpandHitTolerance = 1e-6f;

// One unit right triangle in the xy plane, optionally with leaning vertex
// normals and texture coordinates, placed by one instance.
struct Tables {
    std::vector<Float3> vertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // All three normals have unit length and y = 0, and vertices 1 and 2 lean towards +x, so a
    // blend of them shows its weights in x.
    std::vector<Float3> normals{{0, 0, 1}, {0.6f, 0, 0.8f}, {0.6f, 0, 0.8f}};
    std::vector<Float2> texcoords{{0, 0}, {2, 0}, {0, 4}};
    std::vector<Int3> indices{{0, 1, 2}};
    orvik::MeshTable mesh;
    orvik::InstanceRecord instance;

    // An absent attribute is passed as a null pointer, although its vector is still filled. The
    // mesh pointers refer to this object's own vectors, so a copy of a Tables would still point at
    // the buffers of the one it was copied from.
    Tables(bool with_normals, bool with_uv, const std::array<float, 12>& transform) {
        mesh.vertices = vertices.front().data();
        mesh.normals = with_normals ? normals.front().data() : nullptr;
        mesh.texcoords = with_uv ? texcoords.front().data() : nullptr;
        mesh.indices = indices.front().data();
        mesh.vertex_count = 3;
        mesh.triangle_count = 1;
        mesh.material_id = 7;
        std::copy(transform.begin(), transform.end(), instance.transform);
        instance.material_id = 7;
        // Nonzero, so that the global primitive id (40 + primitive 0 = 40) can't be mistaken for
        // the mesh-local one.
        instance.first_primitive = 40;
    }
    // The returned tables point into this object, which therefore has to outlive them.
    orvik::HitTables view() const { return {&mesh, 1, &instance, 1}; }
};

// Three rows of four values, with the translation in the last column of each row.
constexpr std::array<float, 12> kIdentityTransform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
// Doubles x and lifts by 3.
constexpr std::array<float, 12> kStretched{2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3};

orvik::PreliminaryHit preliminary_hit_at(float u, float v, int32_t instance = 0) {
    orvik::PreliminaryHit hit;
    hit.t = 2.0f;
    hit.primitive = 0;
    hit.instance = instance;
    hit.u = u;
    hit.v = v;
    return hit;  // ng stays +z, the triangle's own normal
}

TEST(ExpandHit, RecordsOfATable) {
    struct Case {
        const char* name;
        bool normals, uv;
        std::array<float, 12> transform;
        orvik::PreliminaryHit hit;
        Vec3f direction;
        // For the blended case, u = v = 0.25 leaves weight 0.5 for vertex 0: 0.5 * (0, 0, 1) + 0.5
        // * (0.6, 0, 0.8) = (0.3, 0, 0.9), which divided by its length 0.9486833 gives (0.3162278,
        // 0, 0.9486833).
        Vec3f shading;  // expected
        uint8_t back_face;
        int32_t material, global_primitive;
    };
    // The last case asks for instance 5 of a one-entry table: the record still counts as a hit,
    // but both ids become -1.
    const Case cases[] = {
        {"flat, from above",
         false,
         false,
         kIdentityTransform,
         preliminary_hit_at(0.25f, 0.25f),
         {0, 0, -1},
         {0, 0, 1},
         0,
         7,
         40},
        {"flat, from below: normals face the ray",
         false,
         false,
         kIdentityTransform,
         preliminary_hit_at(0.25f, 0.25f),
         {0, 0, 1},
         {0, 0, -1},
         1,
         7,
         40},
        // Half way between vertex 0 (+z) and the leaning vertices.
        {"blended vertex normals",
         true,
         false,
         kIdentityTransform,
         preliminary_hit_at(0.25f, 0.25f),
         {0, 0, -1},
         {0.3162278f, 0, 0.9486833f},
         0,
         7,
         40},
        {"blended normals turned to the geometric side",
         true,
         false,
         kIdentityTransform,
         preliminary_hit_at(0.25f, 0.25f),
         {0, 0, 1},
         {-0.3162278f, 0, -0.9486833f},
         1,
         7,
         40},
        {"instance past the table keeps the raw normal",
         false,
         false,
         kIdentityTransform,
         preliminary_hit_at(0.25f, 0.25f, 5),
         {0, 0, -1},
         {0, 0, 1},
         0,
         -1,
         -1},
    };
    for (const Case& c : cases) {
        const Tables t(c.normals, c.uv, c.transform);
        // The same origin above the triangle serves both ray directions, because the position is
        // not compared in this table.
        const orvik::ClosestHit h = orvik::expand_hit(t.view(), c.hit, Vec3f{0.25f, 0.25f, 2}, c.direction, 0.0f);
        EXPECT_EQ(h.hit, 1) << c.name;
        EXPECT_EQ(h.back_face, c.back_face) << c.name;
        EXPECT_EQ(h.material_id, c.material) << c.name;
        EXPECT_EQ(h.global_primitive_id, c.global_primitive) << c.name;
        // Only x and z are compared, since y is 0 in all the expected normals.
        EXPECT_NEAR(h.shading_normal[0], c.shading.x, kExpandHitTolerance) << c.name;
        EXPECT_NEAR(h.shading_normal[2], c.shading.z, kExpandHitTolerance) << c.name;
        EXPECT_EQ(h.geometric_normal[2], c.back_face ? -1.0f : 1.0f) << c.name;
    }
}

TEST(ExpandHit, TextureCoordinatesAndWorldGradientsFollowTheInstance) {
    // u runs 0..2 along x, v 0..4 along y in object space; stretched to 2 m
    // in x, u changes by 1 per m and v by 4 per m.
    const Tables t(false, true, kStretched);
    // The weights are 0.25, 0.5 and 0.25, so u = 0.5 * 2 = 1 and v = 0.25 * 4 = 1. The object
    // point (0.5, 0.25, 0) maps to (1, 0.25, 3), which is also where the ray gets from z = 5 after
    // t = 2.
    const orvik::ClosestHit h =
        orvik::expand_hit(t.view(), preliminary_hit_at(0.5f, 0.25f), Vec3f{1, 0.25f, 5}, Vec3f{0, 0, -1}, 0.0f);
    ASSERT_EQ(h.has_uv, 1);
    EXPECT_NEAR(h.uv[0], 1.0f, kExpandHitTolerance);
    EXPECT_NEAR(h.uv[1], 1.0f, kExpandHitTolerance);
    EXPECT_NEAR(h.du[0], 1.0f, kExpandHitTolerance);
    EXPECT_NEAR(h.du[1], 0.0f, kExpandHitTolerance);
    EXPECT_NEAR(h.dv[1], 4.0f, kExpandHitTolerance);
    EXPECT_NEAR(h.position[2], 3.0f, kExpandHitTolerance);
}

TEST(ExpandHit, PullBackIsTakenOffTheDistanceButNotBelowZero) {
    const Tables t(false, false, kIdentityTransform);
    orvik::PreliminaryHit near = preliminary_hit_at(0.25f, 0.25f);
    near.t = 5e-5f;
    // 5e-5 - 1e-4 would be negative, so the distance has to come out as exactly 0.
    EXPECT_EQ(orvik::expand_hit(t.view(), near, Vec3f{0, 0, 0}, Vec3f{0, 0, -1}, 1e-4f).t, 0.0f);
    EXPECT_NEAR(orvik::expand_hit(t.view(), preliminary_hit_at(0.25f, 0.25f), Vec3f{0, 0, 0}, Vec3f{0, 0, -1}, 1e-4f).t,
                2.0f - 1e-4f, kExpandHitTolerance);
}

}  // namespace
