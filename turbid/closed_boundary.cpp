/*
 * Checks that the triangles of a request form closed, consistently wound surfaces that do not
 * touch themselves and whose shells are oriented to suit their nesting. The offset tables are
 * validated first, and the result of that step tells the per-owner check whether to split the
 * geometry into owners and parts. Each range is rebased to its own vertices and passed to one
 * routine that runs the checks in a fixed order: triangles, edges, vertex fans, contacts, shells,
 * nesting, orientation. The order matters, since the floods need two triangles on every edge and
 * the nesting test needs shells that do not cross. Malformed geometry goes to refuse, while bad
 * owner or range arguments throw std::out_of_range.
 */
#include "turbid/closed_boundary.h"

#include "core/checked_size.h"
#include "turbid/contract_checks.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace orvik::turbid {

namespace {

// Marks a triangle not yet reached by a flood. Vertex and shell numbers stay below it, so it
// cannot be mistaken for either.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

Vec3f vertex_at(const float* vertices, std::uint64_t v) { return load_vec3(vertices + 3 * v); }

// The uses of one undirected edge: +1 for each use from the lower to the
// higher vertex index, -1 for each use the other way, so a consistently
// wound closed surface leaves 0.
struct BoundaryEdgeUse {
    std::uint32_t use_count = 0;
    std::int32_t direction_balance = 0;
    // The first two users in triangle order. Both entries are meaningful only when use_count is 2,
    // which check_edges_closed establishes.
    std::uint64_t triangles[2] = {0, 0};
};

// Needs an edge with two uses. A triangle has three distinct vertices and so uses an edge once,
// which means the two entries differ.
std::uint64_t other_triangle(const BoundaryEdgeUse& edge, std::uint64_t triangle) {
    return edge.triangles[0] == triangle ? edge.triangles[1] : edge.triangles[0];
}

// Edges in the order of their first use; triangle_edges[3k + s] is the edge
// of triangle k from slot s to slot s + 1; the fan of vertex v is
// fans[fan_offsets[v] .. fan_offsets[v + 1]), in triangle order.
struct BoundaryTopology {
    std::vector<BoundaryEdgeUse> edges;
    std::vector<std::uint64_t> triangle_edges;
    std::vector<std::uint64_t> fan_offsets;
    std::vector<std::uint64_t> fans;
};

// Reads the triangles in order and fails at the first that is malformed
// on its own or overloads an edge.
BoundaryTopology read_triangles(const float* vertices, std::uint64_t vertex_count, const std::uint32_t* indices,
                                std::uint64_t triangle_count) {
    BoundaryTopology topology;
    std::unordered_map<std::uint64_t, std::uint64_t> edge_of;
    edge_of.reserve(3 * triangle_count);
    // A closed surface has three edge uses per triangle and two per edge: a tetrahedron's 4
    // triangles make 12 uses of 6 edges. An open mesh has more edges and makes the vector grow.
    topology.edges.reserve(3 * triangle_count / 2);
    topology.triangle_edges.resize(3 * triangle_count);
    // One entry more than there are vertices. The counts are first stored one slot to the right,
    // so that the running sum below turns them into start offsets in place.
    topology.fan_offsets.assign(vertex_count + 1, 0);
    for (std::uint64_t k = 0; k < triangle_count; ++k) {
        const std::uint32_t* t = indices + 3 * k;
        // The range test comes before any vertex is read. Repeated indices are turned away here as
        // well, because they would produce an edge from a vertex to itself.
        if (t[0] >= vertex_count || t[1] >= vertex_count || t[2] >= vertex_count || t[0] == t[1] || t[1] == t[2] ||
            t[0] == t[2]) {
            refuse("Turbid closed triangle boundary has invalid indices");
        }
        const Vec3f v0 = vertex_at(vertices, t[0]);
        const Vec3f v1 = vertex_at(vertices, t[1]);
        const Vec3f v2 = vertex_at(vertices, t[2]);
        if (!is_finite(v0) || !is_finite(v1) || !is_finite(v2)) {
            refuse("Turbid closed triangle boundary contains non-finite vertices");
        }
        const Vec3f n = cross(v1 - v0, v2 - v0);
        // The squared normal length is compared, so twice the area must exceed 1e-10 in object
        // units. Writing it as a negated greater-than also catches NaN, which an overflowing cross
        // product can yield from finite vertices.
        if (!(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z > 1e-20)) {
            refuse("Turbid closed triangle boundary contains a degenerate triangle");
        }
        for (int s = 0; s < 3; ++s) ++topology.fan_offsets[t[s] + 1];
        for (int s = 0; s < 3; ++s) {
            const std::uint32_t a = t[s];
            const std::uint32_t b = t[(s + 1) % 3];
            // The lower index goes in the upper 32 bits, so 3 -> 7 and 7 -> 3 give the same key,
            // and distinct edges cannot collide because the indices are 32 bits wide.
            const std::uint64_t key = (std::uint64_t(std::min(a, b)) << 32) | std::max(a, b);
            // A new key is given the index the next edge will have, so the edge must be appended
            // at once for the two to stay in step. A known key keeps its old index.
            const auto [slot, added] = edge_of.try_emplace(key, topology.edges.size());
            if (added) topology.edges.emplace_back();
            // Taken after the possible append, because growing the vector would leave an earlier
            // reference dangling.
            BoundaryEdgeUse& edge = topology.edges[slot->second];
            // The array has room for two users, so the write is guarded and a third use is only
            // counted before it is refused.
            if (edge.use_count < 2) edge.triangles[edge.use_count] = k;
            if (++edge.use_count > 2) refuse("Turbid closed triangle boundary has a non-manifold edge");
            edge.direction_balance += a < b ? 1 : -1;
            topology.triangle_edges[3 * k + s] = slot->second;
        }
    }
    // For a tetrahedron, whose vertices are each used three times, 0, 3, 3, 3, 3 becomes 0, 3, 6,
    // 9, 12.
    for (std::uint64_t v = 0; v < vertex_count; ++v) topology.fan_offsets[v + 1] += topology.fan_offsets[v];
    topology.fans.resize(3 * triangle_count);
    // A working copy of the start offsets, without the final total. Each entry advances as its fan
    // fills, leaving fan_offsets intact for later readers.
    std::vector<std::uint64_t> cursor(topology.fan_offsets.begin(), topology.fan_offsets.end() - 1);
    for (std::uint64_t k = 0; k < triangle_count; ++k) {
        for (int s = 0; s < 3; ++s) topology.fans[cursor[indices[3 * k + s]]++] = k;
    }
    return topology;
}

// The first failing edge in order of first use, so that a mesh always gets
// the same message.
void check_edges_closed(const BoundaryTopology& topology) {
    for (const BoundaryEdgeUse& edge : topology.edges) {
        // A third use was refused while reading, so any count other than 2 here is an edge with a
        // single triangle.
        if (edge.use_count != 2) refuse("Turbid closed triangle boundary is open");
        // With two uses the balance is 0 when neighbours run along the edge in opposite
        // directions, and 2 or -2 when both run the same way.
        if (edge.direction_balance != 0) refuse("Turbid closed triangle boundary has inconsistent orientation");
    }
}

// Each used vertex must have one fan: the triangles reached from its first
// triangle across edges through the vertex are all the triangles using it.
void check_vertex_fans(const BoundaryTopology& topology, const std::uint32_t* indices, std::uint64_t vertex_count,
                       std::uint64_t triangle_count) {
    // Stores the vertex whose flood last reached each triangle rather than a flag, so nothing has
    // to be cleared between vertices.
    std::vector<std::uint64_t> visited_for(triangle_count, kNone);
    std::vector<std::uint64_t> stack;
    for (std::uint64_t v = 0; v < vertex_count; ++v) {
        const std::uint64_t begin = topology.fan_offsets[v];
        const std::uint64_t end = topology.fan_offsets[v + 1];
        // A vertex used by no triangle has an empty fan and is accepted.
        if (begin == end) continue;
        std::uint64_t visited = 0;
        stack.assign(1, topology.fans[begin]);
        while (!stack.empty()) {
            const std::uint64_t t = stack.back();
            stack.pop_back();
            // A triangle can be pushed from both of its neighbours before it is popped, so the
            // check on popping keeps it from being counted twice.
            if (visited_for[t] == v) continue;
            visited_for[t] = v;
            ++visited;
            for (int s = 0; s < 3; ++s) {
                // Edge s runs from slot s to slot s + 1, so it is crossed only if one of those is
                // v. Two of a triangle's three edges qualify, which keeps the flood inside the
                // fan.
                if (indices[3 * t + s] != v && indices[3 * t + (s + 1) % 3] != v) continue;
                stack.push_back(other_triangle(topology.edges[topology.triangle_edges[3 * t + s]], t));
            }
        }
        // Two tetrahedra joined at one vertex give it a fan of 6 triangles, but the flood reaches
        // only 3 of them. Every edge there still has two uses, so the edge check alone would let
        // this through.
        if (visited != end - begin) refuse("Turbid closed triangle boundary has a bow-tie/non-manifold vertex");
    }
}

// shell_of[k] for every triangle: shells are numbered in order of their
// lowest triangle index and grow by flood across edges.
std::vector<std::uint64_t> find_shells(const BoundaryTopology& topology, std::uint64_t triangle_count,
                                       std::uint64_t& shell_count) {
    std::vector<std::uint64_t> shell_of(triangle_count, kNone);
    std::vector<std::uint64_t> stack;
    shell_count = 0;
    for (std::uint64_t start = 0; start < triangle_count; ++start) {
        // Starts are scanned in ascending order, so the first triangle not yet labelled is the
        // lowest of a new shell. Two separate tetrahedra stored one after the other give 0 for
        // triangles 0 to 3 and 1 for 4 to 7.
        if (shell_of[start] != kNone) continue;
        stack.assign(1, start);
        while (!stack.empty()) {
            const std::uint64_t t = stack.back();
            stack.pop_back();
            // Neighbours are pushed without looking at their label, so the same triangle may wait
            // on the stack several times; the later copies are dropped here.
            if (shell_of[t] != kNone) continue;
            shell_of[t] = shell_count;
            for (int s = 0; s < 3; ++s) {
                stack.push_back(other_triangle(topology.edges[topology.triangle_edges[3 * t + s]], t));
            }
        }
        ++shell_count;
    }
    return shell_of;
}

// A point on a face of the box is not outside, so it goes on to the full solid angle sum.
bool strictly_outside(const std::array<float, 3>& p, const std::array<double, 3>& low,
                      const std::array<double, 3>& high) {
    for (int k = 0; k < 3; ++k) {
        if (p[k] < low[k] || p[k] > high[k]) return true;
    }
    return false;
}

// Each shell's nesting depth: the number of other shells whose solid angle
// seen from its first vertex exceeds 6 in magnitude.
std::vector<std::uint64_t> nesting_depths(const std::vector<BoundaryShell>& shells,
                                          const std::vector<std::uint64_t>& shell_of,
                                          std::span<const BoundaryTriangle> triangles) {
    const std::size_t count = shells.size();
    std::vector<std::uint64_t> depth(count, 0);
    // A single shell cannot be nested in another, so the common case skips the grouping and the
    // sums.
    if (count < 2) return depth;
    // The triangles of each shell, in index order.
    std::vector<std::uint64_t> offsets(count + 1, 0);
    // The same counting layout as the vertex fans: counts one slot to the right, a running sum,
    // then a moving cursor per shell. Shell r then owns members[offsets[r]] up to
    // members[offsets[r + 1]].
    for (const std::uint64_t s : shell_of) ++offsets[s + 1];
    for (std::size_t s = 0; s < count; ++s) offsets[s + 1] += offsets[s];
    std::vector<std::uint64_t> members(shell_of.size());
    std::vector<std::uint64_t> cursor(offsets.begin(), offsets.end() - 1);
    for (std::uint64_t k = 0; k < shell_of.size(); ++k) members[cursor[shell_of[k]]++] = k;

    for (std::size_t s = 0; s < count; ++s) {
        // One point can speak for the whole shell because the contact test has already ruled out
        // shells that cross or touch. All of shell s is then on the same side of shell r.
        const std::array<float, 3>& o = shells[s].origin;
        const Vec3f point = make_vec3(o[0], o[1], o[2]);
        for (std::size_t r = 0; r < count; ++r) {
            // Outside a closed shell's box the winding number is 0, so the
            // sum can be skipped; many disjoint shells stay linear.
            if (r == s || strictly_outside(o, shells[r].bounds_min, shells[r].bounds_max)) continue;
            float sum = 0.0f;
            for (std::uint64_t m = offsets[r]; m < offsets[r + 1]; ++m) {
                const std::array<Vec3f, 3>& v = triangles[members[m]].vertices;
                sum += triangle_solid_angle(v[0] - point, v[1] - point, v[2] - point);
            }
            // Around a closed surface the solid angles add up to about 12.57 (4 pi) in magnitude
            // from inside and about 0 from outside, so 6 parts the two with wide room for float
            // error. The absolute value makes the count independent of how shell r is wound. A
            // solid inside a cavity inside an outer shell gets depth 2, the cavity 1 and the outer
            // shell 0.
            if (std::abs(sum) > 6.0f) ++depth[s];
        }
    }
    return depth;
}

// Outer shells (even depth) must enclose positive volume once the
// transform's determinant and closed_orientation are applied, cavities
// negative, beyond the rounding of the volume sum.
void check_shell_orientation(std::span<const TurbidComponent> components, const std::vector<BoundaryShell>& shells,
                             const std::vector<std::uint64_t>& depth) {
    // The shells are shared, but the determinant and closed_orientation belong to the component,
    // so each component is judged separately. A mirroring transform has a negative determinant and
    // flips the sign expected of the object-space volume.
    for (const TurbidComponent& component : components) {
        const double d = linear_part_determinant(component.object_to_world);
        for (std::size_t s = 0; s < shells.size(); ++s) {
            const double signed_volume = d * shells[s].volume6 * component.closed_orientation;
            // volume6 is scaled by the determinant, so its rounding bound is scaled by the
            // magnitude of the same determinant.
            const double tolerance =
                std::abs(d) * signed_volume_rounding_bound(shells[s].triangle_count, shells[s].largest_extent());
            const bool outer = depth[s] % 2 == 0;
            // Both comparisons are strict, so a volume of exactly zero fails even when the
            // tolerance is 0. An infinite tolerance, which the bound gives for very large triangle
            // counts, is refused as well, since no sign could then be relied on.
            if (!std::isfinite(signed_volume) || !std::isfinite(tolerance) ||
                !(outer ? signed_volume > tolerance : signed_volume < -tolerance)) {
                refuse("Turbid connected shell orientation does not match outer/cavity nesting semantics");
            }
        }
    }
}

struct Box {
    std::array<double, 3> low;
    std::array<double, 3> high;
};

// Reads the vertex at begin before looping, so the range must not be empty. It covers all vertices
// of the range, including those no triangle uses.
Box vertex_box(const float* vertices, std::uint64_t begin, std::uint64_t end) {
    Box box{{vertices[3 * begin], vertices[3 * begin + 1], vertices[3 * begin + 2]}, {}};
    box.high = box.low;
    for (std::uint64_t v = begin; v < end; ++v) {
        for (int k = 0; k < 3; ++k) {
            box.low[k] = std::min<double>(box.low[k], vertices[3 * v + k]);
            box.high[k] = std::max<double>(box.high[k], vertices[3 * v + k]);
        }
    }
    return box;
}

// True when two boxes overlap with positive volume; touching is not enough.
bool any_strict_overlap(std::vector<Box> boxes) {
    std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.low[0] < b.low[0]; });
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        // The boxes are sorted by their low x, so the first one starting at or beyond this box's
        // high x ends the inner loop: the rest start no earlier. Boxes spanning [0,1] and [1,2] in
        // x stop here, as 1 < 1 is false.
        for (std::size_t j = i + 1; j < boxes.size() && boxes[j].low[0] < boxes[i].high[0]; ++j) {
            bool overlap = true;
            for (int k = 0; k < 3; ++k) {
                overlap = overlap &&
                          std::min(boxes[i].high[k], boxes[j].high[k]) > std::max(boxes[i].low[k], boxes[j].low[k]);
            }
            if (overlap) return true;
        }
    }
    return false;
}

}  // namespace

