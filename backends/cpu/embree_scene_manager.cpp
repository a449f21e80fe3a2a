/*
 * Holds a scene's geometry, materials and media and turns them into a two-level Embree scene: one
 * triangle scene per mesh, and a top-level scene that places them as instances. Adding meshes or
 * instances marks the scene unbuilt, and build() makes everything anew. build_reuse_geometry()
 * recompiles only the material tables while the Embree scenes still match the geometry. A changed
 * transform on a built scene is queued and reaches Embree in refit_ias(). Building, refitting and
 * changes to geometry or media are refused while a query runs, and tracing requires a built scene.
 */
#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/medium_regions.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvik::embree {

namespace {

// Embree wants the instance transform as a column-major 4x4.
void set_instance_transform(RTCGeometry geometry, const Transform3x4& m) {
    // Transform3x4 is row-major with the translation in m[3], m[7] and m[11]. Each group of four
    // below is one column, so the translation ends up in the last group, followed by 1.
    const float columns[16] = {m[0], m[4], m[8],  0, m[1], m[5], m[9],  0,
                               m[2], m[6], m[10], 0, m[3], m[7], m[11], 1};
    rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, columns);
}

// Throws std::runtime_error when Embree recorded an error on the device.
void check_device(RTCDevice device, const char* what) {
    // Reading the error also clears it, and Embree keeps the first one recorded, so the failure
    // reported may come from a call made earlier than the step named in what.
    const RTCError error = rtcGetDeviceError(device);
    if (error != RTC_ERROR_NONE) {
        throw std::runtime_error(std::string("Embree: ") + what + " failed (" + rtcGetErrorString(error) + ")");
    }
}

// Owns Embree scenes under construction, so that a failed build releases them.
struct SceneSet {
    RTCScene top = nullptr;
    std::vector<RTCScene> meshes;
    // Releases whatever is still held. build_embree_scenes takes the scenes over by nulling top
    // and swapping meshes for an empty list, after which nothing is left to release here.
    ~SceneSet() {
        for (RTCScene scene : meshes) {
            if (scene != nullptr) rtcReleaseScene(scene);
        }
        if (top != nullptr) rtcReleaseScene(top);
    }
};

}  // namespace

EmbreeSceneManager::EmbreeSceneManager() {
    // A null configuration string selects Embree's defaults. If this fails the constructor throws,
    // so the destructor never runs with a null device.
    device_ = rtcNewDevice(nullptr);
    if (device_ == nullptr) throw std::runtime_error("Failed to create Embree device");
}

EmbreeSceneManager::~EmbreeSceneManager() {
    release_embree_scenes();
    rtcReleaseDevice(device_);
}

// Clearing the list and nulling top_scene_ keeps a second call from releasing a handle twice; the
// destructor and every rebuild both come through here.
void EmbreeSceneManager::release_embree_scenes() {
    for (RTCScene scene : mesh_scenes_) rtcReleaseScene(scene);
    mesh_scenes_.clear();
    if (top_scene_ != nullptr) rtcReleaseScene(top_scene_);
    top_scene_ = nullptr;
}

// Callers run this before they modify any member, so a refused call leaves the scene as it was.
void EmbreeSceneManager::require_unpinned() const {
    if (active_queries_.load() > 0) {
        throw std::runtime_error(
            "Embree: the scene is in use by a running query; it cannot be built or changed until the query returns");
    }
}

// Both conditions are needed: after add_mesh the old top_scene_ still exists but no longer matches
// the geometry, and only built_ tells.
void EmbreeSceneManager::require_built() const {
    if (!built_ || top_scene_ == nullptr) throw std::runtime_error("Embree: build the scene before tracing rays");
}

// The old Embree scenes stay allocated until the next build replaces them. Clearing
// embree_scenes_current_ stops build_reuse_geometry from accepting them meanwhile.
void EmbreeSceneManager::mark_geometry_changed() {
    built_ = false;
    embree_scenes_current_ = false;
}

