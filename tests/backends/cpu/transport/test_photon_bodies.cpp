// The mesh bodies of the forward and flux photon tracers over plain tables
// and a stand-in tracer: a vertical sun over an absorbing ground, where the
// power falling on the tile must all be absorbed (in the grid and the leaf
// row of the hit, or on the terrain) and recorded as arriving, or go nowhere
// when nothing is hit.
#include "backends/cpu/transport/flux_photon.h"
#include "backends/cpu/transport/forward_photon.h"
#include "backends/cpu/scene/scene_shading_views.h"

#include "tests/backends/cpu/transport/placed_triangles.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using orvik::PreliminaryHit;
using orvik::Vec3f;
namespace embree = orvik::embree;

// Every downward ray hits primitive 0 of instance 0 where it meets the plane
// z = 0 (the hit point follows the ray), or nothing is ever hit.
struct GroundPlaneTracer {
    bool hits = true;

    PreliminaryHit closest(Vec3f origin, Vec3f direction, float, float tmax, bool) const {
        PreliminaryHit hit;
        hit.t = tmax;
        if (!hits || !(direction.z < 0.0f)) return hit;
        hit.t = -origin.z / direction.z;
        hit.primitive = 0;
        hit.instance = 0;
        hit.u = hit.v = 0.25f;
        hit.ng[2] = 1.0f;
        return hit;
    }
    bool occluded(Vec3f, Vec3f, float) const { return false; }
    int32_t boundary_medium_of_material(int32_t) const { return -1; }
};

// A 4 x 4 tile (repeated once) under a zenith sun of 1000 in its one band.
// No material exists, so the triangle absorbs everything.
struct SunTile {
    orvik::test::PlacedTriangles placed;
    const float sun = 1000.0f;
    orvik::SceneTables& tables = placed.tables;

    SunTile() {
        tables.spectral_params = &sun;
        tables.spectral_param_count = 1;
        tables.emitter.direction[2] = 1.0f;
        tables.repetition.num_repetitions = 1;
        tables.repetition.scene_x_size = 4.0f;
        tables.repetition.scene_y_size = 4.0f;
        tables.measurement_plane_height = 1.0f;
        tables.bounds_max = {4.0f, 4.0f, 1.0f};
    }

    embree::PhotonScene<GroundPlaneTracer> scene(bool hits) const {
        return embree::photon_scene(tables, GroundPlaneTracer{hits});
    }
};

// Photons of each run; each carries 16 / kPhotons of the 16 x 1000 falling on the tile.
constexpr int64_t kPhotons = 64;
constexpr double kTilePower = 16.0 * 1000.0;
// Sums of 64 equal double parts: only rounding separates them from the total.

double total(const std::vector<double>& values) { return std::accumulate(values.begin(), values.end(), 0.0); }

TEST(PhotonBodies, ForwardAbsorptionEndsInTheCellTheLeafOrTheTerrainOfTheHit) {
    const SunTile tile;
    const float layer_heights[2] = {-1.0f, 1.0f};
    embree::ForwardGrid grid{4, 4, 1, 1.0f, 1.0f, layer_heights};
    embree::ForwardPhotonSettings settings;
    settings.area_per_photon = 16.0 / kPhotons;
    settings.bands = 1;
    settings.max_depth = 4;
    const int32_t leaf_offsets[3] = {0, 1, 2};

    struct Case {
        bool hits;
        int32_t terrain_instance_id;
        double grid, leaf, terrain;  // expected totals
    };
    const Case cases[] = {
        {true, -1, kTilePower, kTilePower, 0.0},  // a leaf: its cell and its row
        {true, 0, 0.0, 0.0, kTilePower},          // the terrain takes it all
        {false, -1, 0.0, 0.0, 0.0},               // down-going escapes are no albedo
    };
    for (const Case& c : cases) {
        settings.terrain_instance_id = c.terrain_instance_id;
        std::vector<double> cells(16, 0.0), leaf(2, 0.0), terrain(1, 0.0), albedo(1, 0.0), scratch(2, 0.0);
        embree::ForwardTallies tallies;
        tallies.grid = cells.data();
        tallies.leaf = leaf.data();
        tallies.leaf_offsets = leaf_offsets;
        tallies.total_leaves = 2;
        tallies.terrain = terrain.data();
        tallies.albedo = albedo.data();
        const auto scene = tile.scene(c.hits);
        for (int64_t photon = 0; photon < kPhotons; ++photon) {
            embree::trace_forward_photon_mesh(scene, photon, grid, settings, tallies, scratch.data());
        }
        EXPECT_NEAR(total(cells), c.grid, 1e-9 * kTilePower) << c.hits << c.terrain_instance_id;
        EXPECT_NEAR(leaf[0], c.leaf, 1e-9 * kTilePower);
        EXPECT_EQ(leaf[1], 0.0);
        EXPECT_NEAR(terrain[0], c.terrain, 1e-9 * kTilePower);
        EXPECT_EQ(albedo[0], 0.0);
    }
}

TEST(PhotonBodies, FluxRecordsTheArrivingPowerInTheColumnOfTheHit) {
    const SunTile tile;
    const embree::FluxGrid grid{4, 4, 1.0f, 1.0f};
    embree::FluxPhotonSettings settings;
    settings.area_per_photon = 16.0 / kPhotons;
    settings.bands = 1;
    settings.max_depth = 4;
    for (const bool hits : {true, false}) {
        std::vector<double> down(16, 0.0), up(16, 0.0), direct(16, 0.0), diffuse(16, 0.0), weights(1, 0.0);
        embree::FluxTallies tallies;
        tallies.down = down.data();
        tallies.up = up.data();
        tallies.down_direct = direct.data();
        tallies.down_diffuse = diffuse.data();
        const auto scene = tile.scene(hits);
        for (int64_t photon = 0; photon < kPhotons; ++photon) {
            embree::trace_flux_photon_mesh(scene, photon, grid, settings, tallies, weights.data());
        }
        // All of it is sunlight.
        const double expected = hits ? kTilePower : 0.0;
        EXPECT_NEAR(total(down), expected, 1e-9 * kTilePower) << hits;
        EXPECT_NEAR(total(direct), expected, 1e-9 * kTilePower);
        EXPECT_EQ(total(diffuse), 0.0);
        // The absorbed photons never leave their column.
        EXPECT_EQ(total(up), 0.0);
    }
}

}  // namespace
