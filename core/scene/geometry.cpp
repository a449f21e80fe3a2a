/*
 * Holds a scene's triangle meshes and the instances that place them, and refuses bad input before
 * it is stored. A mesh is validated, its normals are made unit length, and its per-axis reach and
 * a face-normal flag are kept in arrays parallel to the mesh list. Instances refer to meshes by
 * index, so a mesh has to be added before its first instance. Changes to either list set
 * primitive_arrays_dirty_. The counting methods walk the instances in id order and look up each
 * one's mesh without a bounds check, relying on the id check made when the instance was added.
 */
#include "core/scene/geometry.h"

#include "core/unit_direction.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

namespace orvik {

void check_instance_mesh_id(int32_t mesh_id, uint64_t mesh_count) {
    if (mesh_id < 0 || static_cast<uint64_t>(mesh_id) >= mesh_count) {
        throw std::out_of_range("instance mesh id " + std::to_string(mesh_id) + " is outside [0, " +
                                std::to_string(mesh_count) + ")");
    }
}

// Throws at the first broken rule. Later code depends on these checks: normals_are_face_normals
// indexes vertices and normals by the triangle indices with no bounds test of its own.
void validate_scene_mesh(const SceneMesh& mesh) {
    const size_t n_vertices = mesh.vertices.size();
    if (n_vertices == 0) throw std::invalid_argument("mesh must contain at least one vertex");
    if (mesh.indices.empty()) throw std::invalid_argument("mesh must contain at least one triangle");
    if (!mesh.normals.empty() && mesh.normals.size() != n_vertices) {
        throw std::invalid_argument("mesh normals must be empty or have one entry per vertex");
    }
    if (!mesh.texcoords.empty() && mesh.texcoords.size() != n_vertices) {
        throw std::invalid_argument("mesh texcoords must be empty or have one entry per vertex");
    }
    for (size_t t = 0; t < mesh.indices.size(); ++t) {
        for (int32_t index : mesh.indices[t]) {
            if (index < 0 || static_cast<size_t>(index) >= n_vertices) {
                throw std::invalid_argument("mesh triangle " + std::to_string(t) +
                                            " references a vertex outside the vertex buffer");
            }
        }
    }
    check_vertex_normals(mesh.normals);
}

void check_vertex_normals(const std::vector<Float3>& normals) {
    // A NaN normal reaches the shading frame of every hit near its vertex,
    // and a zero one has no direction to shade with.
    for (size_t i = 0; i < normals.size(); ++i) {
        const Float3& n = normals[i];
        const bool finite = std::isfinite(n[0]) && std::isfinite(n[1]) && std::isfinite(n[2]);
        if (!finite || (n[0] == 0.0f && n[1] == 0.0f && n[2] == 0.0f)) {
            throw std::invalid_argument("mesh normal " + std::to_string(i) + " must be finite and not zero");
        }
    }
}

// True when each corner normal is parallel to its triangle's plane normal within a sine of 1e-6.
// The sign is not tested, so a normal pointing against the winding passes too. Expects a mesh that
// validate_scene_mesh accepted.
bool normals_are_face_normals(const SceneMesh& mesh) {
    if (mesh.normals.empty()) return false;
    constexpr double kSine = 1e-6;
    const auto at = [](const Float3& p) { return std::array<double, 3>{p[0], p[1], p[2]}; };
    const auto cross = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
        return std::array<double, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    const auto norm2 = [](const std::array<double, 3>& a) { return a[0] * a[0] + a[1] * a[1] + a[2] * a[2]; };
    for (const Int3& t : mesh.indices) {
        const std::array<double, 3> p0 = at(mesh.vertices[static_cast<size_t>(t[0])]);
        const std::array<double, 3> p1 = at(mesh.vertices[static_cast<size_t>(t[1])]);
        const std::array<double, 3> p2 = at(mesh.vertices[static_cast<size_t>(t[2])]);
        const std::array<double, 3> face =
            cross({p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]}, {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]});
        const double face2 = norm2(face);
        // A triangle without area has no plane normal, so one of them makes the answer false for
        // the whole mesh. The negated comparison sends a NaN the same way.
        if (!(face2 > 0.0)) return false;
        for (int32_t index : t) {
            // Both sides are squared, which needs no root or division. With face (0, 0, 1), normal
            // (0.001, 0, 1) gives a cross product of squared length 1e-6, far above the limit of
            // about 1e-12, so the mesh fails.
            const std::array<double, 3> n = at(mesh.normals[static_cast<size_t>(index)]);
            // |n x face| = |n| |face| sin of the angle between them.
            if (!(norm2(cross(n, face)) <= kSine * kSine * norm2(n) * face2)) return false;
        }
    }
    return true;
}

