// Small Embree scenes of boxes and quads for the region and traversal tests,
// built the way the scene manager builds them: one scene per mesh, a
// top-level scene of instances, and the boundary flags of the build plan.
#pragma once

#include <embree4/rtcore.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "backends/cpu/medium_regions.h"
#include "core/device/optical_turbid_medium.h"
#include "core/leaf_projection.h"

namespace orvik::test {

struct FixtureMesh {
    std::vector<float> vertices;    // 3 per vertex
    std::vector<uint32_t> indices;  // 3 per triangle
    int32_t material_id = -1;
};

class EmbreeBoxScene {
  public:
    EmbreeBoxScene() : device_(rtcNewDevice(nullptr)) {}
    ~EmbreeBoxScene() {
        if (top_) {
            rtcReleaseScene(top_);
        }
        for (RTCScene s : mesh_scenes_) {
            rtcReleaseScene(s);
        }
        rtcReleaseDevice(device_);
    }
    EmbreeBoxScene(const EmbreeBoxScene&) = delete;
    EmbreeBoxScene& operator=(const EmbreeBoxScene&) = delete;

    // Adds a closed box mesh whose triangles face outward (right-handed
    // winding seen from outside); returns its mesh index.
    int32_t add_box(std::array<float, 3> lo, std::array<float, 3> hi, int32_t material_id) {
        FixtureMesh mesh;
        mesh.material_id = material_id;
        const float c[3] = {0.5f * (lo[0] + hi[0]), 0.5f * (lo[1] + hi[1]), 0.5f * (lo[2] + hi[2])};
        for (int axis = 0; axis < 3; ++axis) {
            for (int side = 0; side < 2; ++side) {
                const int u = (axis + 1) % 3;
                const int v = (axis + 2) % 3;
                float q[4][3];
                const float uu[4] = {lo[u], hi[u], hi[u], lo[u]};
                const float vv[4] = {lo[v], lo[v], hi[v], hi[v]};
                for (int k = 0; k < 4; ++k) {
                    q[k][axis] = side ? hi[axis] : lo[axis];
                    q[k][u] = uu[k];
                    q[k][v] = vv[k];
                }
                add_quad_vertices(mesh, q, c);
            }
        }
        meshes_.push_back(mesh);
        return static_cast<int32_t>(meshes_.size()) - 1;
    }

    // Adds a horizontal quad at height z over [x0, x1] x [y0, y1], normal +z.
    int32_t add_floor(float x0, float x1, float y0, float y1, float z, int32_t material_id) {
        FixtureMesh mesh;
        mesh.material_id = material_id;
        float q[4][3] = {{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}};
        const float below[3] = {0.5f * (x0 + x1), 0.5f * (y0 + y1), z - 1.0f};
        add_quad_vertices(mesh, q, below);
        meshes_.push_back(mesh);
        return static_cast<int32_t>(meshes_.size()) - 1;
    }

    // Adds an instance of `mesh` translated by (tx, ty, tz).
    void add_instance(int32_t mesh, float tx = 0.0f, float ty = 0.0f, float tz = 0.0f) {
        instances_.push_back({mesh, {1, 0, 0, tx, 0, 1, 0, ty, 0, 0, 1, tz}});
    }

    std::vector<int32_t> material_medium_ids;
    std::vector<OpticalTurbidMediumRecord> media;
    std::vector<float> spectral_params;
    int32_t band_count = 0;
    int32_t num_repetitions = 0;
    float scene_x_size = 0.0f;
    float scene_y_size = 0.0f;

