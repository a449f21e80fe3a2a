// The backward optical programs: the CPU backward tracer of
// backends/cpu/transport/backward/backward_mesh.cpp on the device, one invocation per pixel of
// the submit's rows, the samples of one pass in turn.
//
// Each band group (four bands) follows its own path from the sample's
// stream, so a group's direction draws are those of the CPU path; Russian
// roulette and extinction look at the group's bands only, which keeps every
// band unbiased. The radiance binding holds the running mean of the pixel's
// samples, the deviations binding their sum of squared deviations; event
// and order planes receive each contribution divided by spp.
//
// Every variant resolves per-primitive StateField fields (primitive
// temperatures, SIF sources). Variants (defines): BACKWARD_THERMAL adds the
// thermal emission of the hits; BACKWARD_TEXTURES resolves texture fields,
// with the camera ray's footprint at the first hit for MIP selection (and
// with BACKWARD_RGB2SPEC RGB2Spec coefficient textures too); BACKWARD_TURBID
// traces through vegetation and homogeneous media
// (programs/backward_turbid_path.glsl), with BACKWARD_HOMOGENEOUS in scenes
// that hold a homogeneous medium;
// BACKWARD_WAVEFRONT_TRACE traces one sample of a pixel per invocation into
// the path states, BACKWARD_WAVEFRONT_RESOLVE folds a pass's path states
// into the pixels' running means.
#version 460
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "shared/backward_optical_params.h"
#include "shared/material_records.h"
#include "shared/optical_records.h"
#include "core/device/optical_turbid_medium_record.h"

#if defined(BACKWARD_WAVEFRONT_TRACE) || defined(BACKWARD_WAVEFRONT_RESOLVE)
layout(local_size_x = 64) in;
#else
layout(local_size_x = 8, local_size_y = 8) in;
#endif

layout(set = 0, binding = 0) uniform accelerationStructureEXT top_level;
layout(std430, binding = BACKWARD_BINDING_POSITIONS) readonly buffer Positions { vec4 positions[]; };
layout(std430, binding = BACKWARD_BINDING_NORMALS) readonly buffer Normals { vec4 normals[]; };
layout(std430, binding = BACKWARD_BINDING_TRIANGLES) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, binding = BACKWARD_BINDING_MESHES) readonly buffer Meshes { OpticalMeshRecord mesh_records[]; };
layout(std430, binding = BACKWARD_BINDING_INSTANCES) readonly buffer Instances {
    OpticalInstanceRecord instance_records[];
};
layout(std430, binding = BACKWARD_BINDING_MATERIALS) readonly buffer Materials {
    BackwardOpticalMaterialRecord materials[];
};
layout(std430, binding = BACKWARD_BINDING_SPECTRAL) readonly buffer Spectral { float spectral_table[]; };
layout(std430, binding = BACKWARD_BINDING_RADIANCE) buffer Radiance { float radiance[]; };
layout(std430, binding = BACKWARD_BINDING_PARAMS) readonly buffer Params { BackwardOpticalParams p; };
layout(std430, binding = BACKWARD_BINDING_PRIMITIVE_OFFSETS) readonly buffer Offsets {
    int instance_primitive_offsets[];
};
layout(std430, binding = BACKWARD_BINDING_TEMPERATURES) readonly buffer Temperatures {
    float primitive_temperatures[];
};
layout(std430, binding = BACKWARD_BINDING_SIF_SPECTRA) readonly buffer Sif { float sided_sif_spectra[]; };
layout(std430, binding = BACKWARD_BINDING_ERROR_DEVIATIONS) buffer Deviations { float squared_deviations[]; };
layout(std430, binding = BACKWARD_BINDING_EVENTS) buffer Events { float event_planes[]; };
layout(std430, binding = BACKWARD_BINDING_ORDERS) buffer Orders { float order_planes[]; };
layout(std430, binding = BACKWARD_BINDING_PROPERTY_FIELDS) readonly buffer Fields {
    DevicePropertyField property_fields[];
};
layout(std430, binding = BACKWARD_BINDING_SURFACE_CLOSURES) readonly buffer SurfaceClosures {
    DeviceSurfaceClosure surface_closures[];
};
layout(std430, binding = BACKWARD_BINDING_THERMAL_CLOSURES) readonly buffer ThermalClosures {
    DeviceThermalClosure thermal_closures[];
};
layout(std430, binding = BACKWARD_BINDING_TEXCOORDS) readonly buffer Texcoords { vec4 texcoords[]; };
layout(std430, binding = BACKWARD_BINDING_STATE_FIELD_ROWS) readonly buffer StateFieldRows {
    ivec4 state_field_rows[];
};
layout(std430, binding = BACKWARD_BINDING_STATE_FIELD_VALUES) readonly buffer StateFieldValues {
    float state_field_values[];
};
// The property-field rows of the process StateFields by slot: temperature,
// APAR, absorption partition, fluorescence yield, SIF normal and reverse
// face; -1 where absent.
layout(std430, binding = BACKWARD_BINDING_PROCESS_FIELD_ROWS) readonly buffer ProcessFieldRows {
    int process_field_rows[];
};

