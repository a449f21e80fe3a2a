#include "backends/cpu/forward_photon.h"

#include "backends/cpu/shading/field_surface.h"
#include "backends/cpu/shading/shading_context.h"
#include "core/ray_offset.h"

#include <cmath>

namespace orvik::embree {
namespace {

// Length of a BRF visibility ray, units of |direction|.
constexpr float kObservationRayLength = 1e16f;
// Below this cosine an observation direction grazes the surface.
constexpr float kMinObservationCosine = 1e-6f;

int32_t clamped_cell(float coordinate, float cell_size, int32_t count) {
    const float f = coordinate / cell_size;
    // !(f > 0) also catches NaN, so no invalid conversion reaches the int.
    if (!(f > 0.0f)) return 0;
    if (f >= static_cast<float>(count)) return count - 1;
    return static_cast<int32_t>(f);
}

// Power reflected at the hit towards each observation direction
// (next-event estimation with all-or-nothing visibility).
void add_brf(const PhotonSceneView& view, const SceneMaterial& material, const ClosestHit& hit,
             const SurfaceHitFrame& local, const ShadingContext& site, const ForwardPhotonSettings& s, double factor,
             const double* weights, double* brf) {
    for (int32_t k = 0; k < s.num_brf_dirs; ++k) {
        const Vec3f v{s.brf_directions[3 * k], s.brf_directions[3 * k + 1], s.brf_directions[3 * k + 2]};
        if (!(v.z > 0.0f)) continue;
        const float d[3] = {v.x, v.y, v.z};
        float origin[3];
        offset_ray_origin(hit.position, hit.geometric_normal, d, origin);
        if (occluded_repetitive(view.occlusion, load_vec3(origin), v, kObservationRayLength)) continue;
        const Vec3f vi = local.to_local(v);
        const float cos_v = std::fabs(vi.z);
        if (cos_v < kMinObservationCosine) continue;
        for (int32_t j = 0; j < s.bands; ++j) {
            const double f =
                evaluate_field_surface(view.materials, material, j, local.wo, vi, hit.back_face, false, site, true);
            const double b = f * weights[j] * static_cast<double>(cos_v) * factor;
            if (b > 0.0) brf[static_cast<int64_t>(k) * s.bands + j] += b;
        }
    }
}

}  // namespace

int32_t forward_grid_cell(const ForwardGrid& grid, Vec3f point) {
    if (grid.nx < 1 || grid.ny < 1 || grid.layers < 1) return -1;
    const int32_t ix = clamped_cell(point.x, grid.cell_w, grid.nx);
    const int32_t iy = clamped_cell(point.y, grid.cell_h, grid.ny);
    int32_t layer = point.z < grid.layer_heights[0] ? 0 : grid.layers - 1;
    for (int32_t l = 0; l < grid.layers; ++l) {
        if (grid.layer_heights[l] <= point.z && point.z < grid.layer_heights[l + 1]) {
            layer = l;
            break;
        }
    }
    return (layer * grid.ny + iy) * grid.nx + ix;
}

void trace_forward_photon_mesh(const PhotonSceneView& view, int64_t photon, const ForwardGrid& grid,
                               const ForwardPhotonSettings& s, const ForwardTallies& tallies, double* scratch) {
    double* weights = scratch;
    Pcg32 stream;
    PhotonStart start;
    start.spectrum = weights;
    if (!emit_photon(view.emission, static_cast<uint64_t>(photon), static_cast<float>(grid.nx) * grid.cell_w,
                     static_cast<float>(grid.ny) * grid.cell_h, s.area_per_photon, s.prob_sun, s.bands, stream,
                     start)) {
        return;
    }
    const double factor = start.weight;
    Vec3f position = start.origin;
    Vec3f direction = start.direction;
    int32_t wraps = 0;
    for (int32_t depth = 0; depth < s.max_depth;) {
        const ClosestHit hit = photon_closest_hit(view, position, direction);
        if (!hit.hit) {
            if (start.repetitive && wraps < start.repetitions && wrap_photon_at_tile_wall(view, position, direction)) {
                ++wraps;
                continue;
            }
            // Escape: only upward light leaves as albedo.
            if (tallies.albedo != nullptr && direction.z > 0.0f) {
                for (int32_t j = 0; j < s.bands; ++j) {
                    const double e = factor * weights[j];
                    if (e > 0.0) tallies.albedo[j] += e;
                }
            }
            return;
        }

        const SceneMaterial& material = view.material(hit.material_id);
        const SurfaceHitFrame local = make_surface_hit_frame(hit, direction);
        const ShadingContext site = make_hit_context(hit, 0, view.materials.band_wavelength(0));

        // Absorption: the terrain takes its own, everything else goes to the
        // grid cell and the leaf of the hit.
        const bool on_terrain = s.terrain_instance_id >= 0 && hit.instance_index == s.terrain_instance_id;
        const int32_t cell = on_terrain ? -1 : forward_grid_cell(grid, load_vec3(hit.position));
        int64_t leaf_row = -1;
        if (!on_terrain && tallies.leaf != nullptr && hit.instance_index >= 0) {
            leaf_row = static_cast<int64_t>(tallies.leaf_offsets[hit.instance_index]) + hit.primitive_id;
            if (leaf_row < 0 || leaf_row >= tallies.total_leaves) leaf_row = -1;
        }
        double* absorbed = weights + s.bands;
        bool any_absorbed = false;
        for (int32_t j = 0; j < s.bands; ++j) {
            const double albedo = field_surface_albedo(view.materials, material, j, hit.back_face, site);
            const double a = (1.0 - albedo) * weights[j] * factor;
            absorbed[j] = a;
            if (!(a > 0.0)) continue;
            any_absorbed = true;
            if (on_terrain) {
                if (tallies.terrain != nullptr) tallies.terrain[j] += a;
            } else if (cell >= 0) {
                tallies.grid[static_cast<int64_t>(cell) * s.bands + j] += a;
            }
        }
        // One lock per hit for all bands keeps the shared tally off the
        // critical path of the other workers.
        if (leaf_row >= 0 && any_absorbed) {
            std::lock_guard<std::mutex> lock(*tallies.leaf_mutex);
            for (int32_t j = 0; j < s.bands; ++j) {
                if (absorbed[j] > 0.0) tallies.leaf[leaf_row * s.bands + j] += absorbed[j];
            }
        }

        if (s.num_brf_dirs > 0 && tallies.brf != nullptr) {
            add_brf(view, material, hit, local, site, s, factor, weights, tallies.brf);
        }

        if (!scatter_photon_at_surface(view, material, hit, local, weights, s.bands, depth, s.rr_depth, stream,
                                       position, direction)) {
            return;
        }
        ++depth;
    }
    // The interaction limit ends the photon; its remaining power is not recorded.
}

}  // namespace orvik::embree
