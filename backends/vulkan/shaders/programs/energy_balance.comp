// The energy-balance programs: the radiation received (or, with the absorbed
// bit, absorbed) by the two faces of every primitive, per band, the
// estimator of the CPU radiation-field process
// (backends/cpu/processes/radiation_field_process.cpp) and, for longwave, of the CPU
// energy-balance transport (core/transport/energy_balance_sample.h).
//
// A workgroup holds one primitive, or several when the samples are fewer
// than half its invocations (lanes that would idle through the group's
// barriers): each primitive gets the power of two of invocations that
// covers its samples, up to 64, and invocation k of a primitive takes
// samples k, k + 64, ..., each on the stream of (primitive, sample) that
// the CPU uses; the primitive's invocations add their sums in a fixed
// tree. A long call runs in dispatches over ranges of primitives and of
// samples, each invocation's sums carried between them (binding 29), so
// that Ctrl-C can end it between dispatches. Every band rides the same path with its own throughput. Faces take the caller's optics (bindings 11 to 13)
// where given; without them registered Lambertian and diffuse-transmitter
// Surfaces take their closures': the radiation and partition programs evaluate them
// (fields, textures and the absorption partition) at each sample point and
// hit, through one evaluation in the path loop; in the constant program the
// host folds them into the optics.
// Variants (defines): ENERGY_BALANCE_CONSTANT, for scenes without media and
// with constant fields only; ENERGY_BALANCE_PARTITION also writes the four
// partitioned arrays.
#version 460
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "core/device/optical_turbid_medium_record.h"
#include "shared/energy_balance_records.h"
#include "shared/material_records.h"

layout(local_size_x = ENERGY_BALANCE_GROUP) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT top_level;
layout(std430, binding = 1) readonly buffer Primitives { EnergyBalancePrimitiveRecord primitives[]; };
layout(std430, binding = 2) readonly buffer Offsets { int instance_primitive_offsets[]; };
layout(std430, binding = 3) readonly buffer Temperatures { float primitive_temperatures[]; };
layout(std430, binding = 4) readonly buffer Emissivities { float primitive_emissivities[]; };
layout(std430, binding = 5) readonly buffer Albedos { float albedos[]; };
layout(std430, binding = 6) readonly buffer Sun { float sun_irradiance[]; };
layout(std430, binding = 7) readonly buffer Sky { float sky_values[]; };
layout(std430, binding = 8) buffer Top { float top_out[]; };
layout(std430, binding = 9) buffer Bottom { float bottom_out[]; };
layout(std430, binding = 10) readonly buffer SkyTable { float sky_table[]; };
layout(std430, binding = 11) readonly buffer FrontReflectance { float front_reflectance[]; };
layout(std430, binding = 12) readonly buffer BackReflectance { float back_reflectance[]; };
layout(std430, binding = 13) readonly buffer Transmittance { float transmittance[]; };
layout(std430, binding = 14) buffer Sunlit { float sunlit_out[]; };
layout(std430, binding = 15) readonly buffer MediumIds { int primitive_medium_ids[]; };
layout(std430, binding = 16) readonly buffer Media { OpticalTurbidMediumRecord optical_media[]; };
layout(std430, binding = 17) readonly buffer Spectral { float spectral_table[]; };
layout(std430, binding = 23) buffer DirectTop { float direct_top_out[]; };
layout(std430, binding = 24) buffer DirectBottom { float direct_bottom_out[]; };
#ifdef ENERGY_BALANCE_PARTITION
layout(std430, binding = 25) buffer PartitionedTop { float partitioned_top_out[]; };
layout(std430, binding = 26) buffer PartitionedBottom { float partitioned_bottom_out[]; };
layout(std430, binding = 27) buffer PartitionedDirectTop { float partitioned_direct_top_out[]; };
layout(std430, binding = 28) buffer PartitionedDirectBottom { float partitioned_direct_bottom_out[]; };
#endif
// Each invocation's sums between the passes of a long call: a row of
// ENERGY_BALANCE_CARRIED_SUMS * n_bands sums and the sunlit sum per
// invocation of the range.
layout(std430, binding = 29) buffer Carried { float carried[]; };
layout(std430, binding = ENERGY_BALANCE_BINDING_STATUS) buffer TransportStatus { uint transport_status; };
layout(push_constant, std430) uniform Push { EnergyBalancePushConstants push; };
#ifndef ENERGY_BALANCE_CONSTANT
#define ENERGY_BALANCE_FIELDS
layout(std430, binding = 18) readonly buffer Fields { DevicePropertyField property_fields[]; };
layout(std430, binding = 19) readonly buffer SurfaceClosures { DeviceSurfaceClosure surface_closures[]; };
layout(std430, binding = 20) readonly buffer Textures { DeviceTextureRecord texture_records[]; };
layout(std430, binding = 21) readonly buffer Texels { float texels[]; };
layout(std430, binding = 22) readonly buffer TextureWavelengths { float texture_wavelengths[]; };
// The faces evaluate no thermal closure.
DeviceThermalClosure thermal_closures[1];
#define ORVIK_TEXTURES
#define ORVIK_TEXTURES_RGB2SPEC
#endif

