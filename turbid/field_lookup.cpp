/*
 * Turns a point and a normal into a value stored in a TurbidField. The owner is settled first, by
 * testing the point against the closed surfaces in the registry's relations; its index then limits
 * the search to that owner's run of cells. Within the run, Morton keys lead to the deepest cell
 * around the point, and parent links lead upward when the normal's bin has no weight there. The
 * two readers differ once the root's bin is empty as well: lookup_turbid_field_cells throws, while
 * turbid_field_source_bin takes the root's populated bin nearest in direction.
 */
#include "turbid/field_lookup.h"

#include "turbid/domain_registry.h"
#include "turbid/scene_relations.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace orvik::turbid {

namespace {

using Vec = std::array<double, 3>;

// Vertices are stored as flat triples, so index 5 reads floats 15 to 17. The values are widened to
// double for the solid-angle sum.
Vec relation_vertex(const TurbidSceneRelations& relations, std::uint64_t index) {
    if (index >= relations.vertices.size() / 3) throw std::out_of_range("invalid vector subscript");
    const float* v = &relations.vertices[3 * index];
    return {v[0], v[1], v[2]};
}

double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec& a) { return std::sqrt(dot(a, a)); }
Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Both ends are inclusive and there is no tolerance, so a point on a face shared by two boxes
// passes for both owners.
bool inside_owner_bounds(const TurbidFieldBounds& bounds, const float point[3]) {
    for (int axis = 0; axis < 3; ++axis) {
        // A NaN coordinate fails both comparisons: outside.
        if (!(point[axis] >= bounds.min[axis] && point[axis] <= bounds.max[axis])) return false;
    }
    return true;
}

// The relation owner the field bound a field owner to: same placed
// component, same domain.
const TurbidRelationOwner* relation_owner_of(const TurbidSceneRelations& relations, const TurbidSampleOwner& owner,
                                             std::uint64_t domain_key) {
    // The first match wins. The pointer refers into relations.owners and is good only while that
    // vector stays unchanged; null means that no relation owner matches.
    for (const TurbidRelationOwner& r : relations.owners) {
        if (r.instance_id == owner.instance_id && r.model_id == owner.model_id && r.medium_id == owner.medium_id &&
            r.domain_key == domain_key) {
            return &r;
        }
    }
    return nullptr;
}

bool stable_id(std::uint64_t id) { return id != 0 && id != kTurbidNoAlias; }

std::uint32_t select_with(const TurbidField& field, const TurbidDomainRegistry& domains, const float point[3],
                          const TurbidFieldOwnerSelector& selector) {
    // The alias is not put through stable_id, because all-ones is a legal value there and means no
    // alias. An alias of 0 or equal to the medium itself is refused.
    if (!stable_id(selector.owner_id) || !stable_id(selector.medium_id) || selector.resolved_alias_medium_id == 0 ||
        selector.resolved_alias_medium_id == selector.medium_id) {
        throw std::invalid_argument("Turbid field owner selection requires stable owner and medium IDs");
    }
    const std::uint64_t domain_key = domains.find(field.domain_id).request.view().domain_key;
    const TurbidSceneRelations& relations = domains.relations();
    const auto owner = std::find_if(relations.owners.begin(), relations.owners.end(),
                                    [&](const TurbidRelationOwner& r) { return r.owner_id == selector.owner_id; });
    // The end test has to come first, since the other two read through the iterator.
    if (owner == relations.owners.end() || owner->medium_id != selector.medium_id || owner->domain_key != domain_key) {
        throw std::invalid_argument("Turbid field owner selector does not belong to this domain");
    }
    // The alias must match exactly. A selector without an alias therefore picks only the owner's
    // parts that carry none, not all of its parts.
    const auto in_selection = [&](const TurbidRelationPart& part) {
        return part.owner_id == selector.owner_id && part.alias_medium_id == selector.resolved_alias_medium_id;
    };
    // Gives an unknown alias its own message, apart from that of a point outside the parts. A
    // selector without an alias skips this and can fail only on containment.
    if (selector.resolved_alias_medium_id != kTurbidNoAlias &&
        std::none_of(relations.parts.begin(), relations.parts.end(), in_selection)) {
        throw std::invalid_argument("Turbid field resolved alias does not belong to its owner");
    }
    // The id comparison runs first, so triangles are summed only for selected parts. One enclosing
    // part is enough, and parts may overlap.
    const bool contained = std::any_of(relations.parts.begin(), relations.parts.end(), [&](const auto& part) {
        return in_selection(part) && closed_surface_contains_point(relations, part, point);
    });
    if (!contained)
        throw std::invalid_argument("Turbid field lookup lies outside the selected authoritative part union");
    // A relation owner id is not an index into the field; the instance, model and medium ids
    // together link the two tables.
    for (std::uint32_t i = 0; i < field.owners.size(); ++i) {
        const TurbidSampleOwner& o = field.owners[i];
        if (o.instance_id == owner->instance_id && o.model_id == owner->model_id && o.medium_id == owner->medium_id) {
            return i;
        }
    }
    throw std::invalid_argument("Turbid field selector has no resident owner");
}