void BoundaryShell::add_triangle(Vec3f v0, Vec3f v1, Vec3f v2) {
    for (const Vec3f v : {v0, v1, v2}) {
        const std::array<double, 3> p{v.x, v.y, v.z};
        // The first corner of the first triangle becomes the reference point for the whole shell
        // and must not change afterwards, because the determinants of all triangles have to refer
        // to one point. It also starts the bounds.
        if (!has_origin) {
            has_origin = true;
            origin = {v.x, v.y, v.z};
            bounds_min = p;
            bounds_max = p;
        }
        for (int k = 0; k < 3; ++k) {
            bounds_min[k] = std::min(bounds_min[k], p[k]);
            bounds_max[k] = std::max(bounds_max[k], p[k]);
        }
    }
    // Each determinant is six times the signed volume of the tetrahedron from origin to the
    // triangle; over a closed surface they sum to six times the enclosed volume. For the
    // tetrahedron with corners at the origin and the three unit points, wound outward and starting
    // at the origin, the far face gives 1 and the other three 0, and the volume is 1/6. Measuring
    // from a corner of the shell keeps the terms small when the mesh lies far from zero.
    double a[3][3];
    const Vec3f corners[3] = {v0, v1, v2};
    for (int i = 0; i < 3; ++i) {
        a[i][0] = double(corners[i].x) - origin[0];
        a[i][1] = double(corners[i].y) - origin[1];
        a[i][2] = double(corners[i].z) - origin[2];
    }
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    // Kahan step: compensation carries the low bits the running sum drops.
    const double y = det - compensation;
    const double t = volume6 + y;
    // Algebraically this is zero, and in floating point it is what the addition rounded away. It
    // must be evaluated as written and before volume6 is replaced; reassociating the operations
    // would cancel the correction.
    compensation = (t - volume6) - y;
    volume6 = t;
    ++triangle_count;
}