// The directional sky is read from its own binding.
#define ORVIK_SKY_TABLE sky_table
#define ORVIK_QUERY_COUNT_BINDING ENERGY_BALANCE_BINDING_QUERY_COUNT
#include "lib/constants.glsl"
#include "lib/face_optics.glsl"
#include "lib/grey_body.glsl"
#include "lib/free_path.glsl"
#include "lib/next_interaction.glsl"
#include "lib/region_stack.glsl"
#ifndef ENERGY_BALANCE_CONSTANT
// The constant program serves scenes without media only.
#define ENERGY_BALANCE_MEDIA
#include "lib/media_walk.glsl"
#endif
#include "lib/pcg32.glsl"
#include "lib/query_count.glsl"
#include "lib/repetition.glsl"
#include "lib/sampling.glsl"
#include "lib/scene_trace.glsl"
#include "lib/sky.glsl"
#include "lib/transport_failure.glsl"
#ifdef ENERGY_BALANCE_FIELDS
#include "lib/material_closure.glsl"
#endif

bool has_media() { return push.n_media > 0u; }

// A ray above the scene going up, or below it going down, has escaped: it
// wraps through no more tile walls.
SceneHeights scene_heights() { return SceneHeights(push.bottom_height, push.top_height); }

#ifdef ENERGY_BALANCE_MEDIA
// The medium walk's view of the scene: a mesh has one material, so an
// instance's first primitive stands for its material.
int media_instance_material(int instance) { return instance_primitive_offsets[instance]; }
int media_material_medium(int material) { return primitive_medium_ids[material]; }
vec3 media_object_normal(int instance, int primitive) {
    EnergyBalancePrimitiveRecord r = primitives[instance_primitive_offsets[instance] + primitive];
    return vec3(r.object_normal[0], r.object_normal[1], r.object_normal[2]);
}

MediaScene media_scene() {
    MediaScene scene;
    scene.media = MediumTableView(int(push.n_media));
    scene.has_homogeneous = false;
    for (int m = 0; m < int(push.n_media); ++m) scene.has_homogeneous = scene.has_homogeneous || is_homogeneous_medium(m);
    scene.num_repetitions = push.num_repetitions;
    scene.tile_x = push.scene_x_size;
    scene.tile_y = push.scene_y_size;
    scene.heights = scene_heights();
    scene.params = SpectralParamsView(int(push.spectral_count));
    scene.band_count = int(push.wavelength_count);
    return scene;
}
#endif

// The regions enclosing o along d; a failed query leaves none and sets status.
RegionStack regions_at(vec3 o, vec3 d, inout uint status) {
#ifdef ENERGY_BALANCE_MEDIA
    if (has_media()) return query_active_regions(media_scene(), o, d, 0.0, status);
#endif
    return empty_region_stack();
}

// Crosses a medium boundary with the boundaries that coincide with it.
int cross_medium_boundary(inout RegionStack regions, int medium, int key, vec3 position, vec3 d, inout uint status) {
#ifdef ENERGY_BALANCE_MEDIA
    return cross_boundary(media_scene(), regions, medium, key, position, d, status);
#else
    return apply_crossing(regions, medium, key, 0.0).status;
#endif
}

// Most surface segments of a path; its medium boundaries count apart.
const int kMaxSegments = 128;
const int kMaxCrossings = 128;
const float kNoHitDistance = 1e16;
const float kRayEnd = 1e30;
const float kExtinguished = 1e-6;
const float kScatterFloor = 1e-8;
// Sums kept per invocation: top, bottom, direct top, direct bottom, then
// the partitioned four.
const int kTop = 0;
const int kBottom = 1;
const int kDirectTop = 2;
const int kDirectBottom = 3;
#ifdef ENERGY_BALANCE_PARTITION
const int kSums = 8;
#else
const int kSums = 4;
#endif

