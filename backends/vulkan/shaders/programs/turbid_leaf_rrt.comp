// The leaf reverse transfer for caller-supplied samples: the estimator of
// the CPU kernel (backends/cpu/transport/turbid_leaf_rrt.cpp) on the device,
// each ray of a (sample, band) pair on the stream the CPU gives it.
//
// A ray walks, in turn, the upper ray, the lower ray and (ray 0 only) the
// sun seen from the sample, all in one loop, so that the program holds a
// single site of each walk: the device compiler inlines every call.
// A part of a pair's rays belongs to one workgroup, whose `lanes` lanes of
// it take its rays in turn; the pair's first lane sums the lanes in lane
// order and writes the part's sums to the pair's outputs, the first part,
// adds the later ones, a pass after the other (shared/turbid_leaf_rrt_
// records.h): no sum depends on the order the device runs the groups in.
#version 460
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "core/device/optical_turbid_medium_record.h"
#include "shared/material_records.h"
#include "shared/optical_records.h"
#include "shared/turbid_leaf_rrt_records.h"

layout(local_size_x = LEAF_RRT_GROUP) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT top_level;
layout(std430, binding = LEAF_RRT_BINDING_POSITIONS) readonly buffer Positions { vec4 positions[]; };
layout(std430, binding = LEAF_RRT_BINDING_NORMALS) readonly buffer Normals { vec4 normals[]; };
layout(std430, binding = LEAF_RRT_BINDING_TRIANGLES) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, binding = LEAF_RRT_BINDING_MESHES) readonly buffer Meshes { OpticalMeshRecord mesh_records[]; };
layout(std430, binding = LEAF_RRT_BINDING_INSTANCES) readonly buffer Instances {
    LeafRrtInstanceRecord instance_records[];
};
layout(std430, binding = LEAF_RRT_BINDING_MATERIALS) readonly buffer Materials {
    BackwardOpticalMaterialRecord materials[];
};
layout(std430, binding = LEAF_RRT_BINDING_SPECTRAL) readonly buffer Spectral { float spectral_table[]; };
layout(std430, binding = LEAF_RRT_BINDING_MEDIA) readonly buffer Media { OpticalTurbidMediumRecord optical_media[]; };
layout(std430, binding = LEAF_RRT_BINDING_MEDIUM_INDICES) readonly buffer MediumIds { int material_medium_ids[]; };
layout(std430, binding = LEAF_RRT_BINDING_SAMPLE_POSITIONS) readonly buffer SamplePositions {
    vec4 sample_positions[];
};
layout(std430, binding = LEAF_RRT_BINDING_SAMPLE_NORMALS) readonly buffer SampleNormals { vec4 sample_normals[]; };
layout(std430, binding = LEAF_RRT_BINDING_SAMPLE_MEDIA) readonly buffer SampleMedia { int sample_media[]; };
layout(std430, binding = LEAF_RRT_BINDING_SAMPLE_INSTANCES) readonly buffer SampleInstances {
    int sample_instances[];
};
layout(std430, binding = LEAF_RRT_BINDING_ACTIVE_OFFSETS) readonly buffer ActiveOffsets { int active_offsets[]; };
layout(std430, binding = LEAF_RRT_BINDING_ACTIVE_MEDIA) readonly buffer ActiveMedia { int active_media[]; };
layout(std430, binding = LEAF_RRT_BINDING_ACTIVE_INSTANCES) readonly buffer ActiveInstances {
    int active_instances[];
};
layout(std430, binding = LEAF_RRT_BINDING_SUN) readonly buffer Sun { float sun_irradiance[]; };
layout(std430, binding = LEAF_RRT_BINDING_SKY) readonly buffer Sky { float sky_values[]; };
layout(std430, binding = LEAF_RRT_BINDING_SKY_TABLE) readonly buffer SkyTable { float sky_table[]; };
layout(std430, binding = LEAF_RRT_BINDING_TOP) buffer Top { float top_out[]; };
layout(std430, binding = LEAF_RRT_BINDING_BOTTOM) buffer Bottom { float bottom_out[]; };
layout(std430, binding = LEAF_RRT_BINDING_DIRECT_TOP) writeonly buffer DirectTop { float direct_top_out[]; };
layout(std430, binding = LEAF_RRT_BINDING_DIRECT_BOTTOM) writeonly buffer DirectBottom { float direct_bottom_out[]; };
layout(std430, binding = LEAF_RRT_BINDING_SUNLIT) writeonly buffer Sunlit { float sunlit_out[]; };
layout(std430, binding = LEAF_RRT_BINDING_INSTANCE_LW_RADIANCE) readonly buffer InstanceRadiance {
    float instance_lw_radiance[];
};
layout(std430, binding = LEAF_RRT_BINDING_INSTANCE_EMISSIVITY) readonly buffer InstanceEmissivity {
    float instance_emissivity[];
};
layout(std430, binding = LEAF_RRT_BINDING_TEMPERATURES) readonly buffer Temperatures {
    float primitive_temperatures[];
};
layout(std430, binding = LEAF_RRT_BINDING_EMISSIVITIES) readonly buffer Emissivities {
    float primitive_emissivities[];
};
layout(std430, binding = LEAF_RRT_BINDING_TEXCOORDS) readonly buffer Texcoords { vec4 texcoords[]; };
layout(std430, binding = LEAF_RRT_BINDING_PROPERTY_FIELDS) readonly buffer Fields {
    DevicePropertyField property_fields[];
};
layout(std430, binding = LEAF_RRT_BINDING_SURFACE_CLOSURES) readonly buffer SurfaceClosures {
    DeviceSurfaceClosure surface_closures[];
};
layout(std430, binding = LEAF_RRT_BINDING_THERMAL_CLOSURES) readonly buffer ThermalClosures {
    DeviceThermalClosure thermal_closures[];
};
layout(std430, binding = LEAF_RRT_BINDING_TEXTURES) readonly buffer Textures {
    DeviceTextureRecord texture_records[];
};
layout(std430, binding = LEAF_RRT_BINDING_TEXELS) readonly buffer Texels { float texels[]; };
layout(std430, binding = LEAF_RRT_BINDING_TEXTURE_WAVELENGTHS) readonly buffer TextureWavelengths {
    float texture_wavelengths[];
};
layout(std430, binding = LEAF_RRT_BINDING_STATUS) buffer TransportStatus { uint transport_status; };
layout(push_constant, std430) uniform Push { TurbidLeafRrtPushConstants push; };