#define ORVIK_STATE_FIELDS

#ifdef BACKWARD_TEXTURES
layout(std430, binding = BACKWARD_BINDING_TEXTURES) readonly buffer Textures {
    DeviceTextureRecord texture_records[];
};
layout(std430, binding = BACKWARD_BINDING_TEXELS) readonly buffer Texels { float texels[]; };
layout(std430, binding = BACKWARD_BINDING_TEXTURE_WAVELENGTHS) readonly buffer TextureWavelengths {
    float texture_wavelengths[];
};
#define ORVIK_TEXTURES
#ifdef BACKWARD_RGB2SPEC
#define ORVIK_TEXTURES_RGB2SPEC
#endif
#endif

#include "lib/camera.glsl"
#include "lib/expand_hit.glsl"
#include "lib/field_surface.glsl"
#include "lib/fluorescence.glsl"
#include "lib/pcg32.glsl"
#include "lib/planck.glsl"
#include "lib/radiometer.glsl"
#include "lib/ray_offset.glsl"
#include "lib/repetition.glsl"
#include "lib/running_tally.glsl"
#include "lib/sky.glsl"
#include "lib/surface_scatter.glsl"

const float kRayEnd = 1e30;
const float kShadowEnd = 1e16;
const float kTerrainBackOffset = 100000.0;
const float kExtinguished = 1e-6;
// A camera ray inside the sun disk sees the sun's irradiance over the disk.
const float kSunDiskCos = 0.99998897;
const float kSunDiskSolidAngle = 6.794e-5;
// Share of a radiometer's view of the sun disk that its sampler gives the disk.
const float kRadiometerSunWeight = 0.9806097;

const int kEventSurface = 0;
const int kEventEnvironment = 2;
const int kEventEmission = 3;

// --- the scene -------------------------------------------------------------------------------

MaterialTablesView material_view() {
    MaterialTablesView view;
    view.params = SpectralParamsView(p.spectral_param_count);
    view.field_count = int(property_fields.length());
    view.surface_closure_count = int(surface_closures.length());
    view.thermal_closure_count = int(thermal_closures.length());
    view.band_count = p.bands;
    view.band_wavelength_count = int(spectral_table.length()) - p.spectral_param_count;
    view.constant_profile = false;
    int temperature_row = process_field_rows[0];
    view.published_temperature_field = temperature_row < view.field_count ? temperature_row : -1;
    return view;
}

SensorDescription sensor_view() {
    SensorDescription s;
    s.type = p.sensor_type;
    s.width = p.width;
    s.height = p.height;
    s.cam_xform = p.camera_transform;
    s.fov = p.fov;
    s.reserved0 = int[3](0, 0, 0);
    s.ortho_width = p.ortho_width;
    s.ortho_height = p.ortho_height;
    s.reserved1 = int[7](0, 0, 0, 0, 0, 0, 0);
    s.projection_type = p.projection_type;
    s.reserved2 = 0;
    return s;
}

int repetitions() { return int(p.num_repetitions); }

bool repetitive() { return repetitions() > 0 && p.scene_x_size > 0.0 && p.scene_y_size > 0.0; }

SceneHeights scene_heights() { return SceneHeights(p.bottom_height, p.top_height); }