shared float group_sums[ENERGY_BALANCE_GROUP * ENERGY_BALANCE_MAX_BANDS];

int bands() { return int(push.n_bands); }
uint n_primitives() { return push.n_primitives; }
bool two_sided() { return (push.faces & ENERGY_BALANCE_FACES_TWO_SIDED) != 0u; }
bool absorbed() { return (push.faces & ENERGY_BALANCE_FACES_ABSORBED) != 0u; }
bool caller_optics() { return (push.faces & ENERGY_BALANCE_FACES_CALLER_OPTICS) != 0u; }
// Band type 2 is shortwave whose sample points take no direct sun: the sun
// still reaches them reflected by the surfaces their paths hit.
bool shortwave() { return push.band_type != 1u; }
bool sun_on() { return shortwave() && push.sun_on > 0.0; }
bool direct_sun_on() { return push.band_type == 0u && sun_on(); }
vec3 sun_direction() { return vec3(push.sun_x, push.sun_y, push.sun_z); }

// The caller's optics of primitive g in band b on the side the light
// arrives on: the split optics (the albedos when none were given).
FaceOptics face_optics(int g, int b, bool back_side) {
    int at = b * int(n_primitives()) + g;
    float r = back_side ? back_reflectance[at] : front_reflectance[at];
    return clamped_face_optics(r, transmittance[at]);
}

// The longwave reflectance of primitive g in band b on one side: the
// caller's optics, else 1 - its emissivity.
float longwave_reflectance(int g, int b, bool back_side) {
    if (caller_optics()) return face_optics(g, b, back_side).reflectance;
    float r = 1.0 - primitive_emissivities[g];
    return r > 0.0 ? min(r, 1.0) : 0.0;
}

// The longwave radiance leaving primitive g in band b, on the side a ray
// meets, as the surroundings of a path's last surface see it: its emission
// and, by its longwave reflectance, what a black body at its own temperature
// sends it (the twin of the CPU walk's radiation_field_lw_surroundings).
float radiation_field_lw_surroundings(int g, int b, bool back_side) {
    float temperature = primitive_temperatures[g];
    return grey_body_radiance(primitive_emissivities[g], temperature) +
           longwave_reflectance(g, b, back_side) * grey_body_radiance(1.0, temperature);
}

#ifdef ENERGY_BALANCE_FIELDS
// The programs that shade each sample point and hit themselves.
const bool kShadesSites = true;
// The optics of the site being shaded, per side (front, back) and band
// (the transmittance is the same on both sides), and the sample point's
// absorptance per side and band.
float site_reflectance[2][ENERGY_BALANCE_MAX_BANDS];
float site_transmittance[ENERGY_BALANCE_MAX_BANDS];
float home_absorptance[2][ENERGY_BALANCE_MAX_BANDS];
#else
// The constant program reads the optics the host folded per primitive.
const bool kShadesSites = false;
#endif
// The sample point's absorption partition per band (0 outside the
// partition program or without a field).
float part[ENERGY_BALANCE_MAX_BANDS];

#ifdef ENERGY_BALANCE_FIELDS
const uint kQuantityRadiationFieldExtra = 6u;

// The shading context of the point with barycentrics (a, b) on primitive g,
// facing its geometric normal (no texture footprint: level 0).
ShadingContext primitive_context(int g, int instance, vec3 position, float a, float b) {
    EnergyBalancePrimitiveRecord r = primitives[g];
    ShadingContext ctx = default_shading_context();
    ctx.position = position;
    ctx.geometric_normal = r.normal.xyz;
    ctx.shading_normal = r.normal.xyz;
    ctx.uv = (1.0 - a - b) * r.uv0.xy + a * r.uv1.xy + b * r.uv2.xy;
    ctx.has_uv = r.has_texcoords != 0u;
    ctx.primitive_id = instance >= 0 ? g - instance_primitive_offsets[instance] : -1;
    ctx.global_primitive_id = g;
    ctx.instance_index = instance;
    return ctx;
}
#endif

