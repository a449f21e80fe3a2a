/*
 * Decides whether two triangles of an indexed mesh meet anywhere beyond the vertices they share.
 * The sweep pads the boxes by a fraction of the mesh extent, picks an axis, and walks the
 * triangles in order of their lower bound, sending box-overlapping pairs to the disjoint or the
 * adjacent test according to their vertex indices. Both tests first shift the pair to a local
 * origin and take tolerances from its longest edge. Coplanar pairs are then settled in 2D by
 * orientation values, other pairs by intersecting edges with the opposite triangle. No state
 * outlives a call except the caller's counters.
 */
#include "turbid/boundary_pairs.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvik::turbid {

namespace {

using Triangle = std::array<Vec3f, 3>;
using Point2 = std::array<double, 2>;
using Triangle2 = std::array<Point2, 3>;

float component(Vec3f v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

// Products of f32 vectors, accumulated in f64.
double dot_d(Vec3f a, Vec3f b) {
    return double(a.x) * double(b.x) + double(a.y) * double(b.y) + double(a.z) * double(b.z);
}

std::array<double, 3> cross_d(Vec3f a, Vec3f b) {
    const double ax = a.x, ay = a.y, az = a.z, bx = b.x, by = b.y, bz = b.z;
    return {ay * bz - az * by, az * bx - ax * bz, ax * by - ay * bx};
}

double norm2(const std::array<double, 3>& v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

double edge_length(Vec3f a, Vec3f b) {
    const double dx = double(b.x) - double(a.x), dy = double(b.y) - double(a.y), dz = double(b.z) - double(a.z);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The powers of the longest edge match the dimension of what each field is compared with, so
// scaling both triangles leaves the answers alone. For a longest edge of 2, distance is 4e-6, area
// 8e-6 and volume 2^-43; relative and parallel are pure ratios and do not scale.
TrianglePairTolerance pair_tolerance(const Triangle& a, const Triangle& b) {
    double longest = 0.0;
    for (const Triangle* t : {&a, &b}) {
        for (int i = 0; i < 3; ++i) longest = std::max(longest, edge_length((*t)[i], (*t)[(i + 1) % 3]));
    }
    TrianglePairTolerance tolerance;
    tolerance.distance = 2e-6 * longest;
    tolerance.area = 2e-6 * longest * longest;
    tolerance.volume = 0x1p-46 * longest * longest * longest;
    tolerance.relative = 2e-6;
    tolerance.parallel = 2e-6;
    return tolerance;
}

// Solves p + along * dir = t[0] + u * e1 + v * e2 by triple products sharing the determinant det.
// For the triangle (0,0,0), (1,0,0), (0,1,0) and the segment (0.25,0.25,1) to (0.25,0.25,-1), det
// is 2, u and v are 0.25 and along is 0.5, which puts the crossing at z = 0. The output is written
// only when the result is true, and may be null.
bool segment_crossing(Vec3f p, Vec3f q, const Triangle& t, const TrianglePairTolerance& tolerance,
                      std::array<double, 3>* crossing) {
    const Vec3f dir = q - p;
    const Vec3f e1 = t[1] - t[0];
    const Vec3f e2 = t[2] - t[0];
    const Vec3f s = p - t[0];
    const Vec3f h = cross(dir, e2);
    const Vec3f qv = cross(s, e1);
    const double det = dot_d(h, e1);
    // A segment parallel to the triangle's plane, or of zero length, has no single crossing point
    // and is reported as a miss. The first bound is relative to the lengths of h and e1, the
    // second is an absolute floor for tiny products. Past this line det is nonzero, which the
    // divisions below need. Segments lying in the plane are left to the 2D tests.
    if (std::abs(det) <= std::max(std::sqrt(dot_d(h, h) * dot_d(e1, e1)) * tolerance.parallel, tolerance.volume)) {
        return false;
    }
    const double r = tolerance.relative;
    const double u = dot_d(s, h) / det;
    // The slack r widens the accepted range at both ends, so a segment that just grazes an edge or
    // corner of the triangle, or ends on its plane, still counts as meeting it.
    if (u < -r || u > 1.0 + r) return false;
    const double v = dot_d(dir, qv) / det;
    if (v < -r || u + v > 1.0 + r) return false;
    const double along = dot_d(e2, qv) / det;
    if (along < -r || along > 1.0 + r) return false;
    if (crossing != nullptr) {
        *crossing = {p.x + along * dir.x, p.y + along * dir.y, p.z + along * dir.z};
    }
    return true;
}

// Both triangles moved so that a's first vertex is the origin: the pair's
// numbers then carry no digits of where the mesh sits.
struct LocalPair {
    Triangle a;
    Triangle b;
    TrianglePairTolerance tolerance;
    Vec3f normal_a;
    Vec3f normal_b;
};

// The origin is the first triangle's first vertex, so swapping the arguments changes the local
// coordinates. Tolerances and normals are computed after the shift, from the same values the tests
// use. The normals are not unit length: each is twice its triangle's area long, which the
// comparisons in coplanar account for.
LocalPair local_pair(const BoundaryTriangle& a, const BoundaryTriangle& b) {
    LocalPair pair;
    const Vec3f origin = a.vertices[0];
    for (int i = 0; i < 3; ++i) {
        pair.a[i] = a.vertices[i] - origin;
        pair.b[i] = b.vertices[i] - origin;
    }
    pair.tolerance = pair_tolerance(pair.a, pair.b);
    pair.normal_a = cross(pair.a[1] - pair.a[0], pair.a[2] - pair.a[0]);
    pair.normal_b = cross(pair.b[1] - pair.b[0], pair.b[2] - pair.b[0]);
    return pair;
}

bool coplanar(const LocalPair& p) {
    const double na2 = dot_d(p.normal_a, p.normal_a);
    const double nb2 = dot_d(p.normal_b, p.normal_b);
    const double parallel = p.tolerance.parallel;
    // Compares the squared sine of the angle between the planes with parallel squared, multiplied
    // through by the squared normal lengths to avoid a division. Opposite normals pass too, so
    // winding does not matter.
    if (norm2(cross_d(p.normal_a, p.normal_b)) > na2 * nb2 * parallel * parallel) return false;
    // With the planes already parallel, the distance of one vertex of b from a's plane stands for
    // all three. Both sides carry the factor |normal_a|, again in place of a division.
    return std::abs(dot_d(p.normal_a, p.b[0] - p.a[0])) <= std::sqrt(na2) * p.tolerance.distance;
}

// The coordinate plane that keeps most of a's area: drop the axis of the
// largest normal component (earlier axis on ties), keep the next two.
struct Projection {
    int first = 0;
    int second = 1;
    Point2 operator()(Vec3f v) const { return {component(v, first), component(v, second)}; }
};

// The strict comparison is what gives ties to the earlier axis. A normal of (1, -3, 2) drops axis
// 1 and returns axes 2 and 0, so points become (z, x). Both triangles of a pair must use the same
// projection, or their 2D coordinates would not be comparable.
Projection projection_for(Vec3f normal) {
    int drop = 0;
    for (int axis = 1; axis < 3; ++axis) {
        if (std::abs(component(normal, axis)) > std::abs(component(normal, drop))) drop = axis;
    }
    return {(drop + 1) % 3, (drop + 2) % 3};
}

Triangle2 project(const Projection& projection, const Triangle& t) {
    return {projection(t[0]), projection(t[1]), projection(t[2])};
}

// Twice the signed area of (a, b, p): which side of the line a -> b p is on.
double orientation(const Point2& a, const Point2& b, const Point2& p) {
    return (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]);
}

// Both values must clear the tolerance band on opposite sides. A value within the band means the
// endpoint is practically on the line, and that case is left to the touch test in edges_meet.
bool strictly_opposite(double first, double second, double area) {
    return (first > area && second < -area) || (first < -area && second > area);
}

// Used once a point is known to be near the line through a and b; the box then limits it to the
// stretch between the two ends. The comparison includes the border.
bool in_widened_box(const Point2& p, const Point2& a, const Point2& b, double distance) {
    for (int k = 0; k < 2; ++k) {
        if (p[k] < std::min(a[k], b[k]) - distance || p[k] > std::max(a[k], b[k]) + distance) return false;
    }
    return true;
}

// Edges s0 -> e0 and s1 -> e1 cross properly, or an endpoint of one lies on
// the other within the tolerances; exempt(p) excuses an endpoint.
template <class Exempt>
bool edges_meet(const Point2& s0, const Point2& e0, const Point2& s1, const Point2& e1,
                const TrianglePairTolerance& tolerance, Exempt exempt) {
    const double area = tolerance.area;
    const double of_s1 = orientation(s0, e0, s1);
    const double of_e1 = orientation(s0, e0, e1);
    const double of_s0 = orientation(s1, e1, s0);
    const double of_e0 = orientation(s1, e1, e0);
    // A proper crossing needs each edge to separate the other's endpoints, since one separation
    // alone only shows that the line is crossed, not the segment. This result does not consult
    // exempt: only endpoint contacts can be excused.
    if (strictly_opposite(of_s1, of_e1, area) && strictly_opposite(of_s0, of_e0, area)) return true;
    // The orientation value is the distance from the line times the edge length, which is why it
    // is compared with the area tolerance while the box uses the distance tolerance.
    const auto touches = [&](double value, const Point2& p, const Point2& a, const Point2& b) {
        return std::abs(value) <= area && in_widened_box(p, a, b, tolerance.distance) && !exempt(p);
    };
    return touches(of_s1, s1, s0, e0) || touches(of_e1, e1, s0, e0) || touches(of_s0, s0, s1, e1) ||
           touches(of_e0, e0, s1, e1);
}

// Tries the nine edge pairs. A triangle lying wholly inside the other has no edges that meet, so
// callers must test containment separately.
template <class Exempt>
bool any_edges_meet(const Triangle2& a, const Triangle2& b, const TrianglePairTolerance& tolerance, Exempt exempt) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (edges_meet(a[i], a[(i + 1) % 3], b[j], b[(j + 1) % 3], tolerance, exempt)) return true;
        }
    }
    return false;
}

