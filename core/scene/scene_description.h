// SceneDescription: the backend-neutral scene every scene manager holds —
// geometry, materials, media, emitter, sensor, skies, repetition, the
// measurement plane, the field-program state and the per-primitive inputs —
// with its built flag, revision and bounds.
//
// Every setter checks its arguments itself, so a refused call changes
// nothing. Adding a mesh or an instance makes the scene unbuilt again.
// build() compiles the material tables and makes the geometry tables that
// tables() hands to kernels; a backend adds its acceleration structures by
// overriding the accelerator hooks.
//
// A running query or simulation pins the scene (QueryPin); while pinned,
// and while another thread's call holds the scene's call gate, every
// operation that changes the scene refuses with std::runtime_error. The
// tables kernels read point into the scene, so an edit in the middle of a
// run (from a progress callback or another thread) would free them.
#pragma once

#include "core/field_program_native.h"
#include "core/runtime/call_gate.h"
#include "core/device/repetitive_tile.h"
#include "core/device/vec3.h"
#include "core/scene/geometry.h"
#include "core/scene/instance_transform.h"
#include "core/scene/materials.h"
#include "core/scene/media.h"
#include "core/scene/primitive_inputs.h"
#include "core/scene/scene_tables.h"
#include "core/scene/settings.h"
#include "core/scene/world_triangles.h"
#include "turbid/scene_tables.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// The geometry-derived arrays behind SceneTables, made in one pass over the
// instances.
struct GeometryTables {
    std::vector<MeshTable> meshes;
    std::vector<InstanceRecord> instances;
    std::vector<int32_t> instance_primitive_offsets;  // instances + 1
    std::vector<WorldTriangle> triangles;
    std::vector<float> primitive_areas;
    std::vector<int32_t> primitive_material_ids;
};

// Returns the tables of `geometry`. Throws std::overflow_error "<label>: the
// scene has more than 2147483647 instanced triangles" past the int32 numbering.
GeometryTables make_geometry_tables(const SceneGeometry& geometry, const std::string& label);

// Throws std::invalid_argument "<name> <id> is neither -1 nor an instance
// (<count> instances)" unless id is -1 or an instance index.
void check_optional_instance_id(const char* name, int32_t id, int32_t instance_count);

class SceneDescription {
public:
    // `backend_label` ("Embree", "Vulkan") starts the messages of the scene.
    explicit SceneDescription(std::string backend_label);
    virtual ~SceneDescription() = default;
    SceneDescription(const SceneDescription&) = delete;
    SceneDescription& operator=(const SceneDescription&) = delete;

    // --- Geometry (validated by SceneGeometry) ---
    // Each returns the index of the (first) new mesh or instance and leaves
    // the scene unbuilt; an empty instance batch changes nothing.
    uint32_t add_mesh(std::vector<Float3> vertices, std::vector<Float3> normals, std::vector<Int3> indices,
                      int32_t material_id, std::vector<Float2> texcoords);
    int32_t add_instance(int32_t mesh_id, float x, float y, float z, float scale);
    int32_t add_instance_xform(int32_t mesh_id, const float* transform);
    int64_t add_instances_xform(int32_t mesh_id, const float* transforms, uint64_t n);
    // Replaces instance id's transform (row-major 3x4) in the tables at once;
    // the accelerator takes it in at the next refit_ias() or build(). Throws
    // std::runtime_error "update_instance_transform: id out of range".
    void update_instance_transform(int32_t id, const Transform3x4& transform);

    const SceneGeometry& geometry() const { return geometry_; }
    int32_t num_instances() const { return static_cast<int32_t>(geometry_.instance_count()); }
    bool has_meshes() const { return geometry_.mesh_count() > 0; }
    // Triangles summed over instances (the global primitive count).
    uint32_t n_primitives() const { return geometry_.n_primitives(); }
    // Triangles summed over the meshes, each mesh once.
    uint32_t total_triangles() const { return geometry_.total_mesh_triangles(); }
    std::vector<int32_t> instance_triangle_counts() const { return geometry_.instance_triangle_counts(); }
    // Returns 0 then the running triangle sums of the instances.
    std::vector<int32_t> get_instance_primitive_offsets() const { return geometry_.instance_primitive_offsets(); }