uint32_t EmbreeSceneManager::add_mesh(std::vector<Float3> vertices, std::vector<Float3> normals,
                                      std::vector<Int3> indices, int32_t material_id,
                                      std::vector<Float2> texcoords) {
    require_unpinned();
    const uint32_t id = geometry_.add_mesh(std::move(vertices), std::move(normals), std::move(indices),
                                           material_id, std::move(texcoords));
    // Reached only when geometry_ has accepted the mesh; if it throws, the flags keep their
    // values. The instance functions below follow the same order.
    mark_geometry_changed();
    return id;
}

int32_t EmbreeSceneManager::add_instance(int32_t mesh_id, float x, float y, float z, float scale) {
    require_unpinned();
    const int32_t id = geometry_.add_instance(mesh_id, x, y, z, scale);
    mark_geometry_changed();
    return id;
}

int32_t EmbreeSceneManager::add_instance_xform(int32_t mesh_id, const float* transform) {
    require_unpinned();
    const int32_t id = geometry_.add_instance_xform(mesh_id, transform);
    mark_geometry_changed();
    return id;
}

int64_t EmbreeSceneManager::add_instances_xform(int32_t mesh_id, const float* transforms, uint64_t n) {
    // An empty batch adds no instance, so it skips the running-query check and leaves the scene
    // built; geometry_ still supplies the return value.
    if (n == 0) return geometry_.add_instances_xform(mesh_id, transforms, n);
    require_unpinned();
    const int64_t first = geometry_.add_instances_xform(mesh_id, transforms, n);
    mark_geometry_changed();
    return first;
}

void EmbreeSceneManager::update_instance_transform(int32_t id, const Transform3x4& transform) {
    if (id < 0 || static_cast<size_t>(id) >= geometry_.instance_count()) {
        throw std::runtime_error("update_instance_transform: id out of range");
    }
    require_unpinned();
    const auto index = static_cast<size_t>(id);
    // True when the instance exists in the current top-level scene. Otherwise storing the
    // transform is enough, because the next build() reads it from geometry_.
    const bool attached = built_ && top_scene_ != nullptr && index < instance_geometry_ids_.size() &&
                          instance_geometry_ids_[index] != RTC_INVALID_GEOMETRY_ID;
    // Looked up before the transform is stored, so that a failure here changes neither geometry_
    // nor the queue.
    if (attached && rtcGetGeometry(top_scene_, instance_geometry_ids_[index]) == nullptr) {
        throw std::runtime_error("update_instance_transform: rtcGetGeometry returned null");
    }
    geometry_.set_instance_transform(index, transform);
    // Embree reads an instance's transform while traversing, so writing it
    // now would move hits before the top-level scene is recommitted, with
    // stale bounds. The write waits for refit_ias, which commits it with
    // the scene.
    if (attached) pending_transforms_.push_back(index);
}

void EmbreeSceneManager::set_emitter(int32_t type, const Float3& direction, int32_t spectral_offset) {
    emitter_.type = type;
    update_emitter_direction(direction);
    emitter_.spectral_offset = spectral_offset;
}

void EmbreeSceneManager::update_emitter_direction(const Float3& direction) {
    for (int k = 0; k < 3; ++k) emitter_.direction[k] = direction[k];
}

void EmbreeSceneManager::set_optical_turbid_media(std::span<const float> leaf_area_density,
                                                  std::span<const int32_t> leaf_angle_types,
                                                  std::span<const int32_t> orientations,
                                                  std::span<const float> leaf_characteristic_lengths,
                                                  std::span<const int32_t> material_medium_ids) {
    // A running query's filter reads the medium table.
    require_unpinned();
    media_.set_optical_turbid_media(leaf_area_density, leaf_angle_types, orientations, leaf_characteristic_lengths,
                                    material_medium_ids, materials_.table().size());
}