// The pad is applied to one box per comparison, so boxes pass when the gap between them is at most
// pad on each axis. Boxes that merely touch pass even with a pad of 0.
bool boxes_overlap(const BoundaryTriangle& a, const BoundaryTriangle& b, double pad) {
    for (int k = 0; k < 3; ++k) {
        if (a.bounds_min[k] - pad > b.bounds_max[k] || b.bounds_min[k] - pad > a.bounds_max[k]) return false;
    }
    return true;
}

// Sharing is decided by vertex index, not by position: two vertices at the same place with
// different indices count as unshared, and their contact is reported. The search stops at two
// matches because shared holds two positions. Those are copied from first, which the adjacent test
// relies on when it compares local coordinates exactly.
bool pair_meets(const BoundaryTriangle& first, const BoundaryTriangle& second, const std::uint32_t* first_indices,
                const std::uint32_t* second_indices) {
    Vec3f shared[2];
    int count = 0;
    for (int i = 0; i < 3 && count < 2; ++i) {
        for (int j = 0; j < 3 && count < 2; ++j) {
            if (first_indices[i] == second_indices[j]) shared[count++] = first.vertices[i];
        }
    }
    return count == 0 ? triangles_intersect_disjoint(first, second)
                      : triangles_intersect_adjacent(first, second, shared, count);
}

}  // namespace