#define ORVIK_TEXTURES
#define ORVIK_TEXTURES_RGB2SPEC
// The instance record carries the first primitive (see hit_primitive).
#define ORVIK_HIT_WITHOUT_PRIMITIVE_IDS
#define ORVIK_SKY_TABLE sky_table
#define ORVIK_QUERY_COUNT_BINDING LEAF_RRT_BINDING_QUERY_COUNT

// The scene records as the region walk reads them.
int media_instance_material(int instance) {
    if (instance < 0 || instance >= int(instance_records.length())) return -1;
    return mesh_records[instance_records[instance].mesh_id].material_id;
}

int media_material_medium(int material) {
    if (material < 0 || material >= int(material_medium_ids.length())) return -1;
    return material_medium_ids[material];
}

vec3 media_object_normal(int instance, int primitive) {
    OpticalMeshRecord mesh = mesh_records[instance_records[instance].mesh_id];
    uvec4 tri = triangles[mesh.first_triangle + primitive];
    return cross(positions[mesh.first_vertex + int(tri.y)].xyz - positions[mesh.first_vertex + int(tri.x)].xyz,
                 positions[mesh.first_vertex + int(tri.z)].xyz - positions[mesh.first_vertex + int(tri.x)].xyz);
}

#include "lib/constants.glsl"
#include "lib/grey_body.glsl"
#include "lib/leaf_angle.glsl"
#include "lib/material_closure.glsl"
#include "lib/media_walk.glsl"
#include "lib/pcg32.glsl"
#include "lib/ray_query_hit.glsl"
#include "lib/repetition.glsl"
#include "lib/sampling.glsl"
#include "lib/sky.glsl"