// Fills site_reflectance and site_transmittance for sides first_side ..
// first_side + sides - 1 of primitive g at `site`: the caller's optics where
// given, else a registered Lambertian or diffuse transmitter from its
// closure (NaN where it has none), any other material reflecting nothing. With `with_partition`, part[] too.
void shade_site(int g, int instance, vec3 position, float a, float b, int first_side, int sides, bool with_partition) {
#ifdef ENERGY_BALANCE_FIELDS
    EnergyBalancePrimitiveRecord r = primitives[g];
    int model = builtin_surface_model(r.surface_model_id);
    bool closure_optics = !caller_optics() && r.material_type == kMaterialRegisteredSurface &&
                          (model == kSurfaceModelLambertian || model == kSurfaceModelDiffuseTransmitter);
    BackwardOpticalMaterialRecord material = BackwardOpticalMaterialRecord(
        r.material_type, r.spectral_offset, 0, r.material_word, float[8](0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0),
        r.surface_model_id, uint[3](0u, 0u, 0u));
    MaterialTablesView view;
    view.params = SpectralParamsView(int(push.spectral_count));
    view.field_count = int(property_fields.length());
    view.surface_closure_count = int(surface_closures.length());
    view.thermal_closure_count = 0;
    view.band_count = int(push.wavelength_count);
    view.band_wavelength_count = int(spectral_table.length()) - int(push.spectral_count);
    view.constant_profile = false;
    view.published_temperature_field = -1;
    ShadingContext site = primitive_context(g, instance, position, a, b);
    int extra = -1;
    if (with_partition && material.closure_index >= 0 && material.closure_index < view.surface_closure_count) {
        extra = surface_closures[material.closure_index].radiation_field_extra;
    }
#endif
    for (int side = first_side; side < first_side + sides; ++side) {
        for (int k = 0; k < bands(); ++k) {
            FaceOptics f = face_optics(g, k, side == 1);
#ifdef ENERGY_BALANCE_FIELDS
            ShadingContext ctx = site;
            ctx.band = int(push.band_offset) + k;
            ctx.band_wavelength_nm = band_wavelength(view, ctx.band);
            ctx.back_face = side == 1;
            if (closure_optics) {
                ClosureEvaluation e = evaluate_surface_closure(view, material, ctx);
                float nan = intBitsToFloat(0x7FC00000);
                f = e.valid ? FaceOptics(e.side_reflectance, e.transmittance) : FaceOptics(nan, nan);
            }
            if (side == 0 && with_partition) {
                PropertyValue v = invalid_property();
                if (extra >= 0) v = resolve_spectral_property(view, extra, ctx, kQuantityRadiationFieldExtra);
                part[k] = extra < 0 ? 0.0 : (v.valid ? v.value : intBitsToFloat(0x7FC00000));
            }
#endif
#ifdef ENERGY_BALANCE_FIELDS
            site_reflectance[side][k] = f.reflectance;
            site_transmittance[k] = f.transmittance;
#endif
        }
    }
}

// The fraction of band b a receiving face keeps: its absorptance, or all of
// it when the faces report what they receive.
float face_weight(int g, int b, bool back_side) {
    if (!absorbed()) return 1.0;
#ifdef ENERGY_BALANCE_FIELDS
    return home_absorptance[back_side ? 1 : 0][b];
#else
    FaceOptics f = face_optics(g, b, back_side);
    return 1.0 - f.reflectance - f.transmittance;
#endif
}

// The optics of band b on side `side` of the site the path is at (primitive g).
FaceOptics site_optics(int g, int side, int b) {
#ifdef ENERGY_BALANCE_FIELDS
    return FaceOptics(site_reflectance[side][b], site_transmittance[b]);
#else
    return face_optics(g, b, side == 1);
#endif
}

// Below this the sun counts as blocked.
const float kSkyTransmittanceCutoff = 1e-6;

// The failure bits of the invocation's paths and sun walks; the host raises
// them and discards what the paths gathered.
uint failures = 0u;

// The sun's transmittance from origin: 0 behind an opaque surface, else the
// Beer-Lambert share the media along the way let through (at their
// majorants).
float sun_transmittance(vec3 origin) {
    vec3 sun = sun_direction();
#ifdef ENERGY_BALANCE_MEDIA
    if (has_media()) {
        uint status = 0u;
        MediaScene scene = media_scene();
        vec3 o = origin;
        RegionStack regions = query_active_regions(scene, o, sun, 0.0, status);
        BoundaryTraversal walk =
            trace_through_boundaries(scene, o, sun, regions, false, empty_region_stack(), -1, status);
        failures |= status;
        if (walk.blocked || status != 0u) return 0.0;
        float tau = exp(-walk.optical_depth);
        return tau < kSkyTransmittanceCutoff ? 0.0 : tau;
    }
#endif
    return occluded_through_tiles(push.num_repetitions, push.scene_x_size, push.scene_y_size, origin, sun,
                                  kNoHitDistance, scene_heights())
               ? 0.0
               : 1.0;
}

