#include "backends/cpu/transport/forward_photon.h"

#include "backends/cpu/scene/sky_transmittance.h"
#include "core/shading/leaf_angle.h"
#include "core/surface_model_id.h"

#include <algorithm>
#include <cmath>

namespace orvik::embree {

using namespace forward_photon_detail;

namespace {

// The share of light leaving a point along v that leaves a scene with
// media: exp(-optical depth), 0 where a region query fails.
auto sky_transmittance_of(const PhotonScene<EmbreeTracer>& scene) {
    return [&scene](Vec3f from, Vec3f v) {
        uint32_t status = 0;
        const float t = sky_transmittance(scene.boundaries, from, v, status);
        return status == 0 ? t : 0.0f;
    };
}

// Absorption and scattering at a leaf collision inside a medium. Returns
// false when the photon ends there.
bool forward_leaf_event(const PhotonScene<EmbreeTracer>& scene, const Interaction& ev, const ForwardGrid& grid,
                        const ForwardPhotonSettings& s, const ForwardTallies& tallies, double* weights, int32_t depth,
                        Pcg32& stream, PhotonState& p) {
    const SceneTables& tables = *scene.tables;
    const MaterialTablesView& materials = scene.view.materials;
    LeafCollision c;
    if (!begin_leaf_collision(tables, ev, p.direction, stream, c)) return false;
    const int32_t cell = forward_grid_cell(grid, ev.position);
    double* split = p.from_sun ? tallies.grid_direct : tallies.grid_diffuse;
    for (int32_t j = 0; j < s.bands; ++j) {
        const double albedo = field_surface_albedo(materials, *c.material, j, c.leaf.flipped, c.site);
        const double a = std::max(0.0, 1.0 - albedo) * weights[j] * p.factor;
        if (!(a > 0.0)) continue;
        if (cell >= 0) {
            const int64_t e = static_cast<int64_t>(cell) * s.bands + j;
            if (tallies.grid != nullptr) tallies.grid[e] += a;
            if (split != nullptr) split[e] += a;
        }
        if (tallies.media != nullptr) tallies.media[static_cast<int64_t>(c.medium) * s.bands + j] += a;
    }
    if (s.num_brf_dirs > 0 && tallies.brf != nullptr) {
        // The leaf scatters as the surface it is, facing the photon.
        const auto value = [&](int32_t j, Vec3f vi) {
            return evaluate_field_surface(materials, *c.material, j, c.wo, vi, c.leaf.flipped, false, c.site, false);
        };
        const auto origin_of = [&](Vec3f) { return ev.position; };
        add_brf(PlainPhotonAdd{}, sky_transmittance_of(scene), c.frame, s, p.factor, weights, tallies.brf, value,
                origin_of);
    }
    if (depth + 1 >= s.max_depth) return false;  // the interaction limit: nothing after it is recorded
    return scatter_photon_at_leaf(materials, c, ev.position, weights, s.bands, depth, s.rr_depth, stream, p);
}

}  // namespace

uint32_t trace_forward_photon_turbid(const PhotonScene<EmbreeTracer>& scene, int64_t photon, const ForwardGrid& grid,
                                     const ForwardPhotonSettings& s, const ForwardTallies& tallies, double* scratch) {
    double* weights = scratch;
    Pcg32 stream;
    PhotonState p;
    if (!start_forward_photon(scene.view, photon, grid, s, weights, stream, p)) return 0;
    const MediumBoundaryScene& boundaries = scene.boundaries;
    uint32_t status = 0;
    RegionStack regions = query_active_regions(boundaries, p.position, p.direction, 0.0f, status);
    if (status != 0) return status;
    if (tallies.incident != nullptr) {
        for (int32_t j = 0; j < s.bands; ++j) {
            const double e = p.factor * weights[j];
            if (e > 0.0) tallies.incident[j] += e;
        }
    }
    int32_t crossings = 0;
    for (int32_t depth = 0; depth < s.max_depth;) {
        keep_photon_in_tile(boundaries, p, regions, status);
        if (status != 0) return status;
        const ClosestHit hit = photon_closest_hit(scene.tracer, p);
        const Interaction ev =
            find_next_interaction(boundaries, hit, p.position, p.direction, regions, p.wraps, stream, status);
        if (status != 0) return status;
        switch (ev.kind) {
            case kInteractionTileWall:
            case kInteractionMediumBoundary:
                if (!pass_photon_boundary(boundaries, ev, p, regions, crossings, status)) return status;
                break;
            case kInteractionSurface:
                if (!forward_surface_event(PlainPhotonAdd{}, scene.view, sky_transmittance_of(scene), ev.hit, grid, s,
                                           tallies, weights, scratch + s.bands, depth, stream, p)) {
                    return 0;
                }
                ++depth;
                break;
            case kInteractionMediumCollision:
                if (!forward_leaf_event(scene, ev, grid, s, tallies, weights, depth, stream, p)) return 0;
                ++depth;
                break;
            default: add_escape(PlainPhotonAdd{}, p, s.bands, weights, tallies.albedo, tallies.escaped); return 0;
        }
    }
    return 0;
}

}  // namespace orvik::embree
