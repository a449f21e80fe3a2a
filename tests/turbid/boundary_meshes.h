// Small closed meshes for the boundary tests, wound counter-clockwise seen
// from outside unless a test turns them, and a request around them.
#pragma once

#include "tests/turbid/turbid_fixtures.h"
#include "turbid/domain_request.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace orvik::test {

// The editing methods other than the two adders return the mesh, so calls can be chained. No index
// is checked against the vertex count, so set_index and remove_vertex can leave a triangle
// pointing past the end.
struct BoundaryMesh {
    std::vector<float> vertices;           // xyz triples
    std::vector<std::uint32_t> triangles;  // index triples

    std::uint32_t vertex_count() const { return static_cast<std::uint32_t>(vertices.size() / 3); }
    std::uint32_t triangle_count() const { return static_cast<std::uint32_t>(triangles.size() / 3); }

    std::uint32_t add_vertex(float x, float y, float z) {
        vertices.insert(vertices.end(), {x, y, z});
        return vertex_count() - 1;
    }
    void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        triangles.insert(triangles.end(), {a, b, c});
    }

    // Appends other, its indices moved past this mesh's vertices.
    BoundaryMesh& append(const BoundaryMesh& other) {
        // Read before the insertion, because the count afterwards would include other's vertices.
        // With 4 vertices here, index 2 of other becomes 6. other has to be a different object,
        // since a vector can't insert its own range.
        const std::uint32_t base = vertex_count();
        vertices.insert(vertices.end(), other.vertices.begin(), other.vertices.end());
        for (const std::uint32_t i : other.triangles) triangles.push_back(base + i);
        return *this;
    }
    BoundaryMesh& reverse(std::size_t triangle) {
        // Exchanging two corners flips the winding and so the normal: (0, 2, 1) becomes (0, 1, 2)
        // over the same edges.
        std::swap(triangles[3 * triangle + 1], triangles[3 * triangle + 2]);
        return *this;
    }
    BoundaryMesh& reverse_all() {
        for (std::size_t k = 0; k < triangle_count(); ++k) reverse(k);
        return *this;
    }
    BoundaryMesh& set_vertex(std::size_t vertex, float x, float y, float z) {
        vertices[3 * vertex] = x;
        vertices[3 * vertex + 1] = y;
        vertices[3 * vertex + 2] = z;
        return *this;
    }
    BoundaryMesh& set_index(std::size_t slot, std::uint32_t index) {
        // slot counts through the flat array as 3 * triangle + corner, so slot 7 is the second
        // corner of triangle 2.
        triangles[slot] = index;
        return *this;
    }
    BoundaryMesh& remove_vertex() {
        // Drops the last vertex and leaves the triangles alone. The mesh must have a vertex, or
        // the unsigned size would wrap.
        vertices.resize(vertices.size() - 3);
        return *this;
    }
    BoundaryMesh& remove_triangle(std::size_t triangle) {
        // Later triangles move down by one, which shifts the numbers that following calls have to
        // use.
        triangles.erase(triangles.begin() + 3 * triangle, triangles.begin() + 3 * triangle + 3);
        return *this;
    }
};

// Corner c and the three points size along each axis from it.
inline BoundaryMesh tetrahedron(std::array<float, 3> c = {0, 0, 0}, float size = 1.0f) {
    BoundaryMesh m;
    m.add_vertex(c[0], c[1], c[2]);
    m.add_vertex(c[0] + size, c[1], c[2]);
    m.add_vertex(c[0], c[1] + size, c[2]);
    m.add_vertex(c[0], c[1], c[2] + size);
    // Three faces meet at c and the last one lies opposite it. A negative size would mirror the
    // points and turn all four inward.
    m.add_triangle(0, 2, 1);
    m.add_triangle(0, 1, 3);
    m.add_triangle(0, 3, 2);
    m.add_triangle(1, 2, 3);
    return m;
}

