// Medium regions along rays with ray queries, the twin of
// backends/cpu/scene/medium_regions.cpp: which closed medium volumes enclose a
// point, and the walk of a ray towards a light across medium boundaries and
// tile walls (core/shading/light_walk.h) that gathers an optical
// depth.
//
// A region is active exactly when the first crossing of its boundary ahead
// of the point leaves it. In scenes that hold a homogeneous medium the
// region query collects every boundary crossing of the ray in one traversal
// (boundaries there must be met exactly: nested boxes may share faces);
// with vegetation only, successive closest-hit queries step from boundary
// to boundary, as on the host.
//
// A program that includes this file first declares its top level as
// `top_level`, its medium table `optical_media` and its spectral table
// `spectral_table`, and defines these hooks over its own scene records:
//   int media_instance_material(int instance);  material of an instance, -1 outside
//   int media_material_medium(int material);    the material's medium map entry, -1 outside
//   vec3 media_object_normal(int instance, int primitive);  object-space geometric normal
#ifndef ORVIK_LIB_MEDIA_WALK_GLSL
#define ORVIK_LIB_MEDIA_WALK_GLSL

#include "lib/coincident_boundaries.glsl"
#include "lib/constants.glsl"
#include "lib/free_path.glsl"
#include "lib/next_interaction.glsl"
#include "lib/preliminary_hit.glsl"
#include "lib/query_count.glsl"
#include "lib/region_stack.glsl"
#include "lib/repetition.glsl"
#include "lib/spectral_params.glsl"
#include "lib/transport_failure.glsl"

int media_instance_material(int instance);
int media_material_medium(int material);
vec3 media_object_normal(int instance, int primitive);


const int kBoundaryQueryCapacity = 128;
const int kBoundaryTraversalLimit = 128;
const int kLightWalkSteps = 128;
const float kMediaFarDistance = 1e30;

// What the region queries and walks read of the scene.
struct MediaScene {
    MediumTableView media;
    bool has_homogeneous;  // selects the collecting region query; capacity overruns then fail
    int num_repetitions;
    float tile_x;  // <= 0 switches repetition off
    float tile_y;
    SceneHeights heights;
    SpectralParamsView params;  // absorption then scattering blocks of band_count values
    int band_count;
};

// Whether a medium of the scene is homogeneous: never where has_homogeneous
// is false, so a program that fixes it false leaves out the homogeneous code,
// a sixth of the vegetation backward program's compile time on lavapipe.
bool scene_homogeneous_medium(MediaScene scene, int medium) {
    return scene.has_homogeneous && is_homogeneous_medium(medium);
}

// The fields of a closest hit that the region queries need.
struct BoundaryHit {
    bool hit;
    float t;
    vec3 position;
    bool back_face;  // the ray meets the side the geometric normal points to
    int material_id;
    int instance;
};

// Medium index of a material; a medium index outside the table sets
// kTransportInvalidIndex.
int medium_of_material(MediaScene scene, int material, inout uint status) {
    int medium = media_material_medium(material);
    if (medium >= scene.media.count) {
        status |= kTransportInvalidIndex;
        return -1;
    }
    return medium < 0 ? -1 : medium;
}

// The medium an instance bounds, -1 for none or a broken map entry.
int boundary_medium_of_instance(MediaScene scene, int instance) {
    int medium = media_material_medium(media_instance_material(instance));
    return medium >= 0 && medium < scene.media.count ? medium : -1;
}

bool query_accepts(vec3 origin, vec3 direction, float tmin, float tmax) {
    return !any(isnan(origin)) && !any(isinf(origin)) && !any(isnan(direction)) && !any(isinf(direction)) &&
           tmin >= 0.0 && tmin <= tmax;
}