    // --- Per-primitive views, global primitive order ---
    std::vector<float> get_primitive_areas() const;  // world units squared
    std::vector<int32_t> get_primitive_mat_ids() const;
    // The world triangles of the current geometry (of the last build when it
    // still matches, else made now).
    const std::vector<WorldTriangle>& world_triangles() const { return current_geometry_tables().triangles; }

    // --- Materials, spectral parameters, textures ---
    // Appends a material as given and returns its index.
    int32_t add_material(int32_t type, int32_t offset, int32_t energy_policy, uint32_t surface_model_id) {
        require_unpinned();
        material_tables_dirty_ = true;
        return materials_.table().add(type, offset, energy_policy, surface_model_id);
    }
    // The checked form behind Python's add_material; returns the new index.
    int32_t add_material(int32_t type, int32_t offset, std::span<const float> scalar_params, int32_t energy_policy,
                         std::string_view surface_id) {
        require_unpinned();
        const int32_t index = materials_.table().add_checked(type, offset, scalar_params, energy_policy, surface_id);
        material_tables_dirty_ = true;
        return index;
    }
    // Replaces the whole spectral parameter table.
    void upload_spectral_params(std::vector<float> values) {
        require_unpinned();
        materials_.spectral_parameters().upload(std::move(values));
    }
    // Overwrites values offset .. offset + n - 1 (SpectralParameterTable::update).
    void update_spectral_params(int64_t offset, std::span<const float> values) {
        require_unpinned();
        materials_.spectral_parameters().update(offset, values);
    }
    // Adds a tabulated texture (encoding 0); returns its (possibly existing) index.
    uint32_t add_texture2d(TextureInput input) {
        require_unpinned();
        input.encoding = kTextureEncodingTabulated;
        const uint32_t index = materials_.textures().add_texture(input);
        material_tables_dirty_ = true;
        return index;
    }
    // Adds an RGB texture through its RGB2Spec model; returns its index.
    uint32_t add_rgb_texture2d(const RgbTextureInput& input) {
        require_unpinned();
        const uint32_t index = materials_.textures().add_rgb2spec_texture(input);
        material_tables_dirty_ = true;
        return index;
    }
    void bind_material_texture(int32_t material_id, int32_t quantity, int32_t resource_id, int32_t fallback_kind,
                               float fallback_value) {
        require_unpinned();
        materials_.textures().bind_material_texture(material_id, quantity, resource_id, fallback_kind, fallback_value);
        material_tables_dirty_ = true;
    }
    const SceneMaterials& materials() const { return materials_; }

    // --- Optical turbid media ---
    // Replaces the medium table and the per-material medium ids, checked
    // against the current material count (nothing changes on a refusal).
    // The accelerator sees the boundaries at the next build().
    void set_optical_turbid_media(std::span<const float> leaf_area_density, std::span<const int32_t> leaf_angle_types,
                                  std::span<const int32_t> orientations,
                                  std::span<const float> leaf_characteristic_lengths,
                                  std::span<const int32_t> material_medium_ids);
    // Turns one medium into a homogeneous medium (SceneMedia's checks).
    void set_homogeneous_medium(int32_t medium, int32_t spectral_offset, float temperature, float extinction_majorant,
                                float maximum_scattering);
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

    // --- Build ---
    // Compiles the material tables, makes the geometry tables and the
    // accelerator, records the bounds and advances the build revision. A
    // failure leaves the scene unbuilt.
    void build();
    // Recompiles the material tables against the kept geometry tables and
    // accelerator (after clear_for_reuse); revision and bounds stay. Throws
    // std::runtime_error when the accelerator does not match the geometry.
    void build_reuse_geometry();
    // Drops the material side of the scene (emitter, skies, bands, the
    // optical turbid media and the tables other parts of the scene add) and
    // leaves the scene unbuilt until build_reuse_geometry() or build(); keeps
    // the geometry, the accelerator, the revision, sensor and repetition.
    void clear_for_reuse();
    // Takes updated instance transforms into the accelerator, recomputes the
    // bounds and advances the revision. Throws std::runtime_error
    // "refit_ias: scene not built. Call build() first.".
    void refit_ias();