double BoundaryShell::largest_extent() const {
    return std::max({bounds_max[0] - bounds_min[0], bounds_max[1] - bounds_min[1], bounds_max[2] - bounds_min[2]});
}

// A bound of the usual form n*u / (1 - n*u), times the cube of the extent because the terms are
// products of three lengths. Four triangles and an extent of 2 give 144 * 2^-52, about 3.2e-14,
// times 8, so about 2.6e-13. It applies to the sixfold volume, not to the volume itself.
double signed_volume_rounding_bound(std::uint64_t triangle_count, double extent) {
    // The negated comparison also sends a NaN extent here. The caller's strict comparison still
    // turns away a zero volume at a tolerance of 0.
    if (!(extent > 0.0) || !std::isfinite(extent)) return 0.0;
    const double ke = (32.0 * double(triangle_count) + 16.0) * 0x1p-52;
    // Beyond this the formula would divide by zero or turn negative. Infinity makes the
    // orientation check refuse the shell.
    if (ke >= 1.0) return std::numeric_limits<double>::infinity();
    return ke / (1.0 - ke) * extent * extent * extent;
}

// Returns whether the request has per-owner tables; false means the geometry is one boundary used
// by all components. Tables 0 and 1 give the owners' vertex and triangle ranges, table 2 the parts
// of each owner, and tables 3 and 4 the vertex and triangle ranges of each part.
bool validate_turbid_owner_geometry_offsets(const TurbidDomainRequestView& request) {
    const auto& tables = request.offset_tables;
    const TurbidBuffer<std::uint64_t>& owner_vertices = tables[0];
    const TurbidBuffer<std::uint64_t>& owner_triangles = tables[1];
    if ((owner_vertices.count != 0) != (owner_triangles.count != 0)) {
        refuse("Turbid per-owner geometry offsets must be supplied together");
    }
    if (owner_vertices.count == 0) return false;
    const std::uint64_t owners = request.view.components.count;
    const std::uint64_t rows = checked_count_plus_one(owners, "Turbid owner");
    validate_csr_offsets(owner_vertices.data, owner_vertices.count, rows, request.vertices.count,
                         "Turbid owner vertex");
    validate_csr_offsets(owner_triangles.data, owner_triangles.count, rows, request.triangles.count,
                         "Turbid owner triangle");
    for (std::uint64_t i = 0; i < owners; ++i) {
        // Four vertices and four triangles, a tetrahedron, are the least that closes a volume. The
        // differences are unsigned and would wrap on decreasing offsets, so this comes after the
        // CSR checks.
        if (owner_vertices.data[i + 1] - owner_vertices.data[i] < 4 ||
            owner_triangles.data[i + 1] - owner_triangles.data[i] < 4) {
            refuse("Turbid owner geometry is missing a closed boundary");
        }
    }

    const TurbidBuffer<std::uint64_t>& owner_parts = tables[2];
    const TurbidBuffer<std::uint64_t>& part_vertices = tables[3];
    const TurbidBuffer<std::uint64_t>& part_triangles = tables[4];
    // Adds up three truth values: 0 means the owners have no parts, 3 means the tables are
    // complete, and anything between is refused.
    const int present = (owner_parts.count != 0) + (part_vertices.count != 0) + (part_triangles.count != 0);
    if (present != 0 && present != 3) refuse("Turbid part geometry offsets must be supplied together");
    if (present == 0) return true;
    if (part_vertices.count != part_triangles.count || part_vertices.count <= 1) {
        refuse("Turbid part geometry offsets have inconsistent counts");
    }
    // The number of offsets, one more than the number of parts, hence the m - 1 in the next check.
    const std::uint64_t m = part_vertices.count;
    validate_csr_offsets(owner_parts.data, owner_parts.count, rows, m - 1, "Turbid owner part");
    validate_csr_offsets(part_vertices.data, part_vertices.count, m, request.vertices.count, "Turbid part vertex");
    validate_csr_offsets(part_triangles.data, part_triangles.count, m, request.triangles.count, "Turbid part triangle");
    for (std::uint64_t i = 0; i < owners; ++i) {
        const std::uint64_t first = owner_parts.data[i];
        const std::uint64_t end = owner_parts.data[i + 1];
        // The first part must start where the owner starts and the last must end where it ends.
        // Owner vertices {0, 8, 12} with owner parts {0, 2, 3} and part vertices {0, 4, 8, 12}
        // fit: owner 0 has parts 0 and 1 over 0 to 8, owner 1 has part 2 over 8 to 12. An owner
        // without parts is refused.
        if (first == end || part_vertices.data[first] != owner_vertices.data[i] ||
            part_vertices.data[end] != owner_vertices.data[i + 1] ||
            part_triangles.data[first] != owner_triangles.data[i] ||
            part_triangles.data[end] != owner_triangles.data[i + 1]) {
            refuse("Turbid part ranges do not partition owner geometry");
        }
    }
    return true;
}