std::uint32_t select_alone(const TurbidField& field, const TurbidDomainRegistry& domains, const float point[3]) {
    const std::uint64_t domain_key = domains.find(field.domain_id).request.view().domain_key;
    const TurbidSceneRelations& relations = domains.relations();
    std::uint32_t found = 0;
    std::uint32_t candidates = 0;
    for (std::uint32_t i = 0; i < field.owners.size(); ++i) {
        // The box test spares most of the triangle work. Being exact, it also keeps out points
        // that only the tolerance of the surface test would admit.
        if (!inside_owner_bounds(field.owner_bounds[i], point)) continue;
        const TurbidRelationOwner* owner = relation_owner_of(relations, field.owners[i], domain_key);
        if (owner == nullptr) continue;
        // Parts count here whatever their alias, unlike in select_with.
        const bool contained = std::any_of(relations.parts.begin(), relations.parts.end(), [&](const auto& part) {
            return part.owner_id == owner->owner_id && closed_surface_contains_point(relations, part, point);
        });
        if (!contained) continue;
        found = i;
        // A second owner around the point throws instead of letting the order of the owners
        // decide. Several parts of one owner still count as one candidate.
        if (++candidates > 1) {
            throw std::invalid_argument("Turbid field lookup is ambiguous without a stable owner/medium selector");
        }
    }
    if (candidates == 0) throw std::invalid_argument("Turbid field lookup is outside every field owner");
    return found;
}

}  // namespace

TurbidFieldChannel parse_turbid_field_channel(std::string_view kind) {
    if (kind == "source") return TurbidFieldChannel::source;
    if (kind == "direct") return TurbidFieldChannel::direct;
    if (kind == "diffuse") return TurbidFieldChannel::diffuse;
    throw std::invalid_argument("unknown Turbid field source kind: " + std::string(kind));
}

bool closed_surface_contains_point(const TurbidSceneRelations& relations, const TurbidRelationPart& part,
                                   const float point[3]) {
    constexpr double kTolerance = 1e-6;
    const Vec p{point[0], point[1], point[2]};
    for (int axis = 0; axis < 3; ++axis) {
        // A NaN coordinate is not rejected here, as both comparisons are false. It makes the sum
        // below NaN, and the closing comparison then yields false.
        if (p[axis] < double(part.bounds_min[axis]) - kTolerance ||
            p[axis] > double(part.bounds_max[axis]) + kTolerance) {
            return false;
        }
    }
    if (part.triangle_count == 0) return false;
    const std::uint64_t triangle_slots = relations.triangles.size() / 3;
    // Written as a subtraction because offset plus count could overflow; the first test keeps the
    // subtraction from wrapping. With 10 triangles and offset 8, a count of 3 exceeds the 2 that
    // remain and throws.
    if (part.triangle_offset > triangle_slots || part.triangle_count > triangle_slots - part.triangle_offset) {
        throw std::out_of_range("invalid vector subscript");
    }
    // The terms are signed by winding, so the triangles of a part must be wound consistently or
    // they cancel. The absolute value at the end accepts either orientation, and 2 pi lies midway
    // between the outside and inside sums, which leaves room for rounding.
    double solid_angle = 0.0;
    for (std::uint64_t t = part.triangle_offset; t < part.triangle_offset + part.triangle_count; ++t) {
        Vec corner[3];
        double length[3];
        for (int k = 0; k < 3; ++k) {
            const Vec v = relation_vertex(relations, relations.triangles[3 * t + k]);
            corner[k] = {v[0] - p[0], v[1] - p[1], v[2] - p[2]};
            length[k] = norm(corner[k]);
            // At a vertex the direction to that corner vanishes and the angle has no meaning, so
            // the answer is given before the formula is reached.
            if (length[k] <= kTolerance) return true;
        }
        const Vec& a = corner[0];
        const Vec& b = corner[1];
        const Vec& c = corner[2];
        // Twice the arctangent of the triple product over the length and dot terms is the
        // triangle's signed solid angle. Corners at (1,0,0), (0,1,0) and (0,0,1) seen from the
        // origin give atan2(1, 1), hence pi / 2, one eighth of the full sphere. atan2 also handles
        // a negative denominator, which a large triangle close to the point can produce.
        solid_angle += 2.0 * std::atan2(dot(a, cross(b, c)), length[0] * length[1] * length[2] + dot(a, b) * length[2] +
                                                                 dot(a, c) * length[1] + dot(b, c) * length[0]);
    }
    // A closed surface subtends 4 pi from inside and 0 from outside.
    return std::abs(solid_angle) > 2.0 * std::numbers::pi;
}

