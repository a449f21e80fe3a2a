// The media twins against their C++ functions: region-stack crossings
// (entering, leaving from the middle, a full stack), free paths and the
// colliding region over media of every kind and indices outside the table,
// the hotspot (coincident directions, missing legs, blocked walks), the
// boundaries that coincide with a crossing (noted, ordered, applied), leaf
// normals of every leaf angle type with the stream they leave behind, the
// next event among surface, boundary, wall and collision, and leaf
// emission from material and instance temperatures and SIF spectra with
// and without source fields.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/shading/coincident_boundaries.h"
#include "core/shading/free_path.h"
#include "core/shading/leaf_angle.h"
#include "core/shading/leaf_emission.h"
#include "core/shading/next_interaction.h"
#include "core/shading/pcg32.h"
#include "core/device/leaf_projection.h"
#include "core/device/optical_turbid_medium.h"
#include "core/device/region_stack.h"
#include "tests/backends/vulkan/twins/media_twin_records.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using ::testing::IsEmpty;

// Vegetation of types 0, 1, 3 and 4 with their own G tables, a homogeneous
// medium and a vegetation medium of no leaf area.
std::vector<OpticalTurbidMediumRecord> media_table() {
    // One record per entry of types, pushed in order, so a medium index in the cases is the k of
    // this loop: 0 to 3 are the leafy media, 4 the homogeneous one and 5 the empty one. Several
    // loops below draw indices modulo 6, 7 or 8 to match this size, so a longer table would need
    // those moduli changed too.
    std::vector<OpticalTurbidMediumRecord> media;
    const int types[] = {0, 1, 3, 4, 2, 5};
    for (int k = 0; k < 6; ++k) {
        OpticalTurbidMediumRecord m{};
        // The density rises by 0.7 per record, giving 0.5, 1.2, 1.9 and 2.6 for the first four, so
        // that picking the wrong record changes the extinction. Records 4 and 5 have it set back
        // to 0 below.
        m.leaf_area_density = 0.5f + 0.7f * static_cast<float>(k);
        // Record 2 has a leaf length of 0 while keeping a leaf area density of 1.9, which makes it
        // the leafy medium without a characteristic length. The other lengths differ from one
        // another: 0.05, 0.1, 0.2 and so on.
        m.leaf_characteristic_length = k == 2 ? 0.0f : 0.05f * static_cast<float>(k + 1);
        m.leaf_angle_type = types[k];
        m.orientation = k % 2 ? -1 : 1;
        m.material_id = k;
        // The table has one entry per degree: entry j holds G at j degrees, converted to radians
        // in double and rounded to float only when stored. Host and device then read the same
        // floats, so G itself adds no difference between them.
        for (int j = 0; j < kProjectionTableSize; ++j) {
            m.projection_g[j] = static_cast<float>(leaf_projection_g(types[k], j * kPi / 180.0));
        }
        // The homogeneous record takes its extinction from a majorant instead of leaf area, so the
        // leaf area density set above must be cleared again. Its G table stays filled.
        if (k == 4) {
            m.medium_kind = kMediumKindHomogeneous;
            m.leaf_area_density = 0.0f;
            m.extinction_majorant = 0.8f;
            m.maximum_scattering = 0.3f;
        }
        if (k == 5) m.leaf_area_density = 0.0f;
        media.push_back(m);
    }
    return media;
}

// Shared by the comparisons that depend on a direction, such as extinctions, leaf normals and
// event positions. Its first number is 64 where the bound for logarithms below has 16; the other
// two are equal.
const FloatBound kTrigBound{64, 1e-5f, 1e-6f};

// True when no running remainder of the slot selection over the regions'
// extinctions along d lies within rounding of 0: extinctions through acos
// may differ by an ulp between host and device, which may move a choice
// that sits on a boundary (a selection sample of 1 is such a case).
bool selection_is_sharp(const MediumTableView& view, const int32_t* ids, int32_t depth, Vec3f d, float u) {
    // Replays the selection with the sample clamped first. With extinctions 1 and 3 and u = 0.25,
    // the total is 4 and the remainder starts at 1, falls to 0 after the first region, and the
    // choice counts as unsharp. With u = 0.5 it runs 2, 1, -2 and is sharp.
    const float total = region_stack_extinction(ids, depth, view, d);
    float remainder = std::clamp(u, 0.0f, kMaxSelectionSample) * total;
    for (int32_t k = 0; k < depth; ++k) {
        remainder -= medium_extinction(view, ids[k], d);
        // The test is "at most", not "less than", so a stack whose extinctions are all 0 is
        // reported as unsharp: remainder and threshold are both 0. An empty stack never enters the
        // loop and counts as sharp, so its slot is still compared.
        if (std::fabs(remainder) <= 1e-5f * total) return false;
    }
    return true;
}

