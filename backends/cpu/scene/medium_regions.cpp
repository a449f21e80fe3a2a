/*
 * Finds which media surround a point, what a ray meets next and how boundaries change the set of
 * active regions, all over Embree traversals. medium_boundary_scene makes a borrowed view of the
 * scene tables, and the queries here build an EmbreeTracer from that view or walk with a
 * BoundaryWalkTracer that points to it. Region queries either collect all crossings in one
 * traversal or step from surface to surface, depending on the media present. Problems are gathered
 * in the caller's status word instead of being thrown, so a caller has to read it before relying
 * on a result.
 */
#include "backends/cpu/scene/medium_regions.h"

#include "backends/cpu/scene/embree_tracer.h"
#include "core/shading/scene_trace.h"

#include <cmath>

#include "core/shading/light_walk.h"
#include "core/shading/optical_depth_walk.h"
#include "core/shading/region_query.h"
#include "core/shading/repetition.h"
#include "core/device/constants.h"

namespace orvik::embree {

namespace {

// Reach of the open-ended queries, in units of |direction|; a miss reports this value as its t.
constexpr float kFarDistance = 1e30f;

// The fields of a closest hit that the region queries need.
struct BoundaryHit {
    bool hit = false;
    float t = 0.0f;  // units of |direction|
    Vec3f position;
    bool back_face = false;  // the ray meets the side the geometric normal points to
    int32_t material_id = -1;
    int32_t instance = -1;
};

// Medium index of a material; a medium index outside the table is a broken
// table, not a soft boundary: it sets kTransportInvalidIndex.
int32_t medium_of_material(const MediumBoundaryScene& scene, int32_t material, uint32_t& status) {
    // A material without a table entry, such as the -1 of a miss, bounds no medium and is not an
    // error.
    if (material < 0 || static_cast<size_t>(material) >= scene.material_medium_ids.size()) {
        return -1;
    }
    const int32_t medium = scene.material_medium_ids[material];
    // With three media, entry 2 is returned, entry -1 quietly means no medium, and entry 3 raises
    // the status bit.
    if (medium >= scene.media.count) {
        status |= kTransportInvalidIndex;
        return -1;
    }
    return medium < 0 ? -1 : medium;
}

EmbreeTracer tracer_of(const MediumBoundaryScene& scene) {
    return EmbreeTracer{scene.scene,
                        scene.instances.data(),
                        static_cast<int32_t>(scene.instances.size()),
                        scene.material_medium_ids.data(),
                        static_cast<int32_t>(scene.material_medium_ids.size()),
                        scene.media.count};
}

// Reduces a preliminary hit to position, facing and table indices, without building a full
// ClosestHit. With skip_near_boundaries, tmin and tmax count from the pulled-back start, while the
// returned t of a hit counts from origin.
BoundaryHit closest_hit(const EmbreeTracer& tracer, Vec3f origin, Vec3f direction, float tmin, float tmax,
                        bool skip_near_boundaries) {
    const float pull_back = skip_near_boundaries ? kRayStart : 0.0f;
    // Must equal the start used in EmbreeTracer::closest_past_boundaries, because found.t is
    // measured from there; otherwise position would be off along the ray.
    const Vec3f start = origin - direction * pull_back;
    const PreliminaryHit found = tracer.closest(origin, direction, tmin, tmax, skip_near_boundaries);
    BoundaryHit hit;
    if (found.primitive < 0) {
        hit.t = tmax;
        return hit;
    }
    hit.hit = true;
    hit.position = start + direction * found.t;
    // A hit found at 1.5 * kRayStart from the pulled-back start is 0.5 * kRayStart from origin.
    // One found at 0.4 * kRayStart lies behind origin and is clamped to 0, though position keeps
    // its real place.
    hit.t = std::fmax(found.t - pull_back, 0.0f);
    Vec3f normal{found.ng[0], found.ng[1], found.ng[2]};
    const int32_t instance = found.instance;
    // For an instance outside the table the hit still counts, but material and instance stay -1
    // and the normal is left untransformed.
    if (instance >= 0 && instance < tracer.instance_count) {
        hit.instance = instance;
        hit.material_id = tracer.instances[instance].material_id;
        normal = transform_normal(tracer.instances[instance].transform, normal);
    }
    hit.back_face = dot(direction, normal) > 0.0f;
    return hit;
}

// Deduces the enclosing media from the way the ray first crosses each boundary instance: if it
// leaves there, the origin was inside. When a capacity is exceeded, the status is set and an empty
// stack is returned, not a partial one.
RegionStack collect_active_regions(const MediumBoundaryScene& scene, Vec3f origin, Vec3f direction, float tmin,
                                   uint32_t& status) {
    BoundaryCrossings collection;
    tracer_of(scene).collect_boundary_crossings(origin, direction, tmin, collection);
    if (!collection.complete) {
        status = with_failure(status, TransportFailureCode::boundary_query_capacity);
        return RegionStack{};
    }
    // Embree visits candidates in an order of its own; pushing in order of
    // the nearest crossing makes the stack independent of it (and equal to
    // what the stepping query finds).
    uint32_t order[kBoundaryQueryCapacity];
    // Insertion sort of indices, with ties broken by instance. Distances 5, 2, 2 with instances 7,
    // 9, 4 give the order 2, 1, 0: the two crossings at distance 2 come first, instance 4 ahead of
    // 9.
    for (uint32_t k = 0; k < collection.count; ++k) {
        uint32_t j = k;
        while (j > 0) {
            const uint32_t prev = order[j - 1];
            const bool later = collection.distance[prev] > collection.distance[k] ||
                               (collection.distance[prev] == collection.distance[k] &&
                                collection.instance[prev] > collection.instance[k]);
            if (!later) {
                break;
            }
            order[j] = prev;
            --j;
        }
        order[j] = k;
    }
    RegionStack regions;
    for (uint32_t n = 0; n < collection.count; ++n) {
        const uint32_t k = order[n];
        // The crossing leaves the region when the ray meets the side the
        // medium's orientation names.
        const bool leaving = scene.media.records[collection.medium[k]].orientation == collection.side[k];
        // An entering crossing is dropped because the origin lies outside that region. With
        // orientation 1, side 1 is a leaving crossing and side -1 an entering one.
        if (!leaving || regions.holds(collection.instance[k])) {
            continue;
        }
        if (!regions.push(collection.medium[k], collection.instance[k])) {
            status = with_failure(status, TransportFailureCode::active_region_capacity);
            return RegionStack{};
        }
    }
    return regions;
}

// Gathers boundaries in a window around position. The distances noted are measured from the
// window's rear end, so position itself sits at distance behind: with behind 0.1 and ahead 0.3 the
// ray covers 0 to 0.4, and a crossing 0.05 past position is noted at 0.15.
void collect_near(const EmbreeTracer& tracer, Vec3f position, Vec3f direction, float behind, float ahead,
                  BoundaryCrossingSet& out) {
    BoundaryCrossings found;
    tracer.collect_boundary_crossings(position - direction * behind, direction, 0.0f, behind + ahead, found);
    // The only sign that the window held more boundary instances than the query can follow; no
    // status bit is set here.
    out.complete = found.complete;
    for (uint32_t k = 0; k < found.count; ++k) {
        note_crossing(out, found.medium[k], found.instance[k], found.distance[k], found.side[k] == 1);
    }
}

// The surfaces of a stepping region query, traced through Embree.
struct EmbreeRegionStepper {
    // Held by reference, so the stepper must not outlive the scene view it was made from.
    const MediumBoundaryScene& scene;
    EmbreeTracer tracer;

