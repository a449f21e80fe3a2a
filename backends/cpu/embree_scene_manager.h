// EmbreeSceneManager: the scene object of _trace_cpu.
//
// It holds the backend-neutral scene description (geometry, emitter, sensor,
// skies, repetition) as members and its own Embree device, with one Embree
// scene per mesh and a top-level scene of instances. Python owns it; the
// device and every Embree scene are released with it.
//
// Built state: build() makes the Embree scenes match the geometry tables.
// Adding a mesh or an instance makes the scene unbuilt again, so that no
// query or simulation runs on Embree scenes that miss part of the geometry.
//
// Queries (embree_scene_queries.cpp) only read the scene and may run on any
// number of threads at once. A batch query that runs without the Python
// interpreter lock pins the scene (QueryPin); while pinned, every operation
// that changes the geometry or the Embree scenes refuses with
// std::runtime_error instead of pulling the scenes away under the query.
#pragma once

#include "core/device/constants.h"
#include "core/device/repetitive_tile.h"
#include "core/device/vec3.h"
#include "core/field_program_native.h"
#include "core/ray_query.h"
#include "core/scene_geometry.h"
#include "core/scene_materials.h"
#include "core/scene_media.h"
#include "core/scene_primitive_inputs.h"
#include "core/scene_settings.h"
#include "core/world_triangles.h"

#include <embree4/rtcore.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvik::embree {

class EmbreeSceneManager {
public:
    // Creates the Embree device; throws std::runtime_error "Failed to create
    // Embree device" when Embree cannot.
    EmbreeSceneManager();
    ~EmbreeSceneManager();
    EmbreeSceneManager(const EmbreeSceneManager&) = delete;
    EmbreeSceneManager& operator=(const EmbreeSceneManager&) = delete;

    // --- Geometry (validated by SceneGeometry; see core/scene_geometry.h) ---
    // Each returns the index of the (first) new mesh or instance and leaves
    // the scene unbuilt; an empty instance batch changes nothing.
    uint32_t add_mesh(std::vector<Float3> vertices, std::vector<Float3> normals, std::vector<Int3> indices,
                      int32_t material_id, std::vector<Float2> texcoords);
    int32_t add_instance(int32_t mesh_id, float x, float y, float z, float scale);
    int32_t add_instance_xform(int32_t mesh_id, const float* transform);
    int64_t add_instances_xform(int32_t mesh_id, const float* transforms, uint64_t n);

    // Returns the mesh and instance tables.
    const SceneGeometry& geometry() const { return geometry_; }
    // Returns the number of instances.
    int32_t num_instances() const { return static_cast<int32_t>(geometry_.instance_count()); }
    // Returns true when at least one mesh was added.
    bool has_meshes() const { return geometry_.mesh_count() > 0; }
    // Returns the global primitive count (triangles summed over instances).
    uint32_t n_primitives() const { return geometry_.n_primitives(); }
    // Returns the triangle count of each instance's mesh, in instance order.
    std::vector<int32_t> instance_triangle_counts() const { return geometry_.instance_triangle_counts(); }

    // --- Materials, spectral parameters, textures (core/scene_materials.h) ---
    // Appends a material as given and returns its index.
    int32_t add_material(int32_t type, int32_t offset, int32_t energy_policy, uint32_t surface_model_id) {
        return materials_.table().add(type, offset, energy_policy, surface_model_id);
    }
    // The checked form behind Python's add_material; returns the new index.
    int32_t add_material(int32_t type, int32_t offset, std::span<const float> scalar_params, int32_t energy_policy,
                         std::string_view surface_id) {
        return materials_.table().add_checked(type, offset, scalar_params, energy_policy, surface_id);
    }
    // Replaces the whole spectral parameter table.
    void upload_spectral_params(std::vector<float> values) { materials_.spectral_parameters().upload(std::move(values)); }
    // Adds a tabulated texture (encoding 0); returns its (possibly existing) index.
    uint32_t add_texture2d(TextureInput input) {
        input.encoding = kTextureEncodingTabulated;
        return materials_.textures().add_texture(input);
    }
    // Adds an RGB texture through its RGB2Spec model; returns its index.
    uint32_t add_rgb_texture2d(const RgbTextureInput& input) { return materials_.textures().add_rgb2spec_texture(input); }
    void bind_material_texture(int32_t material_id, int32_t quantity, int32_t resource_id, int32_t fallback_kind,
                               float fallback_value) {
        materials_.textures().bind_material_texture(material_id, quantity, resource_id, fallback_kind, fallback_value);
    }
    const SceneMaterials& materials() const { return materials_; }