// The closest hit between kRayStart and tmax, expanded over the scene records.
ClosestHit trace_closest_hit(vec3 origin, vec3 direction, float tmax) {
    rayQueryEXT query;
    rayQueryInitializeEXT(query, top_level, gl_RayFlagsOpaqueEXT, 0xFF, origin, kRayStart, direction, tmax);
    while (rayQueryProceedEXT(query)) {
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) {
        return closest_miss(tmax);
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

// True when anything lies between kRayStart and distance.
bool occluded(vec3 origin, vec3 direction, float distance) {
    rayQueryEXT query;
    rayQueryInitializeEXT(query, top_level, gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT, 0xFF, origin,
                          kRayStart, direction, distance);
    while (rayQueryProceedEXT(query)) {
    }
    return rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT;
}

// occluded, following the ray through the tile walls of a repetitive scene
// up to light_wrap_limit (occluded_through_walls).
bool occluded_through_tiles(vec3 origin, vec3 direction, float distance) {
    if (occluded(origin, direction, distance)) return true;
    if (!repetitive()) return false;
    vec3 point = origin;
    float remaining = distance;
    int limit = light_wrap_limit(repetitions(), scene_heights());
    for (int wrap = 0;; ++wrap) {
        WallDistance wall =
            next_wrap_wall(point, direction, p.scene_x_size, p.scene_y_size, scene_heights(), wrap, limit);
        if (wall.axis == -1) {
            return limit == kMaxTileWraps &&
                   wraps_stopped(point, direction, p.scene_x_size, p.scene_y_size, scene_heights(), wrap, limit) &&
                   remaining > tile_wall_ahead(point, direction, p.scene_x_size, p.scene_y_size, scene_heights(), 0)
                                   .distance;
        }
        point = wrap_into_tile(point + direction * wall.distance, direction, wall.axis, p.scene_x_size,
                               p.scene_y_size);
        remaining -= wall.distance;
        if (!(remaining > 0.0)) return false;
        if (clear_of_scene(point, direction, scene_heights())) return false;
        if (occluded(point, direction, remaining)) return true;
    }
    return false;
}

// --- the tally of one sample -------------------------------------------------------------------

// The sample's radiance of the bands of one group; the event and order
// planes take their shares as they come.
struct GroupTally {
    vec4 radiance;
    vec4 throughput;
};

uint pixel_element;  // first radiance element of the pixel
uint image_elements;
int group_first_band;

void add(inout GroupTally tally, int lane, float value, int event_kind, int order) {
    tally.radiance[lane] += value;
    uint element = pixel_element + uint(group_first_band + lane);
    float share = value / float(p.spp);
    if ((p.output_flags & BACKWARD_OUTPUT_EVENT_AOV) != 0u) {
        event_planes[uint(event_kind) * image_elements + element] += share;
    }
    if ((p.output_flags & BACKWARD_OUTPUT_SCATTERING_ORDER) != 0u) {
        int plane = min(order, p.max_output_order + 1);
        order_planes[uint(plane) * image_elements + element] += share;
    }
}

int lanes() { return min(4, p.bands - group_first_band); }

// The camera ray's neighbours, projected onto the first hit as its texture
// footprint.
RayDifferential sample_differential;

void apply_first_hit_footprint(inout ClosestHit hit) {
#ifdef BACKWARD_TEXTURES
    SurfaceFootprint fp =
        project_ray_differentials(sample_differential, hit.position, hit.geometric_normal, hit.du, hit.dv);
    if (!fp.valid) return;
    hit.du.xy = vec2(fp.dudx, fp.dvdx);
    hit.dv.xy = vec2(fp.dudy, fp.dvdy);
    hit.footprint_xy = vec4(fp.dpdx_x, fp.dpdx_y, fp.dpdy_x, fp.dpdy_y);
    hit.footprint_valid = true;
#endif
}

// --- the events of a path ----------------------------------------------------------------------

bool field_surface(BackwardOpticalMaterialRecord m) {
    return m.type == kMaterialRegisteredSurface && builtin_surface_model(m.surface_model_id) != kSurfaceModelNone;
}

float escape_radiance(vec3 d, int depth, int band) {
    bool optical = p.emission_mode == BACKWARD_EMISSION_NONE;
    if (depth == 0 && optical && dot(d, p.sun_direction.xyz) >= kSunDiskCos) {
        float k = p.sensor_type == kCameraRadiometerCone ? kRadiometerSunWeight : 1.0;
        return k * band_value(SpectralParamsView(p.spectral_param_count), p.sun_offset, band) / kSunDiskSolidAngle;
    }
    if (p.emission_mode == BACKWARD_EMISSION_SIF_ONLY) return 0.0;
    SkyView sky = SkyView(p.sky_offset, p.directional_sky_offset, p.hosek_wilkie_offset, p.hosek_wilkie_sun.xyz);
    // The optical sky lies above the horizon; a thermal one stands for the
    // surroundings in every direction.
    if (p.emission_mode == BACKWARD_EMISSION_THERMAL) {
        return thermal_sky_radiance(SpectralParamsView(p.spectral_param_count), sky, d, band);
    }
    return sky_radiance(SpectralParamsView(p.spectral_param_count), sky, d, band);
}

void add_hit_fluorescence(MaterialTablesView view, ClosestHit hit, ShadingContext site, int order,
                          inout GroupTally tally) {
    if (p.emission_mode != BACKWARD_EMISSION_SIF_ONLY || hit.global_primitive_id < 0) return;
    FluorescenceInputsView in_view;
    in_view.sided_count = (p.input_flags & BACKWARD_INPUT_PRIMITIVE_SIF) != 0u ? int(sided_sif_spectra.length()) : 0;
    in_view.sif_bands = p.band_count;
    in_view.n_primitives = p.primitive_count;
    in_view.source_index = p.matrix_set_id;
    in_view.absorption_partition_field = process_field_rows[2];
    in_view.fluorescence_yield_field = process_field_rows[3];
    in_view.sif_normal_field = process_field_rows[4];
    in_view.sif_reverse_field = process_field_rows[5];
    for (int lane = 0; lane < lanes(); ++lane) {
        FluorescenceSample f =
            primitive_fluorescence(view, in_view, band_context(view, site, group_first_band + lane, hit.back_face));
        if (f.valid) add(tally, lane, f.value * tally.throughput[lane], kEventEmission, order);
    }
}

#ifdef BACKWARD_THERMAL
void add_hit_thermal_emission(MaterialTablesView view, BackwardOpticalMaterialRecord material, ClosestHit hit,
                              ShadingContext site, int order, inout GroupTally tally) {
    if (p.emission_mode != BACKWARD_EMISSION_THERMAL) return;
    ThermalEvaluation base = evaluate_thermal_material(view, material, band_context(view, site, 0, hit.back_face));
    if (!base.valid) return;
    int gid = hit.global_primitive_id;
    float temperature_k = base.temperature[0];
    if (p.has_primitive_temperatures != 0u && gid >= 0 && gid < int(primitive_temperatures.length())) {
        temperature_k = primitive_temperatures[gid];
    } else if (base.three_temperature) {
        vec3 s = p.sun_direction.xyz;
        bool shaded = occluded_through_tiles(offset_ray_origin(hit.position, hit.geometric_normal, s), s, kShadowEnd);
        temperature_k = shaded ? base.temperature[2] : base.temperature[1];
    }
    if (!(temperature_k > 0.0)) return;
    for (int lane = 0; lane < lanes(); ++lane) {
        ShadingContext ctx = band_context(view, site, group_first_band + lane, hit.back_face);
        ThermalEvaluation t = evaluate_thermal_material(view, material, ctx);
        if (!t.valid) continue;
        float value = planck_spectral_radiance_nm(ctx.band_wavelength_nm, temperature_k) * t.emissivity;
        add(tally, lane, value * tally.throughput[lane], kEventEmission, order);
    }
}
#endif

#ifdef BACKWARD_TURBID
#include "programs/backward_turbid_path.glsl"
#endif

// One path of the band group from the camera ray (o, d).
void trace_group_path(MaterialTablesView view, vec3 o, vec3 d, inout Pcg32 rng, inout GroupTally tally) {
    vec3 s = p.sun_direction.xyz;
    bool optical = p.emission_mode == BACKWARD_EMISSION_NONE;
    int depth = 0;
    int hits = 0;
    int wraps = 0;
    while (depth < p.max_depth) {
        ClosestHit hit = trace_closest_hit(o, d, kRayEnd);
        if (!hit.hit) {
            // Tile wrap: re-enter through the opposite wall; the camera ray
            // up to light_wrap_limit (one that bound stops inside the scene
            // sees no sky), the path from its first hit on up to the scene's
            // count, which ends it as escaped.
            if (repetitive()) {
                int limit = hits == 0 ? light_wrap_limit(repetitions(), scene_heights()) : repetitions();
                WallDistance wall = next_wrap_wall(o, d, p.scene_x_size, p.scene_y_size, scene_heights(), wraps,
                                                   limit);
                if (wall.axis != -1) {
                    o = wrap_into_tile(o + wall.distance * d, d, wall.axis, p.scene_x_size, p.scene_y_size);
                    ++wraps;
                    continue;
                }
                if (hits == 0 && wraps_stopped(o, d, p.scene_x_size, p.scene_y_size, scene_heights(), wraps, limit)) {
                    return;
                }
            }
            // Escape: the sun disk seen directly, else the sky.
            for (int lane = 0; lane < lanes(); ++lane) {
                float l = escape_radiance(d, depth, group_first_band + lane);
                add(tally, lane, l * tally.throughput[lane], kEventEnvironment, hits);
            }
            return;
        }

        ++hits;
        if (hits == 1) {
            apply_first_hit_footprint(hit);
            wraps = 0;
        }
        if (hit.material_id < 0 || hit.material_id >= int(materials.length())) return;
        BackwardOpticalMaterialRecord material = materials[hit.material_id];
        bool field = field_surface(material);

        // Local frame of the shading normal, which faces the ray.
        vec3 n = hit.shading_normal;
        ShadingFrame frame = make_frame(n);
        vec3 wo = to_local(frame, -d);
        ShadingContext site = make_hit_context(hit, 0, band_wavelength(view, 0));

        add_hit_fluorescence(view, hit, site, hits, tally);
#ifdef BACKWARD_THERMAL
        add_hit_thermal_emission(view, material, hit, site, hits, tally);
#endif

        // Direct sunlight.
        float ns = dot(n, s);
        if (optical && field) {
            bool transmitter = builtin_surface_model(material.surface_model_id) == kSurfaceModelDiffuseTransmitter;
            if (transmitter ? ns != 0.0 : ns > 0.0) {
                vec3 shadow_origin = offset_ray_origin(hit.position, hit.geometric_normal, s);
                if (!occluded_through_tiles(shadow_origin, s, kShadowEnd)) {
                    vec3 ls = to_local(frame, s);
                    float cosine = abs(ns);
                    for (int lane = 0; lane < lanes(); ++lane) {
                        int band = group_first_band + lane;
                        float f = evaluate_field_surface(view, material, band, wo, ls, hit.back_face, false, site,
                                                         true);
                        float e = band_value(view.params, p.sun_offset, band);
                        add(tally, lane, e * f * tally.throughput[lane] * cosine, kEventSurface, hits);
                    }
                }
            }
        }

        // Scattering direction, throughput and Russian roulette.
        vec3 wi;
        bool thermal = p.emission_mode == BACKWARD_EMISSION_THERMAL;
        if (!scatter_step(view, material, site, true, hit.back_face, thermal, wo, lanes(), group_first_band,
                          kExtinguished, depth, p.rr_depth, rng, tally.throughput, wi)) {
            return;
        }
        d = vec3_normalize(to_world(frame, wi));
        o = offset_ray_origin(hit.position, hit.geometric_normal, d);
        ++depth;
    }
}

// Sample `pass` of pixel (x, y) for the current band group, from its
// stream's start as the CPU sample starts.
GroupTally trace_sample(MaterialTablesView view, SensorDescription sensor, int x, int y, uint pixel, int pass) {
    Pcg32 rng = pixel_stream(uvec2(pixel, 0u), uvec2(uint(pass), 0u));
    float u1 = next_float(rng);
    float u2 = next_float(rng);
    CameraRay camera = generate_camera_ray(sensor, x, y, u1, u2);
    GroupTally tally = GroupTally(vec4(0.0), vec4(0.0));
    if (!camera.valid) return tally;
    vec3 o = camera.origin;
    vec3 d = camera.direction;
#ifdef BACKWARD_TEXTURES
    sample_differential = camera_ray_differentials(sensor, x, y, u1, u2, o, d);
#else
    sample_differential = invalid_ray_differential();
#endif
    // Terrain following: aim at the terrain under the point where the ray
    // meets z = 0, from far back along the view.
    if (p.terrain_following != 0u) {
        float r = -o.z / d.z;
        if (is_finite(r)) {
            vec3 q = vec3(o.x + r * d.x, o.y + r * d.y, o.z);
            ClosestHit below = trace_closest_hit(q, vec3(0.0, 0.0, -1.0), kRayEnd);
            if (below.hit) o = vec3(q.x, q.y, o.z - below.t) - kTerrainBackOffset * d;
        }
    }
    float weight = sample_radiometer_direction(sensor, p.sun_direction.xyz, rng, d);
    for (int lane = 0; lane < lanes(); ++lane) tally.throughput[lane] = weight;
    o = enter_repetitive_tile(o, d, repetitions(), p.scene_x_size, p.scene_y_size, p.top_height);
#ifdef BACKWARD_TURBID
    trace_turbid_group_path(view, o, d, rng, tally);
#else
    trace_group_path(view, o, d, rng, tally);
#endif
    return tally;
}

#if defined(BACKWARD_WAVEFRONT_TRACE) || defined(BACKWARD_WAVEFRONT_RESOLVE)
// Two vec4 per (sample, band group, pixel of the submit): the sample's
// radiance of the group's bands, then a spare word block.
layout(std430, binding = BACKWARD_BINDING_PATH_STATES) buffer PathStates { vec4 path_states[]; };

// The linear invocation of a dispatch folded into x and y.
uint linear_invocation() {
    return (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
}

uint path_state(int sample_in_pass, int group, uint submit_pixel) {
    uint groups = uint((p.bands + 3) / 4);
    uint submit_pixels = uint(p.width) * uint(p.rows);
    return ((uint(sample_in_pass) * groups + uint(group)) * submit_pixels + submit_pixel) * 2u;
}
#endif

#if defined(BACKWARD_WAVEFRONT_TRACE)
// One invocation per (pixel of the submit, sample of the pass).
void backward_optical_main() {
    uint submit_pixels = uint(p.width) * uint(p.rows);
    uint i = linear_invocation();
    if (i >= submit_pixels * uint(p.pass_samples)) return;
    uint submit_pixel = i % submit_pixels;
    int k = int(i / submit_pixels);
    int x = int(submit_pixel % uint(p.width));
    int y = p.first_row + int(submit_pixel / uint(p.width));
    uint pixel = uint(y) * uint(p.width) + uint(x);
    pixel_element = pixel * uint(p.bands);
    image_elements = uint(p.width) * uint(p.height) * uint(p.bands);
    MaterialTablesView view = material_view();
    SensorDescription sensor = sensor_view();
    for (group_first_band = 0; group_first_band < p.bands; group_first_band += 4) {
        GroupTally tally = trace_sample(view, sensor, x, y, pixel, p.first_sample + k);
        path_states[path_state(k, group_first_band / 4, submit_pixel)] = tally.radiance;
    }
}
#elif defined(BACKWARD_WAVEFRONT_RESOLVE)
// One invocation per (pixel of the submit, band): the pass's samples join
// the pixel's running mean in sample order.
void backward_optical_main() {
    uint submit_pixels = uint(p.width) * uint(p.rows);
    uint i = linear_invocation();
    if (i >= submit_pixels * uint(p.bands)) return;
    uint submit_pixel = i / uint(p.bands);
    int band = int(i % uint(p.bands));
    uint element = (uint(p.first_row) * uint(p.width) + submit_pixel) * uint(p.bands) + uint(band);
    float mean = radiance[element];
    float deviations = 0.0;
    for (int k = 0; k < p.pass_samples; ++k) {
        float x = path_states[path_state(k, band / 4, submit_pixel)][band % 4];
        running_tally_add(mean, deviations, x, p.first_sample + k);
    }
    radiance[element] = mean;
}
#else
// One invocation per pixel of the submit's rows.
void backward_optical_main() {
    int x = int(gl_GlobalInvocationID.x);
    int row = int(gl_GlobalInvocationID.y);
    if (x >= p.width || row >= p.rows) return;
    int y = p.first_row + row;
    uint pixel = uint(y) * uint(p.width) + uint(x);
    pixel_element = pixel * uint(p.bands);
    image_elements = uint(p.width) * uint(p.height) * uint(p.bands);
    MaterialTablesView view = material_view();
    SensorDescription sensor = sensor_view();
    bool standard_error = (p.output_flags & BACKWARD_OUTPUT_STANDARD_ERROR) != 0u;
    for (int k = 0; k < p.pass_samples; ++k) {
        int pass = p.first_sample + k;
        for (group_first_band = 0; group_first_band < p.bands; group_first_band += 4) {
            GroupTally tally = trace_sample(view, sensor, x, y, pixel, pass);
            // The sample joins its pixel however the path ended.
            for (int lane = 0; lane < lanes(); ++lane) {
                uint element = pixel_element + uint(group_first_band + lane);
                float mean = radiance[element];
                float deviations = standard_error ? squared_deviations[element] : 0.0;
                running_tally_add(mean, deviations, tally.radiance[lane], pass);
                radiance[element] = mean;
                if (standard_error) squared_deviations[element] = deviations;
            }
        }
    }
}
#endif

void main() { backward_optical_main(); }