const float kRayEnd = 1e30;
const float kCutoff = 1e-6;
const float kDefaultEmissivity = 0.98;
// Stream constants of the CPU kernel: state s x 1000003 + b x 9176 + j,
// sequence x x 7919 + 17.
const uint kBandStride = 9176u;
const uint kSequenceScale = 7919u;
const uint kSequenceOffset = 17u;

float not_a_number() { return uintBitsToFloat(0x7FC00000u); }
int bands() { return int(push.n_bands); }
vec3 sun_direction() { return vec3(push.sun_x, push.sun_y, push.sun_z); }
SceneHeights scene_heights() { return SceneHeights(push.bottom_height, push.top_height); }

MaterialTablesView material_view() {
    MaterialTablesView view;
    view.params = SpectralParamsView(int(push.spectral_count));
    view.field_count = int(property_fields.length());
    view.surface_closure_count = int(surface_closures.length());
    view.thermal_closure_count = int(thermal_closures.length());
    view.band_count = bands();
    view.band_wavelength_count = int(spectral_table.length()) - int(push.spectral_count);
    view.constant_profile = false;
    view.published_temperature_field = -1;
    return view;
}

MediaScene media_scene() {
    MediaScene scene;
    int media = int(push.n_media);
    scene.media = MediumTableView(media);
    scene.has_homogeneous = false;
    for (int m = 0; m < media; ++m) scene.has_homogeneous = scene.has_homogeneous || is_homogeneous_medium(m);
    scene.num_repetitions = int(push.num_repetitions);
    scene.tile_x = push.scene_x_size;
    scene.tile_y = push.scene_y_size;
    scene.heights = scene_heights();
    scene.params = SpectralParamsView(int(push.spectral_count));
    scene.band_count = bands();
    return scene;
}

struct LeafOptics {
    float reflectance;
    float transmittance;
    float absorptance;
};

// The optics of a material at the context: R in [0, 1], T in [0, 1 - R],
// A = max(0, 1 - R - T); NaN outside the table or when the closure fails.
LeafOptics leaf_optics(int material, ShadingContext ctx) {
    LeafOptics none = LeafOptics(not_a_number(), not_a_number(), not_a_number());
    if (material < 0 || material >= int(push.material_count)) return none;
    ClosureEvaluation e = evaluate_surface_closure(material_view(), materials[material], ctx);
    if (!e.valid) return none;
    float r = clamp(e.side_reflectance, 0.0, 1.0);
    float t = clamp(e.transmittance, 0.0, 1.0 - r);
    return LeafOptics(r, t, max(0.0, 1.0 - r - t));
}

int closure_of(int material) {
    return material >= 0 && material < int(push.material_count) ? materials[material].closure_index : -1;
}

// The context of a bare point of a medium's leaves.
ShadingContext leaf_context(int material, vec3 position, int instance, int band, bool back_side) {
    ShadingContext ctx = make_point_context(position, instance, closure_of(material));
    ctx.band = band;
    ctx.band_wavelength_nm = band_wavelength(material_view(), band);
    ctx.back_face = back_side;
    return ctx;
}

int medium_material(int medium) {
    return medium >= 0 && medium < int(push.n_media) ? optical_media[medium].material_id : -1;
}

// The caller's per-instance values; an empty array arrives as one NaN word,
// and a NaN stands for "none given".
float instance_value(int instance, bool emissivity) {
    int count = int(emissivity ? instance_emissivity.length() : instance_lw_radiance.length());
    if (instance < 0 || instance >= count || instance >= int(instance_records.length())) return not_a_number();
    return emissivity ? instance_emissivity[instance] : instance_lw_radiance[instance];
}

float emissivity_of(int instance) {
    float e = instance_value(instance, true);
    return clamp(isnan(e) ? kDefaultEmissivity : e, 0.0, 1.0);
}