BoundaryTriangle make_boundary_triangle(Vec3f v0, Vec3f v1, Vec3f v2, std::uint64_t index) {
    BoundaryTriangle t;
    t.vertices = {v0, v1, v2};
    t.index = index;
    for (int k = 0; k < 3; ++k) {
        const double a = component(v0, k), b = component(v1, k), c = component(v2, k);
        t.bounds_min[k] = std::min({a, b, c});
        t.bounds_max[k] = std::max({a, b, c});
    }
    return t;
}

TrianglePairTolerance make_triangle_pair_tolerance(const BoundaryTriangle& a, const BoundaryTriangle& b) {
    return pair_tolerance(a.vertices, b.vertices);
}

// Takes intervals [0,1], [0.5,2] and [3,4] with pad 0: the second start finds no ended interval
// and adds 1, the third finds two ended and adds 0, giving 1 pair. An empty span gives 0.
std::uint64_t estimate_broad_phase_pairs(std::span<const BoundaryTriangle> triangles, int axis, double pad) {
    const std::size_t n = triangles.size();
    std::vector<std::pair<double, std::uint64_t>> minima(n);
    std::vector<double> maxima(n);
    for (std::size_t k = 0; k < n; ++k) {
        minima[k] = {triangles[k].bounds_min[axis], triangles[k].index};
        maxima[k] = triangles[k].bounds_max[axis];
    }
    std::sort(minima.begin(), minima.end());
    std::sort(maxima.begin(), maxima.end());
    // Interval j overlaps every earlier-starting interval except those that
    // end before it starts; those are a prefix of the sorted maxima.
    std::uint64_t total = 0;
    // The starts are visited in ascending order, so this count never moves back and the walk stays
    // linear after the sorts.
    std::size_t ended = 0;
    for (std::size_t j = 0; j < n; ++j) {
        while (ended < n && minima[j].first - pad > maxima[ended]) ++ended;
        // The min keeps the unsigned difference from wrapping should ended pass j, which a
        // negative pad can bring about.
        const std::uint64_t overlapping = j - std::min(ended, j);
        if (total > std::numeric_limits<std::uint64_t>::max() - overlapping) {
            throw std::invalid_argument("Turbid boundary broad-phase estimate counter overflow");
        }
        total += overlapping;
    }
    return total;
}

