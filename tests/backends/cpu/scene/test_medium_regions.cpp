#include "backends/cpu/scene/medium_regions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/backends/cpu/scene/embree_box_scene.h"

namespace {

using orvik::OpticalTurbidMediumRecord;
using orvik::TransportFailureCode;
using orvik::Vec3f;
using orvik::embree::MediumBoundaryScene;
using orvik::embree::RegionStack;
using orvik::test::EmbreeBoxScene;

using orvik::test::spherical_vegetation;

OpticalTurbidMediumRecord homogeneous_as_set(float majorant, int32_t spectral_offset = 0) {
    // As set_homogeneous_medium leaves it: no leaves, no leaf size.
    OpticalTurbidMediumRecord r = spherical_vegetation(0.0f);
    r.leaf_characteristic_length = 0.0f;
    r.medium_kind = orvik::kMediumKindHomogeneous;
    r.extinction_majorant = majorant;
    r.maximum_scattering = majorant;
    r.homogeneous_spectral_offset = spectral_offset;
    return r;
}

// n nested boxes around the origin, box i of half size i + 1 with material i
// bounding medium i. With `homogeneous_at` >= 0 that medium is homogeneous.
void nested_boxes(EmbreeBoxScene& s, int n, int homogeneous_at = -1) {
    for (int i = 0; i < n; ++i) {
        const float h = static_cast<float>(i + 1);
        s.add_box({-h, -h, -h}, {h, h, h}, i);
        s.material_medium_ids.push_back(i);
        s.media.push_back(i == homogeneous_at ? homogeneous_as_set(0.1f) : spherical_vegetation(0.1f));
    }
}

std::vector<int32_t> keys_of(const RegionStack& r) { return {r.keys, r.keys + r.depth}; }
std::vector<int32_t> media_of(const RegionStack& r) { return {r.region_ids, r.region_ids + r.depth}; }

// Returns the status word a call leaves; f takes the word by reference.
uint32_t status_of(auto&& f) {
    uint32_t status = 0;
    f(status);
    return status;
}

TransportFailureCode failure_of(auto&& f) { return static_cast<TransportFailureCode>(status_of(f)); }

// The region functions on calls that must not fail.
RegionStack query_ok(const MediumBoundaryScene& scene, Vec3f origin, Vec3f direction, float tmin) {
    uint32_t status = 0;
    const RegionStack r = orvik::embree::query_active_regions(scene, origin, direction, tmin, status);
    EXPECT_EQ(status, 0u);
    return r;
}

bool refresh_ok(const MediumBoundaryScene& scene, Vec3f origin, Vec3f direction, RegionStack& out,
                RegionStack* tracked) {
    uint32_t status = 0;
    const bool refreshed = orvik::embree::refresh_active_regions(scene, origin, direction, out, tracked, status);
    EXPECT_EQ(status, 0u);
    return refreshed;
}

orvik::BoundaryTraversal trace_ok(const MediumBoundaryScene& scene, Vec3f& origin, Vec3f direction,
                                  RegionStack& regions, const RegionStack* tracked, int32_t band) {
    uint32_t status = 0;
    const orvik::BoundaryTraversal t =
        orvik::embree::trace_through_boundaries(scene, origin, direction, regions, tracked, band, status);
    EXPECT_EQ(status, 0u);
    return t;
}

orvik::embree::Interaction next_ok(const MediumBoundaryScene& scene, const orvik::ClosestHit& hit, Vec3f origin,
                                   Vec3f direction, const RegionStack& regions, int32_t wraps, orvik::Pcg32& rng) {
    uint32_t status = 0;
    const orvik::embree::Interaction e =
        orvik::embree::find_next_interaction(scene, hit, origin, direction, regions, wraps, rng, status);
    EXPECT_EQ(status, 0u);
    return e;
}

// The two region queries (collecting with a homogeneous medium in the table,
// stepping without) must agree wherever neither hits a capacity.
class RegionQuery : public ::testing::TestWithParam<bool> {
protected:
    bool collecting() const { return GetParam(); }
    void add_unused_homogeneous(EmbreeBoxScene& s) {
        if (collecting()) {
            // The medium is in the table but bounds no mesh.
            s.media.push_back(homogeneous_as_set(1.0f));
        }
    }
};

TEST_P(RegionQuery, NestedBoxesGiveTheirRegionsInCrossingOrder) {
    EmbreeBoxScene s;
    nested_boxes(s, 3);
    add_unused_homogeneous(s);
    s.build();
    const struct {
        Vec3f origin;
        std::vector<int32_t> keys;
    } cases[] = {
        {{0.0f, 0.1f, 0.2f}, {0, 1, 2}},
        {{1.5f, 0.0f, 0.0f}, {1, 2}},
        {{2.5f, 0.3f, 0.0f}, {2}},
        {{5.0f, 0.0f, 0.0f}, {}},
    };
    for (const auto& c : cases) {
        const RegionStack r = query_ok(s.view(), c.origin, Vec3f{1, 0, 0}, 0.0f);
        EXPECT_EQ(keys_of(r), c.keys) << c.origin.x;
        EXPECT_EQ(media_of(r), c.keys);
        for (int i = 0; i < r.depth; ++i) {
            EXPECT_EQ(r.values[i], 0.0f);
        }
    }
    // Any direction finds the same regions.
    const RegionStack up = query_ok(s.view(), Vec3f{0.5f, 0, 0}, Vec3f{0, 0.6f, 0.8f}, 0.0f);
    EXPECT_EQ(keys_of(up), (std::vector<int32_t>{0, 1, 2}));
}

TEST_P(RegionQuery, InwardOrientedBoundaryMakesTheOutsideTheRegion) {
    EmbreeBoxScene s;
    s.add_box({-1, -1, -1}, {1, 1, 1}, 0);
    s.material_medium_ids = {0};
    s.media = {spherical_vegetation(0.5f, -1)};
    add_unused_homogeneous(s);
    s.build();
    EXPECT_EQ(query_ok(s.view(), Vec3f{-3, 0, 0}, Vec3f{1, 0, 0}, 0.0f).depth, 1);
    EXPECT_EQ(query_ok(s.view(), Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, 0.0f).depth, 0);
}

TEST_P(RegionQuery, SurfacesWithoutMediumAreNoRegions) {
    EmbreeBoxScene s;
    s.add_box({-1, -1, -1}, {1, 1, 1}, 0);
    s.add_floor(-5, 5, -5, 5, 0.5f, 1);  // cuts through the box; material 1 has no medium
    s.material_medium_ids = {0, -1};
    s.media = {spherical_vegetation(0.5f)};
    add_unused_homogeneous(s);
    s.build();
    const RegionStack r = query_ok(s.view(), Vec3f{0, 0, 0}, Vec3f{0, 0, 1}, 0.0f);
    EXPECT_EQ(keys_of(r), (std::vector<int32_t>{0}));
}

INSTANTIATE_TEST_SUITE_P(Modes, RegionQuery, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Collecting" : "Stepping"; });

TEST(RegionQueryCapacity, NineNestedVegetationRegionsStopQuietlyAtEight) {
    EmbreeBoxScene s;
    nested_boxes(s, 9);
    s.build();
    const RegionStack r = query_ok(s.view(), Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, 0.0f);
    EXPECT_EQ(keys_of(r), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(RegionQueryCapacity, NineNestedRegionsWithAHomogeneousOneFail) {
    EmbreeBoxScene s;
    nested_boxes(s, 9, 4);
    s.build();
    EXPECT_TRUE(s.has_homogeneous_boundary());
    EXPECT_EQ(failure_of([&](uint32_t& status) {
                  EXPECT_EQ(
                      orvik::embree::query_active_regions(s.view(), Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, 0.0f, status).depth,
                      0);
              }),
              TransportFailureCode::active_region_capacity);
    // Eight are within capacity.
    EmbreeBoxScene eight;
    nested_boxes(eight, 8, 4);
    eight.build();
    const RegionStack r = query_ok(eight.view(), Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, 0.0f);
    EXPECT_EQ(r.depth, 8);
    EXPECT_EQ(r.region_ids[4], 4);
}

// 129 unit boxes in a row, each an instance of one mesh bounding medium 0.
void row_of_boxes(EmbreeBoxScene& s, int count, float spacing) {
    const int32_t mesh = s.add_box({-0.25f, -0.25f, -0.25f}, {0.25f, 0.25f, 0.25f}, 0);
    for (int i = 0; i < count; ++i) {
        s.add_instance(mesh, spacing * static_cast<float>(i + 1), 0.0f, 0.0f);
    }
    s.material_medium_ids = {0};
}

TEST(RegionQueryCapacity, MoreThan128BoundaryInstancesFailOnlyWithAHomogeneousMedium) {
    EmbreeBoxScene collecting;
    row_of_boxes(collecting, 129, 1.0f);
    collecting.media = {homogeneous_as_set(1.0f)};
    collecting.build();
    EXPECT_EQ(failure_of([&](uint32_t& status) {
                  orvik::embree::query_active_regions(collecting.view(), Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, 0.0f, status);
              }),
              TransportFailureCode::boundary_query_capacity);

    EmbreeBoxScene stepping;
    row_of_boxes(stepping, 129, 1.0f);
    stepping.media = {spherical_vegetation(1.0f)};
    stepping.build();
    EXPECT_EQ(query_ok(stepping.view(), Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, 0.0f).depth, 0);
}

TEST(RegionQueryCapacity, UnusedHomogeneousMediumStillFindsTheRegions) {
    // The build enables no filter on any geometry, but the query's flag
    // invokes the argument filter on every geometry, so the collecting query
    // sees the vegetation boundaries and reports the true regions.
    EmbreeBoxScene s;
    nested_boxes(s, 2);
    s.media.push_back(homogeneous_as_set(1.0f));
    s.build();
    EXPECT_FALSE(s.has_homogeneous_boundary());
    const RegionStack r = query_ok(s.view(), Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, 0.0f);
    EXPECT_EQ(keys_of(r), (std::vector<int32_t>{0, 1}));
}

TEST(ApplyCrossing, EntersLeavesAnywhereInTheStackAndRefusesANinth) {
    RegionStack r;
    for (int k = 0; k < 8; ++k) {
        EXPECT_TRUE(orvik::embree::apply_crossing(r, 10 + k, k));
    }
    EXPECT_FALSE(orvik::embree::apply_crossing(r, 99, 99));
    EXPECT_EQ(r.depth, 8);
    // Leaving region 3 moves the later entries down.
    EXPECT_TRUE(orvik::embree::apply_crossing(r, 13, 3));
    EXPECT_EQ(keys_of(r), (std::vector<int32_t>{0, 1, 2, 4, 5, 6, 7}));
    EXPECT_EQ(media_of(r), (std::vector<int32_t>{10, 11, 12, 14, 15, 16, 17}));
    EXPECT_TRUE(orvik::embree::apply_crossing(r, 99, 99));
    EXPECT_EQ(r.keys[7], 99);
}

TEST(RefreshActiveRegions, AddsUntrackedRegionsAndRefusesOverflow) {
    EmbreeBoxScene s;
    nested_boxes(s, 3);
    s.build();
    RegionStack out;
    RegionStack tracked;
    orvik::embree::apply_crossing(tracked, 1, 1);
    ASSERT_TRUE(refresh_ok(s.view(), Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, out, &tracked));
    EXPECT_EQ(keys_of(out), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(keys_of(tracked), (std::vector<int32_t>{1, 0, 2}));

    RegionStack full;
    for (int k = 0; k < 7; ++k) {
        orvik::embree::apply_crossing(full, 0, 100 + k);
    }
    RegionStack untouched;
    orvik::embree::apply_crossing(untouched, 5, 55);
    EXPECT_FALSE(refresh_ok(s.view(), Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, untouched, &full));
    EXPECT_EQ(keys_of(untouched), (std::vector<int32_t>{55}));
    // Without a tracked stack the result is simply the query's.
    ASSERT_TRUE(refresh_ok(s.view(), Vec3f{1.5f, 0, 0}, Vec3f{1, 0, 0}, out, nullptr));
    EXPECT_EQ(keys_of(out), (std::vector<int32_t>{1, 2}));
}

using orvik::test::slab_over_ground;

TEST(TraceThroughBoundaries, BeerLambertThroughAVegetationSlab) {
    EmbreeBoxScene s;
    slab_over_ground(s);
    s.build();
    for (const int32_t band : {-1, 0}) {
        Vec3f origin{0.5f, 0.5f, 0.001f};
        RegionStack regions;
        const auto t = trace_ok(s.view(), origin, Vec3f{0, 0, 1}, regions, nullptr, band);
        EXPECT_FALSE(t.blocked) << band;
        // 2 m at 0.5 per m; the 2e-4 nudges past each crossing cost ~1e-4.
        EXPECT_NEAR(std::exp(-t.optical_depth), std::exp(-1.0f), 1e-4f) << band;
        EXPECT_EQ(regions.depth, 0);
    }
}

TEST(TraceThroughBoundaries, OpaqueSurfaceBlocks) {
    EmbreeBoxScene s;
    slab_over_ground(s);
    s.build();
    Vec3f origin{0.5f, 0.5f, 2.0f};
    RegionStack regions = query_ok(s.view(), origin, Vec3f{0, 0, -1}, 0.0f);
    ASSERT_EQ(regions.depth, 1);
    const auto t = trace_ok(s.view(), origin, Vec3f{0, 0, -1}, regions, nullptr, -1);
    EXPECT_TRUE(t.blocked);
}

TEST(TraceThroughBoundaries, EndlessMediumBlocksButEmptySpaceDoesNot) {
    EmbreeBoxScene s;
    slab_over_ground(s);
    s.build();
    // Far to the side nothing lies ahead; a stale region stack claims a medium.
    Vec3f origin{50.0f, 0.0f, 2.0f};
    RegionStack inside;
    orvik::embree::apply_crossing(inside, 0, 0);
    EXPECT_TRUE(trace_ok(s.view(), origin, Vec3f{1, 0, 0}, inside, nullptr, -1).blocked);
    RegionStack outside;
    const auto t = trace_ok(s.view(), origin, Vec3f{1, 0, 0}, outside, nullptr, -1);
    EXPECT_FALSE(t.blocked);
    EXPECT_EQ(t.optical_depth, 0.0f);
}

TEST(TraceThroughBoundaries, SpectralModeUsesTheBandsCoefficientsAndTracksRegions) {
    // A homogeneous box x in [0, 2] inside a vegetation box x in [-4, 4]
    // (sigma 0.5). Two bands: absorption (0.1, 0.2), scattering (0.3, 0.6);
    // majorant 1.
    EmbreeBoxScene s;
    s.add_box({0, -1, -1}, {2, 1, 1}, 0);
    s.add_box({-4, -4, -4}, {4, 4, 4}, 1);
    s.material_medium_ids = {0, 1};
    s.media = {homogeneous_as_set(1.0f, 0), spherical_vegetation(1.0f)};
    s.spectral_params = {0.1f, 0.2f, 0.3f, 0.6f};
    s.band_count = 2;
    s.build();
    RegionStack tracked;
    orvik::embree::apply_crossing(tracked, 0, 0);  // the homogeneous box
    orvik::embree::apply_crossing(tracked, 1, 1);  // the vegetation box
    const struct {
        int32_t band;
        float homogeneous_sigma;
    } cases[] = {{0, 0.4f}, {1, 0.8f}, {-1, 1.0f}};
    for (const auto& c : cases) {
        Vec3f origin{-3.0f, 0.0f, 0.0f};
        RegionStack regions = query_ok(s.view(), origin, Vec3f{1, 0, 0}, 0.0f);
        const auto t = trace_ok(s.view(), origin, Vec3f{1, 0, 0}, regions, &tracked, c.band);
        ASSERT_FALSE(t.blocked) << c.band;
        // 7 m of vegetation and 2 m of the homogeneous medium.
        EXPECT_NEAR(t.optical_depth, 0.5f * 7.0f + c.homogeneous_sigma * 2.0f, 2e-3f) << c.band;
        EXPECT_NEAR(t.path_length[0], 2.0f, 1e-3f);
        // Tracked depths count the homogeneous majorant in every mode.
        EXPECT_NEAR(t.region_optical_depth[0], 2.0f, 1e-3f);
        EXPECT_NEAR(t.path_length[1], 7.0f, 1e-3f);
        EXPECT_NEAR(t.region_optical_depth[1], 3.5f, 1e-3f);
    }
}

TEST(TraceThroughBoundaries, BadSpectralOffsetIsAnIndexError) {
    EmbreeBoxScene s;
    s.add_box({0, -1, -1}, {2, 1, 1}, 0);
    s.material_medium_ids = {0};
    s.media = {homogeneous_as_set(1.0f, 3)};
    s.spectral_params = {0.1f, 0.2f, 0.3f, 0.6f};
    s.band_count = 2;
    s.build();
    Vec3f origin{1.0f, 0.0f, 0.0f};
    RegionStack regions;
    EXPECT_EQ(status_of([&](uint32_t& status) {
                  orvik::embree::trace_through_boundaries(s.view(), origin, Vec3f{1, 0, 0}, regions, nullptr, 1,
                                                          status);
              }),
              orvik::kTransportInvalidIndex);
}

TEST(TraceThroughBoundaries, RepetitiveSlabAlongASlantPath) {
    // A slab z in [0, 2] filling the tile [0, 1] x [0, 1], repeated 10 times;
    // a ray at 60 degrees from the zenith runs 2 / cos 60 = 4 m in it:
    // optical depth 0.5 x 4 = 2. Each of its ~4 wraps inside the slab skips
    // 2e-4 m, so the transmittance is within 1e-4 of e^-2.
    EmbreeBoxScene s;
    orvik::test::build_repetitive_slab(s);
    const float a = 60.0f * 3.14159265f / 180.0f;
    const Vec3f d{std::sin(a), 0.0f, std::cos(a)};
    for (const int32_t band : {-1, 0}) {
        Vec3f origin{0.5f, 0.5f, -0.5f};
        RegionStack regions;
        const auto t = trace_ok(s.view(), origin, d, regions, nullptr, band);
        ASSERT_FALSE(t.blocked);
        EXPECT_NEAR(std::exp(-t.optical_depth), std::exp(-2.0f), 1e-4f) << band;
    }
}

TEST(TraceThroughBoundaries, WallNearerThanAFarHitWrapsFirst) {
    // The vegetation box reaches beyond the tile [0, 1] x [0, 1] (x up to 3).
    // From x = 0.5 along +x the ray runs 0.5 m to the wall, 1 m across the
    // tile for every further wall (light on its way in crosses the periodic
    // scene whatever the count, up to kMaxTileWraps walls), and then 3 m to
    // the far face, less the 2e-4 step past each wall, at 0.5 per m. Taking
    // the far face before the nearer wall would count only the first 0.5 m.
    EmbreeBoxScene s;
    s.add_box({-0.5f, -1.0f, -1.0f}, {3.0f, 2.0f, 1.0f}, 0);
    s.material_medium_ids = {0};
    s.media = {spherical_vegetation(1.0f)};
    s.num_repetitions = 2;
    s.scene_x_size = 1.0f;
    s.scene_y_size = 1.0f;
    s.build();
    Vec3f origin{0.5f, 0.5f, 0.0f};
    RegionStack regions = query_ok(s.view(), origin, Vec3f{1, 0, 0}, 0.0f);
    ASSERT_EQ(regions.depth, 1);
    const auto t = trace_ok(s.view(), origin, Vec3f{1, 0, 0}, regions, nullptr, -1);
    ASSERT_FALSE(t.blocked);
    const float walls = static_cast<float>(kMaxTileWraps);
    EXPECT_NEAR(t.optical_depth, 0.5f * (0.5f + (walls - 1.0f) + 3.0f - walls * kRayStepOff), 0.05f);
}

// A walk that cannot finish fails rather than reporting a blocked sun: 65
// boxes in a row give 130 crossings, more than the 128 steps, and a ray from
// outside nine nested vegetation boxes crosses into a ninth region; with
// vegetation only or with a homogeneous medium in the table (bounding nothing).
TEST(TraceThroughBoundaries, AWalkPastItsStepsOrTheRegionStackFails) {
    for (const bool with_homogeneous : {false, true}) {
        EmbreeBoxScene row;
        row_of_boxes(row, 65, 1.0f);
        row.media = {spherical_vegetation(0.1f)};
        EmbreeBoxScene nested;
        nested_boxes(nested, 9);
        for (EmbreeBoxScene* s : {&row, &nested}) {
            if (with_homogeneous) s->media.push_back(homogeneous_as_set(1.0f));
            s->build();
        }
        struct {
            EmbreeBoxScene& scene;
            Vec3f origin;
            TransportFailureCode failure;
        } cases[] = {{row, Vec3f{0, 0, 0}, TransportFailureCode::boundary_traversal_limit},
                     {nested, Vec3f{-20, 0.5f, 0.5f}, TransportFailureCode::active_region_capacity}};
        for (auto& c : cases) {
            Vec3f origin = c.origin;
            RegionStack regions;
            EXPECT_EQ(failure_of([&](uint32_t& status) {
                          EXPECT_TRUE(orvik::embree::trace_through_boundaries(c.scene.view(), origin, Vec3f{1, 0, 0},
                                                                              regions, nullptr, -1, status)
                                          .blocked);
                      }),
                      c.failure)
                << with_homogeneous;
        }
    }
}

TEST(OccludedRepetitive, SeesGeometryAcrossTileBorders) {
    // An opaque box at x in [0.2, 0.4] of the tile [0, 1] x [0, 1]; a ray
    // from x = 0.8 along +x reaches it after wrapping at x = 1 (0.2 m) and
    // another 0.2 m.
    EmbreeBoxScene s;
    s.add_box({0.2f, 0.4f, 0.4f}, {0.4f, 0.6f, 0.6f}, 0);
    s.material_medium_ids = {-1};
    s.scene_x_size = 1.0f;
    s.scene_y_size = 1.0f;
    const struct {
        int32_t repetitions;
        float distance;
        bool occluded;
    } cases[] = {{1, 1.0f, true}, {1, 0.3f, false}, {0, 1.0f, false}, {3, 0.45f, true}};
    s.build();
    for (const auto& c : cases) {
        auto view = s.view();
        view.num_repetitions = c.repetitions;
        EXPECT_EQ(orvik::embree::occluded_repetitive(view, Vec3f{0.8f, 0.5f, 0.5f}, Vec3f{1, 0, 0}, c.distance),
                  c.occluded)
            << c.repetitions << " " << c.distance;
    }
    // Without repetition only the direct path counts; backwards it is direct.
    EXPECT_TRUE(orvik::embree::occluded(s.view(), Vec3f{0.8f, 0.5f, 0.5f}, Vec3f{-1, 0, 0}, 1.0f));
    EXPECT_FALSE(orvik::embree::occluded(s.view(), Vec3f{0.8f, 0.5f, 0.5f}, Vec3f{1, 0, 0}, 1.0f));
}

struct PlanCase {
    const char* what;
    std::vector<int32_t> mesh_materials;
    std::vector<int32_t> material_media;
    std::vector<OpticalTurbidMediumRecord> media;
    bool homogeneous_boundary;
    std::vector<int> mesh_flags;
    std::vector<uint8_t> filters;
};

// Robust (4) always; robust and filtered (12) when a mesh bounds a medium,
// whose boundary meshes get the argument filter.
TEST(MediumBoundaryBuildPlan, RobustScenesFilteredWhenAMeshBoundsAMedium) {
    const PlanCase cases[] = {
        {"vegetation only", {0, 1}, {0, -1}, {spherical_vegetation(1.0f)}, false, {12, 12}, {1, 0}},
        {"homogeneous bound",
         {0, 1, 2},
         {0, -1, 1},
         {homogeneous_as_set(1.0f), spherical_vegetation(1.0f)},
         true,
         {12, 12, 12},
         {1, 0, 1}},
        {"homogeneous unused",
         {0, 1},
         {-1, 1, 0},
         {homogeneous_as_set(1.0f), spherical_vegetation(1.0f)},
         false,
         {12, 12},
         {0, 1}},
        {"material outside the table", {5}, {0}, {homogeneous_as_set(1.0f)}, false, {4}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto plan = orvik::embree::plan_medium_boundary_build(
            c.mesh_materials, c.material_media,
            orvik::MediumTableView{c.media.data(), static_cast<int32_t>(c.media.size())});
        EXPECT_EQ(plan.has_homogeneous_boundary, c.homogeneous_boundary);
        EXPECT_EQ(static_cast<int>(plan.top_level_flags), c.mesh_flags.front());
        std::vector<int> flags(plan.mesh_scene_flags.begin(), plan.mesh_scene_flags.end());
        EXPECT_EQ(flags, c.mesh_flags);
        EXPECT_EQ(plan.enable_argument_filter, c.filters);
    }
}

}  // namespace

namespace {

orvik::ClosestHit closest_hit_at(float t, int32_t material, int32_t instance) {
    orvik::ClosestHit h;
    h.hit = 1;
    h.t = t;
    h.position[0] = t;
    h.material_id = material;
    h.instance_index = instance;
    h.primitive_id = 3;
    return h;
}

TEST(FindNextInteraction, MapsTheHitsMaterialToItsMediumAndKeepsTheHit) {
    EmbreeBoxScene s;
    s.material_medium_ids = {-1, 0};
    s.media = {spherical_vegetation(1.0f)};
    s.scene_x_size = 1.0f;
    s.scene_y_size = 1.0f;
    s.num_repetitions = 2;
    const Vec3f origin{0.1f, 0.5f, 0.5f};
    const struct {
        const char* what;
        orvik::ClosestHit hit;
        int32_t wraps;
        uint8_t kind;
        int32_t medium;
        int32_t key;
        float distance;
    } cases[] = {
        {"surface", closest_hit_at(0.5f, 0, 4), 0, orvik::kInteractionSurface, -1, 4, 0.5f},
        {"boundary", closest_hit_at(0.5f, 1, 4), 0, orvik::kInteractionMediumBoundary, 0, 4, 0.5f},
        {"wall first", closest_hit_at(2.0f, 0, 4), 0, orvik::kInteractionTileWall, -1, -1, 0.9f},
        {"wraps spent", closest_hit_at(2.0f, 0, 4), 2, orvik::kInteractionSurface, -1, 4, 2.0f},
        {"miss", orvik::closest_miss(1e30f), 2, orvik::kInteractionNone, -1, -1, 1e16f},
    };
    for (const auto& c : cases) {
        orvik::Pcg32 rng;
        rng.seed(1, 2);
        const orvik::Pcg32 before = rng;
        const auto e = next_ok(s.view(), c.hit, origin, Vec3f{1, 0, 0}, RegionStack{}, c.wraps, rng);
        EXPECT_EQ(e.kind, c.kind) << c.what;
        EXPECT_EQ(e.medium, c.medium) << c.what;
        EXPECT_EQ(e.key, c.key) << c.what;
        EXPECT_NEAR(e.distance, c.distance, 1e-6f) << c.what;
        EXPECT_EQ(e.hit.primitive_id, c.hit.primitive_id) << c.what;
        EXPECT_EQ(rng.state, before.state) << c.what;
    }
}

TEST(FindNextInteraction, CollidesInsideTheActiveRegions) {
    // Dense leaves (LAD 100, sigma 50): a collision well before a surface
    // 2 m away is all but certain (e^-100 otherwise).
    EmbreeBoxScene s;
    s.material_medium_ids = {-1};
    s.media = {spherical_vegetation(100.0f)};
    RegionStack regions;
    orvik::embree::apply_crossing(regions, 0, 6);
    orvik::Pcg32 rng;
    rng.seed(5, 5);
    orvik::Pcg32 mirror = rng;
    const auto e = next_ok(s.view(), closest_hit_at(2.0f, 0, 1), Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, regions, 0, rng);
    EXPECT_EQ(e.kind, orvik::kInteractionMediumCollision);
    EXPECT_EQ(e.medium, 0);
    EXPECT_EQ(e.key, 6);
    EXPECT_LT(e.distance, 2.0f);
    EXPECT_EQ(e.position.x, e.distance);
    mirror.next_u32();
    mirror.next_u32();
    EXPECT_EQ(rng.state, mirror.state);
}

TEST(OpticalTurbidMediumRecordAccess, OutsideTheTableIsAnIndexError) {
    EmbreeBoxScene s;
    s.media = {spherical_vegetation(2.0f)};
    uint32_t status = 0;
    EXPECT_EQ(orvik::embree::optical_turbid_medium_record(s.view(), 0, status).leaf_area_density, 2.0f);
    EXPECT_EQ(status, 0u);
    for (const int32_t index : {-1, 1}) {
        status = 0;
        EXPECT_EQ(orvik::embree::optical_turbid_medium_record(s.view(), index, status).leaf_area_density, 0.0f);
        EXPECT_EQ(status, orvik::kTransportInvalidIndex) << index;
    }
}

}  // namespace

namespace {

TEST(RegionStackMediaFunctions, ReadTheStacksMediaAndViewLengths) {
    EmbreeBoxScene s;
    s.media = {homogeneous_as_set(1.0f), homogeneous_as_set(3.0f)};
    RegionStack regions;
    orvik::embree::apply_crossing(regions, 0, 20);
    orvik::embree::apply_crossing(regions, 1, 21);
    EXPECT_EQ(orvik::embree::region_stack_extinction(regions, s.view(), Vec3f{0, 0, 1}), 4.0f);
    EXPECT_EQ(orvik::embree::pick_collision_region(regions, s.view(), Vec3f{0, 0, 1}, 0.3f), 1);
    const auto path = orvik::embree::combined_free_path(s.view(), regions, Vec3f{0, 0, 1}, 0.5f, 0.2f);
    EXPECT_EQ(path.medium, 0);
    EXPECT_NEAR(path.distance, std::log(2.0f) / 4.0f, 1e-6f);

    // Homogeneous media have no leaf size: the tracked region's depth applies
    // in full, exp(-(0.5 + 1.5)).
    orvik::BoundaryTraversal t;
    t.optical_depth = 2.0f;
    t.path_length[1] = 0.5f;
    t.region_optical_depth[1] = 1.5f;
    regions.values[1] = 0.25f;
    EXPECT_FLOAT_EQ(orvik::embree::hotspot_transmittance(s.view(), t, regions, Vec3f{0, 0, 1}, Vec3f{0, 0, 1}),
                    std::exp(-2.0f));
}

}  // namespace

namespace {

TEST(BrokenMediumTable, MediumIndexOutsideTheTableIsAnIndexErrorNotACrash) {
    // Material 0 names medium 3 of a one-medium table.
    for (const bool with_homogeneous : {false, true}) {
        EmbreeBoxScene s;
        s.add_box({-1, -1, -1}, {1, 1, 1}, 0);
        s.material_medium_ids = {3};
        s.media = {with_homogeneous ? homogeneous_as_set(1.0f) : spherical_vegetation(1.0f)};
        s.build();
        Vec3f origin{-3, 0, 0};
        RegionStack regions;
        EXPECT_EQ(status_of([&](uint32_t& status) {
                      EXPECT_TRUE(orvik::embree::trace_through_boundaries(s.view(), origin, Vec3f{1, 0, 0}, regions,
                                                                          nullptr, -1, status)
                                      .blocked);
                  }),
                  orvik::kTransportInvalidIndex)
            << with_homogeneous;
        if (!with_homogeneous) {
            EXPECT_EQ(status_of([&](uint32_t& status) {
                          orvik::embree::query_active_regions(s.view(), Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, 0.0f, status);
                      }),
                      orvik::kTransportInvalidIndex);
        } else {
            // The collecting filter cannot throw through Embree; it passes the
            // broken boundary over.
            EXPECT_EQ(query_ok(s.view(), Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, 0.0f).depth, 0);
        }
    }
}

}  // namespace