// The shortwave sky lies above the horizon; a longwave sky radiance stands
// for the surroundings in every direction.
float sky_towards(vec3 d, int b) {
    if (shortwave() && !(d.z > 0.0)) return 0.0;
    if (push.sky_table_on > 0.0) {
        return lookup_sky_table(SpectralParamsView(bands() * kSkyTableValuesPerBand), 0, d, b);
    }
    if (push.hosek_wilkie_offset >= 0) {
        vec3 sun = vec3(push.hosek_wilkie_sun_x, push.hosek_wilkie_sun_y, push.hosek_wilkie_sun_z);
        return hosek_wilkie_radiance(SpectralParamsView(int(push.spectral_count)), push.hosek_wilkie_offset, sun, d,
                                     int(push.band_offset) + b);
    }
    return sky_values[b];
}

struct SurfaceHit {
    bool hit;
    float t;
    int primitive;  // global primitive index
    int instance;
    vec2 barycentrics;
};

SurfaceHit closest_surface(vec3 origin, vec3 direction) {
    rayQueryEXT query;
    ORVIK_COUNT_QUERY();
    rayQueryInitializeEXT(query, top_level, gl_RayFlagsOpaqueEXT, 0xFF, origin, kRayStart, direction, kRayEnd);
    while (rayQueryProceedEXT(query)) {
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) {
        return SurfaceHit(false, kNoHitDistance, -1, -1, vec2(0.0));
    }
    int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    int g = instance_primitive_offsets[instance] + rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
    return SurfaceHit(true, rayQueryGetIntersectionTEXT(query, true), g, instance,
                      rayQueryGetIntersectionBarycentricsEXT(query, true));
}

float radiance[ENERGY_BALANCE_MAX_BANDS];
float throughput[ENERGY_BALANCE_MAX_BANDS];

bool partition_program() {
#ifdef ENERGY_BALANCE_PARTITION
    return true;
#else
    return false;
#endif
}

