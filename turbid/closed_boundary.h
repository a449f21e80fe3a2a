// Proof that every Turbid owner's boundary is a closed surface before any
// leaf-area sample is drawn in it: the owner and part offset tables, and per
// boundary the manifold, contact, shell-nesting and orientation checks. All
// failures are std::invalid_argument; nothing is kept between calls.
#pragma once

#include "core/device/closed_triangle_boundary.h"
#include "core/device/vec3.h"
#include "core/scene/instance_transform.h"
#include "turbid/boundary_pairs.h"
#include "turbid/domain_request.h"

#include <array>
#include <cstdint>
#include <vector>

namespace orvik::turbid {

// An owner's boundary in world space, in the order of its triangle range.
struct ClosedTriangleBoundary {
    std::vector<ClosedBoundaryTriangle> triangles;

    bool contains(Vec3f point, int closed_orientation) const {
        return closed_boundary_contains(triangles.data(), triangles.size(), point, closed_orientation);
    }
};

// Returns true when the per-owner offset tables are present and partition
// the geometry (with the part tables, when given, partitioning each owner),
// false when both are absent.
bool validate_turbid_owner_geometry_offsets(const TurbidDomainRequestView& request);

// Validates the boundary or boundaries of one owner. Without owner tables
// every owner shares the whole geometry, which the call for owner 0
// validates against every component. With part tables each part is
// validated, and the owner once more as a whole when two part boxes overlap.
// The tables must be ones validate_turbid_owner_geometry_offsets accepted;
// an owner outside them is std::out_of_range.
void validate_owner_boundaries(const TurbidDomainRequestView& request, std::uint64_t owner, bool has_owner_offsets,
                               BoundarySweepCounters* counters = nullptr);

// Validates the half-open vertex and triangle ranges as one boundary of the
// owner, with indices rebased to the range.
void validate_boundary_range(const TurbidDomainRequestView& request, std::uint64_t owner, std::uint64_t vertex_begin,
                             std::uint64_t vertex_end, std::uint64_t triangle_begin, std::uint64_t triangle_end,
                             BoundarySweepCounters* counters = nullptr);

// Validates the view's whole geometry as one boundary, its orientation
// against every component of the view.
void validate_closed_triangle_boundary(const TurbidDomainRequestView& request,
                                       BoundarySweepCounters* counters = nullptr);

// Box and signed volume of a set of triangles: origin is the first vertex
// fed, volume6 the Kahan-compensated sum of det[V0 - o, V1 - o, V2 - o].
struct BoundaryShell {
    bool has_origin = false;
    std::array<float, 3> origin{};
    std::array<double, 3> bounds_min{};
    std::array<double, 3> bounds_max{};
    double volume6 = 0.0;
    double compensation = 0.0;
    std::uint64_t triangle_count = 0;

    void add_triangle(Vec3f v0, Vec3f v1, Vec3f v2);
    double largest_extent() const;
};

// Rounding bound g E^3 of a volume6 sum over triangle_count triangles whose
// box has largest extent E; 0 when E is not positive or not finite.
double signed_volume_rounding_bound(std::uint64_t triangle_count, double extent);

// Determinant of the 3 x 3 linear part of a row-major 3 x 4 transform.
using orvik::linear_part_determinant;

}  // namespace orvik::turbid
