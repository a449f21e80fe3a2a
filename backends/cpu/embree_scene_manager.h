// EmbreeSceneManager: the scene object of _trace_cpu.
//
// It holds the backend-neutral scene description (geometry, emitter, sensor,
// skies, repetition) as members and its own Embree device. Python owns it;
// the device and every Embree scene are released with it.
#pragma once

#include "core/scene_geometry.h"
#include "core/scene_settings.h"

#include <embree4/rtcore.h>

#include <array>
#include <cstdint>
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
    // Each returns the index of the (first) new mesh or instance.
    uint32_t add_mesh(std::vector<Float3> vertices, std::vector<Float3> normals, std::vector<Int3> indices,
                      int32_t material_id, std::vector<Float2> texcoords);
    int32_t add_instance(int32_t mesh_id, float x, float y, float z, float scale);
    int32_t add_instance_xform(int32_t mesh_id, const float* transform);
    int64_t add_instances_xform(int32_t mesh_id, const float* transforms, uint64_t n);

    const SceneGeometry& geometry() const { return geometry_; }
    // Returns the number of instances.
    int32_t num_instances() const { return static_cast<int32_t>(geometry_.instance_count()); }
    // Returns true when at least one mesh was added.
    bool has_meshes() const { return geometry_.mesh_count() > 0; }
    // Returns the global primitive count (triangles summed over instances).
    uint32_t n_primitives() const { return geometry_.n_primitives(); }
    // Returns the triangle count of each instance's mesh, in instance order.
    std::vector<int32_t> instance_triangle_counts() const { return geometry_.instance_triangle_counts(); }

    // --- Build state ---
    // Returns true when the Embree scenes match the current geometry.
    bool is_built() const { return built_; }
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

    RTCDevice device() const { return device_; }

private:
    RTCDevice device_ = nullptr;

    SceneGeometry geometry_;
    SceneEmitter emitter_{};
    SensorDescription sensor_{};
    bool terrain_following_ = false;
    int32_t num_bands_ = 1;
    SkySettings sky_;
    RepetitionSettings repetition_;
    float measurement_plane_height_ = 0;

    bool built_ = false;
    uint64_t geometry_build_revision_ = 0;
    Float3 bounds_min_{0, 0, 0};
    Float3 bounds_max_{0, 0, 0};
};

}  // namespace orvik::embree