bool segment_intersects_triangle(Vec3f p, Vec3f q, const std::array<Vec3f, 3>& triangle,
                                 const TrianglePairTolerance& tolerance) {
    return segment_crossing(p, q, triangle, tolerance, nullptr);
}

bool segment_intersects_triangle(Vec3f p, Vec3f q, const std::array<Vec3f, 3>& triangle,
                                 const TrianglePairTolerance& tolerance, std::array<double, 3>& crossing) {
    return segment_crossing(p, q, triangle, tolerance, &crossing);
}

// Points on the border count as inside. For (0,0), (4,0), (0,4) the point (1,1) gives 4, 8 and 4
// and is inside; (5,5) gives 20, -24 and 20, mixed signs, and is outside.
bool point_in_triangle_2d(const Point2& point, const Triangle2& triangle, double tolerance) {
    const double o0 = orientation(triangle[0], triangle[1], point);
    const double o1 = orientation(triangle[1], triangle[2], point);
    const double o2 = orientation(triangle[2], triangle[0], point);
    return (o0 >= -tolerance && o1 >= -tolerance && o2 >= -tolerance) ||
           (o0 <= tolerance && o1 <= tolerance && o2 <= tolerance);
}

bool triangles_intersect_disjoint(const BoundaryTriangle& first, const BoundaryTriangle& second) {
    const LocalPair p = local_pair(first, second);
    const TrianglePairTolerance& tolerance = p.tolerance;
    // Repeats the box test in local coordinates with the pair's own tolerance. The sweep's pad
    // comes from the whole mesh and can be far larger than small triangles warrant.
    for (int k = 0; k < 3; ++k) {
        double min_a = component(p.a[0], k), max_a = min_a, min_b = component(p.b[0], k), max_b = min_b;
        for (int i = 1; i < 3; ++i) {
            min_a = std::min<double>(min_a, component(p.a[i], k));
            max_a = std::max<double>(max_a, component(p.a[i], k));
            min_b = std::min<double>(min_b, component(p.b[i], k));
            max_b = std::max<double>(max_b, component(p.b[i], k));
        }
        if (min_b - tolerance.distance > max_a || min_a - tolerance.distance > max_b) return false;
    }
    if (coplanar(p)) {
        const Projection projection = projection_for(p.normal_a);
        const Triangle2 a = project(projection, p.a);
        const Triangle2 b = project(projection, p.b);
        // There is no shared vertex to excuse, so the exemption is constantly false and a bare
        // endpoint touch counts.
        if (any_edges_meet(a, b, tolerance, [](const Point2&) { return false; })) return true;
        // Once no edges meet, the triangles are either apart or one contains the other, so a
        // single vertex of each decides it.
        return point_in_triangle_2d(a[0], b, tolerance.area) || point_in_triangle_2d(b[0], a, tolerance.area);
    }
    // Both directions are needed: one triangle's edges can pierce the other's interior while the
    // other's edges pass it by.
    for (int i = 0; i < 3; ++i) {
        if (segment_crossing(p.a[i], p.a[(i + 1) % 3], p.b, tolerance, nullptr)) return true;
        if (segment_crossing(p.b[i], p.b[(i + 1) % 3], p.a, tolerance, nullptr)) return true;
    }
    return false;
}