uint32_t SceneGeometry::add_mesh(std::vector<Float3> vertices, std::vector<Float3> normals, std::vector<Int3> indices,
                                 int32_t material_id, std::vector<Float2> texcoords) {
    SceneMesh mesh{std::move(vertices), std::move(normals), std::move(texcoords), std::move(indices), material_id};
    validate_scene_mesh(mesh);
    // Shading normalises the interpolated normal in single precision, whose
    // square a length past about 1e19 overflows: they are kept as unit vectors.
    for (Float3& n : mesh.normals) n = unit_direction(n.data(), "mesh normal");
    // The largest absolute coordinate on each axis: vertices (-3, 1, 0) and (2, -5, 0) give (3, 5,
    // 0). fmax passes over a NaN coordinate.
    Float3 reach{0, 0, 0};
    for (const Float3& v : mesh.vertices) {
        for (int k = 0; k < 3; ++k) reach[k] = std::fmax(reach[k], std::fabs(v[k]));
    }
    const bool face_normals = normals_are_face_normals(mesh);
    // Room is reserved before the mesh is stored, so the two later push_backs cannot fail on
    // allocation and leave the three arrays with different lengths.
    mesh_reach_.reserve(meshes_.size() + 1);
    mesh_face_normals_.reserve(meshes_.size() + 1);
    meshes_.push_back(std::move(mesh));
    mesh_reach_.push_back(reach);
    mesh_face_normals_.push_back(face_normals ? 1 : 0);
    primitive_arrays_dirty_ = true;
    return static_cast<uint32_t>(meshes_.size() - 1);
}

int32_t SceneGeometry::add_instance(int32_t mesh_id, float x, float y, float z, float scale) {
    // Three rows of four, with the translation in the last column of each row.
    const Transform3x4 t{scale, 0, 0, x, 0, scale, 0, y, 0, 0, scale, z};
    return add_instance_xform(mesh_id, t.data());
}

int32_t SceneGeometry::add_instance_xform(int32_t mesh_id, const float* transform) {
    check_instance_mesh_id(mesh_id, meshes_.size());
    if (transform == nullptr) throw std::invalid_argument("instance transform must not be null");
    SceneInstance instance{mesh_id, {}};
    for (int k = 0; k < 12; ++k) instance.transform[k] = transform[k];
    instances_.push_back(instance);
    primitive_arrays_dirty_ = true;
    return static_cast<int32_t>(instances_.size() - 1);
}

// Returns the id of the first new instance; the others follow in order. transforms holds 12 floats
// per instance, so instance 2 of the batch reads entries 24 to 35. With n == 0 neither the mesh id
// nor the pointer is checked.
int64_t SceneGeometry::add_instances_xform(int32_t mesh_id, const float* transforms, uint64_t n) {
    const auto first = static_cast<int64_t>(instances_.size());
    if (n == 0) return first;
    check_instance_mesh_id(mesh_id, meshes_.size());
    if (transforms == nullptr) throw std::invalid_argument("instance transforms must not be null");
    // Allocation can fail only here, before the first push_back, so the batch is added whole or
    // not at all.
    instances_.reserve(instances_.size() + n);
    for (uint64_t k = 0; k < n; ++k) {
        SceneInstance instance{mesh_id, {}};
        for (int w = 0; w < 12; ++w) instance.transform[w] = transforms[12 * k + w];
        instances_.push_back(instance);
    }
    primitive_arrays_dirty_ = true;
    return first;
}

// Drops instances from the end, so the remaining ids stay valid. Passing the value
// add_instances_xform returned removes that batch and whatever was added after it.
void SceneGeometry::truncate_instances(size_t count) {
    if (count >= instances_.size()) return;
    instances_.resize(count);
    primitive_arrays_dirty_ = true;
}

void SceneGeometry::set_instance_transform(size_t id, const Transform3x4& transform) {
    // at() throws std::out_of_range for an unknown id, before the dirty flag is touched.
    instances_.at(id).transform = transform;
    primitive_arrays_dirty_ = true;
}

// Counts a mesh's triangles once per instance: a 12-triangle mesh placed three times gives 36 here
// but 12 in total_mesh_triangles().
uint32_t SceneGeometry::n_primitives() const {
    uint32_t total = 0;
    for (const SceneInstance& instance : instances_) {
        total += static_cast<uint32_t>(meshes_[static_cast<size_t>(instance.mesh_id)].indices.size());
    }
    return total;
}

uint32_t SceneGeometry::total_mesh_triangles() const {
    uint32_t total = 0;
    for (const SceneMesh& mesh : meshes_) total += static_cast<uint32_t>(mesh.indices.size());
    return total;
}

std::vector<int32_t> SceneGeometry::instance_triangle_counts() const {
    std::vector<int32_t> counts;
    counts.reserve(instances_.size());
    for (const SceneInstance& instance : instances_) {
        counts.push_back(static_cast<int32_t>(meshes_[static_cast<size_t>(instance.mesh_id)].indices.size()));
    }
    return counts;
}

// Running sums with one entry more than there are instances: counts 12, 2, 12 give 0, 12, 14, 26.
// Instance i owns the primitives from entry i up to, but not including, entry i + 1. Without
// instances the result is a single 0.
std::vector<int32_t> SceneGeometry::instance_primitive_offsets() const {
    std::vector<int32_t> offsets;
    offsets.reserve(instances_.size() + 1);
    // Unsigned so that a count past 2^31 wraps as n_primitives() does
    // instead of overflowing a signed integer.
    uint32_t running = 0;
    offsets.push_back(0);
    for (int32_t count : instance_triangle_counts()) {
        running += static_cast<uint32_t>(count);
        offsets.push_back(static_cast<int32_t>(running));
    }
    return offsets;
}

}  // namespace orvik
