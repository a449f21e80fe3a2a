/*
 * Builds small scenes from meshes and instances, flattens them with collect_world_triangles and
 * checks the world-space records by hand-worked values, including the normal of a triangle that
 * has no area.
 */
#include "core/scene/world_triangles.h"

#include <gtest/gtest.h>

namespace {

TEST(WorldTriangles, PlacesEachInstanceAndCarriesItsTextureCoordinates) {
    orvik::SceneGeometry geometry;
    geometry.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 5, {{0, 0}, {1, 0}, {0, 1}});
    geometry.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 2, 1}}, 6, {});
    // The second mesh is placed first, so triangles[0] comes from mesh 1: the output follows the
    // order of instances, not of meshes.
    geometry.add_instance(1, 0, 0, 0, 1);
    // Rotated 90 degrees about x: the triangle stands in the xz plane at y = 2.
    const orvik::Transform3x4 stand{3, 0, 0, 1, 0, 0, -3, 2, 0, 3, 0, 0};
    geometry.add_instance_xform(0, stand.data());

    const auto triangles = orvik::collect_world_triangles(geometry);
    ASSERT_EQ(triangles.size(), 2u);
    const orvik::WorldTriangle& flat = triangles[0];
    EXPECT_EQ(flat.has_texcoords, 0);
    EXPECT_EQ(flat.normal, (orvik::Float3{0, 0, -1}));  // (0, 2, 1) winds clockwise from above
    EXPECT_EQ(flat.uv1, (orvik::Float2{0, 0}));
    EXPECT_EQ((std::pair{flat.instance_index, flat.triangle_index}), (std::pair{0, 0}));

    const orvik::WorldTriangle& standing = triangles[1];
    // The transform is three rows of four with the offset last: (0, 1, 0) gives x = 1, y = 2, z =
    // 3 * 1 = 3.
    EXPECT_EQ(standing.vertex2, (orvik::Float3{1, 2, 3}));
    // World edges (3, 0, 0) and (0, 0, 3) have the cross product (0, -9, 0).
    EXPECT_EQ(standing.normal, (orvik::Float3{0, -1, 0}));
    EXPECT_EQ(standing.area, 4.5f);  // scaled 3: half of 3 x 3
    EXPECT_EQ(standing.has_texcoords, 1);
    EXPECT_EQ(standing.uv2, (orvik::Float2{0, 1}));
    EXPECT_EQ(standing.material_id, 5);
    EXPECT_EQ(standing.instance_index, 1);
}

TEST(WorldTriangles, ACollinearTriangleHasNoAreaAndFacesUp) {
    orvik::SceneGeometry geometry;
    geometry.add_mesh({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {}, {{0, 1, 2}}, 0, {});
    geometry.add_instance(0, 0, 0, 0, 1);
    const auto triangles = orvik::collect_world_triangles(geometry);
    ASSERT_EQ(triangles.size(), 1u);
    EXPECT_EQ(triangles[0].area, 0.0f);
    // Parallel edges give a zero cross product, which has no direction to normalise, so +z stands
    // in.
    EXPECT_EQ(triangles[0].normal, (orvik::Float3{0, 0, 1}));
}

}  // namespace