    // Refuses, before any work, settings that can only give a wrong result:
    // spectral offsets and material ids outside their tables, non-finite
    // values in the spectral blocks the sun, the skies and the registered
    // Surfaces read, Lambertian and diffuse-transmitter optics outside [0, 1]
    // (reflectance plus transmittance above 1 unless the material's energy
    // policy is 1), non-finite instance transforms, unknown sensor types,
    // negative sensor sizes, non-finite camera settings and a repeated tile
    // no wider than the float spacing at the scene's farthest coordinate in
    // its direction (nor than the smallest normal float). The setters store
    // values as given and a simulation reads them at its start, so every
    // simulation calls this before it starts. Throws std::invalid_argument
    // naming the setter and the value.
    void check_settings() const;
    // Returns the warning of a run that scatters sunlight and skylight from
    // the scene's surfaces (images, BRF, photons, LiDAR, the shortwave energy
    // balances) when an instanced surface that is no medium boundary has a
    // numbered type 0, 1 or 13, which those runs do not shade: "optical runs
    // scatter no light from the numbered material types: material <i> (type
    // <t>, as "<surface_id>"), ... absorb all that reaches them; ..."; empty
    // otherwise.
    std::string unshaded_surface_warning() const;
    // The part of check_settings the geometry queries run (primitive areas,
    // normals and geometry, bounds, closest hits): throws
    // std::invalid_argument "add_instance: the transform of instance <i> must
    // be finite" (or "... places its mesh beyond 1e9 of the origin", or
    // "... must be invertible", where transform_fault finds it singular),
    // checked in that order, for the first instance whose stored transform is
    // not.
    void check_instance_transforms() const;

    // Compiles the material tables when a material, texture, binding, the
    // band count, the thermal mode or a process StateField changed since the
    // last compile (build() compiles too); returns whether it compiled. On a
    // failure the tables stay as they were and the next call tries again.
    bool refresh_material_tables();
    // Returns the number of material compiles so far.
    uint64_t material_compile_count() const { return material_compile_count_; }

    bool is_built() const { return built_; }
    // Returns when the scene is built; else throws std::runtime_error
    // "<label>: build the scene before tracing rays".
    void require_built() const;
    // Returns the number of builds and instance refits so far.
    uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    // Scene bounds of the last build, world units (0 before the first).
    float max_height() const { return bounds_max_[2]; }
    float min_height() const { return bounds_min_[2]; }
    const Float3& bounds_min() const { return bounds_min_; }
    const Float3& bounds_max() const { return bounds_max_; }

    // Returns the views kernels read. The geometry views are those of the
    // last build (empty while the scene is unbuilt); everything stays valid
    // until the scene changes.
    SceneTables tables() const;

    // --- Bands, emitter, sensor, sky, repetition (stored as given) ---
    // A band count below 1 could give no result: refused at once with
    // std::invalid_argument "num_bands must be positive", the count kept.
    void set_num_bands(int32_t num_bands) {
        require_unpinned();
        if (num_bands < 1) throw std::invalid_argument("num_bands must be positive");
        num_bands_ = num_bands;
        material_tables_dirty_ = true;
    }
    int32_t num_bands() const { return num_bands_; }

    // Writes type, direction and offset over the emitter; the reserved words
    // stay zero. The direction is stored as its unit vector (as given when it
    // is one to float precision); a zero or non-finite one is refused with
    // std::invalid_argument "set_emitter: the sun direction must be ..."
    // ("update_emitter_direction: ..."), the emitter left as it was.
    void set_emitter(int32_t type, const Float3& direction, int32_t spectral_offset);
    void update_emitter_direction(const Float3& direction);
    const SceneEmitter& emitter() const { return emitter_; }