void EmbreeSceneManager::set_homogeneous_medium(int32_t medium, int32_t spectral_offset, float temperature,
                                                float extinction_majorant, float maximum_scattering) {
    require_unpinned();
    media_.set_homogeneous_medium(medium, spectral_offset, temperature, extinction_majorant, maximum_scattering);
}

// Before the first build there is no scene to ask, so the answer is the flag value for none.
RTCSceneFlags EmbreeSceneManager::top_scene_flags() const {
    return top_scene_ != nullptr ? rtcGetSceneFlags(top_scene_) : RTC_SCENE_FLAG_NONE;
}

RTCSceneFlags EmbreeSceneManager::mesh_scene_flags(size_t mesh) const {
    // Also thrown for every index before the first build, when mesh_scenes_ is empty.
    if (mesh >= mesh_scenes_.size()) throw std::out_of_range("invalid vector subscript");
    return rtcGetSceneFlags(mesh_scenes_[mesh]);
}

void EmbreeSceneManager::build() {
    require_unpinned();
    // Unbuilt until every step has succeeded: a failure must not leave a
    // scene that claims to be built on half-made tables.
    built_ = false;
    compile_material_tables();
    build_embree_scenes();
    compute_scene_bounds();
    // Counts geometry builds and refits that succeeded. build_reuse_geometry leaves it alone,
    // since neither the geometry nor the bounds change there.
    ++geometry_build_revision_;
    built_ = true;
}

void EmbreeSceneManager::build_reuse_geometry() {
    require_unpinned();
    // Tests embree_scenes_current_ and not built_, so a call whose material compilation failed can
    // be repeated without a full build.
    if (top_scene_ == nullptr || !embree_scenes_current_) {
        throw std::runtime_error(
            "build_reuse_geometry: no Embree scenes for the current geometry. Call build() first.");
    }
    built_ = false;
    compile_material_tables();
    built_ = true;
}

// Empties the emitter, sky, material, medium and field-program side but keeps the geometry and its
// Embree scenes, so that new materials can be followed by build_reuse_geometry().
void EmbreeSceneManager::clear_for_reuse() {
    require_unpinned();
    emitter_ = SceneEmitter{};
    sky_ = SkySettings{};
    materials_.clear();
    media_.clear();
    field_program_.clear();
    num_bands_ = 0;
    // The thermal settings belong to the material side; the per-primitive and
    // per-instance inputs and the process StateField table stay.
    primitive_inputs_.reset_modes();
    primitive_inputs_.reset_process_descriptor_base();
}

void EmbreeSceneManager::refit_ias() {
    require_unpinned();
    if (!built_) throw std::runtime_error("refit_ias: scene not built. Call build() first.");
    // The transform is read from geometry_, not from the queue, so an instance moved twice since
    // the last refit is written twice with its final transform.
    for (size_t index : pending_transforms_) {
        RTCGeometry instance = rtcGetGeometry(top_scene_, instance_geometry_ids_[index]);
        if (instance == nullptr) throw std::runtime_error("update_instance_transform: rtcGetGeometry returned null");
        set_instance_transform(instance, geometry_.instances()[index].transform);
        rtcCommitGeometry(instance);
    }
    pending_transforms_.clear();
    // Embree needs both commits: the one on each instance above, then this one, which updates the
    // top-level bounds. The mesh scenes are untouched, which makes this cheaper than build().
    rtcCommitScene(top_scene_);
    check_device(device_, "instance refit");
    compute_scene_bounds();
    ++geometry_build_revision_;
}

