// The backward path through vegetation and homogeneous media: the CPU's
// turbid tracer (backends/cpu/transport/backward/backward_turbid.cpp) for one band group,
// included by backward_optical.comp in its turbid programs.
//
// A homogeneous medium that scatters carries one hero band of the group
// (weighted by the group's band count); vegetation and purely absorbing
// media carry every band. Transport failures (region capacity, walk limit,
// overlapping homogeneous and vegetation media) end the sample without a
// contribution and are ORed into the status word.

layout(std430, binding = BACKWARD_BINDING_MEDIA) readonly buffer Media { OpticalTurbidMediumRecord optical_media[]; };
layout(std430, binding = BACKWARD_BINDING_MEDIUM_INDICES) readonly buffer MediumIndices {
    int material_medium_ids[];
};
layout(std430, binding = BACKWARD_BINDING_INSTANCE_THERMAL_SUNLIT) readonly buffer InstanceSunlit {
    float instance_temperature_sunlit[];
};
layout(std430, binding = BACKWARD_BINDING_INSTANCE_THERMAL_SHADED) readonly buffer InstanceShaded {
    float instance_temperature_shaded[];
};
layout(std430, binding = BACKWARD_BINDING_INSTANCE_THERMAL_FRACTION) readonly buffer InstanceFraction {
    float instance_sunlit_fraction[];
};
layout(std430, binding = BACKWARD_BINDING_INSTANCE_THERMAL_EMISSIVITY) readonly buffer InstanceEmissivity {
    float instance_emissivity[];
};
layout(std430, binding = BACKWARD_BINDING_INSTANCE_SIF) readonly buffer InstanceSif { float instance_sif_base[]; };
layout(std430, binding = BACKWARD_BINDING_STATUS) buffer Status { uint status_word; };
// The resident Turbid observation field (flag BACKWARD_INPUT_OBSERVATION_FIELD).
layout(std430, binding = BACKWARD_BINDING_OBSERVATION_CELLS) readonly buffer ObservationCells {
    uint turbid_field_cells[];
};
layout(std430, binding = BACKWARD_BINDING_OBSERVATION_BOUNDS) readonly buffer ObservationBounds {
    vec4 turbid_field_bounds[];
};
layout(std430, binding = BACKWARD_BINDING_OBSERVATION_BINS) readonly buffer ObservationBins {
    float turbid_field_bins[];
};
layout(std430, binding = BACKWARD_BINDING_OBSERVATION_FRONT) readonly buffer ObservationFront {
    float observation_front[];
};
layout(std430, binding = BACKWARD_BINDING_OBSERVATION_BACK) readonly buffer ObservationBack {
    float observation_back[];
};
layout(std430, binding = BACKWARD_BINDING_OBSERVATION_INSTANCE_MAP) readonly buffer ObservationInstances {
    int observation_instance_map[];
};

#define ORVIK_TURBID_FIELD_TABLES
#include "lib/turbid_field.glsl"
#include "lib/leaf_angle.glsl"
#include "lib/leaf_emission.glsl"
#include "lib/media_walk.glsl"
#include "lib/phase.glsl"

const int kEventMedium = 1;
// Programs for optical scenes leave the thermal terms out: they never run
// in thermal mode, and every term costs compile time.
#ifdef BACKWARD_THERMAL
const bool kThermalProgram = true;
#else
const bool kThermalProgram = false;
#endif
const int kMaxCrossings = 128;
const float kSmallestTransmittance = 1e-8;

int media_instance_material(int instance) {
    if (instance < 0 || instance >= int(instance_records.length())) return -1;
    return mesh_records[instance_records[instance].mesh_id].material_id;
}

int media_material_medium(int material) {
    return material >= 0 && material < p.medium_index_count ? material_medium_ids[material] : -1;
}

vec3 media_object_normal(int instance, int primitive) {
    OpticalMeshRecord mesh = mesh_records[instance_records[instance].mesh_id];
    uvec4 tri = triangles[mesh.first_triangle + primitive];
    return triangle_geometric_normal(positions[mesh.first_vertex + int(tri.x)].xyz,
                                     positions[mesh.first_vertex + int(tri.y)].xyz,
                                     positions[mesh.first_vertex + int(tri.z)].xyz);
}