    void set_sensor(const SensorDescription& sensor) {
        require_unpinned();
        sensor_ = sensor;
    }
    // Swaps the sensor for a kernel that renders views of its own (the BRF)
    // while its own run holds the pin; callers edit through set_sensor.
    void set_run_sensor(const SensorDescription& sensor) { sensor_ = sensor; }
    void set_terrain_following(bool enabled) {
        require_unpinned();
        terrain_following_ = enabled;
    }
    const SensorDescription& sensor() const { return sensor_; }
    bool terrain_following() const { return terrain_following_; }

    void set_sky(int32_t spectral_offset) {
        require_unpinned();
        sky_.set_isotropic(spectral_offset);
    }
    void set_directional_sky(int32_t spectral_offset) {
        require_unpinned();
        sky_.set_directional(spectral_offset);
    }
    // Stores the unit vector of the sun direction; refuses one that is zero
    // or not finite ("set_hw_sky: the sun direction must be ...").
    void set_hw_sky(int32_t spectral_offset, float sun_x, float sun_y, float sun_z);
    const SkySettings& sky() const { return sky_; }

    void set_repetitive(int32_t num_repetitions, float scene_x_size, float scene_y_size) {
        require_unpinned();
        repetition_ = {num_repetitions, scene_x_size, scene_y_size};
    }
    const RepetitionSettings& repetition() const { return repetition_; }
    // Returns the nearest wall of the repeated tile ahead (1e16, -1 for none).
    WallDistance repetitive_wall_distance(Vec3f origin, Vec3f direction) const;

    // Height of the flux measurement plane, world units (0 on a new scene).
    void set_measurement_plane(float height) {
        require_unpinned();
        measurement_plane_height_ = height;
    }
    float measurement_plane_height() const { return measurement_plane_height_; }

    // --- Field-program requirements of the compiler ---
    // The mutable accessors refuse while a query runs, like every edit.
    backend::FieldProgramState& field_program_state() {
        require_unpinned();
        return field_program_;
    }
    const backend::FieldProgramState& field_program_state() const { return field_program_; }
    // Returns the stored compiler record; throws the mismatch "native scene
    // has no compiler Field requirements" when none was set.
    const backend::FieldProgramRequirements& compiler_field_requirements() const {
        return field_program_.compiler_requirements();
    }

    // --- Thermal and SIF inputs (checked and published by ScenePrimitiveInputs) ---
    ScenePrimitiveInputs& primitive_inputs() {
        require_unpinned();
        return primitive_inputs_;
    }
    const ScenePrimitiveInputs& primitive_inputs() const { return primitive_inputs_; }
    // Rewrites the process StateField binding rows, which follow the material
    // rows of the PropertyField table, after a temperature or SIF change.
    void upload_process_field_descriptors() {
        primitive_inputs_.upload_process_field_descriptors(materials_.property_fields());
    }

    // Installs primitive inputs staged on a copy of primitive_inputs()
    // together with the PropertyField rows their slots were registered into
    // (staged on a copy of the scene's rows); cannot fail. The caller gets
    // the previous inputs and rows back.
    void swap_staged_primitive_inputs(ScenePrimitiveInputs& staged, std::vector<PropertyField>& rows) noexcept {
        std::swap(primitive_inputs_, staged);
        materials_.property_fields().swap(rows);
    }

    // --- Turbid domains, states and fields (changed only by a backend's commit) ---
    const turbid::TurbidSceneTables& turbid_tables() const { return turbid_; }

    // The scene serves one call at a time: a call from another thread waits
    // at this gate (the bindings hold it for the whole call), so the scene
    // state a backend keeps between calls is never shared by two runs.
    CallGate& call_gate() const { return call_gate_; }

    // An edit's hold of the call gate: refused with the edit guard's error
    // while another thread's call holds it, so that an edit never waits for
    // a run and a run never sees an edit; the edit itself may then run
    // without the interpreter lock (a build), other threads' calls waiting.
    class EditTurn {
    public:
        explicit EditTurn(const SceneDescription& scene);
        ~EditTurn() { scene_.call_gate_.leave(); }
        EditTurn(const EditTurn&) = delete;
        EditTurn& operator=(const EditTurn&) = delete;

    private:
        const SceneDescription& scene_;
    };

