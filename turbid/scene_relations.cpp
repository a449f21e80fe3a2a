/*
 * Checks the table that ties Turbid owners, their closed mesh parts and overlapping media
 * together, and hashes its contents. The table check goes from owners to parts to overlaps,
 * because parts look up owner ids and both parts and overlaps look up the media gathered from the
 * owners. For each part it also recomputes bounds, edge pairing and volume from the shared vertex
 * and triangle arrays and compares them with the stated values, within tolerances built from
 * floating-point spacing. The fingerprint only reads the table and does not validate it.
 */
#include "turbid/scene_relations.h"

#include "core/checked_size.h"
#include "core/fnv1a.h"
#include "turbid/contract_checks.h"
#include "turbid/domain_request.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace orvik::turbid {

namespace {

bool reserved(std::uint64_t id) { return id == 0 || id == kMissingStableId; }

// Returns the larger of the gaps to the next value below and above. They differ at powers of two:
// for 1.0f the gap is 2^-24 below and 2^-23 above, so the result is 2^-23. At the largest finite
// value the neighbour above is infinite and counts as 0, which leaves the gap below.
template <class T>
T gap_to_finite_neighbours(T x) {
    const T below = std::nextafter(x, -std::numeric_limits<T>::infinity());
    const T above = std::nextafter(x, std::numeric_limits<T>::infinity());
    const T down = std::isfinite(below) ? std::abs(x - below) : T(0);
    const T up = std::isfinite(above) ? std::abs(above - x) : T(0);
    return std::max(down, up);
}

const float* vertex_at(const TurbidSceneRelations& table, std::uint64_t index) {
    // Comparing whole vertices before multiplying keeps 3 * index from wrapping and all three
    // coordinates inside the array.
    if (index >= table.vertices.size() / 3) throw std::out_of_range("invalid vector subscript");
    return table.vertices.data() + 3 * index;
}

// The checks of one part that need its geometry: ranges, finite vertices
// matching the stated bounds, a closed oriented surface, the stated volume.
void validate_part_geometry(const TurbidSceneRelations& table, const TurbidRelationPart& part) {
    const std::uint64_t vertex_total = table.vertices.size() / 3;
    const std::uint64_t triangle_total = table.triangles.size() / 3;
    // Subtracting instead of adding offset and count avoids a wrapped sum, and the first test
    // keeps total - offset from going below zero. With total 10 and offset 8, a count of 3 fails
    // because only 2 remain.
    const auto range_fits = [](std::uint64_t offset, std::uint64_t count, std::uint64_t total) {
        return offset <= total && count <= total - offset;
    };
    // Four vertices and four triangles make a tetrahedron, the smallest closed solid with flat
    // faces.
    if (part.vertex_count < 4 || part.triangle_count < 4 ||
        !range_fits(part.vertex_offset, part.vertex_count, vertex_total) ||
        !range_fits(part.triangle_offset, part.triangle_count, triangle_total)) {
        refuse("Turbid scene part geometry range is invalid");
    }
    const std::uint64_t vertex_end = part.vertex_offset + part.vertex_count;
    const std::uint32_t* triangles = table.triangles.data() + 3 * part.triangle_offset;
    // Triangle indices count from the start of the shared vertex array, not from the part's own
    // offset, so they are compared with the absolute range.
    for (std::uint64_t k = 0; k < 3 * part.triangle_count; ++k) {
        if (triangles[k] < part.vertex_offset || triangles[k] >= vertex_end) {
            refuse("Turbid scene part triangle crosses a geometry range");
        }
    }

    std::array<double, 3> lo{}, hi{};
    lo.fill(std::numeric_limits<double>::infinity());
    hi.fill(-std::numeric_limits<double>::infinity());
    for (std::uint64_t v = part.vertex_offset; v < vertex_end; ++v) {
        for (int axis = 0; axis < 3; ++axis) {
            const double c = table.vertices[3 * v + axis];
            if (!std::isfinite(c)) refuse("Turbid scene part vertex must be finite");
            lo[axis] = std::min(lo[axis], c);
            hi[axis] = std::max(hi[axis], c);
        }
    }
    double box_volume = 1.0;
    for (int axis = 0; axis < 3; ++axis) {
        // The extent goes into the bounds comparison so that a coordinate near 0 is still judged
        // on the scale of the part.
        const double extent = hi[axis] - lo[axis];
        box_volume *= extent;
        if (!turbid_bounds_nearly_equal(lo[axis], part.bounds_min[axis], extent) ||
            !turbid_bounds_nearly_equal(hi[axis], part.bounds_max[axis], extent)) {
            refuse("Turbid scene part bounds do not match authoritative geometry");
        }
    }

    // Per undirected edge: direction balance and use count.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::int64_t, std::uint64_t>> edges;
    for (std::uint64_t t = 0; t < part.triangle_count; ++t) {
        const std::uint32_t* tri = triangles + 3 * t;
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]) {
            refuse("Turbid scene part contains a degenerate face");
        }
        for (int e = 0; e < 3; ++e) {
            const std::uint32_t a = tri[e], b = tri[(e + 1) % 3];
            // Both directions of an edge share one key, larger index first. Walking 5 to 7 adds 1
            // to the balance and walking 7 to 5 takes 1 away.
            auto& [balance, uses] = edges[{std::max(a, b), std::min(a, b)}];
            balance += a < b ? 1 : -1;
            ++uses;
        }
    }
    for (const auto& [edge, use] : edges) {
        // Two neighbouring faces with the same orientation cross their shared edge in opposite
        // directions, giving balance 0 and two uses. An open border has one use, a flipped
        // neighbour gives a balance of 2 or -2, and four faces on one edge can balance to 0, which
        // is why the uses are tested too.
        if (use.first != 0 || use.second != 2)
            refuse("Turbid scene part is not a consistently oriented closed surface");
    }

    // The sum is six times the signed volume. Its sign depends on whether the faces point in or
    // out, so the absolute value accepts both, as long as the part is consistent.
    const double volume =
        std::abs(neumaier_signed_volume(table, part.vertex_offset, part.triangle_offset, part.triangle_count)) / 6.0;
    // The slack is relative, 2^-47 of the largest of both volumes and the bounding box. The box
    // matters for thin or hollow shapes, whose small volume is left over from larger terms that
    // cancel. With all three at 1 it is about 7.1e-15, above the 8 ulp floor of about 1.8e-15; the
    // floor takes over only for extremely small volumes.
    const double tolerance = std::max(std::ldexp(1.0, -47) * std::max({volume, part.volume, box_volume}),
                                      8.0 * std::max(ulp_of_double(part.volume), ulp_of_double(volume)));
    if (!std::isfinite(volume) || volume <= 0.0 || !(std::abs(volume - part.volume) <= tolerance)) {
        refuse("Turbid scene part volume does not match authoritative geometry");
    }
}

}  // namespace

