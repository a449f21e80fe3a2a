// The time-resolved LiDAR programs: the CPU LiDAR kernel of
// backends/cpu/transport/lidar_kernel.cpp on the device.
//
// Direct mode runs one invocation per pulse: the return along the pulse
// axis, inside the range window, is appended as a return record. Waveform
// mode runs one workgroup per pulse: its invocations trace the footprint
// sub-rays side by side, sub-ray lane + 64 r in round r, and after each
// round the first invocation adds their echoes into the pulse's own
// waveform rows in footprint order: no two workgroups write the same bin,
// and the sums run in the host's order, so a waveform is the same on every
// run and on either backend.
//
// In scenes with optical turbid media (general program) a sub-ray walks
// across the medium boundaries up to the first surface. In waveform mode
// the bins a segment inside media covers are added to the waveform as the
// walk reaches them: segments follow each other in range and share no bin,
// so the optical depth in front of a bin is known when it is reached (media
// before the window fill no bin but count in that depth). There
// the first invocation walks every sub-ray of its pulse in turn. A direct
// pulse interacts inside the media at the optical depth its own stream
// draws and returns there, or on the first surface it reaches. A failed
// region query ends the pulse and ORs its failure bits into the walk status
// beside the return counter.
//
// Variants (defines): LIDAR_CONSTANT reads the parameter blocks of built-in
// surfaces directly and binds no compiled tables or media (bindings 1 to
// 16); LIDAR_DIRECT_ONLY is its direct-mode program. Without them the
// general program resolves the compiled surface closures and their textures
// (bindings 1 to 22).
//
// Both modes run one sub-ray loop with one ray query and one material
// evaluation: the device inlines every call, and each copy of a texture
// lookup would add to the program's size and compile time.
#version 460
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "shared/lidar_records.h"
#include "shared/material_records.h"
#include "shared/optical_records.h"
#ifndef LIDAR_CONSTANT
#include "core/device/optical_turbid_medium_record.h"
#endif

layout(local_size_x = LIDAR_WORKGROUP) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT top_level;
layout(std430, binding = 1) readonly buffer Positions { vec4 positions[]; };
layout(std430, binding = 2) readonly buffer Normals { vec4 normals[]; };
layout(std430, binding = 3) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, binding = 4) readonly buffer Meshes { OpticalMeshRecord mesh_records[]; };
layout(std430, binding = 5) readonly buffer Instances { OpticalInstanceRecord instance_records[]; };
layout(std430, binding = 6) readonly buffer Materials { LidarMaterialRecord lidar_materials[]; };
layout(std430, binding = 7) readonly buffer Spectral { float spectral_table[]; };
layout(std430, binding = 8) readonly buffer Origins { vec4 pulse_origins[]; };
layout(std430, binding = 9) readonly buffer Directions { vec4 pulse_directions[]; };
#ifndef LIDAR_CONSTANT
// The same rows as words: the w of a pulse's origin holds the low word of
// the bits of its emission time, the w of its direction the high word.
layout(std430, binding = 8) readonly buffer OriginWords { uvec4 pulse_origin_words[]; };
layout(std430, binding = 9) readonly buffer DirectionWords { uvec4 pulse_direction_words[]; };
#endif
layout(std430, binding = 10) readonly buffer FootprintOffsets { vec2 footprint_offsets[]; };
layout(std430, binding = 11) readonly buffer FootprintWeights { float footprint_weights[]; };
layout(std430, binding = 12) buffer Waveform { float waveform[]; };
layout(std430, binding = 13) writeonly buffer Returns { float direct_returns[]; };
layout(std430, binding = 14) buffer Counter {
    uint return_counter;
    uint walk_status;
};
#ifdef LIDAR_CONSTANT
// The constant profile has no compiled tables: built-in surfaces are read
// from their parameter blocks, and the closure library's tables stay empty.
DevicePropertyField property_fields[1];
DeviceSurfaceClosure surface_closures[1];
#define ORVIK_HIT_WITHOUT_TEXCOORDS
#else
layout(std430, binding = 17) readonly buffer Fields { DevicePropertyField property_fields[]; };
layout(std430, binding = 18) readonly buffer SurfaceClosures { DeviceSurfaceClosure surface_closures[]; };
layout(std430, binding = 19) readonly buffer Texcoords { vec4 texcoords[]; };
layout(std430, binding = 15) readonly buffer Media { OpticalTurbidMediumRecord optical_media[]; };
layout(std430, binding = 16) readonly buffer MediumIds { int material_medium_ids[]; };
layout(std430, binding = 20) readonly buffer Textures { DeviceTextureRecord texture_records[]; };
layout(std430, binding = 21) readonly buffer Texels { float texels[]; };
layout(std430, binding = 22) readonly buffer TextureWavelengths { float texture_wavelengths[]; };
#define ORVIK_TEXTURES
#define ORVIK_TEXTURES_RGB2SPEC
#endif
DeviceThermalClosure thermal_closures[1];
layout(push_constant, std430) uniform Push { LidarPushConstants push; };