    // Keeps the scene's geometry and accelerator in place while a query runs
    // without the interpreter lock.
    class QueryPin {
    public:
        explicit QueryPin(const SceneDescription& scene) : scene_(scene) { scene_.active_queries_.fetch_add(1); }
        ~QueryPin() { scene_.active_queries_.fetch_sub(1); }
        QueryPin(const QueryPin&) = delete;
        QueryPin& operator=(const QueryPin&) = delete;

    private:
        const SceneDescription& scene_;
    };

protected:
    // How the scene bounds are folded: the eight corners of each instanced
    // mesh's object-space box (the default), or every instanced vertex
    // (tight under rotation and shear).
    enum class BoundsRule { mesh_box_corners, instanced_vertices };
    void set_bounds_rule(BoundsRule rule) { bounds_rule_ = rule; }

    // The refit after its backend's checks: takes the changed transforms into
    // the accelerator, recomputes the bounds, advances the revision and
    // marks the scene built.
    void commit_refit();
    // Drops the instances from index `count` on and leaves the scene unbuilt
    // (a backend's build taking back instances it added before failing).
    void truncate_instances(size_t count);
    // The per-primitive arrays of a backend that keeps its own: stale after
    // every geometry change until the backend recomputes them.
    bool primitive_arrays_stale() const { return geometry_.primitive_arrays_dirty(); }
    void set_primitive_arrays_stale(bool stale) { geometry_.set_primitive_arrays_dirty(stale); }

    // For backends whose accelerator stops matching the scene on changes the
    // description takes in place (instance transforms).
    void mark_unbuilt() { built_ = false; }
    // build_reuse_geometry after the backend's own check that its accelerator
    // exists: the material tables recompiled, the scene marked built.
    void reuse_accelerator();

    // Accelerator hooks of a backend; the description alone has none.
    // Makes the acceleration structures of the current geometry tables.
    virtual void build_accelerator() {}
    // Takes in the transforms of the listed instances and recommits.
    virtual void refit_accelerator(std::span<const size_t> /*changed_instances*/) {}

    const std::string& backend_label() const { return label_; }
    // The geometry tables the accelerator is made from (current during build()).
    const GeometryTables& geometry_tables() const { return current_geometry_tables(); }
    // Throws std::runtime_error while a pinned query runs on this scene or
    // another thread's call holds its gate.
    void require_unpinned() const;
    // For the backend's Turbid commits, which swap staged tables in.
    turbid::TurbidSceneTables& mutable_turbid_tables() { return turbid_; }

private:
    // Geometry changed: the tables and the accelerator no longer match it.
    void mark_geometry_changed();
    void compute_scene_bounds();
    // Compiles the material closures and texture bindings into new tables and
    // makes them the scene's only when the whole compile succeeded.
    void compile_material_tables();
    // The geometry tables of the last build while they match the geometry,
    // else tables made now from the geometry (kept until the next change).
    const GeometryTables& current_geometry_tables() const;

    std::string label_;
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
    ScenePrimitiveInputs primitive_inputs_;
    turbid::TurbidSceneTables turbid_;

    BoundsRule bounds_rule_ = BoundsRule::mesh_box_corners;
    bool built_ = false;
    uint64_t geometry_build_revision_ = 0;
    bool material_tables_dirty_ = true;
    // The process StateField revision and thermal flag of the last material
    // compile (the closures depend on both).
    uint64_t compiled_process_field_revision_ = 0;
    bool compiled_thermal_mode_ = false;
    uint64_t material_compile_count_ = 0;
    Float3 bounds_min_{0, 0, 0};
    Float3 bounds_max_{0, 0, 0};

    mutable GeometryTables geometry_tables_;
    // True while geometry_tables_ were made from the current geometry.
    mutable bool geometry_tables_current_ = false;
    // True while the accelerator was made from the current geometry.
    bool accelerated_geometry_current_ = false;
    // Instances whose new transform reaches the accelerator at the next refit.
    std::vector<size_t> pending_transforms_;
    mutable std::atomic<int> active_queries_{0};
    mutable CallGate call_gate_{"the scene"};
};

}  // namespace orvik
