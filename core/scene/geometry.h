// Scene geometry shared by every scene manager: triangle meshes and the
// instances that place them in the world.
//
// The tables only grow; a refused operation changes nothing. Nothing here
// touches a device: backends turn the tables into acceleration structures at
// build time.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace orvik {

using Float2 = std::array<float, 2>;
using Float3 = std::array<float, 3>;
using Int3 = std::array<int32_t, 3>;

// Row-major 3x4 object-to-world matrix: words 0-3 are the first row.
using Transform3x4 = std::array<float, 12>;

struct SceneMesh {
    std::vector<Float3> vertices;  // object space, at least one
    std::vector<Float3> normals;   // empty or one per vertex
    std::vector<Float2> texcoords;  // empty or one per vertex
    std::vector<Int3> indices;     // at least one triangle, each index in [0, vertices)
    int32_t material_id = 0;       // not checked against the material table
};

struct SceneInstance {
    int32_t mesh_id = 0;
    Transform3x4 transform{};
};

// The identity placement.
inline constexpr Transform3x4 identity_transform() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}; }

// Returns when 0 <= mesh_id < mesh_count; else throws std::out_of_range
// "instance mesh id <id> is outside [0, <count>)".
void check_instance_mesh_id(int32_t mesh_id, uint64_t mesh_count);

// Throws std::invalid_argument with the first fault of a mesh (empty
// vertices or triangles, normal or texcoord counts, out-of-range indices,
// then check_vertex_normals).
void validate_scene_mesh(const SceneMesh& mesh);

// Throws std::invalid_argument "mesh normal <i> must be finite and not zero"
// for the first per-vertex normal with a NaN or infinite component or with
// all three components zero.
void check_vertex_normals(const std::vector<Float3>& normals);

// Returns whether the mesh has vertex normals and every one of them is, for
// each triangle that uses it, parallel or antiparallel to the triangle's face
// normal (to a sine of 1e-6, in double precision); false for a mesh with a
// triangle of zero area. A hit on such a mesh shades with its geometric
// normal, which the interpolated normal would only repeat to float rounding.
bool normals_are_face_normals(const SceneMesh& mesh);

class SceneGeometry {
public:
    // Validates and appends the mesh; returns its index.
    uint32_t add_mesh(std::vector<Float3> vertices, std::vector<Float3> normals, std::vector<Int3> indices,
                      int32_t material_id, std::vector<Float2> texcoords);

    // Uniform scale about the mesh origin, then translation; returns the
    // new instance index.
    int32_t add_instance(int32_t mesh_id, float x, float y, float z, float scale);

    // Appends one instance with the 12 row-major words; returns its index.
    int32_t add_instance_xform(int32_t mesh_id, const float* transform);

    // Appends n instances (12 words each) of one mesh; returns the index of
    // the first. n = 0 returns the instance count and checks nothing.
    int64_t add_instances_xform(int32_t mesh_id, const float* transforms, uint64_t n);

    // Drops the instances from index `count` on (a build's own additions
    // after it failed).
    void truncate_instances(size_t count);

    // Replaces the transform of an existing instance (the caller checks id).
    void set_instance_transform(size_t id, const Transform3x4& transform);

    const std::vector<SceneMesh>& meshes() const { return meshes_; }
    // Largest |x|, |y| and |z| among the vertices of mesh `mesh`.
    const Float3& mesh_reach(size_t mesh) const { return mesh_reach_[mesh]; }
    // normals_are_face_normals of mesh `mesh`, found when it was added.
    bool mesh_face_normals(size_t mesh) const { return mesh_face_normals_[mesh] != 0; }
    const std::vector<SceneInstance>& instances() const { return instances_; }
    size_t mesh_count() const { return meshes_.size(); }
    size_t instance_count() const { return instances_.size(); }

    // Triangles summed over the instances' meshes (the global primitive
    // count); accumulated in 32 bits.
    uint32_t n_primitives() const;

    // Triangles summed over the meshes, each counted once.
    uint32_t total_mesh_triangles() const;

    // Triangle count of each instance's mesh, in instance order.
    std::vector<int32_t> instance_triangle_counts() const;

    // Instance count + 1 values: 0, then the running sums of
    // instance_triangle_counts (first global primitive of each instance).
    std::vector<int32_t> instance_primitive_offsets() const;

    // Set by every geometry change; backends clear it once their
    // per-primitive arrays match the geometry again.
    bool primitive_arrays_dirty() const { return primitive_arrays_dirty_; }
    void set_primitive_arrays_dirty(bool dirty) { primitive_arrays_dirty_ = dirty; }

private:
    std::vector<SceneMesh> meshes_;
    std::vector<Float3> mesh_reach_;  // one per mesh
    std::vector<uint8_t> mesh_face_normals_;  // one per mesh
    std::vector<SceneInstance> instances_;
    bool primitive_arrays_dirty_ = false;
};

}  // namespace orvik