// Axis-aligned cube from low to low + size: vertex i is the corner with
// bit 0, 1, 2 of i selecting the high x, y, z.
inline BoundaryMesh cube(std::array<float, 3> low = {0, 0, 0}, float size = 1.0f) {
    BoundaryMesh m;
    for (int i = 0; i < 8; ++i) {
        m.add_vertex(low[0] + size * (i & 1), low[1] + size * ((i >> 1) & 1), low[2] + size * ((i >> 2) & 1));
    }
    // The faces are low x, high x, low y, high y, low z and high z, their corners in ring order so
    // that the cut from q[0] to q[2] is a diagonal. Face f becomes triangles 2f and 2f + 1.
    const std::uint32_t quads[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                       {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    for (const auto& q : quads) {
        m.add_triangle(q[0], q[1], q[2]);
        m.add_triangle(q[0], q[2], q[3]);
    }
    return m;
}

// The unit icosahedron split subdivisions times: 20 * 4^subdivisions
// triangles on the unit sphere.
inline BoundaryMesh icosphere(int subdivisions) {
    BoundaryMesh m;
    const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
    const float base[12][3] = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                               {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    const auto add_unit = [&m](float x, float y, float z) {
        const float r = std::sqrt(x * x + y * y + z * z);
        return m.add_vertex(x / r, y / r, z / r);
    };
    for (const auto& v : base) add_unit(v[0], v[1], v[2]);
    m.triangles = {0, 11, 5, 0, 5, 1, 0, 1, 7, 0, 7, 10, 0, 10, 11, 1, 5, 9, 5, 11, 4,  11, 10, 2,  10, 7, 6, 7, 1, 8,
                   3, 9,  4, 3, 4, 2, 3, 2, 6, 3, 6, 8,  3, 8,  9,  4, 9, 5, 2, 4,  11, 6,  2,  10, 8,  6, 7, 9, 8, 1};
    for (int level = 0; level < subdivisions; ++level) {
        // Keyed by the sorted pair, so that the two triangles on an edge get the same new vertex;
        // otherwise each would add its own and the mesh would no longer be closed by index. The
        // next level has other edges and starts a new map.
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> midpoint;
        const auto middle = [&](std::uint32_t a, std::uint32_t b) {
            const auto key = std::minmax(a, b);
            const auto found = midpoint.find(key);
            if (found != midpoint.end()) return found->second;
            const float* p = &m.vertices[3 * a];
            const float* q = &m.vertices[3 * b];
            // The sum can stand in for the midpoint because add_unit scales it to length 1 anyway.
            // p and q point into the vector that add_unit grows, so they must not be read after
            // this call.
            const std::uint32_t v = add_unit(p[0] + q[0], p[1] + q[1], p[2] + q[2]);
            midpoint.emplace(key, v);
            return v;
        };
        std::vector<std::uint32_t> split;
        for (std::size_t k = 0; k < m.triangles.size(); k += 3) {
            const std::uint32_t a = m.triangles[k], b = m.triangles[k + 1], c = m.triangles[k + 2];
            const std::uint32_t ab = middle(a, b), bc = middle(b, c), ca = middle(c, a);
            // Three corner triangles and the middle one, wound like their parent. The first level
            // turns 20 triangles into 80 and 12 vertices into 12 + 30 = 42.
            split.insert(split.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
        }
        m.triangles = std::move(split);
    }
    return m;
}

// Row-major 3 x 4 transform diag(x, y, z).
inline std::array<float, 12> diagonal_transform(float x, float y, float z) {
    // The fourth column, the translation, is zero. An odd number of negative factors mirrors a
    // mesh and so reverses its winding.
    return {x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0};
}

// A request of n components over one mesh; tables are the five optional
// offset tables, absent while empty.
struct BoundaryRequest {
    TurbidDomainFixture domain;
    BoundaryMesh mesh;
    std::array<std::vector<std::uint64_t>, turbid::kTurbidBoundaryOffsetTableCount> tables;

    explicit BoundaryRequest(std::uint64_t n = 1, BoundaryMesh m = {}) : domain(n), mesh(std::move(m)) {}

    turbid::TurbidDomainRequestView view() const {
        turbid::TurbidDomainRequestView v;
        v.view = domain.view();
        // These pointers, like those of the tables, lead into this object's vectors and hold until
        // the vectors change or the request is destroyed. Empty arrays are passed as null because
        // data() of an empty vector may be non-null.
        v.vertices = {mesh.vertices.empty() ? nullptr : mesh.vertices.data(), mesh.vertex_count()};
        v.triangles = {mesh.triangles.empty() ? nullptr : mesh.triangles.data(), mesh.triangle_count()};
        for (std::size_t t = 0; t < tables.size(); ++t) {
            if (!tables[t].empty()) v.offset_tables[t] = {tables[t].data(), tables[t].size()};
        }
        return v;
    }
};

}  // namespace orvik::test