// The closest hit between tmin and tmax. With skip_near_boundaries the
// query starts kRayStart behind origin and passes over medium boundaries
// within kRayStart of origin, so that a query started on a boundary does
// not return it again.
BoundaryHit media_closest_hit(MediaScene scene, vec3 origin, vec3 direction, float tmin, float tmax,
                              bool skip_near_boundaries) {
    float pull_back = skip_near_boundaries ? kRayStart : 0.0;
    vec3 start = origin - direction * pull_back;
    BoundaryHit hit = BoundaryHit(false, tmax, vec3(0.0), false, -1, -1);
    if (!query_accepts(start, direction, tmin, tmax)) return hit;
    rayQueryEXT query;
    uint flags = skip_near_boundaries ? gl_RayFlagsNoOpaqueEXT : gl_RayFlagsOpaqueEXT;
    ORVIK_COUNT_QUERY();
    rayQueryInitializeEXT(query, top_level, flags, 0xFF, start, tmin, direction, tmax);
    while (rayQueryProceedEXT(query)) {
        if (rayQueryGetIntersectionTypeEXT(query, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
        float t = rayQueryGetIntersectionTEXT(query, false);
        int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, false);
        if (t < kRayStepOff && boundary_medium_of_instance(scene, instance) >= 0) continue;
        rayQueryConfirmIntersectionEXT(query);
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return hit;
    float t = rayQueryGetIntersectionTEXT(query, true);
    int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    int primitive = rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
    mat4x3 m = rayQueryGetIntersectionObjectToWorldEXT(query, true);
    vec3 normal = transform_normal(m, media_object_normal(instance, primitive));
    hit.hit = true;
    hit.position = start + direction * t;
    hit.t = max(t - pull_back, 0.0);
    hit.instance = instance;
    hit.material_id = media_instance_material(instance);
    hit.back_face = dot(direction, normal) > 0.0;
    return hit;
}

// Every medium boundary instance the segment from position - behind *
// direction to position + ahead * direction crosses, at its nearest
// crossing there: the probe of lib/coincident_boundaries.glsl, one traversal
// that visits every candidate.
void boundaries_near(MediaScene scene, vec3 position, vec3 direction, float behind, float ahead,
                     inout BoundaryCrossingSet out_set) {
    vec3 start = position - direction * behind;
    if (!query_accepts(start, direction, 0.0, behind + ahead)) return;
    rayQueryEXT query;
    ORVIK_COUNT_QUERY();
    rayQueryInitializeEXT(query, top_level, gl_RayFlagsNoOpaqueEXT, 0xFF, start, 0.0, direction, behind + ahead);
    while (rayQueryProceedEXT(query)) {
        if (rayQueryGetIntersectionTypeEXT(query, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
        int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, false);
        int medium = boundary_medium_of_instance(scene, instance);
        if (medium < 0) continue;
        int primitive = rayQueryGetIntersectionPrimitiveIndexEXT(query, false);
        mat4x3 m = rayQueryGetIntersectionObjectToWorldEXT(query, false);
        vec3 normal = transform_normal(m, media_object_normal(instance, primitive));
        note_crossing(out_set, medium, instance, rayQueryGetIntersectionTEXT(query, false), dot(direction, normal) > 0.0);
    }
}

// The boundaries that coincide with the crossing of `key` at `position`
// along unit `direction`, other than `key`, ordered by distance then key.
// Scenes whose boundaries never touch get none.
BoundaryCrossingSet coincident_boundaries(MediaScene scene, int key, vec3 position, vec3 direction,
                                          inout uint status) {
    BoundaryCrossingSet near = empty_boundary_crossing_set();
    if (scene.media.count > 0) {
        boundaries_near(scene, position, direction, kCoincidentBehind, kCoincidentAhead, near);
    }
    return coincident_others(near, key);
}

// Applies the crossing of boundary `key` of `medium` at `position` and those
// that coincide with it: kRegionOverflow when the stack refuses any of them
// (the ones before it stay applied), else the first crossing's status.
int cross_boundary(MediaScene scene, inout RegionStack regions, int medium, int key, vec3 position, vec3 direction,
                   inout uint status) {
    int first = apply_crossing(regions, medium, key, 0.0).status;
    if (first == kRegionOverflow) return first;
    return apply_coincident(regions, coincident_boundaries(scene, key, position, direction, status), first);
}

// Every region around origin found by one traversal that visits every
// candidate: each boundary instance at its nearest crossing, pushed in
// order of distance (then instance). Over 128 boundary instances sets
// failure code 1, over 8 regions code 2; both return no region.
RegionStack collect_active_regions(MediaScene scene, vec3 origin, vec3 direction, float tmin, inout uint status) {
    RegionStack regions = empty_region_stack();
    if (!query_accepts(origin, direction, tmin, kMediaFarDistance)) return regions;
    int instances[kBoundaryQueryCapacity];
    int media_of[kBoundaryQueryCapacity];
    float distances[kBoundaryQueryCapacity];
    int sides[kBoundaryQueryCapacity];
    int count = 0;
    bool complete = true;
    rayQueryEXT query;
    ORVIK_COUNT_QUERY();
    rayQueryInitializeEXT(query, top_level, gl_RayFlagsNoOpaqueEXT, 0xFF, origin, tmin, direction,
                          kMediaFarDistance);
    while (rayQueryProceedEXT(query)) {
        if (rayQueryGetIntersectionTypeEXT(query, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
        int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, false);
        int medium = boundary_medium_of_instance(scene, instance);
        if (medium < 0) continue;
        int primitive = rayQueryGetIntersectionPrimitiveIndexEXT(query, false);
        mat4x3 m = rayQueryGetIntersectionObjectToWorldEXT(query, false);
        vec3 normal = transform_normal(m, media_object_normal(instance, primitive));
        int side = dot(normal, direction) > 0.0 ? 1 : -1;
        float distance = rayQueryGetIntersectionTEXT(query, false);
        int k = 0;
        while (k < count && instances[k] != instance) ++k;
        if (k < count) {
            // Traversal visits candidates in no fixed order: keep the nearest.
            if (distance < distances[k]) {
                distances[k] = distance;
                sides[k] = side;
            }
            continue;
        }
        if (count >= kBoundaryQueryCapacity) {
            complete = false;
            continue;
        }
        instances[count] = instance;
        media_of[count] = medium;
        distances[count] = distance;
        sides[count] = side;
        ++count;
    }
    if (!complete) {
        status |= kFailureBoundaryQueryCapacity;
        return regions;
    }
    int order[kBoundaryQueryCapacity];
    for (int k = 0; k < count; ++k) {
        int j = k;
        while (j > 0) {
            int prev = order[j - 1];
            bool later = distances[prev] > distances[k] ||
                         (distances[prev] == distances[k] && instances[prev] > instances[k]);
            if (!later) break;
            order[j] = prev;
            --j;
        }
        order[j] = k;
    }
    for (int n = 0; n < count; ++n) {
        int k = order[n];
        bool leaving = optical_media[media_of[k]].orientation == sides[k];
        if (!leaving || region_present(regions, instances[k])) continue;
        if (!push_region(regions, media_of[k], instances[k], 0.0)) {
            status |= kFailureActiveRegionCapacity;
            return empty_region_stack();
        }
    }
    return regions;
}

// The regions around origin by successive closest-hit queries from boundary
// to boundary; keeps the first eight quietly.
RegionStack step_active_regions(MediaScene scene, vec3 origin, vec3 direction, inout uint status) {
    RegionStack regions = empty_region_stack();
    int seen[kBoundaryQueryCapacity];
    int seen_count = 0;
    vec3 from = origin;
    for (int step = 0; step < kBoundaryQueryCapacity; ++step) {
        BoundaryHit hit = media_closest_hit(scene, from, direction, kRayStart, kMediaFarDistance, false);
        if (!hit.hit) break;
        from = hit.position + direction * kRayStepOff;
        int medium = medium_of_material(scene, hit.material_id, status);
        if (medium < 0) continue;
        // The boundaries on this one are met here as well, before anything
        // the step past it would reach.
        BoundaryCrossingSet others = coincident_boundaries(scene, hit.instance, hit.position, direction, status);
        for (int k = -1; k < others.count; ++k) {
            int key = k < 0 ? hit.instance : others.key[k];
            bool known = false;
            for (int i = 0; i < seen_count; ++i) known = known || seen[i] == key;
            if (known) continue;
            if (seen_count == kBoundaryQueryCapacity) return regions;
            seen[seen_count++] = key;
            int m = k < 0 ? medium : others.medium[k];
            bool back_face = k < 0 ? hit.back_face : others.back_face[k];
            int orientation = optical_media[m].orientation;
            bool leaving = (orientation == 1 && back_face) || (orientation == -1 && !back_face);
            if (!leaving || region_present(regions, key)) continue;
            if (!push_region(regions, m, key, 0.0)) return regions;
        }
    }
    return regions;
}

// The regions that enclose origin, found along direction from tmin: medium
// index and key (boundary instance) per region, value 0.
RegionStack query_active_regions(MediaScene scene, vec3 origin, vec3 direction, float tmin, inout uint status) {
    if (scene.has_homogeneous) return collect_active_regions(scene, origin, direction, tmin, status);
    return step_active_regions(scene, origin, direction, status);
}

// Pushes onto `tracked` every region of `regions` it lacks; false when it
// would exceed 8 regions.
bool track_regions(inout RegionStack tracked, RegionStack regions) {
    for (int i = 0; i < regions.depth; ++i) {
        if (region_present(tracked, regions.keys[i])) continue;
        if (!push_region(tracked, regions.region_ids[i], regions.keys[i], 0.0)) return false;
    }
    return true;
}

// Replaces `regions` with the regions at origin and pushes onto `tracked`
// (when track) every result region it lacks. False, `regions` untouched,
// when `tracked` would exceed 8 regions.
bool refresh_active_regions(MediaScene scene, vec3 origin, vec3 direction, inout RegionStack regions, bool track,
                            inout RegionStack tracked, inout uint status) {
    RegionStack result = query_active_regions(scene, origin, direction, 0.0, status);
    if (track && !track_regions(tracked, result)) return false;
    regions = result;
    return true;
}

// Extinction (1/m) of a region's medium: spectral for homogeneous media when
// band >= 0, the majorant otherwise. A broken index sets
// kTransportInvalidIndex and counts 0.
float region_extinction(MediaScene scene, int medium, vec3 direction, int band, inout uint status) {
    if (medium < 0 || medium >= scene.media.count) {
        status |= kTransportInvalidIndex;
        return 0.0;
    }
    if (!scene_homogeneous_medium(scene, medium) || band < 0) return optical_turbid_extinction(medium, direction);
    int o = optical_media[medium].homogeneous_spectral_offset;
    int scattering = o + scene.band_count + band;
    if (o < 0 || band >= scene.band_count || scattering >= scene.params.count) {
        status |= kTransportInvalidIndex;
        return 0.0;
    }
    return spectral_table[o + band] + spectral_table[scattering];
}

float walk_extinction(MediaScene scene, RegionStack regions, vec3 direction, int band, inout uint status) {
    float total = 0.0;
    for (int r = 0; r < regions.depth; ++r) total += region_extinction(scene, regions.region_ids[r], direction, band, status);
    return total;
}

// Walks from origin (advanced in place) along unit direction until the ray
// leaves every medium, gathering the optical depth; regions is updated in
// place and the share of each region of `tracked` (when track) recorded.
// band >= 0 uses the spectral extinction of homogeneous media (and re-reads
// the regions at the start and after every crossing); band < 0 their
// majorants. Blocked by an opaque surface or by a medium that never ends
// ahead; a crossing that overflows the stack (failure code 2) and 128 steps
// without the light (code 4) also set their bits in status.
BoundaryTraversal trace_through_boundaries(MediaScene scene, inout vec3 origin, vec3 direction,
                                           inout RegionStack regions, bool track, RegionStack tracked, int band,
                                           inout uint status) {
    BoundaryTraversal result = empty_traversal();
    bool from_boundaries = band >= 0;
    // Each query below is written once: the driver inlines every call site,
    // and a program holds several walks. A step asks for the regions at its
    // new origin and the next step reads them first.
    bool query = from_boundaries;
    bool query_always = true;  // the first query runs even without media
    float query_tmin = 0.0;
    int wraps = 0;
    // Light on its way in crosses the periodic scene whatever the count
    // (walk_to_light): up to light_wrap_limit walls.
    int wrap_limit = light_wrap_limit(scene.num_repetitions, scene.heights);
    for (int step = 0;; ++step) {
        if (query) {
            regions = query_always || scene.media.count > 0
                          ? query_active_regions(scene, origin, direction, query_tmin, status)
                          : empty_region_stack();
            query = false;
        }
        if (status != 0u) {
            result.blocked = true;
            return result;
        }
        if (step == kLightWalkSteps) break;
        BoundaryHit found = media_closest_hit(scene, origin, direction, from_boundaries ? 0.0 : 1e-4,
                                              kMediaFarDistance, from_boundaries && step + wraps > 0);
        int hit_medium = found.hit ? medium_of_material(scene, found.material_id, status) : -1;
        WallDistance wall =
            tile_wall_ahead(origin, direction, scene.tile_x, scene.tile_y, scene.heights, regions.depth);
        bool wall_first = tile_wall_first(wall, wraps, wrap_limit, found.hit, found.t, hit_medium >= 0);
        float segment = found.hit ? found.t : kNoWallDistance;
        if (wall_first && wall.distance < segment) segment = wall.distance;
        if (regions.depth > 0) {
            float extinction = walk_extinction(scene, regions, direction, band, status);
            if (!found.hit && !wall_first && extinction > 0.0) {
                result.blocked = true;  // inside a medium that never ends
                return result;
            }
            result.optical_depth += extinction * segment;
            if (track) {
                int tracked_count = min(tracked.depth, kMaxOverlappingMedia);
                for (int j = 0; j < tracked_count; ++j) {
                    for (int r = 0; r < regions.depth; ++r) {
                        if (regions.keys[r] != tracked.keys[j]) continue;
                        result.path_length[j] += segment;
                        result.region_optical_depth[j] +=
                            segment * region_extinction(scene, regions.region_ids[r], direction, -1, status);
                        break;
                    }
                }
            }
        }
        if (wall_first) {
            origin = wrap_into_tile(origin + direction * wall.distance, direction, wall.axis, scene.tile_x,
                                    scene.tile_y) +
                     direction * kRayStepOff;
            query = true;
            query_always = false;
            query_tmin = 0.0;
            ++wraps;
            --step;
            continue;
        }
        if (!found.hit) {
            // The wrap bound stopped it inside the scene: no light came through.
            result.blocked = wrap_limit == kMaxTileWraps && wall.axis != -1;
            return result;
        }
        if (hit_medium < 0) {
            result.blocked = true;  // an opaque surface
            return result;
        }
        if (from_boundaries || scene_homogeneous_medium(scene, hit_medium)) {
            origin = found.position;
            query = true;
            query_always = false;
            query_tmin = kRayStart;
            continue;
        }
        if (cross_boundary(scene, regions, hit_medium, found.instance, found.position, direction, status) ==
            kRegionOverflow) {
            status |= kFailureActiveRegionCapacity;
            result.blocked = true;
            return result;
        }
        origin = found.position + direction * kRayStepOff;
    }
    status |= kFailureBoundaryTraversalLimit;
    result.blocked = true;
    return result;
}

#endif
