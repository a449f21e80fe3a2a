/*
 * Checks the geometry that decides whether a boundary mesh cuts itself, from single predicates up
 * to the sweep over a list of triangles. The pair tests come in two kinds, one for triangles with
 * no common vertex and one that disregards the contact along a shared vertex or edge. Their
 * tolerances derive from the longest edge of the pair. The last two tests compare the broad phase
 * with counts obtained independently, by brute force and by a closed formula.
 */
#include "turbid/boundary_pairs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::make_vec3;
using orvik::Vec3f;

BoundaryTriangle tri(Vec3f a, Vec3f b, Vec3f c) { return make_boundary_triangle(a, b, c, 0); }

// The unit right triangle in z = 0.
const BoundaryTriangle kA = tri(make_vec3(0, 0, 0), make_vec3(1, 0, 0), make_vec3(0, 1, 0));

TEST(BoundaryPairs, DisjointTrianglesMeetWhenTheyCrossOrTouch) {
    struct Case {
        const char* what;
        BoundaryTriangle b;
        bool meet;
    };
    // The distance tolerance is 2e-6 times the longest edge of the pair, for these two cases the
    // hypotenuse of kA: 2e-6 * 1.414 = 2.8e-6. A vertex 1e-6 above the face therefore touches it
    // and one 1e-3 above does not. In the thin-gap case the bounding boxes overlap although the
    // corner (0.6, 0.6) lies 0.14 beyond the hypotenuse, so a box test alone would not do.
    const Case cases[] = {
        {"pierced", tri(make_vec3(0.2f, 0.2f, -1), make_vec3(0.3f, 0.2f, 1), make_vec3(0.2f, 0.3f, 1)), true},
        {"parallel above", tri(make_vec3(0, 0, 0.5f), make_vec3(1, 0, 0.5f), make_vec3(0, 1, 0.5f)), false},
        {"apart in the same plane", tri(make_vec3(2, 0, 0), make_vec3(3, 0, 0), make_vec3(2, 1, 0)), false},
        {"vertex on the face", tri(make_vec3(0.2f, 0.2f, 0), make_vec3(0.2f, 0.2f, 1), make_vec3(0.3f, 0.3f, 1)), true},
        {"vertex within the distance tolerance above",
         tri(make_vec3(0.2f, 0.2f, 1e-6f), make_vec3(0.2f, 0.2f, 1), make_vec3(0.3f, 0.3f, 1)), true},
        {"vertex 1e-3 above", tri(make_vec3(0.2f, 0.2f, 1e-3f), make_vec3(0.2f, 0.2f, 1), make_vec3(0.3f, 0.3f, 1)),
         false},
        {"coplanar, overlapping", tri(make_vec3(0.2f, 0.2f, 0), make_vec3(1.2f, 0.2f, 0), make_vec3(0.2f, 1.2f, 0)),
         true},
        {"coplanar, overlapping, wound the other way",
         tri(make_vec3(0.2f, 0.2f, 0), make_vec3(0.2f, 1.2f, 0), make_vec3(1.2f, 0.2f, 0)), true},
        {"coplanar, inside it", tri(make_vec3(0.1f, 0.1f, 0), make_vec3(0.3f, 0.1f, 0), make_vec3(0.1f, 0.3f, 0)),
         true},
        {"coplanar, around it", tri(make_vec3(-1, -1, 0), make_vec3(3, -1, 0), make_vec3(-1, 3, 0)), true},
        {"coplanar, touching at a corner", tri(make_vec3(1, 0, 0), make_vec3(2, 0, 0), make_vec3(1, -1, 0)), true},
        {"coplanar, a thin gap away", tri(make_vec3(0.6f, 0.6f, 0), make_vec3(1.6f, 0.6f, 0), make_vec3(0.6f, 1.6f, 0)),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(triangles_intersect_disjoint(kA, c.b), c.meet) << c.what;
        EXPECT_EQ(triangles_intersect_disjoint(c.b, kA), c.meet) << c.what << ", swapped";
    }
}

TEST(BoundaryPairs, AdjacentTrianglesMeetOnlyBeyondWhatTheyShare) {
    const Vec3f origin = make_vec3(0, 0, 0);
    const Vec3f x = make_vec3(1, 0, 0);
    // The count passed with this array says how much of it is shared: 2 for the edge from origin
    // to x, 1 for the origin alone.
    const Vec3f edge[2] = {origin, x};
    struct Case {
        const char* what;
        BoundaryTriangle b;
        int shared;
        bool meet;
    };
    // The nearly flat fold rises 5e-4 at 0.3 from the edge, well above the distance tolerance of
    // about 2.8e-6, whereas at height 0 the two triangles cover a common area. The edge through
    // the interior passes z = 0 at (0.35, 0.35), which is inside kA because 0.7 is less than 1.
    const Case cases[] = {
        {"folded along the shared edge", tri(x, origin, make_vec3(0.5f, -0.2f, 0.8f)), 2, false},
        {"flat, across the shared edge", tri(x, origin, make_vec3(0.5f, -1, 0)), 2, false},
        {"folded nearly flat, still apart", tri(x, origin, make_vec3(0.3f, 0.3f, 5e-4f)), 2, false},
        {"folded flat onto it", tri(x, origin, make_vec3(0.3f, 0.3f, 0)), 2, true},
        {"fan neighbour", tri(origin, make_vec3(0, -1, 0.5f), make_vec3(-1, 0, 0.5f)), 1, false},
        {"flat fan neighbour", tri(origin, make_vec3(-1, 0, 0), make_vec3(0, -1, 0)), 1, false},
        {"flat, overlapping past the vertex", tri(origin, make_vec3(1, 0.5f, 0), make_vec3(0.5f, 1, 0)), 1, true},
        {"edge through its interior", tri(origin, make_vec3(0.5f, 0.2f, 1), make_vec3(0.2f, 0.5f, -1)), 1, true},
        {"crossing along a line from the vertex", tri(origin, make_vec3(0.5f, 0.5f, 1), make_vec3(0.5f, 0.5f, -1)), 1,
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(triangles_intersect_adjacent(kA, c.b, edge, c.shared), c.meet) << c.what;
    }

    // Fan neighbours on a 5,120-triangle sphere, sharing their first vertex:
    // each one's edges from it cross the other's plane at a grazing angle.
    const BoundaryTriangle fan_a = tri(make_vec3(-0x1.247b1ap-1f, 0x1.95d62p-1f, 0x1.b44558p-3f),
                                       make_vec3(-0x1.0227bep-1f, 0x1.a924c4p-1f, 0x1.e5d828p-3f),
                                       make_vec3(-0x1.0eeacap-1f, 0x1.a96038p-1f, 0x1.61585p-3f));
    // Hexadecimal literals fix the floats bit for bit, and the first vertex equals that of fan_a
    // exactly. That vertex is what the call below passes as the shared point.
    const BoundaryTriangle fan_b = tri(make_vec3(-0x1.247b1ap-1f, 0x1.95d62p-1f, 0x1.b44558p-3f),
                                       make_vec3(-0x1.38cb48p-1f, 0x1.7fb5f4p-1f, 0x1.054dccp-2f),
                                       make_vec3(-0x1.171888p-1f, 0x1.948996p-1f, 0x1.1f0c0cp-2f));
    EXPECT_FALSE(triangles_intersect_adjacent(fan_a, fan_b, fan_a.vertices.data(), 1));
}

TEST(BoundaryPairs, SegmentAgainstTriangle) {
    const TrianglePairTolerance tolerance = make_triangle_pair_tolerance(kA, kA);
    struct Case {
        const char* what;
        Vec3f p;
        Vec3f q;
        bool hit;
        std::array<double, 3> crossing;
    };
    // An end on the face or a crossing on an edge counts as a hit. A segment lying in the plane
    // does not, even where it runs over the face, so coplanar triangles can't be decided by this
    // function alone.
    const Case cases[] = {
        {"through the middle", make_vec3(0.25f, 0.25f, -1), make_vec3(0.25f, 0.25f, 1), true, {0.25, 0.25, 0}},
        {"ending on the face", make_vec3(0.25f, 0.5f, -1), make_vec3(0.25f, 0.5f, 0), true, {0.25, 0.5, 0}},
        {"through an edge", make_vec3(0, 0.5f, -1), make_vec3(0, 0.5f, 1), true, {0, 0.5, 0}},
        {"beside it", make_vec3(2, 2, -1), make_vec3(2, 2, 1), false, {}},
        {"just past an edge", make_vec3(-1e-3f, 0.5f, -1), make_vec3(-1e-3f, 0.5f, 1), false, {}},
        {"stopping short", make_vec3(0.25f, 0.25f, -1), make_vec3(0.25f, 0.25f, -0.01f), false, {}},
        {"in its plane", make_vec3(0.1f, 0.1f, 0), make_vec3(0.5f, 0.2f, 0), false, {}},
    };
    for (const Case& c : cases) {
        // The start value lies far off the triangle, so a hit that left crossing unwritten would
        // fail the comparison below.
        std::array<double, 3> crossing{-9, -9, -9};
        EXPECT_EQ(segment_intersects_triangle(c.p, c.q, kA.vertices, tolerance), c.hit) << c.what;
        EXPECT_EQ(segment_intersects_triangle(c.p, c.q, kA.vertices, tolerance, crossing), c.hit) << c.what;
        if (!c.hit) continue;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(crossing[k], c.crossing[k], 1e-7) << c.what;
    }
}

TEST(BoundaryPairs, PointInProjectedTriangleOfEitherWinding) {
    // Signed areas change sign with the winding, yet the answer has to be the same for both
    // orders.
    const std::array<std::array<double, 2>, 3> ccw{{{0, 0}, {1, 0}, {0, 1}}};
    const std::array<std::array<double, 2>, 3> cw{{{0, 0}, {0, 1}, {1, 0}}};
    struct Case {
        const char* what;
        std::array<double, 2> p;
        double tolerance;
        bool inside;
    };
    // The point (0.5, -1e-3) lies 1e-3 outside the bottom edge. That edge has length 1, so
    // distance and cross product are the same number here, and it falls between the tolerances
    // 1e-4 and 1e-2.
    const Case cases[] = {
        {"inside", {0.2, 0.3}, 0.0, true},       {"on an edge", {0.5, 0.0}, 0.0, true},
        {"at a corner", {0.0, 1.0}, 0.0, true},  {"outside", {1.0, 1.0}, 0.0, false},
        {"1e-3 out", {0.5, -1e-3}, 1e-4, false}, {"1e-3 out, within tolerance", {0.5, -1e-3}, 1e-2, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(point_in_triangle_2d(c.p, ccw, c.tolerance), c.inside) << c.what;
        EXPECT_EQ(point_in_triangle_2d(c.p, cw, c.tolerance), c.inside) << c.what << ", clockwise";
    }
}

TEST(BoundaryPairs, ToleranceScalesWithTheLongestEdge) {
    // A 3-4-5 triangle, whose longest edge of 5 exceeds kA's 1.414 and sets the scale in either
    // argument order: distance 1e-5, area 5e-5, volume about 1.8e-12. The relative and parallel
    // limits don't depend on length and stay at 2e-6.
    const BoundaryTriangle big = tri(make_vec3(0, 0, 0), make_vec3(3, 0, 0), make_vec3(0, 4, 0));
    for (const auto& [a, b] : {std::pair{kA, big}, std::pair{big, kA}}) {
        const TrianglePairTolerance t = make_triangle_pair_tolerance(a, b);
        EXPECT_DOUBLE_EQ(t.distance, 2e-6 * 5);
        EXPECT_DOUBLE_EQ(t.area, 2e-6 * 25);
        EXPECT_DOUBLE_EQ(t.volume, 0x1p-46 * 125);
        EXPECT_EQ(t.relative, 2e-6);
        EXPECT_EQ(t.parallel, 2e-6);
    }
}

TEST(BoundaryPairs, BroadPhaseEstimateCountsOverlappingExtents) {
    // The seed is fixed, but the standard leaves open the distribution's algorithm and the order
    // in which make_vec3's arguments draw, so the triangles may differ between toolchains. The
    // comparison with a brute count doesn't depend on which ones come out.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> place(0.0f, 10.0f);
    std::uniform_real_distribution<float> size(0.0f, 1.0f);
    std::vector<BoundaryTriangle> triangles;
    for (std::uint64_t k = 0; k < 300; ++k) {
        const Vec3f a = make_vec3(place(random), place(random), place(random));
        triangles.push_back(make_boundary_triangle(a, a + make_vec3(size(random), 0, size(random)),
                                                   a + make_vec3(0, size(random), size(random)), k));
    }
    triangles.push_back(triangles[5]);  // equal extents count once per pair too
    // The copy still carries index 5 and gets its own place in the list, 300.
    triangles.back().index = triangles.size() - 1;
    for (const double pad : {0.0, 0.05, 0.5}) {
        for (int axis = 0; axis < 3; ++axis) {
            std::uint64_t brute = 0;
            for (std::size_t i = 0; i < triangles.size(); ++i) {
                for (std::size_t j = i + 1; j < triangles.size(); ++j) {
                    const BoundaryTriangle& a = triangles[i];
                    const BoundaryTriangle& b = triangles[j];
                    // Two extents count unless a gap wider than pad separates them, so touching
                    // ones count even at pad 0. The loops visit each unordered pair once, 301 *
                    // 300 / 2 = 45,150 of them.
                    brute += !(a.bounds_min[axis] - pad > b.bounds_max[axis]) &&
                             !(b.bounds_min[axis] - pad > a.bounds_max[axis]);
                }
            }
            EXPECT_EQ(estimate_broad_phase_pairs(triangles, axis, pad), brute) << "pad " << pad << " axis " << axis;
        }
    }
}

TEST(BoundaryPairs, SweepTestsExactlyTheBoxOverlappingPairsOnTheEmptiestAxis) {
    // Parallel tilted triangles 1/8 apart along one axis: boxes overlap up to
    // 8 steps away, the triangles never meet. Along the other two axes every
    // box overlaps every other.
    constexpr int kCount = 30;
    for (int axis = 0; axis < 3; ++axis) {
        std::vector<BoundaryTriangle> triangles;
        std::vector<std::uint32_t> indices;
        for (int k = 0; k < kCount; ++k) {
            float v[3][3] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 0}};
            // 0.125 is exact in a float, so box k + 8 starts precisely where box k ends, and that
            // touch counts as overlap.
            for (auto& p : v) p[2] += 0.125f * k;
            const auto place = [&](const float* p) {  // stacking coordinate onto axis
                float out[3];
                out[axis] = p[2];
                out[(axis + 1) % 3] = p[0];
                out[(axis + 2) % 3] = p[1];
                return make_vec3(out[0], out[1], out[2]);
            };
            triangles.push_back(make_boundary_triangle(place(v[0]), place(v[1]), place(v[2]), k));
            // Each triangle has three vertices of its own, so no pair shares an index and is
            // treated as adjacent.
            indices.insert(indices.end(), {3u * k, 3u * k + 1, 3u * k + 2});
        }
        BoundarySweepCounters counters;
        // No contact is found, so nothing can end the sweep early and the counter covers the full
        // run.
        EXPECT_FALSE(boundary_triangles_touch(triangles, indices.data(), &counters)) << axis;
        EXPECT_EQ(counters.axis, axis);
        // For 30 triangles that is 240 - 36 = 204 pairs, against 30 * 29 / 2 = 435 had the sweep
        // run along either of the other axes.
        EXPECT_EQ(counters.exact_pair_tests, 8u * kCount - 36u) << axis;  // sum over d = 1..8 of (kCount - d)
    }
}

}  // namespace
