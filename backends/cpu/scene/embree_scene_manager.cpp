#include "backends/cpu/scene/embree_scene_manager.h"
#include "backends/cpu/scene/medium_regions.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvik::embree {

namespace {

// Embree wants the instance transform as a column-major 4x4.
void set_instance_transform(RTCGeometry geometry, const Transform3x4& m) {
    const float columns[16] = {m[0], m[4], m[8], 0, m[1], m[5], m[9], 0, m[2], m[6], m[10], 0, m[3], m[7], m[11], 1};
    rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, columns);
}

// Throws std::runtime_error when Embree recorded an error on the device.
void check_device(RTCDevice device, const char* what) {
    const RTCError error = rtcGetDeviceError(device);
    if (error != RTC_ERROR_NONE) {
        throw std::runtime_error(std::string("Embree: ") + what + " failed (" + rtcGetErrorString(error) + ")");
    }
}

bool is_identity(const Transform3x4& m) { return m == identity_transform(); }

// Returns a new, committed triangle geometry of the mesh's vertices and
// indices; the caller releases it.
RTCGeometry new_triangle_geometry(RTCDevice device, const SceneMesh& mesh, bool argument_filter) {
    RTCGeometry triangles = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    if (triangles == nullptr) check_device(device, "rtcNewGeometry");
    if (argument_filter) rtcSetGeometryEnableFilterFunctionFromArguments(triangles, true);
    auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(
        triangles, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), mesh.vertices.size()));
    auto* indices = static_cast<uint32_t*>(rtcSetNewGeometryBuffer(
        triangles, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(uint32_t), mesh.indices.size()));
    if (vertices == nullptr || indices == nullptr) {
        rtcReleaseGeometry(triangles);
        check_device(device, "rtcSetNewGeometryBuffer");
        throw std::runtime_error("Embree: rtcSetNewGeometryBuffer failed");
    }
    for (size_t v = 0; v < mesh.vertices.size(); ++v) {
        for (int k = 0; k < 3; ++k) vertices[3 * v + k] = mesh.vertices[v][k];
    }
    for (size_t t = 0; t < mesh.indices.size(); ++t) {
        for (int k = 0; k < 3; ++k) indices[3 * t + k] = static_cast<uint32_t>(mesh.indices[t][k]);
    }
    rtcCommitGeometry(triangles);
    return triangles;
}

// Owns Embree scenes under construction, so that a failed build releases them.
struct SceneSet {
    RTCScene top = nullptr;
    std::vector<RTCScene> meshes;
    ~SceneSet() {
        for (RTCScene scene : meshes) {
            if (scene != nullptr) rtcReleaseScene(scene);
        }
        if (top != nullptr) rtcReleaseScene(top);
    }
};

}  // namespace

EmbreeSceneManager::EmbreeSceneManager() : SceneDescription("Embree") {
    device_ = rtcNewDevice(nullptr);
    if (device_ == nullptr) throw std::runtime_error("Failed to create Embree device");
}

void EmbreeSceneManager::build() {
    require_unpinned();
    if (geometry().mesh_count() == 0 && num_instances() == 0) {
        throw std::runtime_error("Scene is empty, nothing to build");
    }
    SceneDescription::build();
}

EmbreeSceneManager::~EmbreeSceneManager() {
    release_embree_scenes();
    rtcReleaseDevice(device_);
}

void EmbreeSceneManager::release_embree_scenes() {
    for (RTCScene scene : mesh_scenes_) rtcReleaseScene(scene);
    mesh_scenes_.clear();
    if (top_scene_ != nullptr) rtcReleaseScene(top_scene_);
    top_scene_ = nullptr;
}

RTCSceneFlags EmbreeSceneManager::top_scene_flags() const {
    return top_scene_ != nullptr ? rtcGetSceneFlags(top_scene_) : RTC_SCENE_FLAG_NONE;
}

RTCSceneFlags EmbreeSceneManager::mesh_scene_flags(size_t mesh) const {
    if (mesh >= mesh_scene_flags_.size()) throw std::out_of_range("invalid vector subscript");
    return mesh_scene_flags_[mesh];
}

void EmbreeSceneManager::refit_accelerator(std::span<const size_t> changed_instances) {
    if (flat_) {
        // The flat scene holds the world triangles of identity instances:
        // while every instance stays one, nothing moved; otherwise the
        // scene is built again with its instance level.
        const auto& instances = geometry().instances();
        const bool identities = std::all_of(changed_instances.begin(), changed_instances.end(),
                                            [&](size_t i) { return is_identity(instances[i].transform); });
        if (identities) return;
        build_accelerator();
        return;
    }
    for (size_t index : changed_instances) {
        RTCGeometry instance = rtcGetGeometry(top_scene_, instance_geometry_ids_[index]);
        if (instance == nullptr) throw std::runtime_error("update_instance_transform: rtcGetGeometry returned null");
        set_instance_transform(instance, geometry().instances()[index].transform);
        rtcCommitGeometry(instance);
    }
    rtcCommitScene(top_scene_);
    check_device(device_, "instance refit");
}