// Fills radiance[] with what arrives at o from direction d (unit): the sky
// where the path escapes; shortwave, the sun and sky scattered at up to
// max_depth surfaces; longwave, the grey-body emission of up to max_depth
// surfaces, each passing on the rest by its reflectance, the last its
// surroundings found by one more ray; a failed region
// query, a crossing past the region stack and more than kMaxCrossings
// crossings go to `failures`. With shade_home, the loop first shades the sample point
// `home` (at barycentrics home_at) on both faces into home_absorptance and
// part[]: the one evaluation of the loop serves it and every hit.
void trace_path(vec3 o, vec3 d, inout Pcg32 rng, bool shade_home, int home, vec3 home_p, TrianglePoint home_at) {
    int n_bands = bands();
    for (int b = 0; b < n_bands; ++b) {
        radiance[b] = 0.0;
        throughput[b] = 1.0;
    }
    int max_depth = int(push.max_depth);
    vec3 sun = sun_direction();
    uint status = 0u;
    RegionStack regions = empty_region_stack();
    bool find_regions = true;  // at the start, after a wrap and after a scatter
    int bounces = 0;
    int wraps = 0;
    int crossings = 0;
    bool surroundings = false;  // longwave: the ray past the last surface
    for (int segment = shade_home ? -1 : 0; segment < kMaxSegments && bounces <= max_depth; ++segment) {
        bool at_home = segment < 0;
        int g = home;
        int instance = -1;
        vec3 position = home_p;
        TrianglePoint at = home_at;
        bool back_side = false;
        vec3 n = vec3(0.0, 0.0, 1.0);
        if (!at_home) {
            if (find_regions) {
                regions = regions_at(o, d, status);
                find_regions = false;
                if (status != 0u) {
                    failures |= status;
                    return;
                }
            }
            SurfaceHit hit = closest_surface(o, d);
            int medium = hit.hit ? primitive_medium_ids[hit.primitive] : -1;
            WallDistance wall =
                tile_wall_ahead(o, d, push.scene_x_size, push.scene_y_size, scene_heights(), regions.depth);
            // Up to light_wrap_limit walls before the first hit, the scene's count
            // after (trace_radiation_field_sample).
            int limit = bounces == 0 ? light_wrap_limit(int(push.num_repetitions), scene_heights())
                                     : int(push.num_repetitions);
            bool wrap = tile_wall_first(wall, wraps, limit, hit.hit, hit.t, medium >= 0);
            // Beer-Lambert through the active media up to the event.
            float segment_length = hit.hit ? hit.t : kNoHitDistance;
            if (wrap) segment_length = min(segment_length, wall.distance);
            if (regions.depth > 0 && segment_length < 1e8) {
                float attenuation = exp(-segment_length * region_stack_extinction(regions.region_ids, regions.depth,
                                                                                  MediumTableView(int(push.n_media)), d));
                for (int b = 0; b < n_bands; ++b) throughput[b] *= attenuation;
            }
            if (wrap) {
                o = wrap_into_tile(o + d * wall.distance, d, wall.axis, push.scene_x_size, push.scene_y_size) +
                    d * kRayStepOff;
                ++wraps;
                --segment;
                find_regions = true;
                continue;
            }
            if (!hit.hit) {
                // A ray the wall bound stopped inside the scene before its first
                // hit sees no sky; a later path the scene's count stops ends as escaped.
                if (bounces == 0 &&
                    wraps_stopped(o, d, push.scene_x_size, push.scene_y_size, scene_heights(), wraps, limit)) {
                    return;
                }
                for (int b = 0; b < n_bands; ++b) radiance[b] += sky_towards(d, b) * throughput[b];
                return;
            }
            position = o + d * hit.t;
            if (medium >= 0) {
                if (++crossings > kMaxCrossings) {
                    failures |= kFailureBoundaryTraversalLimit;
                    return;
                }
                if (cross_medium_boundary(regions, medium, hit.instance, position, d, failures) == kRegionOverflow) {
                    failures |= kFailureActiveRegionCapacity;
                    return;
                }
                o = position + d * kRayStepOff;
                --segment;  // crossings are bounded by their own limit
                continue;
            }
            g = hit.primitive;
            if (surroundings) {
                if (g < 0 || uint(g) >= n_primitives()) return;
                bool seen_back = dot(d, primitives[g].normal.xyz) > 0.0;
                for (int b = 0; b < n_bands; ++b) {
                    radiance[b] += throughput[b] * radiation_field_lw_surroundings(g, b, seen_back);
                }
                return;
            }
            if (bounces == max_depth) return;
            ++bounces;
            if (g < 0 || uint(g) >= n_primitives()) return;
            if (!shortwave()) {
                float emission = grey_body_radiance(primitive_emissivities[g], primitive_temperatures[g]);
                // A grey surface passes on, by its longwave reflectance, what
                // reaches it.
                n = primitives[g].normal.xyz;
                back_side = dot(d, n) > 0.0;
                if (back_side) n = -n;
                bool alive = false;
                for (int b = 0; b < n_bands; ++b) {
                    radiance[b] += emission * throughput[b];
                    throughput[b] *= longwave_reflectance(g, b, back_side);
                    alive = alive || throughput[b] > kExtinguished;
                }
                if (!alive) return;
                // The last surface reflects its own surroundings: one more
                // ray finds them (the sky only where it sees the sky).
                surroundings = bounces == max_depth;
                d = draw_cosine_direction(n, rng);
                o = position + d * kRayStepOff;
                find_regions = true;
                wraps = 0;
                continue;
            }
            instance = hit.instance;
            at = TrianglePoint(hit.barycentrics.x, hit.barycentrics.y);
            n = primitives[g].normal.xyz;
            back_side = dot(d, n) > 0.0;
            if (back_side) n = -n;
        }
        int side = back_side ? 1 : 0;
        if (kShadesSites) {
            shade_site(g, instance, position, at.a, at.b, side, at_home ? (two_sided() ? 2 : 1) : 1,
                       at_home && partition_program());
        }
        if (at_home) {
            for (int face = 0; face < 2; ++face) {
                for (int b = 0; b < n_bands; ++b) {
#ifdef ENERGY_BALANCE_FIELDS
                    home_absorptance[face][b] = 1.0 - site_reflectance[face][b] - site_transmittance[b];
#endif
                }
            }
            continue;
        }
        float cos_sun = dot(n, sun);
        float tau = sun_on() && abs(cos_sun) > 0.0 ? sun_transmittance(position + sun * kRayStepOff) : 0.0;
        float max_r = 0.0;
        float max_t = 0.0;
        for (int b = 0; b < n_bands; ++b) {
            FaceOptics f = site_optics(g, side, b);
            float r = f.reflectance;
            float t = f.transmittance;
            max_r = r > max_r ? r : max_r;
            max_t = t > max_t ? t : max_t;
            if (tau > 0.0) {
                float chosen = cos_sun >= 0.0 ? r : t;
                radiance[b] += chosen * throughput[b] * kInvPiF * sun_irradiance[b] * abs(cos_sun) * tau;
            }
        }
        if (max_r + max_t <= kScatterFloor) return;
        float p = max_r / (max_r + max_t);
        bool reflects = true;
        float chance = p;
        if (max_t <= kScatterFloor) {
            reflects = true;
        } else if (max_r > kScatterFloor) {
            float u = next_float(rng);
            reflects = p > u;
            chance = reflects ? p : 1.0 - p;
        } else {
            reflects = false;
            chance = 1.0 - p;
        }
        if (chance <= kScatterFloor) return;
        bool alive = false;
        for (int b = 0; b < n_bands; ++b) {
            FaceOptics f = site_optics(g, side, b);
            float factor = reflects ? f.reflectance : f.transmittance;
            throughput[b] = factor / chance * throughput[b];
            alive = alive || throughput[b] > kExtinguished;
        }
        if (!alive) return;
        d = draw_cosine_direction(reflects ? n : -n, rng);
        o = position + d * kRayStepOff;
        find_regions = true;
        wraps = 0;
    }
}