bool triangles_intersect_adjacent(const BoundaryTriangle& first, const BoundaryTriangle& second, const Vec3f* shared,
                                  int shared_count) {
    const LocalPair p = local_pair(first, second);
    const TrianglePairTolerance& tolerance = p.tolerance;
    // This must be the same subtraction local_pair makes. is_shared below compares coordinates
    // exactly, and only identical inputs and arithmetic give identical results.
    Vec3f local_shared[2];
    for (int s = 0; s < shared_count; ++s) local_shared[s] = shared[s] - first.vertices[0];

    if (coplanar(p)) {
        const Projection projection = projection_for(p.normal_a);
        const Triangle2 a = project(projection, p.a);
        const Triangle2 b = project(projection, p.b);
        Point2 shared2[2];
        for (int s = 0; s < shared_count; ++s) shared2[s] = projection(local_shared[s]);
        const auto near_shared = [&](const Point2& q) {
            for (int s = 0; s < shared_count; ++s) {
                if (std::abs(q[0] - shared2[s][0]) <= tolerance.distance &&
                    std::abs(q[1] - shared2[s][1]) <= tolerance.distance) {
                    return true;
                }
            }
            return false;
        };
        // Finds overlap that folds back over the shared part. If the pair shares (0,0) and (1,0)
        // and a's third vertex is (0,1), then b's third vertex at (0.2,0.2) lies in a and is
        // caught, while one at (0.5,-1) lies across the shared edge and is not.
        for (int i = 0; i < 3; ++i) {
            if (!near_shared(a[i]) && point_in_triangle_2d(a[i], b, tolerance.area)) return true;
            if (!near_shared(b[i]) && point_in_triangle_2d(b[i], a, tolerance.area)) return true;
        }
        // A shared edge coincides with itself, but its endpoints are near shared vertices and are
        // excused, and collinear edges are not a proper crossing. Edges that properly cross
        // elsewhere are still reported.
        return any_edges_meet(a, b, tolerance, near_shared);
    }

    // Not coplanar: the planes meet in a line through the shared vertices,
    // and an edge from a shared vertex meets the other plane only at that
    // vertex, which is allowed. Only edges between unshared vertices can
    // cross beyond it, so two triangles sharing an edge never do. Testing the
    // edges from a shared vertex would only measure rounding: on a finely
    // tessellated smooth surface their crossings graze, and the f32 cross
    // products place the point further from the vertex than the tolerance.
    const auto is_shared = [&](Vec3f v) {
        for (int s = 0; s < shared_count; ++s) {
            if (v.x == local_shared[s].x && v.y == local_shared[s].y && v.z == local_shared[s].z) return true;
        }
        return false;
    };
    // A crossing within the distance tolerance of a shared vertex is the contact the pair is
    // allowed to have. Squared lengths are compared, so no root is needed.
    const auto beside_shared = [&](const std::array<double, 3>& x) {
        for (int s = 0; s < shared_count; ++s) {
            const Vec3f v = local_shared[s];
            const std::array<double, 3> w{x[0] - v.x, x[1] - v.y, x[2] - v.z};
            if (norm2(w) <= tolerance.distance * tolerance.distance) return true;
        }
        return false;
    };
    const auto crosses = [&](Vec3f from, Vec3f to, const Triangle& other) {
        std::array<double, 3> crossing{};
        if (is_shared(from) || is_shared(to)) return false;
        return segment_crossing(from, to, other, tolerance, &crossing) && !beside_shared(crossing);
    };
    // With one shared vertex each triangle has a single edge clear of it, so at most two segment
    // tests run.
    for (int i = 0; i < 3; ++i) {
        if (crosses(p.a[i], p.a[(i + 1) % 3], p.b)) return true;
        if (crosses(p.b[i], p.b[(i + 1) % 3], p.a)) return true;
    }
    return false;
}