    // --- Optical turbid media (core/scene_media.h) ---
    // Replaces the medium table and the per-material medium ids, checked
    // against the current material count (build_optical_turbid_media's
    // errors; nothing changes then). Takes effect on the Embree scenes' flags
    // at the next build().
    void set_optical_turbid_media(std::span<const float> leaf_area_density, std::span<const int32_t> leaf_angle_types,
                                  std::span<const int32_t> orientations,
                                  std::span<const float> leaf_characteristic_lengths,
                                  std::span<const int32_t> material_medium_ids);
    // Turns one medium into a homogeneous medium (SceneMedia's checks).
    void set_homogeneous_medium(int32_t medium, int32_t spectral_offset, float temperature,
                                float extinction_majorant, float maximum_scattering);
    // Returns the number of media.
    int32_t num_optical_turbid_media() const { return media_.size(); }
    // Returns a copy of the per-material medium ids (empty before the first set).
    std::vector<int32_t> material_medium_ids() const { return media_.material_medium_ids(); }
    // Returns medium `medium`; throws std::out_of_range "invalid vector subscript".
    const OpticalTurbidMediumRecord& optical_turbid_medium(int32_t medium) const { return media_.medium(medium); }
    // The free path (m) through the listed media; see SceneMedia.
    FreePathSample sample_combined_free_path(std::span<const int32_t> active_medium_ids,
                                             std::span<const float> direction, float distance_sample,
                                             float selection_sample) const {
        return media_.sample_combined_free_path(active_medium_ids, direction, distance_sample, selection_sample);
    }
    // The hotspot-corrected transmittance (dimensionless); see SceneMedia.
    float conditional_hotspot_transmittance(int32_t medium, float optical_depth, float initial_medium_distance,
                                            float observation_distance, std::span<const float> source_direction,
                                            std::span<const float> observation_direction) const {
        return media_.conditional_hotspot_transmittance(medium, optical_depth, initial_medium_distance,
                                                        observation_distance, source_direction, observation_direction);
    }
    const SceneMedia& media() const { return media_; }

    // Replaces instance id's transform (row-major 3x4) in the tables at once;
    // queries see it after the next refit_ias() or build(). Throws
    // std::runtime_error "update_instance_transform: id out of range".
    void update_instance_transform(int32_t id, const Transform3x4& transform);

    // --- Build ---
    // Compiles the material tables, (re)creates every Embree scene from the
    // tables, records the bounds and advances the geometry build revision. A
    // failure leaves the scene unbuilt.
    void build();
    // Recompiles the material tables against the kept Embree scenes (after
    // clear_for_reuse); revision and bounds stay. Throws std::runtime_error
    // when there are no Embree scenes for the current geometry.
    void build_reuse_geometry();
    // Drops the material side of the scene (emitter, skies, bands, the
    // optical turbid media and the tables that other parts of the scene
    // add); keeps the geometry, the
    // Embree scenes, the built flag, the revision, sensor and repetition.
    void clear_for_reuse();
    // Recommits the top-level scene (taking in updated instance transforms),
    // recomputes the bounds and advances the revision. Throws
    // std::runtime_error "refit_ias: scene not built. Call build() first.".
    void refit_ias();

    // Returns true when the Embree scenes match the current geometry.
    bool is_built() const { return built_; }
    // Returns when the scene is built; else throws std::runtime_error
    // "Embree: build the scene before tracing rays". Every batch query and
    // kernel entry calls it before tracing.
    void require_built() const;
    // Returns true when the last build found a mesh bounding a homogeneous
    // medium: every scene was then built robust, with argument filters on
    // the medium-boundary geometry.
    bool has_homogeneous_boundary() const { return has_homogeneous_boundary_; }
    // Returns the Embree flags of the last build's top-level scene
    // (RTC_SCENE_FLAG_NONE before the first build).
    RTCSceneFlags top_scene_flags() const;
    // Returns the Embree flags of mesh `mesh`'s scene of the last build;
    // throws std::out_of_range "invalid vector subscript" outside them.
    RTCSceneFlags mesh_scene_flags(size_t mesh) const;
    // Returns the number of builds and instance refits so far.
    uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    // Scene bounds of the last build, world units (0 before the first).
    float max_height() const { return bounds_max_[2]; }
    float min_height() const { return bounds_min_[2]; }
    const Float3& bounds_min() const { return bounds_min_; }
    const Float3& bounds_max() const { return bounds_max_; }