double ulp_of_double(double x) { return gap_to_finite_neighbours(x); }
float ulp_of_float(float x) { return gap_to_finite_neighbours(x); }

// The stated bound is a float while the value is a double, so one float step of either is allowed.
// Around 1 that step is 2^-23, so a bound of 1 + 2^-23 matches 1.0 and 1 + 2^-22 does not. Near 0
// float steps are tiny and the scaled term decides: bound 0 with extent 1 allows about 3.6e-15.
bool turbid_bounds_nearly_equal(double value, float bound, double extent) {
    const double m = std::max({std::abs(value), std::abs(double(bound)), extent, 2.2250738585072014e-308});
    const double tolerance = std::max(
        {m * std::ldexp(1.0, -48), double(ulp_of_float(bound)), double(ulp_of_float(static_cast<float>(value)))});
    return std::abs(value - bound) <= tolerance;
}

double neumaier_signed_volume(const TurbidSceneRelations& table, std::uint64_t apex_vertex,
                              std::uint64_t first_triangle, std::uint64_t triangle_count) {
    // An empty range returns before the apex or the first triangle is looked at, so neither has to
    // be valid then.
    if (triangle_count == 0) return 0.0;
    if (first_triangle > table.triangles.size() / 3 || triangle_count > table.triangles.size() / 3 - first_triangle) {
        throw std::out_of_range("invalid vector subscript");
    }
    // Corners are taken relative to one vertex, which keeps the terms small for a part far from
    // the origin. On a closed surface the choice of apex does not change the exact total. For the
    // unit corner tetrahedron with its apex at the origin, three faces contain the apex and add 0
    // and the fourth adds 1, giving a volume of 1/6.
    const float* apex = vertex_at(table, apex_vertex);
    double sum = 0.0, correction = 0.0;
    for (std::uint64_t t = first_triangle; t < first_triangle + triangle_count; ++t) {
        double d[3][3];
        for (int corner = 0; corner < 3; ++corner) {
            const float* v = vertex_at(table, table.triangles[3 * t + corner]);
            for (int axis = 0; axis < 3; ++axis) d[corner][axis] = double(v[axis]) - double(apex[axis]);
        }
        const double x = d[0][0] * (d[1][1] * d[2][2] - d[1][2] * d[2][1]) +
                         d[0][1] * (d[1][2] * d[2][0] - d[1][0] * d[2][2]) +
                         d[0][2] * (d[1][0] * d[2][1] - d[1][1] * d[2][0]);
        const double u = sum + x;
        // Recovers what rounding dropped from sum + x, working from the larger operand, where the
        // subtraction is exact. With sum 1e16 and x 1, u stays 1e16 and the correction gains 1. It
        // must be computed before sum is overwritten.
        correction += std::abs(sum) >= std::abs(x) ? (sum - u) + x : (x - u) + sum;
        sum = u;
    }
    return sum + correction;
}