#define ORVIK_HIT_WITHOUT_PRIMITIVE_IDS

#include "lib/expand_hit.glsl"
#include "lib/frame.glsl"
#include "lib/lidar_returns.glsl"
#include "lib/material_closure.glsl"
#include "lib/vec3.glsl"
#ifndef LIDAR_CONSTANT
#include "lib/lidar_media.glsl"
#include "lib/media_walk.glsl"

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
    return triangle_geometric_normal(positions[mesh.first_vertex + int(tri.x)].xyz,
                                     positions[mesh.first_vertex + int(tri.y)].xyz,
                                     positions[mesh.first_vertex + int(tri.z)].xyz);
}
#else
// Without media a sub-ray ends at its first hit.
const int kBoundaryTraversalLimit = 1;
#endif

// Far end of the LiDAR queries, in metres along unit directions.
const float kLidarRayFar = 1e30;

// The closest hit along origin + t direction, t in [kRayStart, kLidarRayFar].
ClosestHit lidar_closest_hit(vec3 origin, vec3 direction) {
    rayQueryEXT query;
    rayQueryInitializeEXT(query, top_level, gl_RayFlagsOpaqueEXT, 0xFF, origin, kRayStart, direction, kLidarRayFar);
    while (rayQueryProceedEXT(query)) {
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) {
        return closest_miss(kLidarRayFar);
    }
    mat4x3 m = rayQueryGetIntersectionObjectToWorldEXT(query, true);
    int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    int primitive = rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
    vec2 barycentrics = rayQueryGetIntersectionBarycentricsEXT(query, true);
    OpticalMeshRecord mesh = mesh_records[instance_records[instance].mesh_id];
    uvec4 tri = triangles[mesh.first_triangle + primitive];
    vec3 ng = triangle_geometric_normal(positions[mesh.first_vertex + int(tri.x)].xyz,
                                        positions[mesh.first_vertex + int(tri.y)].xyz,
                                        positions[mesh.first_vertex + int(tri.z)].xyz);
    PreliminaryHit hit = PreliminaryHit(rayQueryGetIntersectionTEXT(query, true), primitive, instance,
                                        barycentrics.x, barycentrics.y, ng);
    return expand_hit(int(instance_records.length()), hit, m, origin, direction, 0.0);
}

MaterialTablesView material_view() {
    MaterialTablesView view;
    view.params = SpectralParamsView(int(push.spectral_param_count));
#ifdef LIDAR_CONSTANT
    view.field_count = 0;
    view.surface_closure_count = 0;
    view.constant_profile = true;
#else
    view.field_count = int(property_fields.length());
    view.surface_closure_count = int(surface_closures.length());
    view.constant_profile = false;
#endif
    view.thermal_closure_count = 0;
    view.band_count = int(push.num_bands);
    view.band_wavelength_count = int(spectral_table.length()) - int(push.spectral_param_count);
    view.published_temperature_field = -1;
    return view;
}