float sums[kSums][ENERGY_BALANCE_MAX_BANDS];

// Adds value to band b of sum `which` and, weighted by the partition, of its
// partitioned twin.
void add(int which, int b, float value) {
    sums[which][b] += value;
#ifdef ENERGY_BALANCE_PARTITION
    sums[which + 4][b] += value * part[b];
#endif
}

// The sun on one face of sample point p: its direct share and, where it
// reaches the point, its share of the total. Returns the sun transmittance
// (0 on a face turned away from the sun).
float sun_face(int g, vec3 normal, vec3 origin, bool back_side, int total, int direct, float inv_samples) {
    float c = dot(normal, sun_direction());
    if (!(c > 0.0)) return 0.0;
    for (int b = 0; b < bands(); ++b) {
        add(direct, b, sun_irradiance[b] * inv_samples * c * face_weight(g, b, back_side));
    }
    float tau = sun_transmittance(origin);
    if (!(tau > 0.0)) return 0.0;
    for (int b = 0; b < bands(); ++b) {
        add(total, b, sun_irradiance[b] * inv_samples * c * tau * face_weight(g, b, back_side));
    }
    return tau;
}

// Each primitive's total of one value per band (group_sums holds each
// invocation's row, `row`, the `lane`-th of its primitive's `lanes`);
// afterwards the primitive's first row holds the totals. Rows past a
// primitive's samples hold zeros, so the tree gives the sums of the tree
// over the whole group to the bit.
void reduce_primitive(uint row, uint lane, uint lanes) {
    for (uint stride = lanes / 2u; stride > 0u; stride /= 2u) {
        barrier();
        if (lane < stride) {
            for (int b = 0; b < bands(); ++b) {
                group_sums[row * ENERGY_BALANCE_MAX_BANDS + b] +=
                    group_sums[(row + stride) * ENERGY_BALANCE_MAX_BANDS + b];
            }
        }
    }
    barrier();
}

void store(int which, int b, uint at, float value) {
    if (which == kTop) top_out[at] = value;
    if (which == kBottom) bottom_out[at] = value;
    if (which == kDirectTop) direct_top_out[at] = value;
    if (which == kDirectBottom) direct_bottom_out[at] = value;
#ifdef ENERGY_BALANCE_PARTITION
    if (which == kTop + 4) partitioned_top_out[at] = value;
    if (which == kBottom + 4) partitioned_bottom_out[at] = value;
    if (which == kDirectTop + 4) partitioned_direct_top_out[at] = value;
    if (which == kDirectBottom + 4) partitioned_direct_bottom_out[at] = value;
#endif
}

bool sum_returned(int which) {
    int kind = which % 4;
    return two_sided() || kind == kTop || kind == kDirectTop;
}