void TurbidSceneRelations::validate() const {
    if (contract_revision != 1) refuse("incompatible Turbid scene relation contract revision");
    if (relation_revision == 0) refuse("Turbid scene relation revision must be non-zero");
    // Later code divides these sizes by 3 to count vertices and triangles, so a leftover value has
    // to be refused first.
    if (vertices.size() % 3 != 0 || triangles.size() % 3 != 0) refuse("Turbid scene part geometry shape mismatch");
    check_native_device_indexing(owners.size(), "Turbid scene owner");
    check_native_device_indexing(parts.size(), "Turbid scene part");
    check_native_device_indexing(overlaps.size(), "Turbid scene overlap");

    // The pointers lead into owners, which this const method does not change, so they stay valid
    // while the parts are checked.
    std::unordered_map<std::uint64_t, const TurbidRelationOwner*> owner_of_id;
    std::unordered_set<std::uint64_t> media;
    for (const TurbidRelationOwner& o : owners) {
        if (reserved(o.owner_id) || reserved(o.instance_id) || reserved(o.model_id) || reserved(o.medium_id) ||
            reserved(o.domain_key)) {
            refuse("Turbid scene owner stable identifier is reserved");
        }
        if (!owner_of_id.emplace(o.owner_id, &o).second || !media.insert(o.medium_id).second) {
            refuse("duplicate Turbid scene owner or medium identifier");
        }
    }

    std::unordered_set<std::uint64_t> part_ids, aliases, owners_with_parts;
    std::unordered_set<std::int32_t> backend_ids;
    for (const TurbidRelationPart& p : parts) {
        const auto owner = owner_of_id.find(p.owner_id);
        // The owner lookup is tested before its result is used. A part repeats its owner's medium
        // and domain key, and both must agree.
        if (reserved(p.part_id) || owner == owner_of_id.end() || p.medium_id != owner->second->medium_id ||
            p.domain_key != owner->second->domain_key || p.backend_instance_id < 0 ||
            !part_ids.insert(p.part_id).second) {
            refuse("invalid Turbid scene part ownership or identity");
        }
        if (!backend_ids.insert(p.backend_instance_id).second) {
            refuse("duplicate Turbid scene part backend instance identity");
        }
        const bool alias = p.alias_medium_id != kMissingStableId;
        // An alias must name the medium of another owner in the table, and no two parts may share
        // one.
        if (alias && (p.alias_medium_id == 0 || p.alias_medium_id == p.medium_id ||
                      !media.contains(p.alias_medium_id) || !aliases.insert(p.alias_medium_id).second)) {
            refuse("invalid or duplicate Turbid periodic alias identity");
        }
        bool shifted = false;
        for (int axis = 0; axis < 3; ++axis) {
            // The minimum must be strictly below the maximum on each axis, so a flat part is
            // refused, and the negated test refuses NaN as well.
            if (!std::isfinite(p.shift[axis]) || !std::isfinite(p.bounds_min[axis]) ||
                !std::isfinite(p.bounds_max[axis]) || !(p.bounds_min[axis] < p.bounds_max[axis])) {
                refuse("invalid Turbid scene part bounds or shift");
            }
            shifted = shifted || p.shift[axis] != 0.0f;
        }
        // An alias and a non-zero shift must come together: a shift of (10, 0, 0) without an alias
        // is refused, and so is an alias with shift (0, 0, 0). A shift of -0.0 counts as none.
        if (alias != shifted) refuse("Turbid scene part alias/shift structure is inconsistent");
        if (!std::isfinite(p.volume) || !(p.volume > 0.0)) refuse("Turbid scene part volume must be positive");
        // The geometry check runs last for each part because it relies on finite stated bounds and
        // a finite, positive volume.
        validate_part_geometry(*this, p);
        owners_with_parts.insert(p.owner_id);
    }
    // Each collected id was found among the owners and owner ids are unique, so equal sizes mean
    // that no owner is left without a part. A table with neither owners nor parts passes.
    if (owners_with_parts.size() != owners.size()) refuse("Turbid scene owner requires an authoritative part");

    std::unordered_set<std::uint64_t> overlap_keys;
    for (const TurbidRelationOverlap& o : overlaps) {
        const std::uint64_t a = o.first_medium_id, b = o.second_medium_id;
        // Requiring the smaller id first gives each pair a single spelling and also refuses a
        // medium overlapping itself.
        if (!(a < b) || !media.contains(a) || !media.contains(b)) refuse("invalid Turbid global overlap relation");
        if (!overlap_keys.insert(a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2))).second) {
            refuse("duplicate Turbid global overlap relation");
        }
    }
}