void EmbreeSceneManager::build_accelerator() {
    const auto& meshes = geometry().meshes();
    const auto& instances = geometry().instances();
    // Every scene is robust; a mesh that bounds a homogeneous medium also
    // enables the argument filters on boundary geometry.
    std::vector<int32_t> mesh_materials;
    mesh_materials.reserve(meshes.size());
    for (const SceneMesh& mesh : meshes) mesh_materials.push_back(mesh.material_id);
    const std::vector<OpticalTurbidMediumRecord>& records = media().records();
    const MediumBoundaryBuildPlan plan = plan_medium_boundary_build(mesh_materials, media().material_medium_ids(),
                                                                    MediumTableView{records.data(), media().size()});
    // Embree traces the short rays of most modes markedly faster through
    // one BVH than through a BVH per mesh under an instance level, and an
    // identity instance's triangles are its world triangles: a scene of
    // identities is built flat, one triangle geometry per instance, whose
    // geometry id is the instance index. Scenes with medium boundaries keep
    // their instance level: where a boundary and a surface coincide, the
    // face reported first follows the BVH, and the twins' builds have two
    // levels.
    const bool flat = !plan.has_boundary &&
                      std::all_of(instances.begin(), instances.end(),
                                  [](const SceneInstance& instance) { return is_identity(instance.transform); });

    SceneSet fresh;
    fresh.top = rtcNewScene(device_);
    if (fresh.top == nullptr) check_device(device_, "rtcNewScene");
    rtcSetSceneFlags(fresh.top, plan.top_level_flags);

    std::vector<uint32_t> geometry_ids;
    geometry_ids.reserve(instances.size());
    if (flat) {
        for (const SceneInstance& instance : instances) {
            const auto mesh = static_cast<size_t>(instance.mesh_id);
            RTCGeometry triangles =
                new_triangle_geometry(device_, meshes[mesh], plan.enable_argument_filter[mesh] != 0);
            geometry_ids.push_back(rtcAttachGeometry(fresh.top, triangles));
            rtcReleaseGeometry(triangles);
        }
    } else {
        fresh.meshes.reserve(meshes.size());
        for (size_t j = 0; j < meshes.size(); ++j) {
            RTCScene scene = rtcNewScene(device_);
            if (scene == nullptr) check_device(device_, "rtcNewScene");
            fresh.meshes.push_back(scene);
            rtcSetSceneFlags(scene, plan.mesh_scene_flags[j]);
            RTCGeometry triangles = new_triangle_geometry(device_, meshes[j], plan.enable_argument_filter[j] != 0);
            rtcAttachGeometry(scene, triangles);
            rtcReleaseGeometry(triangles);
            rtcCommitScene(scene);
        }
        for (const SceneInstance& instance : instances) {
            const auto mesh_index = static_cast<size_t>(instance.mesh_id);
            RTCGeometry geometry = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_INSTANCE);
            if (geometry == nullptr) check_device(device_, "rtcNewGeometry");
            rtcSetGeometryInstancedScene(geometry, fresh.meshes[mesh_index]);
            set_instance_transform(geometry, instance.transform);
            rtcCommitGeometry(geometry);
            geometry_ids.push_back(rtcAttachGeometry(fresh.top, geometry));
            rtcReleaseGeometry(geometry);
        }
    }
    rtcCommitScene(fresh.top);
    check_device(device_, "scene build");

    // Queries read the instance index from the top-level geometry id; a
    // fresh scene numbers its geometries in attach order.
    for (size_t i = 0; i < geometry_ids.size(); ++i) {
        if (geometry_ids[i] != i) throw std::runtime_error("Embree: unexpected instance geometry id");
    }

    release_embree_scenes();
    top_scene_ = fresh.top;
    fresh.top = nullptr;
    mesh_scenes_.swap(fresh.meshes);
    mesh_scene_flags_ = plan.mesh_scene_flags;
    flat_ = flat;
    instance_geometry_ids_ = std::move(geometry_ids);
    const GeometryTables& tables = geometry_tables();
    hit_tables_ = HitTables{tables.meshes.data(), static_cast<int32_t>(tables.meshes.size()), tables.instances.data(),
                            static_cast<int32_t>(tables.instances.size())};
    has_homogeneous_boundary_ = plan.has_homogeneous_boundary;
}

}  // namespace orvik::embree