    // Builds the Embree scenes with the boundary flags of the build plan; one
    // identity instance per mesh when none was added.
    void build() {
        std::vector<int32_t> mesh_materials;
        for (const auto& m : meshes_) {
            mesh_materials.push_back(m.material_id);
        }
        plan_ = embree::plan_medium_boundary_build(mesh_materials, material_medium_ids, table());
        for (size_t j = 0; j < meshes_.size(); ++j) {
            RTCScene scene = rtcNewScene(device_);
            rtcSetSceneFlags(scene, plan_.mesh_scene_flags[j]);
            RTCGeometry geom = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_TRIANGLE);
            const auto& m = meshes_[j];
            auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                                  12, m.vertices.size() / 3));
            std::memcpy(v, m.vertices.data(), m.vertices.size() * sizeof(float));
            auto* idx = static_cast<uint32_t*>(
                rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, m.indices.size() / 3));
            std::memcpy(idx, m.indices.data(), m.indices.size() * sizeof(uint32_t));
            if (plan_.enable_argument_filter[j]) {
                rtcSetGeometryEnableFilterFunctionFromArguments(geom, true);
            }
            rtcCommitGeometry(geom);
            rtcAttachGeometry(scene, geom);
            rtcReleaseGeometry(geom);
            rtcCommitScene(scene);
            mesh_scenes_.push_back(scene);
        }
        if (instances_.empty()) {
            for (size_t j = 0; j < meshes_.size(); ++j) {
                add_instance(static_cast<int32_t>(j));
            }
        }
        top_ = rtcNewScene(device_);
        rtcSetSceneFlags(top_, plan_.top_level_flags);
        for (const auto& inst : instances_) {
            RTCGeometry geom = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_INSTANCE);
            rtcSetGeometryInstancedScene(geom, mesh_scenes_[inst.mesh]);
            const float* r = inst.xform.data();
            const float column_major[16] = {r[0], r[4], r[8], 0, r[1], r[5], r[9], 0,
                                            r[2], r[6], r[10], 0, r[3], r[7], r[11], 1};
            rtcSetGeometryTransform(geom, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, column_major);
            rtcCommitGeometry(geom);
            rtcAttachGeometry(top_, geom);
            rtcReleaseGeometry(geom);
            embree::BoundaryInstance bi;
            bi.material_id = meshes_[inst.mesh].material_id;
            std::memcpy(bi.xform, r, sizeof(bi.xform));
            boundary_instances_.push_back(bi);
        }
        rtcCommitScene(top_);
    }

    // Returns a view of the medium table.
    MediumTableView table() const { return MediumTableView{media.data(), static_cast<int32_t>(media.size())}; }

    // The view the region functions read.
    embree::MediumBoundaryScene view() const {
        embree::MediumBoundaryScene s;
        s.scene = top_;
        s.instances = boundary_instances_;
        s.material_medium_ids = material_medium_ids;
        s.media = table();
        s.num_repetitions = num_repetitions;
        s.scene_x_size = scene_x_size;
        s.scene_y_size = scene_y_size;
        s.spectral_params = spectral_params;
        s.band_count = band_count;
        return s;
    }

    // Returns the build plan the scenes were built with.
    const embree::MediumBoundaryBuildPlan& plan() const { return plan_; }

  private:
    struct Instance {
        int32_t mesh;
        std::array<float, 12> xform;
    };

    // Two triangles of the quad q, wound so their right-handed normal points
    // away from `inside`.
    static void add_quad_vertices(FixtureMesh& mesh, const float q[4][3], const float inside[3]) {
        const uint32_t base = static_cast<uint32_t>(mesh.vertices.size() / 3);
        for (int k = 0; k < 4; ++k) {
            mesh.vertices.insert(mesh.vertices.end(), {q[k][0], q[k][1], q[k][2]});
        }
        const float e1[3] = {q[1][0] - q[0][0], q[1][1] - q[0][1], q[1][2] - q[0][2]};
        const float e2[3] = {q[2][0] - q[0][0], q[2][1] - q[0][1], q[2][2] - q[0][2]};
        const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        const float out = n[0] * (q[0][0] - inside[0]) + n[1] * (q[0][1] - inside[1]) + n[2] * (q[0][2] - inside[2]);
        if (out > 0.0f) {
            mesh.indices.insert(mesh.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
        } else {
            mesh.indices.insert(mesh.indices.end(), {base, base + 2, base + 1, base, base + 3, base + 2});
        }
    }

    RTCDevice device_;
    RTCScene top_ = nullptr;
    std::vector<FixtureMesh> meshes_;
    std::vector<RTCScene> mesh_scenes_;
    std::vector<Instance> instances_;
    std::vector<embree::BoundaryInstance> boundary_instances_;
    embree::MediumBoundaryBuildPlan plan_;
};

// A spherical-leaf vegetation medium (G = 0.5 everywhere, so the extinction
// is half the leaf area density) with 0.1 m leaves.
inline OpticalTurbidMediumRecord spherical_vegetation(float lad, int32_t orientation = 1) {
    return make_vegetation_medium(lad, 0, orientation, 0.1f, leaf_projection_table());
}

// A vegetation slab z in [0, 2] of extinction 0.5 per m filling the tile
// [0, 1] x [0, 1], repeated 10 times; built.
inline void build_repetitive_slab(EmbreeBoxScene& s) {
    s.add_box({0, 0, 0}, {1, 1, 2}, 0);
    s.material_medium_ids = {0};
    s.media = {spherical_vegetation(1.0f)};
    s.num_repetitions = 10;
    s.scene_x_size = 1.0f;
    s.scene_y_size = 1.0f;
    s.build();
}

}  // namespace orvik::test