// Values are folded in table order, so reordering owners, parts or overlaps generally changes the
// result. The contract and relation revisions are left out, and tables that differ only there
// share a fingerprint.
std::uint64_t TurbidSceneRelations::fingerprint() const {
    std::uint64_t h = kTurbidHashBasis;
    for (const TurbidRelationOwner& o : owners) {
        for (const std::uint64_t v : {o.owner_id, o.instance_id, o.model_id, o.medium_id, o.domain_key}) {
            h = fnv1a64_feed(h, v);
        }
    }
    for (const TurbidRelationPart& p : parts) {
        for (const std::uint64_t v : {p.part_id, p.owner_id, p.medium_id, p.alias_medium_id, p.domain_key}) {
            h = fnv1a64_feed(h, v);
        }
        // The cast to 32 bits keeps a negative id from being sign-extended to 64 bits: -1 is fed
        // as 0xFFFFFFFF.
        h = fnv1a64_feed(h, static_cast<std::uint32_t>(p.backend_instance_id), 4);
        for (const auto* values : {&p.shift, &p.bounds_min, &p.bounds_max}) {
            for (const float v : *values) h = fnv1a64_feed_float(h, v);
        }
        // The bit pattern is fed, not a rounded number, so a change in the last bit of the volume
        // reaches the hash.
        h = fnv1a64_feed(h, std::bit_cast<std::uint64_t>(p.volume));
        for (const std::uint64_t v : {p.vertex_offset, p.vertex_count, p.triangle_offset, p.triangle_count}) {
            h = fnv1a64_feed(h, v);
        }
    }
    for (const TurbidRelationOverlap& o : overlaps) {
        h = fnv1a64_feed(fnv1a64_feed(h, o.first_medium_id), o.second_medium_id);
    }
    for (const float v : vertices) h = fnv1a64_feed_float(h, v);
    for (const std::uint32_t t : triangles) h = fnv1a64_feed(h, t, 4);
    return h;
}

}  // namespace orvik::turbid