// The closure of a registered Surface at ctx.band.
ClosureEvaluation lidar_closure(MaterialTablesView view, LidarMaterialRecord m, ShadingContext ctx) {
    BackwardOpticalMaterialRecord material = BackwardOpticalMaterialRecord(
        m.type, m.spectral_offset, m.parameter_slot_count, -1, m.params, m.surface_model_id, uint[3](0u, 0u, 0u));
#ifdef LIDAR_CONSTANT
    int model = builtin_surface_model(m.surface_model_id);
    int band = ctx.band;
    if (band < 0 || band >= view.band_count || m.spectral_offset < 0) return invalid_closure();
    if (model == kSurfaceModelLambertian || model == kSurfaceModelDiffuseTransmitter) {
        float r = surface_block_value(view, material, band, 0);
        bool two_sided = model == kSurfaceModelDiffuseTransmitter;
        float rb = two_sided ? surface_block_value(view, material, band, 1) : r;
        float t = two_sided ? surface_block_value(view, material, band, 2) : 0.0;
        return diffuse_closure(r, rb, t, m.policy_or_closure, ctx);
    }
    if (model == kSurfaceModelRpv) {
        float k = surface_block_value(view, material, band, 1);
        float theta = surface_block_value(view, material, band, 2);
        if (!is_finite(k) || !is_finite(theta)) return invalid_closure();
        return rpv_closure(surface_block_value(view, material, band, 0), k, theta,
                           surface_block_value(view, material, band, 3));
    }
    return invalid_closure();
#else
    material.closure_index = m.policy_or_closure;
    return evaluate_surface_closure(view, material, ctx);
#endif
}

// The LiDAR reflectance (per steradian, incidence cosine included) of a hit
// in band `band` seen along d, the twin of lidar_surface_reflectance in
// backends/cpu/transport/lidar_pulses.h.
float lidar_surface_reflectance(MaterialTablesView view, ClosestHit hit, vec3 d, int band) {
    if (hit.material_id < 0 || hit.material_id >= int(push.num_materials)) return 0.0;
    if (band < 0 || band >= view.band_count) return 0.0;
    LidarMaterialRecord m = lidar_materials[hit.material_id];
    if (m.type != kMaterialRegisteredSurface) return 0.0;
    float c = abs(dot(d, hit.shading_normal));
    if (!(c > 0.0)) return 0.0;
    ClosureEvaluation e = lidar_closure(view, m, make_hit_context(hit, band, band_wavelength(view, band)));
    if (!e.valid) return 0.0;
    int model = builtin_surface_model(m.surface_model_id);
    if (model == kSurfaceModelLambertian) return e.reflectance * kInvPiF * c;
    if (model == kSurfaceModelDiffuseTransmitter) return e.side_reflectance * kInvPiF * c;
    if (model == kSurfaceModelRpv) return e.rpv_rho0 * kInvPiF * c;
    return 0.0;  // water returns nothing to a LiDAR; other models are not LiDAR targets
}

uint invocation_index() {
    uint group = gl_WorkGroupID.y * push.grid_x + gl_WorkGroupID.x;
    return group * uint(LIDAR_WORKGROUP) + gl_LocalInvocationID.x;
}

#ifndef LIDAR_CONSTANT
// The optical depth of a sub-ray's bins so far, in range order.
struct LidarDepth {
    float tau;          // sum of extinction x bin width over the bins reached
    int last_bin;       // the last bin reached, -1 for none
    float last_extinction;
    float tau_before_last;
};

// Reflectance of one side of a medium's leaf material in band `band`, the
// twin of evaluate_side_reflectance in backends/cpu/transport/lidar_pulses.h.
float lidar_side_reflectance(MaterialTablesView view, int material_id, int band, bool back_side) {
    if (material_id < 0 || material_id >= int(push.num_materials)) return 0.0;
    if (band < 0 || band >= view.band_count) return 0.0;
    LidarMaterialRecord m = lidar_materials[material_id];
    if (m.type != kMaterialRegisteredSurface || builtin_surface_model(m.surface_model_id) == kSurfaceModelNone) {
        return 0.0;
    }
    ShadingContext ctx = default_shading_context();
    ctx.material_id = material_id;
    ctx.band = band;
    ctx.band_wavelength_nm = band_wavelength(view, band);
    ctx.back_face = back_side;
    ClosureEvaluation e = lidar_closure(view, m, ctx);
    return e.valid ? e.side_reflectance : 0.0;
}

// The leaves of a medium reflect the mean of their material's two sides.
float lidar_media_leaf_reflectance(int medium, int band) {
    int material = optical_media[medium].material_id;
    float sides = 0.0;
    for (int side = 0; side < 2; ++side) sides += lidar_side_reflectance(material_view(), material, band, side == 1);
    return 0.5 * sides;
}