void validate_owner_boundaries(const TurbidDomainRequestView& request, std::uint64_t owner, bool has_owner_offsets,
                               BoundarySweepCounters* counters) {
    const std::uint64_t owners = request.view.components.count;
    if (owner >= owners) throw std::out_of_range("Turbid owner index is out of range");
    if (!has_owner_offsets) {
        // The shared boundary is checked once, on the call for owner 0, against all components.
        // Calls for the other owners do nothing, so a caller must not leave out owner 0.
        if (owner == 0) validate_closed_triangle_boundary(request, counters);
        return;
    }
    const auto& tables = request.offset_tables;
    // The table lengths are checked again before data[owner + 1] is read, because
    // has_owner_offsets is only the caller's word.
    if (tables[0].count != owners + 1 || tables[1].count != owners + 1) {
        throw std::out_of_range("Turbid owner index is out of range");
    }
    const std::uint64_t vertex_begin = tables[0].data[owner];
    const std::uint64_t vertex_end = tables[0].data[owner + 1];
    const std::uint64_t triangle_begin = tables[1].data[owner];
    const std::uint64_t triangle_end = tables[1].data[owner + 1];
    if (tables[2].count == 0) {
        validate_boundary_range(request, owner, vertex_begin, vertex_end, triangle_begin, triangle_end, counters);
        return;
    }
    const TurbidBuffer<std::uint64_t>& part_vertices = tables[3];
    const TurbidBuffer<std::uint64_t>& part_triangles = tables[4];
    // The conditions are evaluated left to right, and the length test has to come first because
    // the later ones read table 2 at owner + 1.
    if (tables[2].count != owners + 1 || part_vertices.count != part_triangles.count ||
        tables[2].data[owner] > tables[2].data[owner + 1] || tables[2].data[owner + 1] >= part_vertices.count) {
        throw std::out_of_range("Turbid owner index is out of range");
    }
    std::vector<Box> boxes;
    for (std::uint64_t p = tables[2].data[owner]; p < tables[2].data[owner + 1]; ++p) {
        // Each part must be a valid closed boundary by itself. This runs before vertex_box, which
        // needs a range with at least one vertex.
        validate_boundary_range(request, owner, part_vertices.data[p], part_vertices.data[p + 1],
                                part_triangles.data[p], part_triangles.data[p + 1], counters);
        boxes.push_back(vertex_box(request.vertices.data, part_vertices.data[p], part_vertices.data[p + 1]));
    }
    // Parts that share space may touch or nest across their borders, which
    // only the owner as a whole shows.
    if (any_strict_overlap(std::move(boxes))) {
        // A part inside another's solid passes alone at depth 0, but here it gets depth 1 and is
        // refused for having an outer shell's sign. One that sits in another part's cavity gets
        // depth 2 and keeps the right sign. Owners whose part boxes do not overlap are spared this
        // second pass.
        validate_boundary_range(request, owner, vertex_begin, vertex_end, triangle_begin, triangle_end, counters);
    }
}