std::uint32_t select_turbid_field_owner(const TurbidField& field, const TurbidDomainRegistry& domains,
                                        const float point[3], const TurbidFieldOwnerSelector* selector) {
    return selector != nullptr ? select_with(field, domains, point, *selector) : select_alone(field, domains, point);
}

std::uint32_t deepest_turbid_field_cell(const TurbidField& field, std::uint32_t owner, const float point[3]) {
    // The offsets need an entry after the owner's own to close its run; an owner index outside the
    // table throws std::out_of_range. The run must hold at least the root, its first cell.
    const std::uint64_t first = field.owner_cell_offsets.at(owner);
    const std::uint64_t end = field.owner_cell_offsets.at(owner + 1);
    const std::uint64_t code = morton_code_in_bounds(point, field.owner_bounds.at(owner), kTurbidFieldMaxDepth);
    // Each level takes three bits of the code, so a cell at a smaller depth is compared with the
    // leading bits only. At depth 0 nothing remains and the root's path is 0.
    const auto code_at = [&](std::uint32_t depth) { return code >> (3 * (kTurbidFieldMaxDepth - depth)); };
    // A tree in pre-order has ascending keys (paths left-aligned, depth
    // below), and the cells after a cell up to the point's own key lie in
    // the subtree of the deepest cell that contains the point. So the last
    // cell not past the point's key, walked up to its first ancestor that
    // contains the point, is that cell.
    const std::uint64_t point_key = (code << (36 - 3 * kTurbidFieldMaxDepth)) | 0xF;
    const auto begin = field.cells.begin();
    // Starting one past the root guarantees that the cell before the result is at worst the root.
    // The low bits 0xF in the point's key place it after cells of the same path bits at their own
    // depth.
    const auto after = std::upper_bound(begin + first + 1, begin + end, point_key,
                                        [](std::uint64_t key, const TurbidFieldCell& c) { return key < c.key; });
    std::uint32_t cell = static_cast<std::uint32_t>(after - begin - 1);
    // Suppose the point's path is octal 35 and the tree holds 3, 31 and 37. The search stops at
    // 31, which does not match, and its parent 3 does. Testing for the root first ends the walk
    // without following the root's parent.
    while (cell != first && field.cells[cell].path != code_at(field.cells[cell].depth)) {
        cell = field.cells[cell].parent;
    }
    return cell;
}

float turbid_field_bin_cosine(const float folded[3], std::uint32_t bin) {
    const std::uint32_t ring = bin / kTurbidFieldAzimuthBins;
    const std::uint32_t sector = bin % kTurbidFieldAzimuthBins;
    const float cos_theta = kTurbidFieldRingCosines[ring];
    // The ring centres mirror each other about pi / 4, so the sine of one is the cosine of its
    // opposite: ring 0 takes entry 3.
    const float sin_theta = kTurbidFieldRingCosines[3 - ring];
    // Sector k centres on (k + 1/2) pi / 4: the two cosines with the signs
    // of its quadrant.
    const float near = kTurbidFieldSectorCosines[0];
    const float far = kTurbidFieldSectorCosines[1];
    // In these sectors the centre lies closer to the y axis than to the x axis, so the two cosines
    // swap roles. Sector 2, centred on 5 pi / 8, gets cos_phi -0.38268343 and sin_phi 0.9238795.
    const bool steep = sector == 1 || sector == 2 || sector == 5 || sector == 6;
    const float cos_phi = (sector >= 2 && sector <= 5 ? -1.0f : 1.0f) * (steep ? far : near);
    const float sin_phi = (sector >= 4 ? -1.0f : 1.0f) * (steep ? near : far);
    const float x = sin_theta * cos_phi;
    const float y = sin_theta * sin_phi;
    // Float addition depends on grouping; another order could round differently and change which
    // bin wins a near tie.
    return (folded[0] * x + folded[1] * y) + folded[2] * cos_theta;
}