// Volume backscatter (1/(m sr)) of a medium along d in band `band`.
float medium_volume_backscatter(int medium, vec3 d, float extinction, int band) {
    if (!(extinction > 0.0)) return 0.0;
    float rho = lidar_media_leaf_reflectance(medium, band);
    float phase = lidar_backscatter_phase_factor(optical_media[medium].leaf_angle_type, d.z);
    return lidar_volume_backscatter(phase, optical_media[medium].leaf_area_density, rho, rho);
}

// Adds the volume echoes of the bins whose centres lie in [a, b) while the
// ray is inside `regions`, and carries the optical depth on.
void add_volume_segment(float a, float b, RegionStack regions, vec3 d, float energy, uint base,
                        inout LidarDepth depth) {
    if (regions.depth <= 0) return;
    int first;
    int last;
    if (!lidar_segment_bins(a, b, push.min_range, push.max_range, push.range_resolution, int(push.num_bins), first,
                            last)) {
        return;
    }
    float e = 0.0;
    for (int n = 0; n < regions.depth; ++n) {
        float em = optical_turbid_extinction(regions.region_ids[n], d);
        if (em > 0.0) e += em;
    }
    float dr = push.range_resolution;
    int waves = int(push.num_wavelengths);
    for (int j = first; j <= last; ++j) {
        depth.tau_before_last = depth.tau;
        depth.last_bin = j;
        depth.last_extinction = e;
        if (!(e > 0.0)) continue;
        float intensity = lidar_volume_bin_return(e, depth.tau, j, push.min_range, dr, energy, push.sensor_area);
        if (intensity > 0.0) {
            for (int w = 0; w < waves; ++w) {
                float volume = 0.0;
                for (int n = 0; n < regions.depth; ++n) {
                    int medium = regions.region_ids[n];
                    float em = optical_turbid_extinction(medium, d);
                    if (em > 0.0) volume += medium_volume_backscatter(medium, d, em, w);
                }
                float v = intensity * volume;
                if (v > 0.0) waveform[base + uint(j * waves + w)] += v;
            }
        }
        depth.tau += e * dr;
    }
}

#endif

// The first surface of a sub-ray that is not a medium boundary, its
// distance and the optical depth in front of it; the failure bits of a
// region query. A direct pulse that interacts in the media ends there
// instead (volume): at volume_position, returning volume_intensity.
struct SubRayEnd {
    ClosestHit hit;
    float distance;
    float tau;
    uint status;
    bool volume;
    vec3 volume_position;
    float volume_intensity;
};