    RegionStep next(Vec3f from, Vec3f direction, float tmin, uint32_t& status) const {
        // No pull-back here: the caller's tmin alone keeps the ray from finding the surface it
        // starts on.
        const BoundaryHit found = closest_hit(tracer, from, direction, tmin, kFarDistance, false);
        RegionStep step;
        step.hit = found.hit;
        step.position = found.position;
        step.back_face = found.back_face;
        // A broken medium index gives -1 like an ordinary surface, but leaves its mark in status.
        step.medium = found.hit ? medium_of_material(scene, found.material_id, status) : -1;
        step.instance = found.instance;
        return step;
    }
    void boundaries_near(Vec3f position, Vec3f direction, float behind, float ahead, BoundaryCrossingSet& out,
                         uint32_t&) const {
        collect_near(tracer, position, direction, behind, ahead, out);
    }
};

// Vegetation-only scenes keep the first eight regions quietly.
RegionStack step_active_regions(const MediumBoundaryScene& scene, Vec3f origin, Vec3f direction, uint32_t& status) {
    // The stepper is a temporary that lives until the call returns, which is long enough for its
    // reference to scene.
    return orvik::step_active_regions(EmbreeRegionStepper{scene, tracer_of(scene)}, scene.media, origin, direction,
                                      kRayStart, false, status);
}

}  // namespace

// Hands out a reference even for a bad index: that case sets kTransportInvalidIndex and yields a
// default record with static lifetime. Callers must therefore check status before using the
// values.
const OpticalTurbidMediumRecord& optical_turbid_medium_record(const MediumBoundaryScene& scene, int32_t index,
                                                              uint32_t& status) {
    static const OpticalTurbidMediumRecord kNoMedium{};
    if (index < 0 || index >= scene.media.count) {
        status |= kTransportInvalidIndex;
        return kNoMedium;
    }
    return scene.media.records[index];
}

namespace {

// What next_medium_interaction reads of a scene.
struct BoundarySceneMedia {
    // Borrowed for the length of one find_next_interaction call.
    const MediumBoundaryScene& scene;