void EmbreeSceneManager::build_embree_scenes() {
    const auto& meshes = geometry_.meshes();
    const auto& instances = geometry_.instances();
    // Global primitive numbers are int32 everywhere downstream.
    uint64_t n_primitives = 0;
    // Counts instanced triangles, not stored ones: a mesh of 1000 triangles placed three times
    // counts 3000. The sum is 64-bit so that it cannot wrap before the test below.
    for (const SceneInstance& instance : instances) {
        n_primitives += meshes[static_cast<size_t>(instance.mesh_id)].indices.size();
    }
    if (n_primitives > static_cast<uint64_t>(INT32_MAX)) {
        throw std::overflow_error("Embree: the scene has more than 2147483647 instanced triangles");
    }

    // Boundary test: a mesh that bounds a homogeneous medium makes every
    // scene robust and enables the argument filters on boundary geometry.
    std::vector<int32_t> mesh_materials;
    mesh_materials.reserve(meshes.size());
    for (const SceneMesh& mesh : meshes) mesh_materials.push_back(mesh.material_id);
    const std::vector<OpticalTurbidMediumRecord>& media = media_.records();
    const MediumBoundaryBuildPlan plan = plan_medium_boundary_build(
        mesh_materials, media_.material_medium_ids(), MediumTableView{media.data(), media_.size()});

    // The new scenes belong to this object until all checks have passed. A throw before then
    // releases them and leaves the manager's present scenes in place.
    SceneSet fresh;
    fresh.top = rtcNewScene(device_);
    if (fresh.top == nullptr) check_device(device_, "rtcNewScene");
    if (plan.has_homogeneous_boundary) rtcSetSceneFlags(fresh.top, plan.top_level_flags);

    // With the space reserved, the push_back below cannot reallocate and throw between creating a
    // scene and handing it to fresh.
    fresh.meshes.reserve(meshes.size());
    for (size_t j = 0; j < meshes.size(); ++j) {
        const SceneMesh& mesh = meshes[j];
        RTCScene scene = rtcNewScene(device_);
        if (scene == nullptr) check_device(device_, "rtcNewScene");
        fresh.meshes.push_back(scene);
        if (plan.has_homogeneous_boundary) rtcSetSceneFlags(scene, plan.mesh_scene_flags[j]);
        RTCGeometry triangles = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_TRIANGLE);
        if (triangles == nullptr) check_device(device_, "rtcNewGeometry");
        if (plan.enable_argument_filter[j] != 0) rtcSetGeometryEnableFilterFunctionFromArguments(triangles, true);
        // Embree allocates the buffer and the geometry owns it; the data is copied in below and
        // must be complete before rtcCommitGeometry.
        auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(
            triangles, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), mesh.vertices.size()));
        auto* indices = static_cast<uint32_t*>(rtcSetNewGeometryBuffer(
            triangles, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(uint32_t), mesh.indices.size()));
        if (vertices == nullptr || indices == nullptr) {
            // The geometry is not attached to a scene yet, so SceneSet would not free it.
            // check_device then reports Embree's own error if there is one, and the throw after it
            // covers a null buffer without a recorded error.
            rtcReleaseGeometry(triangles);
            check_device(device_, "rtcSetNewGeometryBuffer");
            throw std::runtime_error("Embree: rtcSetNewGeometryBuffer failed");
        }
        for (size_t v = 0; v < mesh.vertices.size(); ++v) {
            for (int k = 0; k < 3; ++k) vertices[3 * v + k] = mesh.vertices[v][k];
        }
        for (size_t t = 0; t < mesh.indices.size(); ++t) {
            for (int k = 0; k < 3; ++k) indices[3 * t + k] = static_cast<uint32_t>(mesh.indices[t][k]);
        }
        rtcCommitGeometry(triangles);
        rtcAttachGeometry(scene, triangles);
        // Attaching gave the scene its own reference, so dropping this one leaves the scene as the
        // owner. The instance geometries below are handled the same way.
        rtcReleaseGeometry(triangles);
        // A mesh scene must be committed before the top-level scene that instances it, which is
        // why the meshes are finished first.
        rtcCommitScene(scene);
    }

    std::vector<uint32_t> geometry_ids;
    std::vector<InstanceLookup> lookup;
    geometry_ids.reserve(instances.size());
    lookup.reserve(instances.size());
    int32_t first_primitive = 0;
    for (const SceneInstance& instance : instances) {
        const auto mesh_index = static_cast<size_t>(instance.mesh_id);
        RTCGeometry geometry = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_INSTANCE);
        if (geometry == nullptr) check_device(device_, "rtcNewGeometry");
        rtcSetGeometryInstancedScene(geometry, fresh.meshes[mesh_index]);
        set_instance_transform(geometry, instance.transform);
        rtcCommitGeometry(geometry);
        geometry_ids.push_back(rtcAttachGeometry(fresh.top, geometry));
        rtcReleaseGeometry(geometry);
        // first_primitive is the running sum of the triangles of all earlier instances: instances
        // with 100, 50 and 100 triangles get 0, 100 and 150. The count check at the top keeps the
        // sum within int32_t.
        lookup.push_back({instance.mesh_id, meshes[mesh_index].material_id, first_primitive});
        first_primitive += static_cast<int32_t>(meshes[mesh_index].indices.size());
    }
    rtcCommitScene(fresh.top);
    check_device(device_, "scene build");

    // Queries read the instance index from the top-level geometry id; a
    // fresh scene numbers its geometries in attach order.
    for (size_t i = 0; i < geometry_ids.size(); ++i) {
        if (geometry_ids[i] != i) throw std::runtime_error("Embree: unexpected instance geometry id");
    }

    // All checks are behind this point, so the old scenes can go. The list is then empty, and the
    // swap below hands that empty list to fresh.
    release_embree_scenes();
    top_scene_ = fresh.top;
    fresh.top = nullptr;
    mesh_scenes_.swap(fresh.meshes);
    instance_geometry_ids_ = std::move(geometry_ids);
    instance_lookup_ = std::move(lookup);
    // The new instances were created with the transforms now in geometry_, so queued updates have
    // nothing left to do.
    pending_transforms_.clear();
    has_homogeneous_boundary_ = plan.has_homogeneous_boundary;
    embree_scenes_current_ = true;
}

