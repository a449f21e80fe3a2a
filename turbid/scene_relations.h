// The relations of a scene's Turbid domains: every owner (one placed
// component) tied to authoritative closed-surface parts, optionally as a
// shifted periodic alias of another medium, and the media pairs that may
// overlap. A table is checked whole and then only ever replaced whole.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace orvik::turbid {

struct TurbidRelationOwner {
    std::uint64_t owner_id = 0;
    std::uint64_t instance_id = 0;
    std::uint64_t model_id = 0;
    std::uint64_t medium_id = 0;
    std::uint64_t domain_key = 0;
};

struct TurbidRelationPart {
    std::uint64_t part_id = 0;
    std::uint64_t owner_id = 0;
    std::uint64_t medium_id = 0;
    std::uint64_t alias_medium_id = 0;  // all-ones: not an alias
    std::uint64_t domain_key = 0;
    std::int32_t backend_instance_id = 0;
    std::array<float, 3> shift{};  // non-zero exactly for an alias
    std::array<float, 3> bounds_min{};
    std::array<float, 3> bounds_max{};
    double volume = 0.0;
    std::uint64_t vertex_offset = 0;  // into the table's own arrays
    std::uint64_t vertex_count = 0;
    std::uint64_t triangle_offset = 0;
    std::uint64_t triangle_count = 0;
};

struct TurbidRelationOverlap {
    std::uint64_t first_medium_id = 0;  // below second_medium_id
    std::uint64_t second_medium_id = 0;
};

struct TurbidSceneRelations {
    std::uint64_t contract_revision = 1;
    std::uint64_t relation_revision = 1;
    std::vector<TurbidRelationOwner> owners;
    std::vector<TurbidRelationPart> parts;
    std::vector<TurbidRelationOverlap> overlaps;
    std::vector<float> vertices;          // xyz triples
    std::vector<std::uint32_t> triangles; // index triples into vertices
    std::uint64_t installed_fingerprint = 0;  // set when a registry installs the table

    // Throws std::invalid_argument at the first broken rule.
    void validate() const;
    // FNV-1a (the Turbid basis) over owners, parts, overlaps, vertices and
    // triangles; the revisions are left out.
    std::uint64_t fingerprint() const;
};

// Sum of the triple products (v(i0) - apex) . ((v(i1) - apex) x (v(i2) -
// apex)) over the triangle range, in double with Neumaier compensation: six
// times the signed enclosed volume. std::out_of_range "invalid vector
// subscript" for an index outside the arrays.
double neumaier_signed_volume(const TurbidSceneRelations& table, std::uint64_t apex_vertex,
                              std::uint64_t first_triangle, std::uint64_t triangle_count);

// Whether a bound stored as float matches the double it was taken from:
// within 2^-48 of the larger of the magnitudes and the extent, or one float
// ulp of either value.
bool turbid_bounds_nearly_equal(double value, float bound, double extent);

// The larger gap from x to a finite neighbour (0 where neither is finite).
double ulp_of_double(double x);
float ulp_of_float(float x);

}  // namespace orvik::turbid
