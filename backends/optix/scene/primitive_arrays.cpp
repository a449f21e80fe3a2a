// Per-primitive arrays of the OptiX scene: offsets, world areas and normals,
// material ids, and the device copy of the offsets.
#include "backends/optix/scene/primitive_arrays.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "backends/optix/scene/device_buffers.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/runtime/parallel_for.h"
#include "core/scene/world_triangles.h"

namespace orvik::optix {

namespace {

constexpr int64_t kMaxPrimitives = std::numeric_limits<int32_t>::max();

[[noreturn]] void refuse_primitive_count() {
    throw std::overflow_error("OptiX: the scene has more than 2147483647 primitives");
}

}  // namespace

// Running sum with a leading 0, so instance i owns the primitives from offsets[i] up to but not
// including offsets[i + 1]. Counts {2, 0, 3} give {0, 2, 2, 5}: the empty instance gets an empty
// range and the last entry is the total. No instances give {0}, not an empty vector.
std::vector<int32_t> primitive_offsets(std::span<const int32_t> instance_triangle_counts) {
    std::vector<int32_t> offsets;
    offsets.reserve(instance_triangle_counts.size() + 1);
    offsets.push_back(0);
    int64_t running = 0;
    for (const int32_t count : instance_triangle_counts) {
        running += count;
        // Checked at each step in 64 bits, before the narrowing cast, so no wrapped offset is ever
        // stored.
        if (running > kMaxPrimitives) refuse_primitive_count();
        offsets.push_back(static_cast<int32_t>(running));
    }
    return offsets;
}

void SceneManager::set_populate_primitive_soa(bool enabled) {
    // Only the change from off to on marks the arrays stale. A refresh while the option is off
    // clears the areas, so they must be computed again; enabling it twice costs nothing.
    if (enabled && !populate_primitive_soa_) set_primitive_arrays_stale(true);
    populate_primitive_soa_ = enabled;
}

// Answers from the offsets of the last refresh when they exist, and otherwise counts the triangles
// of the instances that name an existing mesh. With offsets present, instances added since that
// refresh are not included.
int32_t SceneManager::n_primitives() const {
    if (!primitive_offsets_.empty()) return primitive_offsets_.back();
    const auto& meshes = geometry().meshes();
    int64_t total = 0;
    for (const SceneInstance& instance : geometry().instances()) {
        if (instance.mesh_id >= 0 && static_cast<size_t>(instance.mesh_id) < meshes.size()) {
            total += static_cast<int64_t>(meshes[static_cast<size_t>(instance.mesh_id)].indices.size());
        }
    }
    if (total > kMaxPrimitives) refuse_primitive_count();
    return static_cast<int32_t>(total);
}

// Adds up the instance counts afresh and does not look at primitive_offsets_, so it works whether
// or not offsets have been built.
uint32_t SceneManager::total_triangles() const {
    uint32_t total = 0;
    for (const int32_t count : instance_triangle_counts()) total += static_cast<uint32_t>(count);
    return total;
}

// Brings offsets, areas, normals and their device tables in line with the scene. The offsets come
// first because the geometry pass and the upload both read them.
void SceneManager::refresh_primitive_data() {
    const ScenePrimitiveInputs& inputs = std::as_const(*this).primitive_inputs();
    if (!populate_primitive_soa_ && !inputs.thermal_mode() && !inputs.sif_only_mode()) {
        release_primitive_buffers();
        release_instance_tables();
        // An empty vector is the sign for no offsets: n_primitives then counts for itself and
        // get_primitive_mat_ids returns nothing.
        primitive_offsets_.clear();
        primitive_areas_.clear();
        return;
    }
    primitive_offsets_ = primitive_offsets(instance_triangle_counts());
    if (!populate_primitive_soa_) {
        // Thermal and SIF-only modes need the offsets and instance tables even when the
        // per-primitive arrays are not wanted.
        primitive_areas_.clear();
    } else if (primitive_arrays_stale()) {
        compute_primitive_geometry();
        // Cleared only after the computation has returned, so a throw leaves the arrays marked for
        // another attempt.
        set_primitive_arrays_stale(false);
    }
    upload_primitive_offsets();
    upload_instance_tables();
}

// Computes world-space area and unit normal for each triangle from the cross product of two edges.
// Needs offsets built from the current instances and a valid mesh id in each, since neither is
// checked here.
void SceneManager::compute_primitive_geometry() {
    const size_t n = primitive_offsets_.empty() ? 0 : static_cast<size_t>(primitive_offsets_.back());
    primitive_areas_.assign(n, 0.0f);
    primitive_normals_.assign(3 * n, 0.0f);
    // Zero-area triangles keep this default normal of (0, 0, 1), as there is no direction to
    // normalise.
    for (size_t p = 0; p < n; ++p) primitive_normals_[3 * p + 2] = 1.0f;
    const auto& instances = geometry().instances();
    const auto& meshes = geometry().meshes();
    // Each instance writes its own primitive range; small claimed chunks
    // balance meshes of very different sizes.
    parallel_for(instances.size(), 8, default_thread_count(), [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const SceneInstance& instance = instances[i];
            const SceneMesh& mesh = meshes[static_cast<size_t>(instance.mesh_id)];
            const auto first = static_cast<size_t>(primitive_offsets_[i]);
            for (size_t k = 0; k < mesh.indices.size(); ++k) {
                const Int3& t = mesh.indices[k];
                // Vertices are transformed before the edges are formed, so scaling is reflected in
                // the area, and a mirroring transform turns the normal round.
                const Float3 p0 = transform_point(instance.transform, mesh.vertices[static_cast<size_t>(t[0])]);
                const Float3 p1 = transform_point(instance.transform, mesh.vertices[static_cast<size_t>(t[1])]);
                const Float3 p2 = transform_point(instance.transform, mesh.vertices[static_cast<size_t>(t[2])]);
                const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
                const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
                const float nx = e1[1] * e2[2] - e1[2] * e2[1];
                const float ny = e1[2] * e2[0] - e1[0] * e2[2];
                const float nz = e1[0] * e2[1] - e1[1] * e2[0];
                const float length = std::sqrt(nx * nx + ny * ny + nz * nz);
                const size_t p = first + k;
                // Half the cross product's length. Corners (0,0,0), (2,0,0) and (0,2,0) give the
                // cross product (0,0,4), hence area 2 and normal (0,0,1).
                primitive_areas_[p] = 0.5f * length;
                if (length > 0.0f) {
                    primitive_normals_[3 * p] = nx / length;
                    primitive_normals_[3 * p + 1] = ny / length;
                    primitive_normals_[3 * p + 2] = nz / length;
                }
            }
        }
    });
}

