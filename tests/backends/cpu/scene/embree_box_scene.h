// Small scenes of boxes and quads for the region and traversal tests, built
// through the Embree scene manager (tests/support/scenes.h meshes), so that
// the tests walk its tables and its accelerator.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "backends/cpu/scene/embree_scene_manager.h"
#include "backends/cpu/scene/medium_regions.h"
#include "core/device/optical_turbid_medium.h"
#include "core/leaf_projection.h"
#include "tests/support/scenes.h"

namespace orvik::test {

class EmbreeBoxScene {
public:
    EmbreeBoxScene() : scene_(std::make_unique<embree::EmbreeSceneManager>()) {}

    // Adds a closed box mesh whose triangles face outward; returns its mesh
    // index.
    int32_t add_box(std::array<float, 3> lo, std::array<float, 3> hi, int32_t material_id) {
        BoxMesh box = box_mesh(lo, hi);
        meshes_.push_back({std::move(box.vertices), std::move(box.indices), material_id});
        return static_cast<int32_t>(meshes_.size()) - 1;
    }

    // Adds a horizontal quad at height z over [x0, x1] x [y0, y1], normal +z.
    int32_t add_floor(float x0, float x1, float y0, float y1, float z, int32_t material_id) {
        meshes_.push_back({{{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}}, {{0, 1, 2}, {0, 2, 3}}, material_id});
        return static_cast<int32_t>(meshes_.size()) - 1;
    }

    // Adds an instance of `mesh` translated by (tx, ty, tz).
    void add_instance(int32_t mesh, float tx = 0.0f, float ty = 0.0f, float tz = 0.0f) {
        instances_.push_back({mesh, {tx, ty, tz}});
    }

    std::vector<int32_t> material_medium_ids;
    std::vector<OpticalTurbidMediumRecord> media;
    std::vector<float> spectral_params;
    int32_t band_count = 0;
    int32_t num_repetitions = 0;
    float scene_x_size = 0.0f;
    float scene_y_size = 0.0f;

    // Describes the meshes, one plain material per material id, the media
    // and the tile to the scene manager and builds it; one identity instance
    // per mesh when none was added.
    void build() {
        embree::EmbreeSceneManager& scene = *scene_;
        // A scene without meshes does not build: tests of the region
        // functions alone get a tall plain box far off, whose heights span
        // theirs (a ray above or below a scene meets no tile wall).
        if (meshes_.empty()) add_box({-100.0f, -100.0f, -100.0f}, {-99.0f, -99.0f, 100.0f}, 0);
        int32_t materials = static_cast<int32_t>(material_medium_ids.size());
        for (const Mesh& m : meshes_) materials = std::max(materials, m.material_id + 1);
        for (int32_t i = 0; i < materials; ++i) scene.add_material(0, 0, 0, 0);
        // The scene refuses a medium id outside the table; the view hands the
        // walks the ids as given (see view()).
        std::vector<int32_t> ids = material_medium_ids;
        ids.resize(static_cast<size_t>(materials), -1);
        for (int32_t& id : ids) {
            if (id >= static_cast<int32_t>(media.size())) id = -1;
        }
        std::vector<float> lad, lengths;
        std::vector<int32_t> angles, orientations;
        for (const OpticalTurbidMediumRecord& r : media) {
            lad.push_back(r.leaf_area_density);
            lengths.push_back(r.leaf_characteristic_length);
            angles.push_back(r.leaf_angle_type);
            orientations.push_back(r.orientation);
        }
        scene.set_optical_turbid_media(lad, angles, orientations, lengths, ids);
        for (size_t i = 0; i < media.size(); ++i) {
            const OpticalTurbidMediumRecord& r = media[i];
            if (!is_homogeneous_medium(r)) continue;
            scene.set_homogeneous_medium(static_cast<int32_t>(i), r.homogeneous_spectral_offset,
                                         r.homogeneous_temperature, r.extinction_majorant, r.maximum_scattering);
        }
        scene.upload_spectral_params(spectral_params);
        if (band_count > 0) scene.set_num_bands(band_count);  // geometry-only scenes set none
        scene.set_repetitive(num_repetitions, scene_x_size, scene_y_size);
        for (const Mesh& m : meshes_) scene.add_mesh(m.vertices, {}, m.indices, m.material_id, {});
        if (instances_.empty()) {
            for (size_t j = 0; j < meshes_.size(); ++j) add_instance(static_cast<int32_t>(j));
        }
        for (const Instance& i : instances_) scene.add_instance(i.mesh, i.shift[0], i.shift[1], i.shift[2], 1.0f);
        scene.build();
    }

    // The view the region functions read: the scene's tables over its
    // top-level scene, built first if it was not. The tile is read as it is
    // now; a medium id outside the table reaches the view as given, as a
    // broken table would.
    embree::MediumBoundaryScene view() {
        if (!scene_->is_built()) build();
        scene_->set_repetitive(num_repetitions, scene_x_size, scene_y_size);
        embree::MediumBoundaryScene v = embree::medium_boundary_scene(scene_->tables(), scene_->top_level_scene());
        for (int32_t id : material_medium_ids) {
            if (id >= static_cast<int32_t>(media.size())) v.material_medium_ids = material_medium_ids;
        }
        return v;
    }

    // Returns true when the build made the medium boundaries collectable.
    bool has_homogeneous_boundary() const { return scene_->has_homogeneous_boundary(); }

    const embree::EmbreeSceneManager& scene() const { return *scene_; }
    embree::EmbreeSceneManager& scene() { return *scene_; }

private:
    struct Mesh {
        std::vector<Float3> vertices;
        std::vector<Int3> indices;
        int32_t material_id = -1;
    };
    struct Instance {
        int32_t mesh;
        Float3 shift;
    };

    std::unique_ptr<embree::EmbreeSceneManager> scene_;
    std::vector<Mesh> meshes_;
    std::vector<Instance> instances_;
};

// A square of side 2 half_size at height z, normal +z, material 0, placed
// by one identity instance.
inline void add_quad(embree::EmbreeSceneManager& scene, float z, float half_size) {
    const float h = half_size;
    const uint32_t mesh =
        scene.add_mesh({{-h, -h, z}, {h, -h, z}, {-h, h, z}, {h, h, z}}, {}, {{0, 1, 2}, {1, 3, 2}}, 0, {});
    scene.add_instance(static_cast<int32_t>(mesh), 0.0f, 0.0f, 0.0f, 1.0f);
}

// A spherical-leaf vegetation medium (G = 0.5 everywhere, so the extinction
// is half the leaf area density) with 0.1 m leaves.
inline OpticalTurbidMediumRecord spherical_vegetation(float lad, int32_t orientation = 1) {
    return make_vegetation_medium(lad, 0, orientation, 0.1f, leaf_projection_table());
}

// A vegetation slab z in [1, 3] of spherical leaves, LAD 1 (sigma 0.5 in
// every direction), above a ground quad with no medium; not built.
inline void slab_over_ground(EmbreeBoxScene& s) {
    s.add_box({-10, -10, 1}, {10, 10, 3}, 0);
    s.add_floor(-5, 5, -5, 5, 0.0f, 1);
    s.material_medium_ids = {0, -1};
    s.media = {spherical_vegetation(1.0f)};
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
