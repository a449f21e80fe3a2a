#include "backends/cpu/transport/flux_photon.h"

#include "core/shading/field_surface.h"
#include "core/shading/uniform_bins.h"

#include <algorithm>

namespace orvik::embree {

using namespace flux_photon_detail;

uint32_t trace_flux_photon_turbid(const PhotonScene<EmbreeTracer>& scene, int64_t photon, const FluxGrid& grid,
                                  const FluxPhotonSettings& s, const FluxTallies& tallies, double* weights) {
    Pcg32 stream;
    PhotonState p;
    if (!start_photon(scene.view.emission, photon, static_cast<float>(grid.nx) * grid.cell_w,
                      static_cast<float>(grid.ny) * grid.cell_h, s.area_per_photon, s.prob_sun, s.bands, weights,
                      stream, p)) {
        return 0;
    }
    const SceneTables& tables = *scene.tables;
    const MaterialTablesView& materials = scene.view.materials;
    constexpr PlainPhotonAdd add;
    const MediumBoundaryScene& boundaries = scene.boundaries;
    uint32_t status = 0;
    RegionStack regions = query_active_regions(boundaries, p.position, p.direction, 0.0f, status);
    if (status != 0) return status;
    add_photon_bands(add, tallies.incident, s.bands, p.factor, weights);
    ColumnTrack track;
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
            case kInteractionSurface: {
                const Vec3f at = load_vec3(ev.hit.position);
                record_interaction(add, grid, s, tallies, p.from_sun, p.factor, weights, at, track);
                const SceneMaterial& material = photon_material(scene.view, ev.hit.material_id);
                const ShadingContext site = make_hit_context(ev.hit, 0, materials.band_wavelength(0));
                const int32_t column = flux_column(grid, at);
                double* split = p.from_sun ? tallies.grid_direct : tallies.grid_diffuse;
                int64_t leaf_row = -1;
                if (tallies.leaf != nullptr && ev.hit.instance_index >= 0) {
                    leaf_row = static_cast<int64_t>(tallies.leaf_offsets[ev.hit.instance_index]) + ev.hit.primitive_id;
                    if (leaf_row < 0 || leaf_row >= tallies.total_leaves) leaf_row = -1;
                }
                for (int32_t j = 0; j < s.bands; ++j) {
                    const double albedo = field_surface_albedo(materials, material, j, ev.hit.back_face, site);
                    const double a = std::max(0.0, 1.0 - albedo) * weights[j] * p.factor;
                    if (!(a > 0.0)) continue;
                    // The first instance is the terrain.
                    if (ev.hit.instance_index == 0) {
                        tallies.terrain[j] += a;
                        continue;
                    }
                    if (column < 0) continue;
                    const int64_t e = static_cast<int64_t>(column) * s.bands + j;
                    tallies.grid[e] += a;
                    split[e] += a;
                    if (leaf_row >= 0) tallies.leaf[leaf_row * s.bands + j] += a;
                }
                const SurfaceHitFrame local = make_surface_hit_frame(ev.hit, p.direction);
                if (!scatter_photon_at_surface(materials, material, ev.hit, local, weights, s.bands, depth, s.rr_depth,
                                               stream, p.position, p.direction)) {
                    return 0;
                }
                ++depth;
                break;
            }
            case kInteractionMediumCollision: {
                LeafCollision c;
                if (!begin_leaf_collision(tables, ev, p.direction, stream, c)) return 0;
                record_interaction(add, grid, s, tallies, p.from_sun, p.factor, weights, ev.position, track);
                const int32_t column = flux_column(grid, ev.position);
                double* split = p.from_sun ? tallies.grid_direct : tallies.grid_diffuse;
                if (column >= 0) {
                    for (int32_t j = 0; j < s.bands; ++j) {
                        const double albedo = field_surface_albedo(materials, *c.material, j, c.leaf.flipped, c.site);
                        const double a = std::max(0.0, 1.0 - albedo) * weights[j] * p.factor;
                        if (!(a > 0.0)) continue;
                        const int64_t e = static_cast<int64_t>(column) * s.bands + j;
                        tallies.grid[e] += a;
                        split[e] += a;
                        tallies.media[static_cast<int64_t>(c.medium) * s.bands + j] += a;
                    }
                }
                if (!scatter_photon_at_leaf(materials, c, ev.position, weights, s.bands, depth, s.rr_depth, stream,
                                            p)) {
                    return 0;
                }
                ++depth;
                break;
            }
            default:
                // Escape: the power leaves the column of the last interaction
                // and the scene, whatever its direction.
                if (depth >= 1 && track.prev >= 0)
                    add_band_power(add, tallies.up, track.prev, s.bands, p.factor, weights);
                add_photon_bands(add, tallies.escaped, s.bands, p.factor, weights);
                return 0;
        }
    }
    return 0;
}

}  // namespace orvik::embree