// Builds all cases first, runs the twin once over the whole batch, then recomputes each case on
// the host. Most special inputs are chosen by a remainder of the case number k; the differing
// moduli make the special values meet in many combinations.
TEST_F(TwinTest, MediaFunctionsMatchTheHost) {
    const std::vector<OpticalTurbidMediumRecord> media = media_table();
    const int32_t media_count = static_cast<int32_t>(media.size());
    Pcg32 draw;
    // All random inputs come from this one generator in sequence, and the number of draws varies
    // with the case. Adding, removing or moving a draw therefore shifts the values of the draws
    // after it, in this case and in later ones.
    draw.seed(2024, 12);
    std::vector<MediaCase> cases;
    for (int k = 0; k < 1500; ++k) {
        MediaCase c{};
        // The first two directions lie exactly along z and x, where components are 0 and the angle
        // to the vertical is 0 or 90 degrees. Random directions would hardly ever land there.
        const Vec3f d = k == 0   ? Vec3f{0, 0, 1}
                        : k == 1 ? Vec3f{1, 0, 0}
                                 : unit_vector(draw.next_float(), draw.next_float());
        c.direction = v4(d);
        c.origin = v4(Vec3f{draw.next_float() * 4.0f, draw.next_float() * 4.0f, draw.next_float() * 2.0f});
        // The light near the view (hotspot), opposite, or elsewhere.
        const int light_kind = k % 3;
        c.light = light_kind == 0   ? v4(-d)
                  : light_kind == 1 ? v4(d)
                                    : v4(unit_vector(draw.next_float(), draw.next_float()));
        // Replaces the light chosen above by one that misses the exact opposite of d by 1e-3 in x
        // before normalizing. This gives a separation that is tiny but not 0, next to the exact
        // coincidence of light kind 0.
        if (k % 11 == 5) c.light = v4(normalize(Vec3f{-d.x + 1e-3f, -d.y, -d.z}));
        // Stacks from empty to full; keys repeat so that crossings leave.
        c.depth = k % 9;
        for (int r = 0; r < 8; ++r) {
            // The draw gives 0 to 6, and 6 is one past the table of six media. In every thirteenth
            // case the ids are lowered by 1 and run from -1 to 5, so both ends of the range are
            // overstepped. Slots at or above the depth are filled with 0.
            c.region_ids[r] = r < c.depth ? static_cast<int32_t>(draw.next_u32() % 7) - (k % 13 == 0 ? 1 : 0) : 0;
            // Keys within a stack are distinct: 10, 13, 16 up to 31 in slot 7. A crossing key can
            // thus match one slot at most.
            c.keys[r] = r < c.depth ? 10 + r * 3 : 0;
            c.values[r] = r < c.depth ? draw.next_float() * 2.0f : 0.0f;
        }
        c.crossing_region = static_cast<int32_t>(draw.next_u32() % 6);
        // Gives 10 to 37 in steps of 3, the same grid as the stack keys. For a depth of 3 the keys
        // 10, 13 and 16 are on the stack and the other seven are not; 34 and 37 are missing even
        // from a full stack, which makes the crossing a new region with no slot left.
        c.crossing_key = 10 + 3 * static_cast<int32_t>(draw.next_u32() % 10);
        c.crossing_value = draw.next_float();
        // A count of 3 hides records that are still in the buffer. Ids 3 to 5 then lie outside the
        // table although their data is there, so a lookup that ignored the count would return a
        // plausible but different extinction.
        c.media_count = k % 17 == 3 ? 3 : media_count;
        // Both ends of the unit interval are given on purpose. The generator's own floats stay
        // below 1, so a sample of exactly 1 has to be set by hand.
        c.u_distance = k % 7 == 1 ? 1.0f : k % 7 == 2 ? 0.0f : draw.next_float();
        // The values 1 and -0.5 test the clamping of the selection sample, as they lie at or
        // beyond the ends of the range a selection can use.
        c.u_select = k % 5 == 1 ? 1.0f : k % 5 == 2 ? -0.5f : draw.next_float();
        c.extinction_count = k % 10;  // 9 is above the limit of the combined sample
        // Every sixth case has only zero extinctions, so the total is 0 and there is nothing to
        // collide with, whatever the count says.
        for (int r = 0; r < 8; ++r) c.extinctions[r] = k % 6 == 0 ? 0.0f : draw.next_float() * 3.0f;
        c.tau = draw.next_float() * 4.0f;
        // The remainders 0, 1 and 2 of k modulo 8 take away the source leg, the observation leg
        // and the leaf length in turn. Only one of the three is 0 in a case, so each degenerate
        // input is met alone.
        c.source_length = k % 8 == 0 ? 0.0f : draw.next_float() * 3.0f;
        c.observation_length = k % 8 == 1 ? 0.0f : draw.next_float() * 3.0f;
        c.leaf_length = k % 8 == 2 ? 0.0f : 0.01f + draw.next_float() * 0.2f;
        c.sigma_source = draw.next_float() * 2.0f;
        c.sigma_observation = draw.next_float() * 2.0f;
        c.separation = k % 4 == 0 ? 0.0f : k % 4 == 1 ? 1e-6f : draw.next_float() * 2.0f;
        // Runs from -1 to 6, one step outside the table on either side. Functions that take the
        // table view get this index as it is; the one that takes a record directly is guarded
        // below.
        c.hotspot_medium = static_cast<int32_t>(draw.next_u32() % 8) - 1;
        for (int r = 0; r < 8; ++r) {
            c.path_length[r] = k % 5 == 3 ? 0.0f : draw.next_float() * 2.0f;
            c.region_depth[r] = draw.next_float() * 1.5f;
        }
        c.optical_depth = draw.next_float() * 6.0f;
        c.blocked = k % 23 == 0 ? 1u : 0u;
        c.hit = k % 4 == 0 ? 0 : 1;
        c.hit_t = draw.next_float() * 3.0f;
        c.hit_position = v4(Vec3f{1, 2, 3});
        // A negative medium marks the hit as a plain surface, and 0 to 5 as the boundary of a
        // region. The host comparison passes this distinction on as hit_medium >= 0.
        c.hit_medium = k % 3 == 0 ? -1 : static_cast<int32_t>(draw.next_u32() % 6);
        c.hit_instance = 10 + 3 * static_cast<int32_t>(draw.next_u32() % 8);
        c.wall_axis = static_cast<int32_t>(draw.next_u32() % 3) - 1;
        // Axis -1 means that no wall lies ahead and goes with the matching distance constant. For
        // k % 9 == 4 the wall lies 4e-4 behind the hit, a near tie in which the order of surface
        // and wall depends on the tolerance used.
        c.wall_distance = c.wall_axis < 0 ? kNoWallDistance : k % 9 == 4 ? c.hit_t + 4e-4f : draw.next_float() * 3.0f;
        // Wraps made and repetitions both run from 0 to 2, so the wraps are found below, at and
        // above the limit.
        c.wraps_made = static_cast<int32_t>(draw.next_u32() % 3);
        c.num_repetitions = static_cast<int32_t>(draw.next_u32() % 3);
        c.leaf_type = static_cast<int32_t>(k % 7);  // 6 is no type
        c.leaf_medium = static_cast<int32_t>(k % 6);
        // The case number fills the upper 32 bits and a draw the lower 32, so no two cases share a
        // seed. The 64-bit value is split into two words for the shader and put together again
        // with joined() on the host.
        c.seed = words(draw.next_u32() + (uint64_t{static_cast<uint32_t>(k)} << 32));
        cases.push_back(c);
    }
    const std::vector<MediaResult> device =
        run_twin<MediaResult>(*context, twin_program("twin_media"), cases, {table_bytes(media)});

    TwinComparison cmp;
    const FloatBound log_bound{16, 1e-5f, 1e-6f};
    for (size_t i = 0; i < cases.size(); ++i) {
        const MediaCase& c = cases[i];
        const MediaResult& r = device[i];
        const Vec3f d = v3(c.direction);
        const Vec3f light = v3(c.light);
        // The view takes the count of the case, not the size of the vector, so the host sees the
        // same shortened table as the device.
        const MediumTableView view{media.data(), c.media_count};

        medium::RegionStack stack;
        stack.depth = c.depth;
        std::memcpy(stack.region_ids, c.region_ids, sizeof stack.region_ids);
        std::memcpy(stack.keys, c.keys, sizeof stack.keys);
        std::memcpy(stack.values, c.values, sizeof stack.values);
        // The crossing changes the stack in place, so it is applied to a copy. Later checks read
        // the ids and values from the case itself and therefore see the stack as it was before the
        // crossing.
        medium::RegionStack crossed = stack;
        const medium::RegionCrossingResult crossing =
            crossed.apply_crossing(c.crossing_region, c.crossing_key, c.crossing_value);
        cmp.exact("crossing status", i, r.crossing_status, static_cast<int32_t>(crossing.status));
        cmp.exact("crossing index", i, r.crossing_index, crossing.index);
        cmp.bits("crossing value", i, r.crossing_value, crossing.value);
        cmp.exact("depth after", i, r.depth_after, crossed.depth);
        // Only the slots below the depth after the crossing are compared. What remains in the
        // slots above it carries no meaning, and a difference in depth has already been recorded
        // one step earlier.
        for (int k = 0; k < crossed.depth; ++k) {
            cmp.exact("region after", i, r.region_ids_after[k], crossed.region_ids[k]);
            cmp.exact("key after", i, r.keys_after[k], crossed.keys[k]);
            cmp.bits("value after", i, r.values_after[k], crossed.values[k]);
        }

        // Nine extinctions are one more than a sample takes: only the combined sample sees the ninth.
        const int32_t listed = std::min(c.extinction_count, 8);
        float total = 0.0f;
        for (int k = 0; k < listed; ++k) total += c.extinctions[k];
        // With no extinction there is no finite free path to compare, so the distance is left out.
        // The slot is still compared, which covers what the selection returns for a total of 0.
        if (total > 0.0f)
            cmp.close("free path distance", i, r.distance, free_path_distance(c.u_distance, total), log_bound);
        cmp.exact("slot", i, r.slot, select_collision_slot(c.extinctions, listed, c.u_select, total));
        const FreePathSample combined = combined_free_path_from_extinctions(
            c.extinctions, c.region_ids, c.extinction_count, c.u_distance, c.u_select);
        cmp.close("combined distance", i, r.combined_distance, combined.distance, log_bound);
        cmp.close("combined total", i, r.combined_total, combined.total_extinction);
        cmp.exact("combined slot", i, r.combined_slot, combined.slot);
        cmp.exact("combined medium", i, r.combined_medium, combined.medium);
        const FreePathSample regions = combined_free_path(view, c.region_ids, c.depth, d, c.u_distance, c.u_select);
        cmp.close("region distance", i, r.region_distance, regions.distance, kTrigBound);
        cmp.close("region total", i, r.region_total, regions.total_extinction, kTrigBound);
        // Distance and total are compared for every case. Only the choice of a region is left out
        // when it sits on a boundary, because there a difference of one ulp in an extinction may
        // select the neighbouring slot.
        if (selection_is_sharp(view, c.region_ids, c.depth, d, c.u_select)) {
            cmp.exact("region slot", i, r.region_slot, regions.slot);
            cmp.exact("region medium", i, r.region_medium, regions.medium);
            cmp.exact("picked", i, r.picked, pick_collision_region(c.region_ids, c.depth, view, d, c.u_select));
        }
        cmp.close("extinction", i, r.extinction, medium_extinction(view, c.hotspot_medium, d), kTrigBound);
        cmp.close("stack extinction", i, r.stack_extinction, region_stack_extinction(c.region_ids, c.depth, view, d),
                  kTrigBound);

        cmp.close("log transmittance", i, r.log_transmittance,
                  hotspot_log_transmittance(c.tau, c.source_length, c.observation_length, c.leaf_length, c.sigma_source,
                                            c.sigma_observation, c.separation),
                  log_bound);
        // This function takes the record itself, not a view with an index, so the host must check
        // the index before reading the vector. For the other indices the device's value is not
        // looked at.
        if (c.hotspot_medium >= 0 && c.hotspot_medium < c.media_count) {
            cmp.close("conditional", i, r.conditional,
                      conditional_hotspot_transmittance(media[c.hotspot_medium], c.tau, c.source_length,
                                                        c.observation_length, light, d),
                      kTrigBound);
        }
        BoundaryTraversal traversal;
        traversal.optical_depth = c.optical_depth;
        traversal.blocked = static_cast<uint8_t>(c.blocked);
        // The sizes come from the host structure, so the arrays of the case must be at least as
        // long as those of the traversal.
        std::memcpy(traversal.path_length, c.path_length, sizeof traversal.path_length);
        std::memcpy(traversal.region_optical_depth, c.region_depth, sizeof traversal.region_optical_depth);
        cmp.close("hotspot transmittance", i, r.transmittance,
                  hotspot_transmittance(traversal, c.region_ids, c.values, c.depth, view, light, d), kTrigBound);

        Pcg32 rng;
        // The three sampling checks restart from the seed of the case on streams 54, 55 and 56. A
        // check that takes a wrong number of draws cannot disturb the ones after it, and a failure
        // points to one function.
        rng.seed(joined(c.seed), 54);
        const Vec3f leaf = sample_leaf_normal(c.leaf_type, rng);
        cmp.close("leaf normal x", i, r.leaf_normal.x, leaf.x, kTrigBound);
        cmp.close("leaf normal y", i, r.leaf_normal.y, leaf.y, kTrigBound);
        cmp.close("leaf normal z", i, r.leaf_normal.z, leaf.z, kTrigBound);
        // The state of the generator after sampling shows how many draws were taken. A twin that
        // returned the right normal but used one draw too many would shift every later sample of a
        // path, and only this line would tell.
        cmp.exact("leaf stream", i, joined(r.leaf_state), rng.state);
        // The medium runs over 0 to 5 and is never negative, so only the upper end needs a check.
        // It fails for media 3 to 5 when the case has a count of 3.
        if (c.leaf_medium < c.media_count) {
            rng.seed(joined(c.seed), 55);
            const LeafNormalSample s = sample_projected_leaf_normal(media[c.leaf_medium], d, rng);
            cmp.close("projected normal x", i, r.projected_normal.x, s.normal.x, kTrigBound);
            cmp.close("projected normal y", i, r.projected_normal.y, s.normal.y, kTrigBound);
            cmp.close("projected normal z", i, r.projected_normal.z, s.normal.z, kTrigBound);
            cmp.close("projected facing z", i, r.projected_facing.z, s.facing.z, kTrigBound);
            cmp.exact("projected flipped", i, r.projected_flipped, uint32_t{s.flipped});
            cmp.exact("projected stream", i, joined(r.projected_state), rng.state);
        }

        SurfaceCandidate candidate;
        candidate.hit = c.hit != 0;
        candidate.t = c.hit_t;
        candidate.position = v3(c.hit_position);
        candidate.medium = c.hit_medium;
        candidate.instance = c.hit_instance;
        const WallDistance wall{c.wall_distance, c.wall_axis};
        cmp.exact(
            "wall first", i, r.wall_first,
            uint32_t{tile_wall_first(wall, c.wraps_made, c.num_repetitions, c.hit != 0, c.hit_t, c.hit_medium >= 0)});
        rng.seed(joined(c.seed), 56);
        // Gets the same candidate and wall as the check above, plus the stack, so that a collision
        // can compete with them. The keys are needed too, since the event reports a key as well as
        // a medium.
        const NextEvent event = decide_next_interaction(candidate, wall, c.wraps_made, c.num_repetitions, view,
                                                        c.region_ids, c.keys, c.depth, v3(c.origin), d, rng);
        cmp.exact("event kind", i, r.event_kind, static_cast<int32_t>(event.kind));
        cmp.close("event distance", i, r.event_distance, event.distance, kTrigBound);
        cmp.close("event position x", i, r.event_position.x, event.position.x, kTrigBound);
        cmp.close("event position z", i, r.event_position.z, event.position.z, kTrigBound);
        cmp.exact("event medium", i, r.event_medium, event.medium);
        cmp.exact("event key", i, r.event_key, event.key);
        cmp.exact("event stream", i, joined(r.event_state), rng.state);
    }
    // Differences are gathered over all cases and reported together, so one failing function does
    // not hide the others.
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

// Crossings from none to more than a set keeps, with keys met again nearer
// or farther, equal distances under different keys (the order then goes by
// key), the crossing's own key among them, and stacks from empty to full.
TEST_F(TwinTest, CoincidentBoundariesMatchTheHost) {
    Pcg32 draw;
    draw.seed(166, 3);
    std::vector<CoincidentCase> cases;
    for (int k = 0; k < 600; ++k) {
        CoincidentCase c{};
        // From 0 to 12 crossings are noted; the arrays of the case must hold 12. The set itself
        // may keep fewer and tells so through its complete flag, which is compared below.
        c.noted = static_cast<int32_t>(draw.next_u32() % 13);
        const float base = draw.next_float();
        for (int n = 0; n < c.noted; ++n) {
            c.medium[n] = static_cast<int32_t>(draw.next_u32() % 4);
            // In every third case only four different keys exist, so with five or more crossings
            // at least one key must be met twice. The other cases draw from twelve keys and repeat
            // less often.
            c.key[n] = static_cast<int32_t>(draw.next_u32() % (k % 3 == 0 ? 4 : 12));
            // In every fourth case all distances are equal. Otherwise about half of them are the
            // base, anywhere from 0 to 1, and the rest lie below 1.5e-4, so that a later crossing
            // can be nearer or farther than one already noted.
            c.distance[n] = k % 4 == 0 ? base : draw.next_u32() % 2 ? base : 1.5e-4f * draw.next_float();
            c.back_face[n] = static_cast<int32_t>(draw.next_u32() % 2);
        }
        c.crossing_medium = static_cast<int32_t>(draw.next_u32() % 4);
        c.crossing_key = static_cast<int32_t>(draw.next_u32() % 12);
        c.depth = k % 9;
        for (int r = 0; r < c.depth; ++r) {
            c.region_ids[r] = static_cast<int32_t>(draw.next_u32() % 4);
            // Unlike in the media test, these keys are drawn at random and may occur more than
            // once in a stack. They share the range 0 to 11 with the noted keys and the crossing
            // key, so crossings both enter and leave.
            c.keys[r] = static_cast<int32_t>(draw.next_u32() % 12);
        }
        cases.push_back(c);
    }
    const std::vector<CoincidentResult> device =
        run_twin<CoincidentResult>(*context, twin_program("twin_coincident_boundaries"), cases);

    TwinComparison cmp;
    for (size_t i = 0; i < cases.size(); ++i) {
        const CoincidentCase& c = cases[i];
        const CoincidentResult& r = device[i];
        BoundaryCrossingSet near;
        // The crossings are noted in the order of the arrays. This order has to be the same on
        // both sides, because what a full set keeps may depend on what came first.
        for (int n = 0; n < c.noted; ++n)
            note_crossing(near, c.medium[n], c.key[n], c.distance[n], c.back_face[n] != 0);
        const BoundaryCrossingSet others = coincident_others(near, c.crossing_key);
        cmp.exact("near count", i, r.near_count, near.count);
        cmp.exact("near complete", i, r.near_complete, int32_t{near.complete});
        cmp.exact("others count", i, r.others_count, others.count);
        cmp.exact("others complete", i, r.others_complete, int32_t{others.complete});
        for (int n = 0; n < near.count; ++n) {
            cmp.exact("near medium", i, r.near_medium[n], near.medium[n]);
            cmp.exact("near key", i, r.near_key[n], near.key[n]);
            cmp.bits("near distance", i, r.near_distance[n], near.distance[n]);
            cmp.exact("near back face", i, r.near_back_face[n], int32_t{near.back_face[n]});
        }
        for (int n = 0; n < others.count; ++n) {
            cmp.exact("others medium", i, r.others_medium[n], others.medium[n]);
            cmp.exact("others key", i, r.others_key[n], others.key[n]);
            cmp.bits("others distance", i, r.others_distance[n], others.distance[n]);
            cmp.exact("others back face", i, r.others_back_face[n], int32_t{others.back_face[n]});
        }

        // The values of the stack are not filled from the case and not compared: this test is
        // about which regions remain and in what order.
        medium::RegionStack regions;
        regions.depth = c.depth;
        std::memcpy(regions.region_ids, c.region_ids, sizeof regions.region_ids);
        std::memcpy(regions.keys, c.keys, sizeof regions.keys);
        const medium::RegionCrossingStatus first =
            regions.apply_crossing(c.crossing_medium, c.crossing_key, 0.0f).status;
        // The crossing itself is applied first and the coincident ones follow. If it overflows the
        // stack, the others are not applied and the overflow is the final status; depth, ids and
        // keys are compared in that case as well.
        const medium::RegionCrossingStatus status =
            first == medium::RegionCrossingStatus::overflow ? first : apply_coincident(regions, others, first);
        cmp.exact("crossing status", i, r.crossing_status, static_cast<int32_t>(status));
        cmp.exact("depth after", i, r.depth_after, regions.depth);
        for (int n = 0; n < regions.depth; ++n) {
            cmp.exact("region after", i, r.region_ids_after[n], regions.region_ids[n]);
            cmp.exact("key after", i, r.keys_after[n], regions.keys[n]);
        }
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

// Four instances with thermal state; SIF base spectra over three bands, a
// 2 x 3 x 2 grid per instance and 3 x 4 orientation bins.
struct EmissionTables {
    // The four instances cover different pairs of sunlit and shaded temperature: equal, 10 K
    // apart, a sunlit value of 0, and a pair that is equal once stored. Floats near 310 are about
    // 3e-5 apart, so 310.0000005f becomes 310.
    std::vector<float> sunlit{300.0f, 290.0f, 0.0f, 310.0f};
    std::vector<float> shaded{300.0f, 280.0f, 285.0f, 310.0000005f};
    // The sunlit fractions 1.5 and -0.2 lie outside the range of a share, so host and device must
    // treat such input alike.
    std::vector<float> fraction{0.3f, 1.5f, -0.2f, 0.7f};
    std::vector<float> emissivity{0.98f, 0.5f, 1.0f, 0.9f};
    std::vector<float> base, spatial, orientation, joint, direct_joint;
    std::vector<float> bounds_min{0, 0, 0, -1, -1, 0, 2, 2, 2, 0, 0, 0};
    std::vector<float> bounds_max{1, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1};  // instance 2 has a flat grid
    std::vector<int32_t> grid_dims{2, 3, 2, 2, 3, 2, 2, 3, 2, 2, 3, 2};
    static constexpr int32_t kInstances = 4;
    static constexpr int32_t kBands = 3;
    // The stride is the number of cells in one grid, 2 x 3 x 2 = 12, and the bins are 3 x 4 = 12.
    // The constructor sizes the tables from them: 144 entries for spatial and orientation, 1728
    // for the joint tables.
    static constexpr int32_t kStride = 12;
    static constexpr int32_t kBins = 12;

    EmissionTables() {
        for (int q = 0; q < kBands * kInstances; ++q) base.push_back(0.001f * static_cast<float>(q + 1));
        // The fillers repeat with periods 17, 13, 31 and 7, none of which shares a factor with the
        // 12 cells or bins. An index that is off by one cell, bin or whole stride therefore reads
        // another value.
        for (int k = 0; k < kBands * kInstances * kStride; ++k) spatial.push_back(0.0007f * static_cast<float>(k % 17));
        for (int k = 0; k < kBands * kInstances * kBins; ++k)
            orientation.push_back(0.0005f * static_cast<float>(k % 13));
        for (int k = 0; k < kBands * kInstances * kStride * kBins; ++k) {
            joint.push_back(0.0001f * static_cast<float>(k % 31));
            // Runs from -0.0004 to 0.0008, so this table also holds negative entries, which the
            // other tables do not.
            direct_joint.push_back(0.0002f * static_cast<float>(k % 7) - 0.0004f);
        }
    }
};

TEST_F(TwinTest, LeafEmissionMatchesTheHost) {
    const EmissionTables t;
    Pcg32 draw;
    draw.seed(99, 1);
    std::vector<LeafEmissionCase> cases;
    for (int k = 0; k < 800; ++k) {
        LeafEmissionCase c{};
        // The points range over -1 to 2 in x and y and -0.5 to 2.5 in z, which puts them inside
        // some instance boxes and outside others. Instance 2 has a box without extent, so the
        // position within it cannot be found by a plain division.
        c.position = v4(
            Vec3f{draw.next_float() * 3.0f - 1.0f, draw.next_float() * 3.0f - 1.0f, draw.next_float() * 3.0f - 0.5f});
        // The first three normals are the two poles and the negative x axis, where the angles
        // reach the ends of their range or the edge between bins.
        c.normal = v4(k == 0   ? Vec3f{0, 0, 1}
                      : k == 1 ? Vec3f{0, 0, -1}
                      : k == 2 ? Vec3f{-1, 0, 0}
                               : unit_vector(draw.next_float(), draw.next_float()));
        c.temperature[0] = 295.0f;
        c.temperature[1] = k % 5 == 0 ? 305.0f : 295.0f;
        c.temperature[2] = 288.0f;
        c.material_emissivity = 0.95f;
        c.three_temperature = k % 3 == 0 ? 1u : 0u;
        c.valid = k % 7 == 0 ? 0u : 1u;
        // Runs from -1 to 4, so one index on each side lies outside the four instances.
        c.instance = static_cast<int32_t>(draw.next_u32() % 6) - 1;
        c.state_count = k % 4 == 0 ? 0 : EmissionTables::kInstances;
        c.wavelength_nm = k % 9 == 0 ? 0.0f : 500.0f + 12000.0f * draw.next_float();
        c.visibility = draw.next_float();
        c.band = static_cast<int32_t>(draw.next_u32() % 4);
        c.hotspot_excess = draw.next_float() * 0.5f;
        c.base_count = k % 10 == 0 ? 0 : static_cast<int32_t>(t.base.size());
        const int sources = k % 4;  // none, separable, joint, joint with direct
        // The shortened counts hit the mode that uses the table: k % 8 == 1 is a separable case
        // with 139 of 144 spatial entries, and k % 8 == 2 a joint case with 1725 of 1728. The last
        // entries then lie beyond the count.
        c.spatial_count = sources >= 1 ? static_cast<int32_t>(t.spatial.size()) - (k % 8 == 1 ? 5 : 0) : 0;
        c.orientation_count = sources >= 1 ? static_cast<int32_t>(t.orientation.size()) : 0;
        c.joint_count = sources >= 2 ? static_cast<int32_t>(t.joint.size()) - (k % 8 == 2 ? 3 : 0) : 0;
        c.direct_joint_count = sources == 3 ? static_cast<int32_t>(t.direct_joint.size()) : 0;
        // Six numbers are the bounds of the first two instances only, so instances 2 and 3 have no
        // box in these cases.
        c.bounds_count = k % 11 == 0 ? 6 : static_cast<int32_t>(t.bounds_min.size());
        c.grid_dims_count = static_cast<int32_t>(t.grid_dims.size());
        c.stride = k % 13 == 0 ? 0 : EmissionTables::kStride;
        c.theta_bins = 3;
        c.phi_bins = 4;
        c.instances = EmissionTables::kInstances;
        cases.push_back(c);
    }
    // The tables are uploaded once at full length. The shortened and zero counts reach the shader
    // only through the case, as they reach the host through its views.
    const std::vector<LeafEmissionResult> device = run_twin<LeafEmissionResult>(
        *context, twin_program("twin_leaf_emission"), cases,
        {table_bytes(t.sunlit), table_bytes(t.shaded), table_bytes(t.fraction), table_bytes(t.emissivity),
         table_bytes(t.base), table_bytes(t.spatial), table_bytes(t.orientation), table_bytes(t.joint),
         table_bytes(t.direct_joint), table_bytes(t.bounds_min), table_bytes(t.bounds_max), table_bytes(t.grid_dims)});

    TwinComparison cmp;
    for (size_t i = 0; i < cases.size(); ++i) {
        const LeafEmissionCase& c = cases[i];
        const LeafEmissionResult& r = device[i];
        ThermalEvaluation material;
        std::memcpy(material.temperature, c.temperature, sizeof material.temperature);
        material.emissivity = c.material_emissivity;
        material.three_temperature = static_cast<uint8_t>(c.three_temperature);
        material.valid = static_cast<uint8_t>(c.valid);
        const InstanceThermalView state{t.sunlit.data(), t.shaded.data(), t.fraction.data(), t.emissivity.data(),
                                        c.state_count};
        const LeafTemperatures lt = leaf_temperatures(material, state, c.instance);
        cmp.bits("sunlit", i, r.sunlit_k, lt.sunlit_k);
        cmp.bits("shaded", i, r.shaded_k, lt.shaded_k);
        cmp.bits("share", i, r.sunlit_share, lt.sunlit_share);
        cmp.bits("emissivity", i, r.emissivity, lt.emissivity);
        cmp.exact("needs sun test", i, r.needs_sun_test, uint32_t{lt.needs_sun_test});
        cmp.exact("from instance", i, r.from_instance, uint32_t{lt.from_instance});
        const float w = leaf_sunlit_weight(lt, c.visibility);
        cmp.bits("weight", i, r.weight, w);
        // The emissivity follows the source of the temperatures: the one of the instance if they
        // came from there, otherwise the one of the material.
        const double radiance =
            leaf_thermal_radiance(c.wavelength_nm, lt, w, lt.from_instance ? lt.emissivity : c.material_emissivity);
        // Thermal radiance falls by many orders of magnitude towards short wavelengths, so the
        // last number of the bound is 1e-30 and not 1e-6 as elsewhere. A larger one could make
        // small radiances agree whatever they are. The host works in double and is rounded to
        // float first.
        cmp.close("thermal radiance", i, r.radiance, static_cast<float>(radiance), {16, 2e-5f, 1e-30f});

        InstanceSifView v;
        v.base = t.base.data();
        v.base_count = c.base_count;
        v.spatial = t.spatial.data();
        v.spatial_count = c.spatial_count;
        v.orientation = t.orientation.data();
        v.orientation_count = c.orientation_count;
        v.joint = t.joint.data();
        v.joint_count = c.joint_count;
        v.direct_joint = t.direct_joint.data();
        v.direct_joint_count = c.direct_joint_count;
        v.bounds_min = t.bounds_min.data();
        v.bounds_min_count = c.bounds_count;
        v.bounds_max = t.bounds_max.data();
        v.bounds_max_count = c.bounds_count;
        v.grid_dims = t.grid_dims.data();
        v.grid_dims_count = c.grid_dims_count;
        v.stride = c.stride;
        v.theta_bins = c.theta_bins;
        v.phi_bins = c.phi_bins;
        v.instances = c.instances;
        cmp.exact("orientation bin", i, static_cast<int64_t>(r.orientation_bin),
                  sif_orientation_bin(v3(c.normal), c.theta_bins, c.phi_bins));
        // The bin found here is also the input of the next two host calls. A wrong cell or
        // orientation on the device will therefore often show up again in the excess flag and the
        // SIF value, so look at the bin first.
        const SifSourceBin bin = sif_source_bin(v, c.instance, v3(c.position), v3(c.normal));
        cmp.exact("cell", i, static_cast<int64_t>(r.cell), bin.cell);
        cmp.exact("orientation", i, static_cast<int64_t>(r.orientation), bin.orientation);
        cmp.exact("uses excess", i, r.uses_excess, uint32_t{sif_uses_hotspot_excess(v, bin)});
        const LeafSifValue sif = leaf_sif_value(v, c.instance, c.band, bin, c.hotspot_excess);
        cmp.exact("sif present", i, r.sif_present, uint32_t{sif.present});
        cmp.close("sif", i, r.sif, static_cast<float>(sif.radiance));
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

}  // namespace
}  // namespace orvik::vulkan