bool boundary_triangles_touch(std::span<const BoundaryTriangle> triangles, const std::uint32_t* indices,
                              BoundarySweepCounters* counters) {
    if (triangles.empty()) return false;
    std::array<double, 3> low = triangles[0].bounds_min;
    std::array<double, 3> high = triangles[0].bounds_max;
    for (const BoundaryTriangle& t : triangles) {
        for (int k = 0; k < 3; ++k) {
            low[k] = std::min(low[k], t.bounds_min[k]);
            high[k] = std::max(high[k], t.bounds_max[k]);
        }
    }
    const double extent = std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
    // The pad follows the mesh size: an extent of 10 gives 1e-6. The estimates, the sweep and
    // boxes_overlap all use this one value, so they agree on what overlaps.
    const double pad = extent > 0.0 ? 1e-7 * extent : 0.0;

    int axis = 0;
    std::uint64_t fewest = estimate_broad_phase_pairs(triangles, 0, pad);
    for (int k = 1; k < 3; ++k) {
        const std::uint64_t estimate = estimate_broad_phase_pairs(triangles, k, pad);
        // Strictly fewer is required, so equal estimates keep the lower axis.
        if (estimate < fewest) {
            fewest = estimate;
            axis = k;
        }
    }
    // The axis is overwritten, while exact_pair_tests is only ever incremented here, so a struct
    // passed to several calls collects their total. An empty span returns before touching either.
    if (counters != nullptr) counters->axis = axis;

    std::vector<std::size_t> order(triangles.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const double mx = triangles[x].bounds_min[axis], my = triangles[y].bounds_min[axis];
        // Equal starts fall back to the triangle index, which makes the order, and with it the
        // test count, repeatable.
        return mx < my || (mx == my && triangles[x].index < triangles[y].index);
    });

    std::vector<std::size_t> active;
    for (const std::size_t current : order) {
        const BoundaryTriangle& c = triangles[current];
        const double start = c.bounds_min[axis] - pad;
        // Later triangles start no earlier than this one, so an interval that has ended before
        // start cannot overlap them either and can be dropped for good.
        std::erase_if(active, [&](std::size_t k) { return triangles[k].bounds_max[axis] < start; });
        for (const std::size_t other : active) {
            const BoundaryTriangle& o = triangles[other];
            if (!boxes_overlap(o, c, pad)) continue;
            if (counters != nullptr) ++counters->exact_pair_tests;
            // The lower index goes first whichever triangle the sweep met first. The first
            // triangle supplies the local origin, the reference plane and the projection, so a
            // fixed order keeps the answer independent of the swept axis.
            const bool other_first = o.index < c.index;
            const std::size_t a = other_first ? other : current;
            const std::size_t b = other_first ? current : other;
            if (pair_meets(triangles[a], triangles[b], indices + 3 * a, indices + 3 * b)) return true;
        }
        // Added after the tests, so a triangle is not paired with itself and each pair comes up
        // once.
        active.push_back(current);
    }
    return false;
}

}  // namespace orvik::turbid