// A sub-ray from o along d (unit). With `media` (the general program in
// scenes with optical turbid media) it walks across medium boundaries, at
// most kBoundaryTraversalLimit steps, up to the first surface within
// max_range: a waveform sub-ray adds the volume echoes of the bins it
// crosses, a direct pulse (`direct`) interacts in the media once it has
// crossed `optical_depth`, the twin of trace_lidar_direct_pulse_media in
// core/transport/lidar_media_sample.h. Without media the first hit ends it.
// A failed region query, a crossing past the region stack and a walk out of
// steps set their bits in the end's status.
SubRayEnd trace_sub_ray(vec3 o, vec3 d, float energy, uint base, bool media, bool direct, float optical_depth) {
    SubRayEnd end = SubRayEnd(closest_miss(kLidarRayFar), 0.0, 0.0, 0u, false, vec3(0.0), 0.0);
#ifndef LIDAR_CONSTANT
    MediaScene scene;
    scene.media = MediumTableView(int(push.num_media));
    scene.has_homogeneous = false;
    for (int m = 0; m < scene.media.count; ++m) scene.has_homogeneous = scene.has_homogeneous || is_homogeneous_medium(m);
    scene.num_repetitions = 0;
    scene.tile_x = 0.0;
    scene.tile_y = 0.0;
    scene.heights = SceneHeights(0.0, 0.0);
    scene.params = SpectralParamsView(int(push.spectral_param_count));
    scene.band_count = int(push.num_bands);
    RegionStack regions = empty_region_stack();
    if (media) {
        regions = query_active_regions(scene, o, d, 0.0, end.status);
        if (end.status != 0u) return end;
    }
    LidarDepth depth = LidarDepth(0.0, -1, 0.0, 0.0);
    float depth_left = optical_depth;
#endif
    vec3 p = o;
    float s = 0.0;
    for (int step = 0; step < kBoundaryTraversalLimit; ++step) {
        ClosestHit hit = lidar_closest_hit(p, d);
#ifndef LIDAR_CONSTANT
        if (media && direct) {
            LidarRegionCoefficients c = lidar_region_coefficients(scene.media, regions, d);
            float x = lidar_direct_interaction_distance(c.extinction, hit.hit ? hit.t : kLidarRayFar, depth_left);
            if (x >= 0.0) {
                end.volume = true;
                end.volume_position = p + d * x;
                end.distance = length(end.volume_position - o);
                end.volume_intensity = lidar_direct_volume_intensity(c.volume, c.extinction, end.distance,
                                                                     push.pulse_energy, push.sensor_area);
                return end;
            }
            // Past the window nothing further can return.
            if (hit.hit && !(length(hit.position - o) <= push.max_range)) break;
        }
#endif
        if (!hit.hit) break;
        float t = hit.t;
        if (!media) {
            end.hit = hit;
            end.distance = length(hit.position - o);
            return end;
        }
#ifndef LIDAR_CONSTANT
        // The media in front of the window dim every echo in it.
        if (!direct && s < push.min_range) {
            float extinction = region_stack_extinction(regions.region_ids, regions.depth, scene.media, d);
            depth.tau += lidar_depth_before_window(extinction, s, s + t, push.min_range);
        }
        int medium = media_material_medium(hit.material_id);
        if (medium >= int(push.num_media)) medium = -1;
        bool past = push.max_range < s + t;
        bool surface = !past && medium < 0;
        // One volume segment per step: up to the window's end, up to the
        // surface, or across the medium to its boundary.
        float a = past || surface ? s : max(s, push.min_range);
        float b = past ? push.max_range : (surface ? s + t : min(s + t, push.max_range));
        if (!direct) add_volume_segment(a, b, regions, d, energy, base, depth);
        if (past) break;
        if (surface) {
            float distance = direct ? length(hit.position - o) : s + t;
            int k = int((distance - push.min_range) / push.range_resolution);
            end.hit = hit;
            end.distance = distance;
            end.tau = depth.last_bin == k ? 0.5 * depth.last_extinction * push.range_resolution + depth.tau_before_last
                                          : depth.tau;
            return end;
        }
        if (cross_boundary(scene, regions, medium, hit.instance_index, hit.position, d, end.status) ==
            kRegionOverflow) {
            end.status |= kFailureActiveRegionCapacity;
            return end;
        }
        p = hit.position + d * kRayStepOff;
        s += t + kRayStepOff;
        if (step + 1 == kBoundaryTraversalLimit) end.status |= kFailureBoundaryTraversalLimit;
#endif
    }
    return end;
}

#ifndef LIDAR_DIRECT_ONLY
// One round's echoes of one wavelength by lane, and their bins.
shared float round_echoes[LIDAR_WORKGROUP];
shared int round_bins[LIDAR_WORKGROUP];
#endif