// The shortwave sky lies above the horizon only; a thermal sky radiance
// stands for the surroundings in every direction.
float sky_towards(vec3 d, int b) {
    if (push.thermal_mode == 0u && !(d.z > 0.0)) return 0.0;
    if (push.sky_table_on != 0u) return lookup_sky_table(SpectralParamsView(int(push.sky_table_count)), 0, d, b);
    return sky_values[b];
}

// The first band the sun lights gives the sunlit probability.
int probability_band() {
    for (int b = 0; b < bands(); ++b) {
        if (sun_irradiance[b] > 0.0) return b;
    }
    return -1;
}

// The stack of the regions enclosing sample s: its first eight active
// entries, else its own medium.
RegionStack sample_regions(int s, int medium, int instance) {
    RegionStack regions = empty_region_stack();
    int first = active_offsets[s];
    int last = min(active_offsets[s + 1], first + kRegionStackCapacity);
    for (int k = first; k < last; ++k) push_region(regions, active_media[k], active_instances[k], 0.0);
    if (regions.depth == 0 && medium >= 0) push_region(regions, medium, instance, 0.0);
    return regions;
}

shared float group_top[LEAF_RRT_GROUP];
shared float group_bottom[LEAF_RRT_GROUP];

const int kLegUp = 0;
const int kLegDown = 1;
const int kLegSun = 2;

// What an iteration of the walk does.
const int kModeSample = 0;   // the absorptance of one face of the sample
const int kModeRay = 1;      // the next event of the upper or lower ray
const int kModeSun = 2;      // a step of the walk towards the sun
const int kModeScatter = 3;  // the draw at an event
const int kModeDone = 4;

// Whom the one optics evaluation of an iteration serves.
const int kOpticsNone = 0;
const int kOpticsSample = 1;
const int kOpticsEvent = 2;
const int kOpticsSunSurface = 3;