void main() {
    // The group's invocations come in slices of push.primitive_lanes (a
    // power of two), a primitive each; a lane takes samples lane, lane +
    // lanes, ...
    uint lanes = push.primitive_lanes;
    uint row = gl_LocalInvocationID.x;
    uint lane = row % lanes;
    uint local = (gl_WorkGroupID.y * push.groups_x + gl_WorkGroupID.x) * (ENERGY_BALANCE_GROUP / lanes);
    if (local >= push.range_primitives) return;  // the whole group leaves together
    uint i = push.first_primitive + local + row / lanes;
    bool primitive = local + row / lanes < push.range_primitives;
    int g = int(i);
    int n_bands = bands();
    // A pass goes on from the sums the last one left; the sums are added in
    // the same order as in one pass, so the totals are the same to the bit.
    uint carried_width = uint(ENERGY_BALANCE_CARRIED_SUMS * n_bands + 1);
    uint carried_row = ((local + row / lanes) * lanes + lane) * carried_width;
    bool carried_in = primitive && push.first_sample > 0u;
    for (int k = 0; k < kSums; ++k) {
        for (int b = 0; b < n_bands; ++b) sums[k][b] = carried_in ? carried[carried_row + uint(k * n_bands + b)] : 0.0;
    }
    for (int b = 0; b < n_bands; ++b) part[b] = 0.0;
    float sunlit = carried_in ? carried[carried_row + carried_width - 1u] : 0.0;
    // The sample point's optics matter for absorbed faces and the partition.
    bool shade_home = kShadesSites && (absorbed() || partition_program());

    // Faces of a medium boundary receive nothing.
    if (primitive && primitive_medium_ids[g] < 0) {
        EnergyBalancePrimitiveRecord tri = primitives[g];
        vec3 n = tri.normal.xyz;
        int n_samples = int(push.n_samples);
        float diffuse_weight = kPiF / float(n_samples);
        float inv_samples = 1.0 / float(n_samples);
        int faces = two_sided() ? 2 : 1;
        for (uint s = push.first_sample + lane; s < push.end_sample; s += lanes) {
            Pcg32 rng = sample_stream(uvec2(i, 0u), uvec2(s, 0u), uvec2(1u, 0u));
            float u1 = next_float(rng);
            float u2 = next_float(rng);
            TrianglePoint at = sample_triangle(u1, u2);
            vec3 p = triangle_position(tri.vertex0.xyz, tri.vertex1.xyz, tri.vertex2.xyz, at);
            // The top face, then the bottom; each path and each sun ray is
            // written once, as the device inlines every call. The first path
            // shades the sample point first.
            for (int face = 0; face < faces; ++face) {
                bool back_side = face == 1;
                vec3 normal = back_side ? -n : n;
                trace_path(p + normal * kRayStart, draw_cosine_direction(normal, rng), rng, shade_home && face == 0, g,
                           p, at);
                int total = back_side ? kBottom : kTop;
                for (int b = 0; b < n_bands; ++b) {
                    add(total, b, radiance[b] * diffuse_weight * face_weight(g, b, back_side));
                }
            }
            if (!direct_sun_on()) continue;
            for (int face = 0; face < faces; ++face) {
                bool back_side = face == 1;
                vec3 normal = back_side ? -n : n;
                sunlit += sun_face(g, normal, p + normal * kRayStart, back_side, back_side ? kBottom : kTop,
                                   back_side ? kDirectBottom : kDirectTop, inv_samples) *
                          inv_samples;
            }
        }
    }

    if (failures != 0u) atomicOr(transport_status, failures);

    if (push.end_sample < push.n_samples) {
        // Not the last pass (the same for the whole dispatch): carry the sums.
        if (primitive) {
            for (int k = 0; k < kSums; ++k) {
                for (int b = 0; b < n_bands; ++b) carried[carried_row + uint(k * n_bands + b)] = sums[k][b];
            }
            carried[carried_row + carried_width - 1u] = sunlit;
        }
        return;
    }
    uint n = n_primitives();
    for (int k = 0; k < kSums; ++k) {
        if (!sum_returned(k)) continue;
        for (int b = 0; b < n_bands; ++b) group_sums[row * ENERGY_BALANCE_MAX_BANDS + b] = sums[k][b];
        reduce_primitive(row, lane, lanes);
        if (primitive) {
            for (uint b = lane; b < uint(n_bands); b += lanes) {
                store(k, int(b), b * n + i, group_sums[(row - lane) * ENERGY_BALANCE_MAX_BANDS + b]);
            }
        }
        barrier();  // the first rows are read before the next sum overwrites them
    }
    group_sums[row * ENERGY_BALANCE_MAX_BANDS] = sunlit;
    reduce_primitive(row, lane, lanes);
    if (primitive && lane == 0u) sunlit_out[i] = group_sums[row * ENERGY_BALANCE_MAX_BANDS];
}