// Boxes each instance by transforming the eight corners of its mesh's box, not every vertex. The
// result encloses the mesh but can be larger than needed: a disc of radius 1 turned by 45 degrees
// in its plane gets bounds of about 1.414 instead of 1.
void EmbreeSceneManager::compute_scene_bounds() {
    const auto& meshes = geometry_.meshes();
    const auto& instances = geometry_.instances();
    // Without this case the start values would remain, giving a box whose minimum of 1e30 lies
    // above its maximum of -1e30.
    if (instances.empty()) {
        bounds_min_ = {0, 0, 0};
        bounds_max_ = {0, 0, 0};
        return;
    }
    Float3 lo{1e30f, 1e30f, 1e30f};
    Float3 hi{-1e30f, -1e30f, -1e30f};
    for (const SceneInstance& instance : instances) {
        const SceneMesh& mesh = meshes[static_cast<size_t>(instance.mesh_id)];
        // Starting from vertex 0 relies on every instanced mesh having at least one vertex.
        Float3 box_lo = mesh.vertices[0];
        Float3 box_hi = mesh.vertices[0];
        for (const Float3& v : mesh.vertices) {
            for (int k = 0; k < 3; ++k) {
                box_lo[k] = std::min(box_lo[k], v[k]);
                box_hi[k] = std::max(box_hi[k], v[k]);
            }
        }
        for (int corner = 0; corner < 8; ++corner) {
            // The three bits of corner choose the low or high side for x, y and z: corner 5 is
            // binary 101, so it takes high x, low y and high z.
            const Float3 p{(corner & 1) ? box_hi[0] : box_lo[0], (corner & 2) ? box_hi[1] : box_lo[1],
                           (corner & 4) ? box_hi[2] : box_lo[2]};
            const Float3 w = transform_point(instance.transform, p);
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], w[k]);
                hi[k] = std::max(hi[k], w[k]);
            }
        }
    }
    bounds_min_ = lo;
    bounds_max_ = hi;
}

}  // namespace orvik::embree
