// Contact tests between the triangles of one closed boundary: the
// broad-phase sweep that finds the pairs whose boxes overlap, and the exact
// tests of a pair with or without shared vertices. Tolerances scale with the
// pair's longest edge, so the answers do not depend on the mesh's units.
#pragma once

#include "core/device/vec3.h"

#include <array>
#include <cstdint>
#include <span>

namespace orvik::turbid {

// One triangle of a boundary in object space, in its index order.
struct BoundaryTriangle {
    std::array<Vec3f, 3> vertices{};
    std::array<double, 3> bounds_min{};
    std::array<double, 3> bounds_max{};
    std::uint64_t index = 0;
};

// A triangle with its box.
BoundaryTriangle make_boundary_triangle(Vec3f v0, Vec3f v1, Vec3f v2, std::uint64_t index);

// Tolerances of one tested pair, from the longest edge L of the two.
struct TrianglePairTolerance {
    double distance = 0.0;  // 2e-6 L
    double area = 0.0;      // 2e-6 L^2, for 2D orientation values
    double volume = 0.0;    // 2^-46 L^3, for triple products
    double relative = 0.0;  // on barycentric and segment parameters
    double parallel = 0.0;  // sine below which two directions are parallel
};

TrianglePairTolerance make_triangle_pair_tolerance(const BoundaryTriangle& a, const BoundaryTriangle& b);

// The number of triangle pairs whose extents along axis (0 x, 1 y, 2 z),
// widened by pad, overlap: two sorts and a linear walk. Throws
// std::invalid_argument should the count overflow.
std::uint64_t estimate_broad_phase_pairs(std::span<const BoundaryTriangle> triangles, int axis, double pad);

// Whether the segment p -> q meets the triangle, within the tolerances; the
// second form also gives the crossing point.
bool segment_intersects_triangle(Vec3f p, Vec3f q, const std::array<Vec3f, 3>& triangle,
                                 const TrianglePairTolerance& tolerance);
bool segment_intersects_triangle(Vec3f p, Vec3f q, const std::array<Vec3f, 3>& triangle,
                                 const TrianglePairTolerance& tolerance, std::array<double, 3>& crossing);

// Whether two triangles without a shared vertex touch or cross.
bool triangles_intersect_disjoint(const BoundaryTriangle& a, const BoundaryTriangle& b);

// Whether two triangles that share shared_count (1 or 2) vertices, at the
// given positions, meet anywhere beyond those vertices and the edge between
// them.
bool triangles_intersect_adjacent(const BoundaryTriangle& a, const BoundaryTriangle& b, const Vec3f* shared,
                                  int shared_count);

// Whether point lies in the 2D triangle: the three edge orientation values
// are all >= -tolerance or all <= tolerance, so either winding works.
bool point_in_triangle_2d(const std::array<double, 2>& point, const std::array<std::array<double, 2>, 3>& triangle,
                          double tolerance);

// What the sweep did, for tests and benchmarks.
struct BoundarySweepCounters {
    int axis = -1;                       // axis swept, 0 x, 1 y, 2 z
    std::uint64_t exact_pair_tests = 0;  // pairs that reached an exact test
};

// Sweeps the triangles (index i holds the triangle of vertex-index triple
// indices[3i..3i+2]) on the axis with the fewest estimated overlaps and
// tests every pair whose padded boxes overlap. Returns true at the first
// pair that meets beyond the vertices they share.
bool boundary_triangles_touch(std::span<const BoundaryTriangle> triangles, const std::uint32_t* indices,
                              BoundarySweepCounters* counters);

}  // namespace orvik::turbid