void validate_boundary_range(const TurbidDomainRequestView& request, std::uint64_t owner, std::uint64_t vertex_begin,
                             std::uint64_t vertex_end, std::uint64_t triangle_begin, std::uint64_t triangle_end,
                             BoundarySweepCounters* counters) {
    if (owner >= request.view.components.count || vertex_begin > vertex_end || vertex_end > request.vertices.count ||
        triangle_begin > triangle_end || triangle_end > request.triangles.count) {
        throw std::out_of_range("Turbid boundary range is outside the request geometry");
    }
    std::vector<std::uint32_t> rebased(3 * (triangle_end - triangle_begin));
    for (std::size_t k = 0; k < rebased.size(); ++k) {
        const std::uint32_t index = request.triangles.data[3 * triangle_begin + k];
        // A triangle may use only the vertices of its own range. The check also keeps the
        // subtraction below from wrapping.
        if (index < vertex_begin || index >= vertex_end) {
            refuse("Turbid part triangle references another geometry range");
        }
        // With vertex_begin 100, index 103 becomes 3, matching the vertex pointer that is advanced
        // by the same amount below. The result is no larger than the original index, so it fits in
        // 32 bits.
        rebased[k] = static_cast<std::uint32_t>(index - vertex_begin);
    }
    TurbidDomainRequestView narrowed = request;
    // Leaves only this owner's component, so the orientation check uses its transform and no
    // other.
    narrowed.view.components = {request.view.components.data + owner, 1};
    narrowed.vertices = {request.vertices.data == nullptr ? nullptr : request.vertices.data + 3 * vertex_begin,
                         vertex_end - vertex_begin};
    // The view points into rebased, which must stay alive and unresized until the validation below
    // returns.
    narrowed.triangles = {rebased.empty() ? nullptr : rebased.data(), triangle_end - triangle_begin};
    // The offset tables describe the full request and would not match the narrowed counts.
    narrowed.offset_tables = {};
    validate_closed_triangle_boundary(narrowed, counters);
}