// One pulse: in direct mode its axis, whose return (its first hit or its
// interaction in the media) inside the range window is appended as a return
// record (band 0); in waveform mode every
// footprint sub-ray, each adding its surface echo (and volume echoes) into
// the pulse's waveform rows in footprint order. `lane` is the invocation's
// place in the pulse's workgroup (waveform mode).
void trace_pulse(MaterialTablesView view, uint pulse, bool direct, uint lane) {
    vec3 o = pulse_origins[pulse].xyz;
    vec3 axis = pulse_directions[pulse].xyz;
    ShadingFrame frame = make_frame(axis);
    float s_tan = tan(push.beam_half_angle_rad);
    uint base = pulse * push.num_bins * push.num_wavelengths;
    // This pass's sub-rays: first .. first + samples - 1.
    uint first = direct ? 0u : push.first_sample;
    uint samples = direct ? 1u : push.pass_samples;
    bool media = push.num_media > 0u;
    float optical_depth = 0.0;
#ifndef LIDAR_CONSTANT
    if (direct && media) {
        uvec2 time_bits = uvec2(pulse_origin_words[pulse].w, pulse_direction_words[pulse].w);
        optical_depth = lidar_direct_optical_depth(pulse, time_bits);
    }
#endif
    int waves = direct ? 1 : int(push.num_wavelengths);
    // Without media the lanes share the sub-rays; through media the first
    // lane walks them all, as volume echoes are added during the walk.
    bool shared_rays = !direct && !media;
    if (!direct && !shared_rays && lane != 0u) return;
    uint width = shared_rays ? uint(LIDAR_WORKGROUP) : 1u;
    uint rounds = (samples + width - 1u) / width;
    for (uint r = 0u; r < rounds; ++r) {
        uint s = first + r * width + (shared_rays ? lane : 0u);
        vec3 d = axis;
        float energy = push.pulse_energy;
        SubRayEnd end = SubRayEnd(closest_miss(kLidarRayFar), 0.0, 0.0, 0u, false, vec3(0.0), 0.0);
        if (s < first + samples) {
            if (!direct) {
                vec2 offset = footprint_offsets[s];
                d = vec3_normalize(to_world(frame, vec3(offset.x * s_tan, offset.y * s_tan, 1.0)));
                energy = footprint_weights[s] * push.pulse_energy;
            }
            end = trace_sub_ray(o, d, energy, base, media, direct, optical_depth);
        }
        if (end.status != 0u) {
            atomicOr(walk_status, end.status);
            return;
        }
        float range = end.distance;
        bool echo = end.hit.hit || end.volume;
        int k = 0;
        float scale = 0.0;
        if (echo && direct) {
            echo = range >= push.min_range && range <= push.max_range;
        } else if (echo) {
            float c = abs(dot(d, end.hit.shading_normal));
            k = lidar_surface_return_bin(range, push.min_range, push.max_range, push.range_resolution,
                                         int(push.num_bins), c);
            echo = k >= 0;
            scale = lidar_surface_return_scale(range, energy, push.sensor_area);
        }
        float transmittance = exp(-(end.tau > 0.0 ? end.tau : 0.0));
        float intensity = 0.0;
        for (int b = 0; b < waves; ++b) {
            float v = 0.0;
            if (echo) {
                float reflectance = end.volume ? 0.0 : lidar_surface_reflectance(view, end.hit, d, b);
                intensity = end.volume ? end.volume_intensity
                                       : reflectance * push.pulse_energy * push.sensor_area / (range * range);
                v = scale * reflectance * transmittance;
            }
#ifndef LIDAR_DIRECT_ONLY
            if (shared_rays) {
                round_echoes[lane] = v;
                round_bins[lane] = k;
                barrier();
                if (lane == 0u) {
                    uint count = min(uint(LIDAR_WORKGROUP), samples - r * width);
                    for (uint i = 0u; i < count; ++i) {
                        float e = round_echoes[i];
                        if (e > 0.0) waveform[base + uint(round_bins[i] * waves + b)] += e;
                    }
                }
                barrier();  // the round's echoes are read before the next ones overwrite them
                continue;
            }
#endif
            if (!direct && v > 0.0) waveform[base + uint(k * waves + b)] += v;
        }
        if (!direct || !echo) continue;
        uint slot = atomicAdd(return_counter, 1u);
        if (slot >= push.num_pulses) return;
        uint at = slot * uint(LIDAR_RETURN_FLOATS);
        vec3 position = end.volume ? end.volume_position : end.hit.position;
        direct_returns[at] = position.x;
        direct_returns[at + 1u] = position.y;
        direct_returns[at + 2u] = position.z;
        direct_returns[at + 3u] = intensity;
        direct_returns[at + 4u] = float(pulse);
        direct_returns[at + 5u] = range;
    }
}

void main() {
    MaterialTablesView view = material_view();
#ifdef LIDAR_DIRECT_ONLY
    uint index = invocation_index();
    if (index < push.num_pulses) trace_pulse(view, index, true, 0u);
#else
    // Direct mode: an invocation per pulse; waveform mode: a workgroup per
    // pulse, which leaves together past the last one.
    bool direct = push.direct_mode != 0u;
    uint pulse = direct ? invocation_index() : gl_WorkGroupID.y * push.grid_x + gl_WorkGroupID.x;
    if (pulse < push.num_pulses) trace_pulse(view, pulse, direct, gl_LocalInvocationID.x);
#endif
}