// Expands each mesh's material id over the primitive ranges of its instances; empty when there are
// no offsets. The ranges do not overlap, so the threads write without locking.
std::vector<int32_t> SceneManager::get_primitive_mat_ids() const {
    if (primitive_offsets_.empty()) return {};
    std::vector<int32_t> ids(static_cast<size_t>(primitive_offsets_.back()));
    const auto& instances = geometry().instances();
    const auto& meshes = geometry().meshes();
    // The offsets are those of the last build; an instance added since has none.
    const size_t count = std::min(instances.size(), primitive_offsets_.size() - 1);
    const unsigned threads = default_thread_count();
    // Instances worth a thread: a fill of their primitives' ids is quick.
    parallel_for(count, balanced_chunk(count, threads, 256), threads, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const int32_t material = meshes[static_cast<size_t>(instances[i].mesh_id)].material_id;
            for (int32_t p = primitive_offsets_[i]; p < primitive_offsets_[i + 1]; ++p) {
                ids[static_cast<size_t>(p)] = material;
            }
        }
    });
    return ids;
}

void SceneManager::upload_primitive_offsets() {
    // The old buffer goes first, because the upload overwrites the address and would lose the
    // allocation.
    release_primitive_buffers();
    if (primitive_offsets_.empty()) return;
    upload_device(primitive_offsets_device_, primitive_offsets_.data(), primitive_offsets_.size() * sizeof(int32_t),
                  "primitive int alloc", "primitive int upload");
}

void SceneManager::release_primitive_buffers() noexcept { release_device(primitive_offsets_device_); }

}  // namespace orvik::optix