void validate_closed_triangle_boundary(const TurbidDomainRequestView& request, BoundarySweepCounters* counters) {
    const std::uint64_t vertex_count = request.vertices.count;
    const std::uint64_t triangle_count = request.triangles.count;
    if (vertex_count < 4 || triangle_count < 4 || request.vertices.data == nullptr ||
        request.triangles.data == nullptr) {
        refuse("Turbid closed triangle boundary is missing geometry");
    }
    check_native_device_indexing(vertex_count, "Turbid boundary vertex");
    check_native_device_indexing(triangle_count, "Turbid boundary triangle");
    const float* vertices = request.vertices.data;
    const std::uint32_t* indices = request.triangles.data;

    // The topology checks run first because everything after depends on them: an edge with one
    // triangle would leave other_triangle returning a default index, and the floods would wander
    // to an unrelated triangle.
    const BoundaryTopology topology = read_triangles(vertices, vertex_count, indices, triangle_count);
    check_edges_closed(topology);
    check_vertex_fans(topology, indices, vertex_count, triangle_count);

    std::vector<BoundaryTriangle> triangles(triangle_count);
    for (std::uint64_t k = 0; k < triangle_count; ++k) {
        const std::uint32_t* t = indices + 3 * k;
        // The triangle is stored at position k and also carries index k. The sweep relies on this
        // to find its three vertex indices.
        triangles[k] =
            make_boundary_triangle(vertex_at(vertices, t[0]), vertex_at(vertices, t[1]), vertex_at(vertices, t[2]), k);
    }
    if (boundary_triangles_touch(triangles, indices, counters)) {
        refuse("Turbid closed triangle boundary has an intersection or overlap beyond the shared adjacent simplex");
    }

    std::uint64_t shell_count = 0;
    // Runs after the contact test, so shells that meet have already been refused and those left
    // are either apart or nested.
    const std::vector<std::uint64_t> shell_of = find_shells(topology, triangle_count, shell_count);
    std::vector<BoundaryShell> shells(shell_count);
    for (std::uint64_t k = 0; k < triangle_count; ++k) {
        const std::array<Vec3f, 3>& v = triangles[k].vertices;
        // Added in triangle order, so a shell's origin is the first vertex of its lowest-numbered
        // triangle, and that is the point nesting_depths looks from.
        shells[shell_of[k]].add_triangle(v[0], v[1], v[2]);
    }
    const std::vector<std::uint64_t> depth = nesting_depths(shells, shell_of, triangles);
    check_shell_orientation({request.view.components.data, request.view.components.count}, shells, depth);
}

}  // namespace orvik::turbid