void main() {
    uint lane = gl_LocalInvocationID.x;
    uint group = push.first_group + gl_WorkGroupID.y * push.groups_x + gl_WorkGroupID.x;
    uint rays = push.rays_per_sample;
    uint lanes = LEAF_RRT_LANES_PER_PAIR(rays);
    uint pairs_per_group = uint(LEAF_RRT_GROUP) / lanes;
    uint pairs = push.n_samples * push.n_bands;
    uint groups_per_part = (pairs + pairs_per_group - 1u) / pairs_per_group;
    uint part = group / groups_per_part;
    uint slot = lane / lanes;
    uint pair = (group % groups_per_part) * pairs_per_group + slot;
    bool live = slot < pairs_per_group && pair < pairs;
    uint first_ray = part * uint(LEAF_RRT_PART_RAYS) + lane % lanes;
    uint end_ray = min(rays, (part + 1u) * uint(LEAF_RRT_PART_RAYS));
    float top_sum = 0.0;
    float bottom_sum = 0.0;

    if (live) {
        int s = int(pair / push.n_bands);
        int b = int(pair % push.n_bands);
        uint at = uint(b) * push.n_samples + uint(s);
        vec3 p = sample_positions[s].xyz;
        vec3 n = normalize(sample_normals[s].xyz);
        int medium = sample_media[s];
        int sample_instance = sample_instances[s];
        RegionStack start = sample_regions(s, medium, sample_instance);
        MediaScene scene = media_scene();
        MaterialTablesView view = material_view();
        float wavelength = band_wavelength(view, b);
        vec3 sun = sun_direction();
        bool thermal = push.thermal_mode != 0u;
        int max_depth = int(push.max_depth);
        float sun_e = sun_irradiance[b];
        bool sun_on = sun_e > 0.0;
        // The faces' absorptances (1 outside media), found at the lane's first ray.
        float absorptance[2] = float[2](1.0, 1.0);
        bool faces_known = medium < 0;
        // The failures of every ray and sun walk of the invocation.
        uint failures = 0u;

        for (uint j = first_ray; j < end_ray; j += lanes) {
            uint x = push.seed & 0x7FFFFFFFu;
            uvec2 sequence = u64_add(u64_mul(uvec2(x, 0u), uvec2(kSequenceScale, 0u)), uvec2(kSequenceOffset, 0u));
            uvec2 ray_index = u64_add(u64_mul(uvec2(uint(b), 0u), uvec2(kBandStride, 0u)), uvec2(j, 0u));
            Pcg32 rng = sample_stream(uvec2(uint(s), 0u), ray_index, sequence);

            // The faces' absorptances unless known, then the upper ray, the
            // lower ray and, for ray 0, the sun seen from the sample.
            int side = 0;
            int leg = kLegUp;
            int mode = faces_known ? kModeRay : kModeSample;
            bool start_leg = faces_known;
            // The ray.
            vec3 o = p;
            vec3 d = n;
            RegionStack regions = start;
            int interactions = 0;
            int wraps = 0;
            float radiance = 0.0;
            uint status = 0u;
            LeafOptics event_optics = LeafOptics(0.0, 0.0, 1.0);
            vec3 event_normal = n;
            vec3 event_position = p;
            // The walk towards the sun, from an event or from the sample.
            vec3 sun_origin = p;
            RegionStack sun_regions = start;
            float sun_weight = 0.0;
            float sun_depth = 0.0;
            float sun_factor = 1.0;
            bool sun_blocked = false;
            int sun_steps = 0;
            uint sun_status = 0u;
            while (mode != kModeDone) {
                if (start_leg) {
                    start_leg = false;
                    if (leg == kLegSun) {
                        if (j != 0u || !sun_on) break;
                        mode = kModeSun;
                        sun_origin = p + sun * kRayStepOff;
                        sun_regions = start;
                        sun_depth = 0.0;
                        sun_factor = 1.0;
                        sun_blocked = false;
                        sun_steps = 0;
                        sun_status = 0u;
                    } else {
                        mode = kModeRay;
                        d = draw_cosine_direction(leg == kLegUp ? n : -n, rng);
                        o = p + d * kRayStepOff;
                        regions = start;
                        interactions = 0;
                        wraps = 0;
                        radiance = 0.0;
                        status = 0u;
                    }
                }

                // The one boundary walk and the one closest hit of the iteration.
                bool sun_reached = false;
                bool need_hit = false;
                vec3 query_origin = o;
                vec3 query_direction = d;
                if (mode == kModeSun) {
                    BoundaryTraversal walk =
                        trace_through_boundaries(scene, sun_origin, sun, sun_regions, false, empty_region_stack(), -1,
                                                 sun_status);
                    sun_depth += walk.optical_depth;
                    sun_reached = !walk.blocked;
                    need_hit = walk.blocked && sun_status == 0u;
                    query_origin = sun_origin;
                    query_direction = sun;
                } else if (mode == kModeRay) {
                    need_hit = interactions < max_depth;
                }
                ClosestHit hit =
                    need_hit ? query_closest_hit(query_origin, query_direction, kRayStart, kRayEnd) : closest_miss(kRayEnd);

                // What the iteration makes of it, up to the one optics evaluation.
                int optics_use = kOpticsNone;
                int material = -1;
                ShadingContext ctx = default_shading_context();
                bool ray_done = false;
                bool sun_done = false;
                float sun_tau = 1.0;
                if (mode == kModeSample) {
                    material = medium_material(medium);
                    ctx = leaf_context(material, p, sample_instance, b, side == 1);
                    optics_use = kOpticsSample;
                } else if (mode == kModeScatter) {
                    // Absorbed, reflected or transmitted by one draw.
                    float u = next_float(rng);
                    if (event_optics.absorptance > u) {
                        ray_done = true;
                    } else {
                        bool reflected = u < event_optics.reflectance + event_optics.absorptance;
                        d = draw_cosine_direction(reflected ? event_normal : -event_normal, rng);
                        o = event_position + d * kRayStepOff;
                        mode = kModeRay;
                    }
                } else if (mode == kModeSun) {
                    bool boundary = hit.hit && medium_of_material(scene, hit.material_id, sun_status) >= 0;
                    if (sun_reached) {
                        float tau = exp(-sun_depth);
                        sun_tau = tau < kCutoff ? 0.0 : tau;
                        sun_done = true;
                    } else if (!hit.hit || boundary || sun_status != 0u) {
                        // A medium that never ends ahead, or a failed walk (its bits in sun_status).
                        sun_tau = 0.0;
                        if (boundary || sun_status != 0u) sun_factor = 0.0;
                        sun_done = true;
                    } else {
                        sun_blocked = true;
                        material = hit.material_id;
                        ctx = make_hit_context(hit, b, wavelength);
                        optics_use = kOpticsSunSurface;
                    }
                } else if (!need_hit) {
                    ray_done = true;  // max_depth interactions made
                } else {
                    int hit_medium = hit.hit ? medium_of_material(scene, hit.material_id, status) : -1;
                    SurfaceCandidate candidate =
                        SurfaceCandidate(hit.hit, hit.t, hit.position, hit_medium, hit.instance_index);
                    WallDistance wall = tile_wall_ahead(o, d, push.scene_x_size, push.scene_y_size,
                                                        scene_heights(), regions.depth);
                    // The walls between two events: light_wrap_limit bounds them.
                    int wrap_limit = light_wrap_limit(int(push.num_repetitions), scene_heights());
                    NextEvent event =
                        decide_next_interaction(candidate, wall, wraps, wrap_limit, scene.media, regions, o, d, rng);
                    if (status != 0u) {
                        ray_done = true;
                    } else if (event.kind == kInteractionTileWall) {
                        o = wrap_into_tile(o + d * event.wall_distance, d, event.wall_axis, push.scene_x_size,
                                           push.scene_y_size) +
                            d * kRayStepOff;
                        ++wraps;
                        regions = scene.media.count > 0 ? query_active_regions(scene, o, d, 0.0, status)
                                                        : empty_region_stack();
                        ray_done = status != 0u;
                    } else if (event.kind == kInteractionNone) {
                        // A ray the wall bound stopped inside the scene has not reached the sky.
                        if (!wraps_stopped(o, d, push.scene_x_size, push.scene_y_size, scene_heights(), wraps,
                                           wrap_limit)) {
                            radiance += sky_towards(d, b);
                        }
                        ray_done = true;
                    } else if (event.kind == kInteractionMediumBoundary) {
                        ++interactions;
                        if (cross_boundary(scene, regions, event.medium, event.key, event.position, d, status) ==
                            kRegionOverflow) {
                            status |= kFailureActiveRegionCapacity;
                            ray_done = true;
                        } else {
                            o = event.position + d * kRayStepOff;
                        }
                    } else {
                        ++interactions;
                        wraps = 0;  // the ray leaves the event on a new stretch
                        // A leaf of the colliding medium or a surface: its normal
                        // turned to the ray, its material and shading context.
                        bool collision = event.kind == kInteractionMediumCollision;
                        int instance = collision ? event.key : hit.instance_index;
                        event_position = event.position;
                        if (collision) {
                            material = medium_material(event.medium);
                            event_normal = event.medium >= 0 && event.medium < int(push.n_media)
                                               ? sample_projected_leaf_normal(event.medium, d, rng).facing
                                               : (d.z > 0.0 ? vec3(0.0, 0.0, -1.0) : vec3(0.0, 0.0, 1.0));
                            ctx = leaf_context(material, event.position, instance, b, false);
                        } else {
                            material = hit.material_id;
                            event_normal = hit.geometric_normal;
                            ctx = make_hit_context(hit, b, wavelength);
                        }
                        optics_use = kOpticsEvent;
                        if (thermal) {
                            // Leaves and surfaces emit by their instance; a surface
                            // without a positive instance radiance by its primitive,
                            // and it reflects what it does not emit.
                            float e = emissivity_of(instance);
                            float emitted = instance_value(instance, false);
                            if (!collision && !(emitted > 0.0)) {
                                int g = hit.instance_index >= 0
                                            ? int(instance_records[hit.instance_index].first_primitive) + hit.primitive_id
                                            : -1;
                                bool known = g >= 0 && g < int(primitive_temperatures.length());
                                emitted = known ? grey_body_radiance(primitive_emissivities[g], primitive_temperatures[g])
                                                : 0.0;
                                if (known) e = clamp(primitive_emissivities[g], 0.0, 1.0);
                            }
                            radiance += isnan(emitted) ? 0.0 : emitted;
                            event_optics = LeafOptics(1.0 - e, 0.0, e);
                        }
                    }
                }

                LeafOptics optics = LeafOptics(0.0, 0.0, 1.0);
                if (optics_use != kOpticsNone && !(optics_use == kOpticsEvent && thermal)) {
                    optics = leaf_optics(material, ctx);
                }

                if (optics_use == kOpticsSample) {
                    absorptance[side] = optics.absorptance;
                    ++side;
                    if (side == 2) {
                        faces_known = true;
                        start_leg = true;
                    }
                } else if (optics_use == kOpticsEvent) {
                    if (!thermal) event_optics = optics;
                    float c = dot(event_normal, sun);
                    float chosen = c >= 0.0 ? event_optics.reflectance : event_optics.transmittance;
                    if (sun_on && c != 0.0 && chosen > 0.0) {
                        mode = kModeSun;
                        sun_origin = event_position + sun * kRayStepOff;
                        sun_regions = regions;
                        sun_weight = chosen * kInvPiF * sun_e * abs(c);
                        sun_depth = 0.0;
                        sun_factor = 1.0;
                        sun_blocked = false;
                        sun_steps = 0;
                        sun_status = 0u;
                    } else {
                        mode = kModeScatter;
                    }
                } else if (optics_use == kOpticsSunSurface) {
                    // A surface passes the sun by its transmittance.
                    float t = optics.transmittance;
                    sun_factor = t > 0.0 ? sun_factor * t : 0.0;
                    if (sun_factor < kCutoff) {
                        sun_factor = 0.0;
                        sun_tau = 1.0;
                        sun_done = true;
                    } else if (++sun_steps >= kLightWalkSteps) {
                        sun_tau = 0.0;
                        sun_factor = 0.0;
                        sun_done = true;
                    } else {
                        sun_origin = hit.position + sun * kRayStepOff;
                    }
                }

                if (sun_done) {
                    failures |= sun_status;
                    if (leg == kLegSun) {
                        float c = dot(n, sun);
                        float e = abs(c) * sun_e * sun_factor;
                        int face = c >= 0.0 ? 0 : 1;
                        float received = e * sun_tau * absorptance[face];
                        if (face == 0) {
                            top_sum += received;
                            if (!sun_blocked) direct_top_out[at] = e * absorptance[face];
                        } else {
                            bottom_sum += received;
                            if (!sun_blocked) direct_bottom_out[at] = e * absorptance[face];
                        }
                        if (b == probability_band()) sunlit_out[s] = sun_blocked ? 0.0 : sun_tau;
                        mode = kModeDone;
                    } else {
                        radiance += sun_weight * sun_tau * sun_factor;
                        mode = kModeScatter;
                    }
                }
                if (ray_done) {
                    failures |= status;
                    float weighted = radiance * (kPiF / float(rays));
                    if (leg == kLegUp) {
                        top_sum += weighted * absorptance[0];
                    } else {
                        bottom_sum += weighted * absorptance[1];
                    }
                    ++leg;
                    start_leg = true;
                }
            }
        }
        // The host raises these and discards what the rays gathered.
        if (failures != 0u) atomicOr(transport_status, failures);
    }
    // The pair's lanes are summed, in lane order, by its first lane.
    group_top[lane] = top_sum;
    group_bottom[lane] = bottom_sum;
    barrier();
    if (live && lane % lanes == 0u) {
        float top_total = 0.0;
        float bottom_total = 0.0;
        for (uint i = lane; i < lane + lanes; ++i) {
            top_total += group_top[i];
            bottom_total += group_bottom[i];
        }
        uint at = (pair % push.n_bands) * push.n_samples + pair / push.n_bands;
        top_out[at] = part == 0u ? top_total : top_out[at] + top_total;
        bottom_out[at] = part == 0u ? bottom_total : bottom_out[at] + bottom_total;
    }
}