std::uint32_t nearest_populated_turbid_field_bin(const TurbidFieldCell& cell, const float normal[3]) {
    // Squared in double, because a component such as 1e-30 would square to zero in single
    // precision and a valid normal would be refused. A NaN fails the comparison and throws.
    const double n[3] = {normal[0], normal[1], normal[2]};
    if (!(n[0] * n[0] + n[1] * n[1] + n[2] * n[2] > 0.0)) {
        throw std::invalid_argument("Turbid spectral lookup normal must be non-zero");
    }
    // The whole vector is flipped, not just z: (0, 0.6, -0.8) becomes (0, -0.6, 0.8). Opposite
    // normals thus give the same bin, except at z = 0, where neither is flipped.
    const float sign = normal[2] < 0.0f ? -1.0f : 1.0f;
    const float folded[3] = {sign * normal[0], sign * normal[1], sign * normal[2]};
    bool found = false;
    std::uint32_t best = 0;
    float best_cosine = 0.0f;
    for (std::uint32_t b = 0; b < kTurbidFieldBinCount; ++b) {
        if (!(cell.bins[b].weight > 0.0)) continue;
        // The normal is not scaled to unit length. Its length multiplies each result alike, so the
        // ranking of the bins is unaffected.
        const float cosine = turbid_field_bin_cosine(folded, b);
        // The found flag is needed because a cosine can be negative; against the starting value 0
        // a lone bin facing away would be missed.
        if (!found || cosine > best_cosine) {
            found = true;
            best = b;
            best_cosine = cosine;
        }
    }
    if (!found) throw std::invalid_argument("Turbid spectral field has no populated orientation");
    return best;
}

TurbidFieldSourceBin turbid_field_source_bin(const TurbidField& field, std::uint32_t owner, const float point[3],
                                             const float normal[3]) {
    // The cell's path, not its key, is what the point's code is compared with.
    std::uint32_t cell = deepest_turbid_field_cell(field, owner, point);
    std::uint32_t bin = turbid_field_orientation_bin(normal);
    // The sentinel is tested before it could be used as an index. The bin stays the same on the
    // way up; only the cell changes.
    while (cell != kTurbidFieldNoParent && !(field.cells[cell].bins[bin].weight > 0.0)) {
        cell = field.cells[cell].parent;
    }
    // Reached when even the root has no weight in the normal's bin. The owner's first cell is its
    // root, and the choice among its bins still throws if none is populated.
    if (cell == kTurbidFieldNoParent) {
        cell = static_cast<std::uint32_t>(field.owner_cell_offsets[owner]);
        bin = nearest_populated_turbid_field_bin(field.cells[cell], normal);
    }
    return {cell, bin};
}

TurbidFieldLookupResult lookup_turbid_field_cells(const TurbidField& field, std::uint32_t owner,
                                                  const float position[3], const float normal[3],
                                                  TurbidFieldChannel channel) {
    // Kept apart from the cell that gives the value, as the result reports both depths. If the
    // point's cell is at depth 5 and its bin is first populated at depth 3, they are 5 and 3.
    const std::uint32_t best = deepest_turbid_field_cell(field, owner, position);
    const std::uint32_t bin = turbid_field_orientation_bin(normal);
    std::uint32_t cell = best;
    // Weight that is zero, negative or NaN has no samples to average.
    while (!(field.cells[cell].bins[bin].weight > 0.0)) {
        cell = field.cells[cell].parent;
        // Must follow the step at once, before the loop condition indexes the cells with the
        // sentinel.
        if (cell == kTurbidFieldNoParent) {
            throw std::invalid_argument("Turbid field orientation has no populated ancestor");
        }
    }
    const TurbidFieldBin& b = field.cells[cell].bins[bin];
    // Bins hold weighted sums, so the mean needs the division: a sum of 6.0 over a weight of 1.5
    // returns 4.0. The loop above has ensured a positive weight.
    const double sum = channel == TurbidFieldChannel::source   ? b.source
                       : channel == TurbidFieldChannel::direct ? b.direct
                                                               : b.diffuse;
    return {static_cast<float>(sum / b.weight), field.cells[best].depth, field.cells[cell].depth};
}

}  // namespace orvik::turbid