    // --- Bands, emitter, sensor, sky, repetition ---
    // Stored without a check (the kernels judge it).
    void set_num_bands(int32_t num_bands) { num_bands_ = num_bands; }
    // Returns the band count (1 on a new scene).
    int32_t num_bands() const { return num_bands_; }

    // Writes type, direction and offset over the emitter; the reserved words stay zero.
    void set_emitter(int32_t type, const Float3& direction, int32_t spectral_offset);
    void update_emitter_direction(const Float3& direction);
    const SceneEmitter& emitter() const { return emitter_; }

    void set_sensor(const SensorDescription& sensor) { sensor_ = sensor; }
    void set_terrain_following(bool enabled) { terrain_following_ = enabled; }
    const SensorDescription& sensor() const { return sensor_; }
    bool terrain_following() const { return terrain_following_; }

    void set_sky(int32_t spectral_offset) { sky_.set_isotropic(spectral_offset); }
    void set_directional_sky(int32_t spectral_offset) { sky_.set_directional(spectral_offset); }
    void set_hw_sky(int32_t spectral_offset, float sun_x, float sun_y, float sun_z) {
        sky_.set_hosek_wilkie(spectral_offset, sun_x, sun_y, sun_z);
    }
    const SkySettings& sky() const { return sky_; }

    void set_repetitive(int32_t num_repetitions, float scene_x_size, float scene_y_size) {
        repetition_ = {num_repetitions, scene_x_size, scene_y_size};
    }
    const RepetitionSettings& repetition() const { return repetition_; }

    // Height of the flux measurement plane, world units (0 on a new scene).
    void set_measurement_plane(float height) { measurement_plane_height_ = height; }
    float measurement_plane_height() const { return measurement_plane_height_; }

    // --- Field-program requirements of the compiler (core/field_program_native.h) ---
    backend::FieldProgramState& field_program_state() { return field_program_; }
    const backend::FieldProgramState& field_program_state() const { return field_program_; }
    // Returns the stored compiler record; throws the mismatch "native scene
    // has no compiler Field requirements" when none was set.
    const backend::FieldProgramRequirements& compiler_field_requirements() const {
        return field_program_.compiler_requirements();
    }

    // Returns the scene's own Embree device.
    RTCDevice device() const { return device_; }
    // Returns the committed top-level scene of the last build (null before
    // it), for queries that call Embree directly.
    RTCScene top_level_scene() const { return top_scene_; }

    // --- Queries (thread-safe on a built scene; distances in units of the
    // direction's length) ---

    // Returns the closest hit between tmin and tmax. With
    // skip_near_boundaries the ray starts kRayStart behind origin and medium
    // boundaries met within kRayStart of origin are passed over.
    ClosestHit intersect_closest(Vec3f origin, Vec3f direction, float tmin, float tmax, bool skip_near_boundaries) const;
    // Returns true when anything lies between kRayStart and distance.
    bool occluded(Vec3f origin, Vec3f direction, float distance) const;
    // Returns one hit per ray, in input order, tracing on num_threads
    // threads (0: one per available hardware thread). Throws
    // std::runtime_error "Embree: build the scene before tracing rays" on an
    // unbuilt scene, whatever the number of rays.
    std::vector<ClosestHit> trace_closest(const std::vector<QueryRay>& rays, unsigned num_threads = 0) const;
    // As above, writing hit i into row i of the columns.
    void trace_closest(const std::vector<QueryRay>& rays, const ClosestHitColumns& out,
                       unsigned num_threads = 0) const;
    // Returns the nearest wall of the repeated tile ahead (1e16, -1 for none).
    WallDistance repetitive_wall_distance(Vec3f origin, Vec3f direction) const;

    // --- Flat per-primitive views of the current geometry ---
    // Returns true: the views are computed from the tables on every call.
    bool is_populate_primitive_soa() const { return true; }
    // Accepted and ignored (there are no stored per-primitive arrays to switch).
    void set_populate_primitive_soa(bool /*enabled*/) {}
    std::vector<WorldTriangle> collect_world_triangles() const { return orvik::collect_world_triangles(geometry_); }
    // Returns the areas (world units squared), in global primitive order.
    std::vector<float> get_primitive_areas() const;
    // Returns the material ids, in global primitive order.
    std::vector<int32_t> get_primitive_mat_ids() const;
    // Returns 0 then the running triangle sums of the instances.
    std::vector<int32_t> get_instance_primitive_offsets() const { return geometry_.instance_primitive_offsets(); }
    // Returns the triangles summed over the meshes (each mesh once).
    uint32_t total_triangles() const { return geometry_.total_mesh_triangles(); }