    int32_t boundary_medium(const ClosestHit& hit, uint32_t& status) const {
        return medium_of_material(scene, hit.material_id, status);
    }
    MediumTableView table() const { return scene.media; }
    SceneHeights heights() const { return scene_heights(scene); }
    float tile_x() const { return scene.scene_x_size; }
    float tile_y() const { return scene.scene_y_size; }
    int32_t num_repetitions() const { return scene.num_repetitions; }
};

}  // namespace

// Shares the medium sampling of next_medium_interaction by wrapping the scene in the accessors it
// reads. The caller's rng and status are passed by reference, so both carry on from one call to
// the next.
Interaction find_next_interaction(const MediumBoundaryScene& scene, const ClosestHit& hit, Vec3f origin,
                                  Vec3f direction, const RegionStack& regions, int32_t wraps_made, Pcg32& rng,
                                  uint32_t& status) {
    return next_medium_interaction(BoundarySceneMedia{scene}, hit, origin, direction, regions, wraps_made, rng, status);
}

int32_t boundary_medium_of_material(const MediumBoundaryScene& scene, int32_t material, uint32_t& status) {
    return medium_of_material(scene, material, status);
}

// Returned by regions_at for a scene without media, where no traversal is needed.
const RegionStack kNoActiveRegions{};

// Copies no table: the spans and pointers refer to the arrays behind tables, which must outlive
// the view, as must the committed Embree scene.
MediumBoundaryScene medium_boundary_scene(const SceneTables& tables, RTCScene top_level_scene) {
    MediumBoundaryScene view;
    view.scene = top_level_scene;
    view.instances = {tables.instances, static_cast<size_t>(tables.instance_count)};
    view.material_medium_ids = {tables.material_medium_ids, static_cast<size_t>(tables.material_medium_id_count)};
    view.media = MediumTableView{tables.media, tables.medium_count};
    view.num_repetitions = tables.repetition.num_repetitions;
    view.scene_x_size = tables.repetition.scene_x_size;
    view.scene_y_size = tables.repetition.scene_y_size;
    view.spectral_params = {tables.spectral_params, static_cast<size_t>(tables.spectral_param_count)};
    view.band_count = tables.compiled.band_count;
    // Comes after view.scene is set, because the tracer reads the bounds from it. Keeping the
    // result spares later walks a bounds query.
    view.heights = tracer_of(view).heights();
    return view;
}

// Selects the method in query_active_regions. An empty medium table gives false, and the scan ends
// at the first homogeneous record.
bool holds_homogeneous_medium(const MediumBoundaryScene& scene) {
    for (int32_t m = 0; m < scene.media.count; ++m) {
        if (is_homogeneous_medium(scene.media.records[m])) {
            return true;
        }
    }
    return false;
}

// Unlike the EmbreeTracer method of the same name, this reports a medium index beyond the table
// through status; an instance outside the table just gives -1.
int32_t boundary_medium_of_instance(const MediumBoundaryScene& scene, int32_t instance, uint32_t& status) {
    if (instance < 0 || static_cast<size_t>(instance) >= scene.instances.size()) {
        return -1;
    }
    return medium_of_material(scene, scene.instances[instance].material_id, status);
}

// One homogeneous medium anywhere in the table switches the whole scene to the collecting query.
// tmin reaches that query only; the stepping one is called with kRayStart instead.
RegionStack query_active_regions(const MediumBoundaryScene& scene, Vec3f origin, Vec3f direction, float tmin,
                                 uint32_t& status) {
    if (holds_homogeneous_medium(scene)) {
        return collect_active_regions(scene, origin, direction, tmin, status);
    }
    return step_active_regions(scene, origin, direction, status);
}

void boundaries_near(const MediumBoundaryScene& scene, Vec3f position, Vec3f direction, float behind, float ahead,
                     BoundaryCrossingSet& out) {
    collect_near(tracer_of(scene), position, direction, behind, ahead, out);
}

// The key is the boundary's instance index, as in the region queries. Only an overflow of the
// stack counts as failure; any other crossing status returns true.
bool apply_crossing(RegionStack& regions, int32_t medium, int32_t key) {
    return regions.apply_crossing(medium, key, 0.0f).status != orvik::medium::RegionCrossingStatus::overflow;
}

// Queries the regions afresh from origin and, if tracked is given, has it take in the result
// first. If tracked refuses, out keeps its old value and false is returned. A failed query shows
// in status, not in the return value.
bool refresh_active_regions(const MediumBoundaryScene& scene, Vec3f origin, Vec3f direction, RegionStack& out,
                            RegionStack* tracked, uint32_t& status) {
    const RegionStack result = query_active_regions(scene, origin, direction, 0.0f, status);
    if (tracked != nullptr && !tracked->track(result)) return false;
    out = result;
    return true;
}

// In a walk from the boundaries, step 0 traces from the origin itself and can return a boundary
// lying there. Later steps pass over boundaries near origin, so that the one just crossed is not
// met again. Other walks use a small tmin of 1e-4 for this at each step.
WalkHit BoundaryWalkTracer::closest(Vec3f origin, Vec3f direction, int32_t step, uint32_t& status) const {
    // A walk from the boundaries starts on its crossings and skips them
    // instead of stepping past them.
    const BoundaryHit found = from_boundaries ? closest_hit(tracer, origin, direction, 0.0f, kFarDistance, step > 0)
                                              : closest_hit(tracer, origin, direction, 1e-4f, kFarDistance, false);
    WalkHit hit;
    hit.hit = found.hit;
    hit.t = found.t;
    hit.position = found.position;
    // A miss gets medium -1, the same as a surface that bounds no medium, so hit has to be read to
    // tell them apart.
    hit.medium = found.hit ? medium_of_material(*scene, found.material_id, status) : -1;
    hit.key = found.instance;
    return hit;
}

RegionStack BoundaryWalkTracer::regions_at(Vec3f origin, Vec3f direction, float tmin, uint32_t& status) const {
    return scene->media.count > 0 ? query_active_regions(*scene, origin, direction, tmin, status) : kNoActiveRegions;
}

// Unless the walk is from the boundaries, hit.medium indexes the table unchecked, so the hit must
// be on a medium boundary, not one with medium -1.
bool BoundaryWalkTracer::requery_after_crossing(const WalkHit& hit) const {
    return from_boundaries || is_homogeneous_medium(scene->media.records[hit.medium]);
}

void BoundaryWalkTracer::boundaries_near(Vec3f position, Vec3f direction, float behind, float ahead,
                                         BoundaryCrossingSet& out, uint32_t&) const {
    collect_near(tracer, position, direction, behind, ahead, out);
}

// The heights stored when the view was built; the Embree scene is not asked again.
SceneHeights scene_heights(const MediumBoundaryScene& scene) { return scene.heights; }

// The tracer keeps a pointer to scene, so the view must stay alive and in place for as long as the
// tracer is used.
BoundaryWalkTracer boundary_walk_tracer(const MediumBoundaryScene& scene, bool from_boundaries) {
    BoundaryWalkTracer tracer;
    tracer.tracer = tracer_of(scene);
    tracer.scene = &scene;
    tracer.from_boundaries = from_boundaries;
    tracer.tile_x = scene.scene_x_size;
    tracer.tile_y = scene.scene_y_size;
    tracer.num_repetitions = scene.num_repetitions;
    tracer.heights = scene.heights;
    return tracer;
}

// A band of 0 or more makes the walk start on the boundaries, while a negative one makes it step
// past them by tmin. origin and regions are passed on by reference, so the walk can update the
// caller's copies.
BoundaryTraversal trace_through_boundaries(const MediumBoundaryScene& scene, Vec3f& origin, Vec3f direction,
                                           RegionStack& regions, const RegionStack* tracked, int32_t band,
                                           uint32_t& status) {
    // Borrows the spectral parameters from the view, with their count so that the walk knows the
    // table's extent.
    const OpticalDepthTables tables{scene.media, scene.spectral_params.data(),
                                    static_cast<int64_t>(scene.spectral_params.size()), scene.band_count};
    return walk_optical_depth(boundary_walk_tracer(scene, band >= 0), tables, origin, direction, regions, tracked, band,
                              status);
}

// Tests between kRayStart and distance, in units of |direction|. Materials are not looked up here,
// so a medium boundary is not told apart from a solid surface.
bool occluded(const MediumBoundaryScene& scene, Vec3f origin, Vec3f direction, float distance) {
    return tracer_of(scene).occluded(origin, direction, distance);
}

// The repeated-tile form of occluded: tile sizes, repetition count and heights all come from the
// view, so they must describe the same scene as its tracer.
bool occluded_repetitive(const MediumBoundaryScene& scene, Vec3f origin, Vec3f direction, float distance) {
    const RepetitionSettings repetition{scene.num_repetitions, scene.scene_x_size, scene.scene_y_size};
    return occluded_through_tiles(tracer_of(scene), repetition, origin, direction, distance, scene_heights(scene));
}

}  // namespace orvik::embree