MediaScene media_scene() {
    MediaScene scene;
    scene.media = MediumTableView(p.medium_count);
    // The host runs the homogeneous program exactly when a medium is
    // homogeneous: fixed here, each program keeps one kind of region query.
#ifdef BACKWARD_HOMOGENEOUS
    scene.has_homogeneous = true;
#else
    scene.has_homogeneous = false;
#endif
    scene.num_repetitions = repetitions();
    scene.tile_x = p.scene_x_size;
    scene.tile_y = p.scene_y_size;
    scene.heights = scene_heights();
    scene.params = SpectralParamsView(p.spectral_param_count);
    scene.band_count = p.bands;
    return scene;
}

// The closest hit from tmin; with skip, medium boundaries at the origin are
// passed over (the query starts kRayStart behind it).
ClosestHit trace_closest_hit_from(MediaScene scene, vec3 origin, vec3 direction, float tmin, bool skip) {
    float pull_back = skip ? kRayStart : 0.0;
    vec3 start = origin - direction * pull_back;
    rayQueryEXT query;
    rayQueryInitializeEXT(query, top_level, skip ? gl_RayFlagsNoOpaqueEXT : gl_RayFlagsOpaqueEXT, 0xFF, start, tmin,
                          direction, kRayEnd);
    while (rayQueryProceedEXT(query)) {
        if (rayQueryGetIntersectionTypeEXT(query, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
        float t = rayQueryGetIntersectionTEXT(query, false);
        int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, false);
        if (t < kRayStepOff && boundary_medium_of_instance(scene, instance) >= 0) continue;
        rayQueryConfirmIntersectionEXT(query);
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) {
        return closest_miss(kRayEnd);
    }
    mat4x3 m = rayQueryGetIntersectionObjectToWorldEXT(query, true);
    int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    int primitive = rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
    vec2 barycentrics = rayQueryGetIntersectionBarycentricsEXT(query, true);
    PreliminaryHit hit = PreliminaryHit(rayQueryGetIntersectionTEXT(query, true), primitive, instance,
                                        barycentrics.x, barycentrics.y, media_object_normal(instance, primitive));
    return expand_hit(int(instance_records.length()), hit, m, start, direction, pull_back);
}

// The path state beside the group's tally.
struct TurbidPath {
    vec3 o;
    vec3 d;
    RegionStack regions;
    RegionStack view_regions;  // regions of the camera segment with its length in each
    int depth;
    int order;
    int wraps;         // walls counted against the bound in force
    bool interacted;   // the scene's count bounds the wraps from the first interaction on
    int crossings;
    int homogeneous_collisions;
    int hero;  // lane, -1 until a scattering homogeneous medium draws it
    bool skip_boundary;
    uint status;
};

void add_camera_length(inout TurbidPath path, float length) {
    for (int i = 0; i < path.regions.depth; ++i) {
        path.regions.values[i] += length;
        for (int j = 0; j < path.view_regions.depth; ++j) {
            if (path.view_regions.keys[j] == path.regions.keys[i]) path.view_regions.values[j] += length;
        }
    }
}

// Forgets the earliest view region the camera segment has left; false when
// all are still active.
bool drop_left_view_region(inout RegionStack view_regions, RegionStack regions) {
    for (int i = 0; i < view_regions.depth; ++i) {
        if (region_present(regions, view_regions.keys[i])) continue;
        apply_crossing(view_regions, view_regions.region_ids[i], view_regions.keys[i], 0.0);
        return true;
    }
    return false;
}

// Adds to the view regions every region of `found` (where a wrapped camera
// segment is) they lack, making room as a crossing does: a full table
// lacking one of at most eight found regions holds one the segment has left.
void track_view_regions(inout RegionStack view_regions, RegionStack found) {
    for (int i = 0; i < found.depth; ++i) {
        if (region_present(view_regions, found.keys[i])) continue;
        if (view_regions.depth >= kRegionStackCapacity) drop_left_view_region(view_regions, found);
        push_region(view_regions, found.region_ids[i], found.keys[i], 0.0);
    }
}

struct HomogeneousOptics {
    float absorption;
    float scattering;
    float asymmetry;
    float source;
};

HomogeneousOptics homogeneous_optics(int medium, int band) {
    SpectralParamsView params = SpectralParamsView(p.spectral_param_count);
    if (medium < 0 || medium >= p.medium_count) return HomogeneousOptics(0.0, 0.0, 0.0, 0.0);
    int h = optical_media[medium].homogeneous_spectral_offset;
    return HomogeneousOptics(band_value(params, h, band), band_value(params, h + p.bands, band),
                             band_value(params, h + 2 * p.bands, band), band_value(params, h + 3 * p.bands, band));
}

float sun_value(int band) { return band_value(SpectralParamsView(p.spectral_param_count), p.sun_offset, band); }

float leg_transmittance(BoundaryTraversal leg) { return leg.blocked ? 0.0 : exp(-leg.optical_depth); }

// A walk towards the sun that an event asks for. Events only record it and
// the path loop walks it before the path goes on, so that the program holds
// one sun walk: the driver inlines every call site, and each walk holds
// region queries and ray queries of its own.
struct SunRequest {
    bool pending;
    vec3 origin;
    RegionStack regions;
    bool hotspot;          // corrected in the camera segment's regions (tracked)
    RegionStack tracked;
    vec3 view;             // towards the camera
    bool per_band;         // one leg per lane at the lane's extinction
    int band;              // band of a single leg, -1 for majorant extinction
    int lane;              // next lane of a per-band request
    bool cutoff;           // nothing added at or below kSmallestTransmittance
    vec4 base;             // added per lane whatever the transmittance
    vec4 weight;           // added per lane times the transmittance
    int event_kind;
    int order;
};

SunRequest sun_request(TurbidPath path, vec3 origin, bool hotspot, int band, bool per_band, int event_kind) {
    return SunRequest(true, origin, path.regions, hotspot, path.view_regions, -path.d, per_band, band, 0, false,
                      vec4(0.0), vec4(0.0), event_kind, path.order);
}

// Walks the request's next leg and adds its contributions; false when the
// walk failed the path.
bool walk_sun_request(MediaScene scene, inout SunRequest r, inout TurbidPath path, inout GroupTally tally) {
    int band = r.per_band ? group_first_band + r.lane : r.band;
    vec3 from = r.origin;
    RegionStack regions = r.regions;
    BoundaryTraversal leg = trace_through_boundaries(scene, from, p.sun_direction.xyz, regions, r.hotspot, r.tracked,
                                                     band, path.status);
    if (path.status != 0u) return false;
    float transmittance = r.hotspot ? hotspot_transmittance(leg, r.tracked.region_ids, r.tracked.values,
                                                            r.tracked.depth, scene.media, p.sun_direction.xyz, r.view)
                                    : leg_transmittance(leg);
    if (!r.cutoff || transmittance > kSmallestTransmittance) {
        int first = r.per_band ? r.lane : 0;
        int last = r.per_band ? r.lane + 1 : lanes();
        for (int lane = first; lane < last; ++lane) {
            if (r.base[lane] == 0.0 && r.weight[lane] == 0.0) continue;
            add(tally, lane, r.base[lane] + r.weight[lane] * transmittance, r.event_kind, r.order);
        }
    }
    r.pending = r.per_band && ++r.lane < lanes();
    return true;
}

void absorbing_segment(inout TurbidPath path, float length, inout GroupTally tally) {
    for (int lane = 0; lane < lanes(); ++lane) {
        int band = group_first_band + lane;
        float a = 0.0;
        float s = 0.0;
        for (int r = 0; r < path.regions.depth; ++r) {
            HomogeneousOptics h = homogeneous_optics(path.regions.region_ids[r], band);
            a += h.absorption;
            s += h.source;
        }
        float transmittance = exp(-a * length);
        float emitted = a > 0.0 ? s * (1.0 - transmittance) / a : s * length;
        add(tally, lane, emitted * tally.throughput[lane], kEventEmission, path.order);
        tally.throughput[lane] *= transmittance;
    }
}

// False when the path ends.
bool homogeneous_segment(MediaScene scene, inout TurbidPath path, float length, inout Pcg32 rng,
                         inout GroupTally tally, inout SunRequest sun, out bool collided) {
    collided = false;
    int n = lanes();
    if (path.hero < 0) {
        path.hero = min(int(next_float(rng) * float(n)), n - 1);
        for (int lane = 0; lane < 4; ++lane) {
            tally.throughput[lane] = lane == path.hero ? tally.throughput[lane] * float(n) : 0.0;
        }
    }
    int k = path.hero;
    int band = group_first_band + k;
    float sigma_t = 0.0;
    float sigma_s = 0.0;
    float source = 0.0;
    HomogeneousOptics optics[kRegionStackCapacity];
    float scattering[kMaxOverlappingMedia];
    for (int r = 0; r < kRegionStackCapacity; ++r) {
        optics[r] = r < path.regions.depth ? homogeneous_optics(path.regions.region_ids[r], band)
                                           : HomogeneousOptics(0.0, 0.0, 0.0, 0.0);
        sigma_t += optics[r].absorption + optics[r].scattering;
        sigma_s += optics[r].scattering;
        source += optics[r].source;
        scattering[r] = optics[r].scattering;
    }
    float u = next_float(rng);
    float t = sigma_t > 0.0 ? -log(max(1.0 - u, kMinFreePathSurvival)) / sigma_t : 1e30;
    if (t >= length) return true;

    collided = true;
    vec3 pc = path.o + path.d * t;
    add(tally, k, source * tally.throughput[k] / sigma_t, kEventEmission, path.order);
    tally.throughput[k] *= sigma_s / sigma_t;
    if (!(sigma_s > 0.0) || !(tally.throughput[k] > 0.0)) return false;

    ++path.order;
    vec3 s = p.sun_direction.xyz;
    if (p.emission_mode == BACKWARD_EMISSION_NONE) {
        float mu = clamp(dot(path.d, s), -1.0, 1.0);
        float phase = 0.0;
        for (int r = 0; r < path.regions.depth; ++r) {
            phase += optics[r].scattering / sigma_s * henyey_greenstein(optics[r].asymmetry, mu);
        }
        sun = sun_request(path, pc, false, band, false, kEventMedium);
        sun.weight[k] = phase * tally.throughput[k] * sun_value(band);
    }

    int scatterer = select_collision_slot(scattering, path.regions.depth, next_float(rng), sigma_s);
    float g = optics[max(scatterer, 0)].asymmetry;
    float u_cos = next_float(rng);
    float u_phi = next_float(rng);
    path.d = sample_henyey_greenstein(path.d, g, u_cos, u_phi);

    if (path.depth >= p.rr_depth) {
        float q = min(1.0, max(tally.throughput[k], sigma_s / sigma_t));
        if (!(q > 0.0) || next_float(rng) >= q) return false;
        tally.throughput[k] /= q;
    }
    ++path.homogeneous_collisions;
    path.o = pc;
    path.skip_boundary = false;
    return true;
}

// The emission of the resident observation field of the owner key at a
// leaf (the emission mode's source kind; the host binds only fields of
// that kind), added for every lane. False when the owner has no field; a
// source that the field cannot give (an owner without leaf area, a value
// outside the tables or not finite) sets kTransportInvalidIndex in status.
bool resident_emission(TurbidPath path, vec3 pc, LeafNormalSample leaf, int key, inout GroupTally tally,
                       inout uint status) {
    if ((p.input_flags & BACKWARD_INPUT_OBSERVATION_FIELD) == 0u) return false;
    if (key < 0 || key >= observation_instance_map.length()) return false;
    int owner = observation_instance_map[key];
    if (owner < 0) return false;
    uint cells = uint(turbid_field_cells.length()) / 6u;
    uvec2 at = uint(owner) < uint(turbid_field_bounds.length()) / 2u
                   ? turbid_field_source_bin(uint(owner), pc, leaf.facing, cells)
                   : uvec2(0u, kTurbidFieldNoBin);
    if (at.y == kTurbidFieldNoBin) {
        status |= kTransportInvalidIndex;
        return true;
    }
    uint first = (at.x * kTurbidFieldBinCount + at.y) * uint(p.bands) + uint(group_first_band);
    for (int lane = 0; lane < lanes(); ++lane) {
        uint index = first + uint(lane);
        // An unflipped leaf shows its front face.
        float radiance = 0.0;
        bool held = leaf.flipped ? index < uint(observation_back.length()) : index < uint(observation_front.length());
        if (held) radiance = leaf.flipped ? observation_back[index] : observation_front[index];
        if (!held || isnan(radiance) || isinf(radiance)) {
            status |= kTransportInvalidIndex;
            return true;
        }
        add(tally, lane, radiance * tally.throughput[lane], kEventEmission, path.order);
    }
    return true;
}

// The leaf's emission; returns the failure bits it met.
uint leaf_emission(MaterialTablesView view, TurbidPath path, vec3 pc, LeafNormalSample leaf, int key,
                   BackwardOpticalMaterialRecord material, ShadingContext site, inout GroupTally tally,
                   inout SunRequest sun) {
    vec3 s = p.sun_direction.xyz;
    uint status = 0u;
    // A resident field source of the owner replaces the leaf's own emission.
    if (kThermalProgram && p.emission_mode == BACKWARD_EMISSION_THERMAL &&
        !resident_emission(path, pc, leaf, key, tally, status)) {
        ThermalEvaluation base = evaluate_thermal_material(view, material, band_context(view, site, 0, leaf.flipped));
        InstanceThermalView state =
            InstanceThermalView((p.input_flags & BACKWARD_INPUT_INSTANCE_THERMAL) != 0u
                                    ? int(instance_temperature_sunlit.length())
                                    : 0);
        LeafTemperatures t = leaf_temperatures(base, state, key);
        // Radiance is linear in the sunlit weight: the sun test's walk adds
        // the shaded part plus the sunlit excess times its transmittance.
        bool camera_segment = path.depth == 0;
        if (t.needs_sun_test) {
            sun = sun_request(path, pc + s * kRayStepOff, camera_segment, -1, false, kEventEmission);
        }
        float weight = leaf_sunlit_weight(t, 0.0);
        if (t.sunlit_k > 0.0 && t.shaded_k > 0.0) {
            for (int lane = 0; lane < lanes(); ++lane) {
                int band = group_first_band + lane;
                float emissivity = t.emissivity;
                if (!t.from_instance) {
                    ThermalEvaluation e =
                        evaluate_thermal_material(view, material, band_context(view, site, band, leaf.flipped));
                    if (!e.valid) continue;
                    emissivity = e.emissivity;
                }
                float wavelength = band_wavelength(view, band);
                if (t.needs_sun_test) {
                    float shaded = leaf_thermal_radiance(wavelength, t, 0.0, emissivity) * tally.throughput[lane];
                    float sunlit = leaf_thermal_radiance(wavelength, t, 1.0, emissivity) * tally.throughput[lane];
                    sun.base[lane] = shaded;
                    sun.weight[lane] = sunlit - shaded;
                } else {
                    float radiance = leaf_thermal_radiance(wavelength, t, weight, emissivity);
                    add(tally, lane, radiance * tally.throughput[lane], kEventEmission, path.order);
                }
            }
        }
    }
    if (p.emission_mode == BACKWARD_EMISSION_SIF_ONLY && resident_emission(path, pc, leaf, key, tally, status)) {
        return status;
    }
    if ((p.input_flags & BACKWARD_INPUT_INSTANCE_SIF) == 0u) return status;
    int instances = int(instance_records.length());
    InstanceSifView sif =
        InstanceSifView(int(instance_sif_base.length()), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, instances);
    if (key < 0 || key >= instances) return status;
    // Without source fields the bin is never valid: the base spectra hold.
    SifSourceBin bin = sif_source_bin(sif, key, pc, leaf.facing);
    for (int lane = 0; lane < lanes(); ++lane) {
        LeafSifValue value = leaf_sif_value(sif, key, group_first_band + lane, bin, 0.0);
        if (!value.present) break;
        add(tally, lane, value.radiance * tally.throughput[lane], kEventEmission, path.order);
    }
    return status;
}

// Where a path scatters off a leaf or a surface: the sun term and the
// scattering step of both are one piece of code (scatter_at).
struct ScatterSite {
    BackwardOpticalMaterialRecord material;
    ShadingContext site;
    ShadingFrame frame;
    vec3 wo;
    bool side;          // the leaf's flip, the hit's back face
    bool surface;       // a surface hit, not a leaf
    float sun_cosine;   // > 0 when the site takes sunlight
    vec3 sun_origin;
    bool hotspot;       // the sun leg is corrected in the camera segment's regions
    int event_kind;
    vec3 position;
    vec3 geometric_normal;  // surfaces: the offset of the continuing ray
};

// A leaf collision within `length` of the path's origin: fills `at` and
// sets collided; false when the path ends.
bool vegetation_segment(MaterialTablesView view, MediaScene scene, inout TurbidPath path, float length,
                        inout Pcg32 rng, inout GroupTally tally, inout SunRequest sun, out bool collided,
                        out ScatterSite at) {
    collided = false;
    float sigma = region_stack_extinction(path.regions.region_ids, path.regions.depth, scene.media, path.d);
    float u = next_float(rng);
    if (!(sigma > 0.0)) return true;
    float t = free_path_distance(u, sigma);
    if (t >= length) return true;

    collided = true;
    vec3 pc = path.o + path.d * t;
    ++path.order;
    if (path.depth == 0) add_camera_length(path, t);

    int chosen = select_collision_medium(scene.media, path.regions.region_ids, path.regions.depth, path.d,
                                         next_float(rng), sigma);
    int medium = path.regions.region_ids[max(chosen, 0)];
    if (medium < 0 || medium >= p.medium_count) {
        path.status |= kTransportInvalidIndex;
        return false;
    }
    int key = path.regions.keys[max(chosen, 0)];
    int material_id = optical_media[medium].material_id;
    if (material_id < 0 || material_id >= int(materials.length())) return false;
    at.material = materials[material_id];

    LeafNormalSample leaf = sample_projected_leaf_normal(medium, path.d, rng);
    vec3 s = p.sun_direction.xyz;
    at.frame = make_frame(leaf.facing);
    at.wo = to_local(at.frame, -path.d);
    at.site = make_point_context(pc, key, at.material.closure_index);
    at.side = leaf.flipped;
    at.surface = false;
    at.sun_cosine = abs(dot(leaf.facing, s));
    at.sun_origin = scene.has_homogeneous ? pc : pc + s * kRayStepOff;
    at.hotspot = path.depth == 0;
    at.event_kind = kEventMedium;
    at.position = pc;
    at.geometric_normal = leaf.facing;
    path.status |= leaf_emission(view, path, pc, leaf, key, at.material, at.site, tally, sun);
    return true;
}

// A surface hit: its emission, and `at`; false when the path ends.
bool surface_site(MaterialTablesView view, MediaScene scene, inout TurbidPath path, ClosestHit hit,
                  inout GroupTally tally, out ScatterSite at) {
    ++path.order;
    if (hit.material_id < 0 || hit.material_id >= int(materials.length())) return false;
    at.material = materials[hit.material_id];
    at.frame = make_frame(hit.shading_normal);
    at.wo = to_local(at.frame, -path.d);
    at.site = make_hit_context(hit, 0, band_wavelength(view, 0));
    at.side = hit.back_face;
    at.surface = true;

    add_hit_fluorescence(view, hit, at.site, path.order, tally);
#ifdef BACKWARD_THERMAL
    add_hit_thermal_emission(view, at.material, hit, at.site, path.order, tally);
#endif

    vec3 s = p.sun_direction.xyz;
    float ns = dot(hit.shading_normal, s);
    bool transmitter = builtin_surface_model(at.material.surface_model_id) == kSurfaceModelDiffuseTransmitter;
    bool lit = field_surface(at.material) && (transmitter ? ns != 0.0 : ns > 0.0);
    at.sun_cosine = lit ? abs(ns) : 0.0;
    at.sun_origin = offset_ray_origin(hit.position, hit.geometric_normal, s);
    at.hotspot = !scene.has_homogeneous && path.depth == 0 && path.view_regions.depth > 0;
    at.event_kind = kEventSurface;
    at.position = hit.position;
    at.geometric_normal = hit.geometric_normal;
    return true;
}

// The sun term of a site (recorded for the loop's walk: with homogeneous
// media the leg's extinction is spectral, one leg per band) and its
// scattering step; false when the path ends.
bool scatter_at(MaterialTablesView view, MediaScene scene, inout TurbidPath path, ScatterSite at, inout Pcg32 rng,
                inout GroupTally tally, inout SunRequest sun) {
    if (p.emission_mode == BACKWARD_EMISSION_NONE && at.sun_cosine > 0.0) {
        bool homogeneous = scene.has_homogeneous;
        sun = sun_request(path, at.sun_origin, at.hotspot, -1, homogeneous, at.event_kind);
        sun.cutoff = !homogeneous;
        vec3 ls = to_local(at.frame, p.sun_direction.xyz);
        for (int lane = 0; lane < lanes(); ++lane) {
            int band = group_first_band + lane;
            float f = evaluate_field_surface(view, at.material, band, at.wo, ls, at.side, false, at.site, at.surface);
            sun.weight[lane] = f * sun_value(band) * at.sun_cosine * tally.throughput[lane];
        }
    }
    vec3 wi;
    bool thermal = kThermalProgram && p.emission_mode == BACKWARD_EMISSION_THERMAL;
    if (!scatter_step(view, at.material, at.site, at.surface, at.side, thermal, at.wo, lanes(), group_first_band,
                      kExtinguished, path.depth, p.rr_depth, rng, tally.throughput, wi)) {
        return false;
    }
    path.d = vec3_normalize(to_world(at.frame, wi));
    path.o = at.surface ? offset_ray_origin(at.position, at.geometric_normal, path.d) : at.position + path.d * kRayStepOff;
    path.skip_boundary = false;
    return true;
}

// The group's path from the camera ray (o, d); a failed path adds nothing
// and reports its failure in the status word.
//
// The loop's region query and sun walk are each written once (the driver
// inlines every call site): a step that needs the regions at a new origin,
// or an event that needs a walk towards the sun, asks for it and the next
// turn of the loop does it before tracing on.
void trace_turbid_group_path(MaterialTablesView view, vec3 o, vec3 d, inout Pcg32 rng, inout GroupTally tally) {
    MediaScene scene = media_scene();
    TurbidPath path;
    path.o = o;
    path.d = d;
    path.regions = empty_region_stack();
    path.view_regions = empty_region_stack();
    path.depth = 0;
    path.order = 0;
    path.wraps = 0;
    path.interacted = false;
    path.crossings = 0;
    path.homogeneous_collisions = 0;
    path.hero = -1;
    path.skip_boundary = false;
    path.status = 0u;

    SunRequest sun;
    sun.pending = false;
    bool query = true;
    bool query_first = true;   // the camera's regions are the view regions too
    bool query_track = false;  // a wrapped camera segment adds to the view regions
    float query_tmin = 0.0;
    bool requeried = false;    // regions read again where a ray left the scene
    bool finished = false;
    bool tiles = repetitive();
    while (path.status == 0u) {
        if (sun.pending) {
            walk_sun_request(scene, sun, path, tally);
            continue;
        }
        if (query) {
            RegionStack regions = query_active_regions(scene, path.o, path.d, query_tmin, path.status);
            query = false;
            if (path.status != 0u) break;
            if (query_first) {
                path.view_regions = regions;
                query_first = false;
                finished = p.max_depth < 1;
            } else if (query_track) {
                track_view_regions(path.view_regions, regions);
            }
            path.regions = regions;
        }
        if (finished) break;

        float start = scene.has_homogeneous ? 0.0 : kRayStart;
        ClosestHit hit =
            trace_closest_hit_from(scene, path.o, path.d, start, scene.has_homogeneous && path.skip_boundary);
        if (scene.has_homogeneous && !hit.hit && path.regions.depth > 0 && !requeried) {
            requeried = true;
            query = true;
            query_track = false;
            query_tmin = 0.0;
            continue;
        }
        requeried = false;
        WallDistance wall =
            tile_wall_ahead(path.o, path.d, p.scene_x_size, p.scene_y_size, scene_heights(), path.regions.depth);
        int medium = -1;
        if (hit.hit) {
            medium = medium_of_material(scene, media_instance_material(hit.instance_index), path.status);
        }
        // Up to light_wrap_limit walls before the first interaction, the
        // scene's count after (TurbidPathTracer::run).
        if (path.order > 0 && !path.interacted) {
            path.interacted = true;
            path.wraps = 0;
        }
        int limit = path.interacted ? repetitions() : light_wrap_limit(repetitions(), scene_heights());
        bool wall_first = tiles && tile_wall_first(wall, path.wraps, limit, hit.hit, hit.t, medium >= 0);
        if (path.status != 0u) break;
        float length = hit.hit ? hit.t : kShadowEnd;
        if (wall_first) length = min(length, wall.distance);

        bool collided = false;
        bool leaf = false;
        ScatterSite at;
        if (path.regions.depth > 0) {
            bool any_homogeneous = false;
            bool all_homogeneous = true;
            bool absorbing = true;
            for (int r = 0; r < path.regions.depth; ++r) {
                int m = path.regions.region_ids[r];
                if (m < 0 || m >= p.medium_count) {
                    path.status |= kTransportInvalidIndex;
                    break;
                }
                bool h = scene_homogeneous_medium(scene, m);
                any_homogeneous = any_homogeneous || h;
                all_homogeneous = all_homogeneous && h;
                absorbing = absorbing && h && optical_media[m].maximum_scattering == 0.0;
            }
            if (any_homogeneous && !all_homogeneous) path.status |= kFailureOverlappingHomogeneousVegetation;
            if (path.status != 0u) break;
            bool go_on = true;
            if (absorbing) {
                absorbing_segment(path, length, tally);
            } else if (all_homogeneous) {
                go_on = homogeneous_segment(scene, path, length, rng, tally, sun, collided);
            } else {
                go_on = vegetation_segment(view, scene, path, length, rng, tally, sun, collided, at);
                leaf = collided;
            }
            if (!go_on) {
                finished = true;
                continue;
            }
        }

        if (!collided) {
            if (path.depth == 0 && (hit.hit || wall_first)) add_camera_length(path, length);
            if (wall_first) {
                path.o = wrap_into_tile(path.o + path.d * wall.distance, path.d, wall.axis, p.scene_x_size,
                                        p.scene_y_size) +
                         path.d * kRayStepOff;
                query = true;
                query_track = path.depth == 0;
                query_tmin = 0.0;
                ++path.wraps;
                continue;
            }
            if (!hit.hit) {
                // A camera ray the wall bound stopped inside the scene sees no
                // sky; a later path the scene's count stops ends as escaped.
                if (tiles && !path.interacted &&
                    wraps_stopped(path.o, path.d, p.scene_x_size, p.scene_y_size, scene_heights(), path.wraps, limit)) {
                    break;
                }
                for (int lane = 0; lane < lanes(); ++lane) {
                    float l = escape_radiance(path.d, path.depth, group_first_band + lane);
                    add(tally, lane, l * tally.throughput[lane], kEventEnvironment, path.order);
                }
                break;
            }
            if (medium >= 0) {
                bool homogeneous = scene_homogeneous_medium(scene, medium);
                if (++path.crossings > kMaxCrossings) {
                    path.status |= kFailureBoundaryTraversalLimit;
                    break;
                }
                // The boundaries on this one are crossed here too.
                BoundaryCrossingSet others =
                    coincident_boundaries(scene, hit.instance_index, hit.position, path.d, path.status);
                bool overflow = false;
                for (int c = -1; c < others.count; ++c) {
                    int m = c < 0 ? medium : others.medium[c];
                    int k = c < 0 ? hit.instance_index : others.key[c];
                    bool view = c < 0 ? !homogeneous : !scene_homogeneous_medium(scene, m);
                    if (view && path.depth == 0 && !region_present(path.regions, k) &&
                        !region_present(path.view_regions, k)) {
                        if (path.view_regions.depth >= kRegionStackCapacity &&
                            !drop_left_view_region(path.view_regions, path.regions)) {
                            overflow = true;
                            break;
                        }
                        apply_crossing(path.view_regions, m, k, 0.0);
                    }
                    if (!scene.has_homogeneous && apply_crossing(path.regions, m, k, 0.0).status == kRegionOverflow) {
                        overflow = true;
                        break;
                    }
                }
                if (overflow) {
                    path.status |= kFailureActiveRegionCapacity;
                    break;
                }
                if (!scene.has_homogeneous) {
                    path.o = hit.position + path.d * kRayStepOff;
                } else {
                    path.o = hit.position;
                    query = true;
                    query_track = false;
                    query_tmin = kRayStart;
                    path.skip_boundary = true;
                }
                continue;
            }
            if (!surface_site(view, scene, path, hit, tally, at)) {
                finished = true;
                continue;
            }
        }
        if (leaf || !collided) {
            if (!scatter_at(view, scene, path, at, rng, tally, sun)) {
                finished = true;
                continue;
            }
            if (!leaf && scene.has_homogeneous) {
                query = true;
                query_track = false;
                query_tmin = 0.0;
            }
        }
        ++path.depth;
        finished = path.depth - path.homogeneous_collisions >= p.max_depth;
    }
    if (path.status != 0u) {
        atomicOr(status_word, path.status & 0xFu);
        tally.radiance = vec4(0.0);
    }
}