    // Keeps the scene's geometry and Embree scenes in place while a query
    // runs without the interpreter lock.
    class QueryPin {
    public:
        explicit QueryPin(const EmbreeSceneManager& scene) : scene_(scene) { scene_.active_queries_.fetch_add(1); }
        ~QueryPin() { scene_.active_queries_.fetch_sub(1); }
        QueryPin(const QueryPin&) = delete;
        QueryPin& operator=(const QueryPin&) = delete;

    private:
        const EmbreeSceneManager& scene_;
    };

    // Per-instance data recorded by the last build.
    struct InstanceLookup {
        int32_t mesh_id;
        int32_t material_id;
        int32_t first_primitive;  // global number of the instance's first triangle
    };
    // Returns one entry per instance attached by the last build.
    const std::vector<InstanceLookup>& instance_lookup() const { return instance_lookup_; }

    // --- Thermal and SIF inputs (checked and published by ScenePrimitiveInputs) ---
    // Returns the per-primitive and per-instance inputs, the thermal and
    // SIF-only modes and the process StateField table.
    ScenePrimitiveInputs& primitive_inputs() { return primitive_inputs_; }
    const ScenePrimitiveInputs& primitive_inputs() const { return primitive_inputs_; }
    // Rewrites the process StateField binding rows, which follow the material
    // rows of the PropertyField table, after a temperature or SIF change.
    void upload_process_field_descriptors() {
        primitive_inputs_.upload_process_field_descriptors(materials_.property_fields());
    }

private:
    // Throws std::runtime_error while a pinned query runs on this scene.
    void require_unpinned() const;
    // Geometry changed: the Embree scenes no longer match it.
    void mark_geometry_changed();
    void build_embree_scenes();
    void compute_scene_bounds();
    void release_embree_scenes();
    // Material-side steps of build and build_reuse_geometry: compiles the
    // material closures and texture bindings into new tables and makes them
    // the scene's only when the whole compile succeeded, so a refused compile
    // leaves the previous tables (and their closure indices) intact.
    void compile_material_tables() {
        CompiledMaterialTables compiled = materials_.compile(num_bands_, primitive_inputs_.thermal_mode());
        primitive_inputs_.register_process_fields(compiled.fields);
        materials_.commit(std::move(compiled));
    }
    // Medium index that material_id bounds, or -1.
    int32_t boundary_medium_of_material(int32_t material_id) const {
        return media_.boundary_medium_of_material(material_id);
    }
    static void medium_boundary_skip_filter(const RTCFilterFunctionNArguments* args);
    // Runs the batch query, calling sink(i, hit) for every ray on the worker
    // threads.
    template <class Sink>
    void for_each_closest_hit(const std::vector<QueryRay>& rays, unsigned num_threads, const Sink& sink) const;

    RTCDevice device_ = nullptr;

    SceneGeometry geometry_;
    SceneEmitter emitter_{};
    SensorDescription sensor_{};
    bool terrain_following_ = false;
    int32_t num_bands_ = 1;
    SkySettings sky_;
    SceneMaterials materials_;
    SceneMedia media_;
    RepetitionSettings repetition_;
    float measurement_plane_height_ = 0;
    backend::FieldProgramState field_program_;

    bool built_ = false;
    uint64_t geometry_build_revision_ = 0;
    Float3 bounds_min_{0, 0, 0};
    Float3 bounds_max_{0, 0, 0};

    RTCScene top_scene_ = nullptr;
    std::vector<RTCScene> mesh_scenes_;
    std::vector<uint32_t> instance_geometry_ids_;  // RTC_INVALID_GEOMETRY_ID until attached
    std::vector<InstanceLookup> instance_lookup_;
    // Instances whose new transform reaches Embree at the next refit_ias.
    std::vector<size_t> pending_transforms_;
    bool has_homogeneous_boundary_ = false;
    // True while the Embree scenes were made from the current geometry.
    bool embree_scenes_current_ = false;
    mutable std::atomic<int> active_queries_{0};

    ScenePrimitiveInputs primitive_inputs_{"Embree"};
};

}  // namespace orvik::embree
