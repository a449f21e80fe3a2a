// The forward photon programs: the CPU photon tracers of
// backends/cpu/transport/flux_photon.h (irradiance map) and forward_photon.h (layered
// radiation field) on the device, one invocation per photon and band.
//
// Each band follows its own path from the photon's stream, so the emission
// and direction draws are those of the CPU photon; Russian roulette and
// extinction look at the band's weight only, which keeps every band
// unbiased. Contributions are summed exactly, in any order, into 128-bit
// fixed-point accumulators at the band's tally exponent (lib/fixed_point.glsl);
// an add past their range sets a status bit and the host refuses the run.
//
// Specialization constant 0 selects the body for scenes with optical turbid
// media: the region walk of lib/media_walk.glsl, leaf collisions inside the
// media and the incident and escaped power counted on the device.
//
// Each body evaluates the material once per interaction (surface hit or
// leaf), for the absorption and the scattering step together: the device
// inlines every call, and the texture lookups of FLUX_TEXTURES (the general
// program) would otherwise be copied at every use.
#version 460
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "core/device/optical_turbid_medium_record.h"
#include "shared/fixed_point_accumulator.h"
#include "shared/forward_flux_params.h"
#include "shared/material_records.h"
#include "shared/optical_records.h"

layout(local_size_x = FLUX_WORKGROUP_SIZE) in;
layout(constant_id = 0) const uint kTurbidBody = 0u;

layout(set = 0, binding = 0) uniform accelerationStructureEXT top_level;
layout(std430, binding = FLUX_BINDING_NORMALS) readonly buffer Normals { vec4 normals[]; };
layout(std430, binding = FLUX_BINDING_TRIANGLES) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, binding = FLUX_BINDING_MESHES) readonly buffer Meshes { OpticalMeshRecord mesh_records[]; };
layout(std430, binding = FLUX_BINDING_INSTANCES) readonly buffer Instances {
    OpticalInstanceRecord instance_records[];
};
layout(std430, binding = FLUX_BINDING_MATERIALS) readonly buffer Materials {
    ForwardFluxMaterialRecord materials[];
};
layout(std430, binding = FLUX_BINDING_SPECTRAL) readonly buffer Spectral { float spectral_table[]; };
layout(std430, binding = FLUX_BINDING_DOWNWELLING) buffer Down { FixedPointAccumulator downwelling[]; };
layout(std430, binding = FLUX_BINDING_UPWELLING) buffer Up { FixedPointAccumulator upwelling[]; };
layout(std430, binding = FLUX_BINDING_DOWNWELLING_DIRECT) buffer DownDirect {
    FixedPointAccumulator downwelling_direct[];
};
layout(std430, binding = FLUX_BINDING_DOWNWELLING_DIFFUSE) buffer DownDiffuse {
    FixedPointAccumulator downwelling_diffuse[];
};
layout(std430, binding = FLUX_BINDING_PARAMS) buffer Params {
    ForwardFluxParams p;
    int band_tally_exponents[];  // one per band
};
layout(std430, binding = FLUX_BINDING_GRID) buffer Grid { FixedPointAccumulator grid[]; };
layout(std430, binding = FLUX_BINDING_LEAF) buffer Leaf { FixedPointAccumulator leaf[]; };
layout(std430, binding = FLUX_BINDING_TERRAIN) buffer Terrain { FixedPointAccumulator terrain[]; };
layout(std430, binding = FLUX_BINDING_HEIGHTS) readonly buffer Heights { float heights[]; };
layout(std430, binding = FLUX_BINDING_PRIMITIVE_OFFSETS) readonly buffer Offsets {
    int instance_primitive_offsets[];
};
layout(std430, binding = FLUX_BINDING_POSITIONS) readonly buffer Positions { vec4 positions[]; };
layout(std430, binding = FLUX_BINDING_ESCAPED) buffer Escaped { FixedPointAccumulator escaped[]; };
layout(std430, binding = FLUX_BINDING_INCIDENT) buffer Incident { FixedPointAccumulator incident[]; };
layout(std430, binding = FLUX_BINDING_GRID_DIRECT) buffer GridDirect { FixedPointAccumulator grid_direct[]; };
layout(std430, binding = FLUX_BINDING_GRID_DIFFUSE) buffer GridDiffuse { FixedPointAccumulator grid_diffuse[]; };
layout(std430, binding = FLUX_BINDING_PROPERTY_FIELDS) readonly buffer Fields {
    DevicePropertyField property_fields[];
};
layout(std430, binding = FLUX_BINDING_SURFACE_CLOSURES) readonly buffer SurfaceClosures {
    DeviceSurfaceClosure surface_closures[];
};
// The photons evaluate no thermal closure; the shading library names the
// table, so it reads the surface closures' records of the same size.
layout(std430, binding = FLUX_BINDING_SURFACE_CLOSURES) readonly buffer ThermalClosures {
    DeviceThermalClosure thermal_closures[];
};
layout(std430, binding = FLUX_BINDING_TEXCOORDS) readonly buffer Texcoords { vec4 texcoords[]; };
#ifdef FLUX_TEXTURES
layout(std430, binding = FLUX_BINDING_TEXTURES) readonly buffer Textures { DeviceTextureRecord texture_records[]; };
layout(std430, binding = FLUX_BINDING_TEXELS) readonly buffer Texels { float texels[]; };
layout(std430, binding = FLUX_BINDING_TEXTURE_WAVELENGTHS) readonly buffer TextureWavelengths {
    float texture_wavelengths[];
};
#define ORVIK_TEXTURES
#define ORVIK_TEXTURES_RGB2SPEC
#endif
layout(std430, binding = FLUX_BINDING_MEDIA) readonly buffer Media { OpticalTurbidMediumRecord optical_media[]; };
layout(std430, binding = FLUX_BINDING_MEDIUM_INDICES) readonly buffer MediumIds { int material_medium_ids[]; };

// The scene records as the region walk reads them.
int media_instance_material(int instance) {
    if (instance < 0 || instance >= int(instance_records.length())) return -1;
    return mesh_records[instance_records[instance].mesh_id].material_id;
}

int media_material_medium(int material) {
    if (material < 0 || material >= int(p.medium_index_count)) return -1;
    return material_medium_ids[material];
}

vec3 media_object_normal(int instance, int primitive) {
    OpticalMeshRecord mesh = mesh_records[instance_records[instance].mesh_id];
    uvec4 tri = triangles[mesh.first_triangle + primitive];
    return cross(positions[mesh.first_vertex + int(tri.y)].xyz - positions[mesh.first_vertex + int(tri.x)].xyz,
                 positions[mesh.first_vertex + int(tri.z)].xyz - positions[mesh.first_vertex + int(tri.x)].xyz);
}

#include "lib/emission.glsl"
#include "lib/field_surface.glsl"
#include "lib/fixed_point.glsl"
#include "lib/leaf_angle.glsl"
#include "lib/media_walk.glsl"
#include "lib/ray_offset.glsl"
#include "lib/ray_query_hit.glsl"
#include "lib/repetition.glsl"
#include "lib/surface_scatter.glsl"
#include "lib/uniform_bins.glsl"

// Far end of a photon segment's closest-hit search.
const float kPhotonHitEnd = 1e30;
// A band weight at or below this share of its emitted weight carries no
// power worth tracing (start_photon makes the emitted weight 1).
const float kPhotonLiveWeight = 1e-8;
// Most medium-boundary crossings of one photon.
const int kPhotonMaxCrossings = 128;

// --- the scene ---------------------------------------------------------------------------------

MaterialTablesView material_view() {
    MaterialTablesView view;
    view.params = SpectralParamsView(int(p.spectral_param_count));
    view.field_count = int(property_fields.length());
    view.surface_closure_count = int(surface_closures.length());
    view.thermal_closure_count = 0;
    view.band_count = int(p.num_bands);
    view.band_wavelength_count = int(spectral_table.length()) - int(p.spectral_param_count);
    view.constant_profile = false;
    view.published_temperature_field = -1;
    return view;
}

EmissionSceneView emission_view() {
    EmissionSceneView v;
    v.params = SpectralParamsView(int(p.spectral_param_count));
    v.sun_direction = p.emitter_direction.xyz;
    v.sun_spectral_offset = p.sun_offset;
    v.sky = SkyView(p.sky_offset, p.directional_sky_offset_plus_one - 1, p.hosek_wilkie_offset,
                    p.hosek_wilkie_sun.xyz);
    v.num_repetitions = int(p.num_repetitions);
    v.scene_x_size = p.tile_x;
    v.scene_y_size = p.tile_y;
    v.bounds_min = p.bounds_min.xyz;
    v.bounds_max = p.bounds_max.xyz;
    return v;
}

// Material `id`, or a material that absorbs everything outside the table.
ForwardFluxMaterialRecord photon_material(int id) {
    if (id >= 0 && id < int(materials.length())) return materials[id];
    return ForwardFluxMaterialRecord(0, -1, 0, 0, float[8](0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0), 0u,
                                     uint[3](0u, 0u, 0u));
}

// --- the photon --------------------------------------------------------------------------------

struct Photon {
    vec3 position;
    vec3 direction;  // unit travel direction
    float factor;    // power factor: area per photon over the source probability
    vec4 weight;     // the band's weight in lane 0
    bool from_sun;
    bool repetitive;
    int repetitions;        // walls the photon may wrap through now
    int scene_repetitions;  // the scene's count, in force from the first interaction
    int wraps;              // walls counted against `repetitions`
    bool interacted;
    bool on_wall;  // just wrapped onto a tile wall
};

int band;
float cell_w;
float cell_h;

// Starts the repetition count at the photon's first interaction: the walls
// of its straight way in from the source spend none (kMaxTileWraps bounds them).
void note_photon_interaction(inout Photon ph) {
    if (ph.interacted) return;
    ph.interacted = true;
    ph.wraps = 0;
    ph.repetitions = ph.scene_repetitions;
}

// The closest hit ahead; just after a tile wall the search starts on the
// wall, so that a surface just past it is not stepped over.
ClosestHit photon_closest_hit(inout Photon ph) {
    float tmin = ph.on_wall ? 0.0 : kRayStart;
    ph.on_wall = false;
    return query_closest_hit(ph.position, ph.direction, tmin, kPhotonHitEnd);
}

// Moves a repetitive photon that left the tile without a hit to the opposite
// wall; false when it has escaped or made its wraps.
bool wrap_at_tile_wall(inout Photon ph) {
    if (!ph.repetitive) return false;
    SceneHeights heights = SceneHeights(p.bounds_min.z, p.bounds_max.z);
    WallDistance wall =
        next_wrap_wall(ph.position, ph.direction, p.tile_x, p.tile_y, heights, ph.wraps, ph.repetitions);
    if (wall.axis < 0) return false;
    vec3 crossing = ph.position + ph.direction * wall.distance;
    if (wall_spends_repetition(crossing, ph.direction, heights)) ++ph.wraps;
    ph.position = wrap_into_tile(crossing, ph.direction, wall.axis, p.tile_x, p.tile_y);
    ph.on_wall = true;
    return true;
}

// Where a photon interacts: a surface hit, or a leaf inside a medium whose
// lobe is drawn about the leaf normal.
struct PhotonSite {
    ForwardFluxMaterialRecord material;
    ShadingContext site;
    vec3 normal;  // of the scattering frame
    vec3 first;   // local direction the lobe is sampled from
    vec3 wo;      // local direction back along the photon
    bool side;    // back face or flipped leaf
    bool has_hit;
};

PhotonSite surface_site(MaterialTablesView view, ClosestHit hit, Photon ph) {
    PhotonSite at;
    at.material = photon_material(hit.material_id);
    at.site = make_hit_context(hit, 0, band_wavelength(view, 0));
    at.normal = hit.shading_normal;
    at.wo = to_local(make_frame(at.normal), -ph.direction);
    at.first = at.wo;
    at.side = hit.back_face;
    at.has_hit = true;
    return at;
}

// The power the band deposits at the site (its absorbed share of the
// photon's power) and, unless it ends there, the photon scattered on: a
// surface hit steps off along the geometric normal, a leaf 2e-4 along the
// new direction. False when the photon ends.
bool interact(MaterialTablesView view, PhotonSite at, vec3 point, vec3 offset_normal, int depth, inout Pcg32 stream,
              inout Photon ph, out float absorbed) {
    SiteClosures c = evaluate_site_closures(view, at.material, at.site, at.side, band);
    absorbed = max(0.0, 1.0 - site_albedo(c)) * ph.weight[0] * ph.factor;
    vec3 wi;
    if (!scatter_step_with_closures(view, at.material, at.site, c, at.has_hit, at.side, at.first, at.wo, band,
                                    kPhotonLiveWeight, depth, p.rr_depth, stream, ph.weight, wi)) {
        return false;
    }
    ph.direction = rotate_to_normal_frame(wi, at.normal);
    ph.position = at.has_hit ? offset_ray_origin(point, offset_normal, ph.direction)
                             : point + ph.direction * kRayStepOff;
    return true;
}

// The primitive row of a hit's triangle, -1 outside the table.
int leaf_row(ClosestHit hit) {
    if (hit.instance_index < 0 || hit.instance_index >= int(instance_primitive_offsets.length())) return -1;
    int row = instance_primitive_offsets[hit.instance_index] + hit.primitive_id;
    return row >= 0 && row < int(p.n_primitives) ? row : -1;
}

uint element(int cell) { return uint(cell) * p.num_bands + uint(band); }

// Set by an add past the tallies' range.
bool tally_past = false;

// Adds a value of the invocation's band to one accumulator of a named array,
// at the band's exponent.
#define TALLY_ADD(accumulators, index, value) \
    FIXED_POINT_ADD(accumulators, index, value, band_tally_exponents[band], tally_past)

// Adds a positive value to one accumulator of a named array.
#define ADD_POSITIVE(accumulators, index, value) \
    if ((value) > 0.0) TALLY_ADD(accumulators, index, value)

// --- the irradiance map ------------------------------------------------------------------------

// The column ix + nx iy of a point, -1 outside the map.
int flux_column(vec3 point) {
    int ix = uniform_bin_index(point.x, float(p.nx) * cell_w, int(p.nx));
    int iy = uniform_bin_index(point.y, float(p.ny) * cell_h, int(p.ny));
    return ix >= 0 && iy >= 0 ? ix + int(p.nx) * iy : -1;
}

// Records an interaction before the photon scatters: the power arrives in
// the point's column and, when it came from another column, leaves that one.
void record_interaction(vec3 point, Photon ph, inout int prev, inout int recorded) {
    int column = flux_column(point);
    float e = ph.factor * ph.weight[0];
    if (column >= 0 && (p.max_bounces == 0 || recorded < p.max_bounces)) {
        ADD_POSITIVE(downwelling, element(column), e);
        if (p.decompose != 0u) {
            if (ph.from_sun) {
                ADD_POSITIVE(downwelling_direct, element(column), e);
            } else {
                ADD_POSITIVE(downwelling_diffuse, element(column), e);
            }
        }
        if (prev >= 0 && prev != column) ADD_POSITIVE(upwelling, element(prev), e);
        ++recorded;
    }
    // The previous column follows the photon even past the recording limit.
    prev = column;
}

// Absorption at a surface hit of the map: the first instance is the
// terrain, everything else goes to the hit's column and triangle.
void absorb_in_column(ClosestHit hit, bool from_sun, float a) {
    if (!(a > 0.0)) return;
    if (hit.instance_index == 0) {
        TALLY_ADD(terrain, band, a);
        return;
    }
    int column = flux_column(hit.position);
    if (column < 0) return;
    TALLY_ADD(grid, element(column), a);
    if (from_sun) {
        TALLY_ADD(grid_direct, element(column), a);
    } else {
        TALLY_ADD(grid_diffuse, element(column), a);
    }
    int row = leaf_row(hit);
    if (row >= 0) TALLY_ADD(leaf, element(row), a);
}

// --- the layered radiation field ---------------------------------------------------------------

int clamped_cell(float coordinate, float cell_size, int count) {
    float f = coordinate / cell_size;
    if (!(f > 0.0)) return 0;
    if (f >= float(count)) return count - 1;
    return int(f);
}

// The layered cell of a point: x and y clamped to the edge cells, the layer
// whose [lower, upper) holds z, else layer 0 below and the top layer above.
int forward_grid_cell(vec3 point) {
    int layers = int(p.layers);
    int ix = clamped_cell(point.x, cell_w, int(p.nx));
    int iy = clamped_cell(point.y, cell_h, int(p.ny));
    int layer = point.z < heights[0] ? 0 : layers - 1;
    for (int l = 0; l < layers; ++l) {
        if (heights[l] <= point.z && point.z < heights[l + 1]) {
            layer = l;
            break;
        }
    }
    return (layer * int(p.ny) + iy) * int(p.nx) + ix;
}

// Absorption at a surface hit of the field: the terrain instance takes its
// own, everything else goes to the layered cell and, per leaf, the triangle.
void absorb_in_layers(ClosestHit hit, bool from_sun, float a) {
    if (!(a > 0.0)) return;
    if (p.terrain_instance_id >= 0 && hit.instance_index == p.terrain_instance_id) {
        TALLY_ADD(terrain, band, a);
        return;
    }
    int cell = forward_grid_cell(hit.position);
    TALLY_ADD(grid, element(cell), a);
    if (from_sun) {
        TALLY_ADD(grid_direct, element(cell), a);
    } else {
        TALLY_ADD(grid_diffuse, element(cell), a);
    }
    if (p.per_leaf != 0u) {
        int row = leaf_row(hit);
        if (row >= 0) TALLY_ADD(leaf, element(row), a);
    }
}

// --- the photon walk in scenes without optical turbid media ------------------------------------

// Emits photon `photon` over the map's extent with the band's weight.
bool start_photon(uint photon, inout Pcg32 stream, out Photon ph) {
    PhotonStart start;
    EmissionSceneView scene = emission_view();
    float extent_x = float(p.nx) * cell_w;
    float extent_y = float(p.ny) * cell_h;
    bool emitted = emit_photon(scene, uvec2(photon, 0u), extent_x, extent_y, p.area_per_photon, p.prob_sun,
                               int(p.num_bands), stream, start);
    ph.position = start.origin;
    ph.direction = start.direction;
    // The band's weight becomes 1 and the factor takes the source's value,
    // so that the walk's cuts read relative weights whatever the source's unit.
    float spectrum = emitted ? photon_spectrum(scene, start, band) : 0.0;
    ph.factor = spectrum > 0.0 ? start.weight * spectrum : start.weight;
    ph.weight = vec4(spectrum > 0.0 ? 1.0 : spectrum, 0.0, 0.0, 0.0);
    ph.from_sun = start.from_sun;
    ph.repetitive = start.repetitive;
    ph.scene_repetitions = start.repetitions;
    ph.repetitions = start.repetitive ? kMaxTileWraps : start.repetitions;
    ph.interacted = false;
    ph.wraps = 0;
    ph.on_wall = false;
    return emitted;
}

void trace_photon_mesh(uint photon) {
    Pcg32 stream;
    Photon ph;
    if (!start_photon(photon, stream, ph)) return;
    // The power counts as incident where the photon first meets the scene,
    // an escape after that as escaped (count_photon_incident): light that
    // crosses the scene's box touching nothing is neither.
    bool device_totals = p.device_incident != 0.0;

    MaterialTablesView view = material_view();
    bool field_mode = p.forward_mode == FLUX_MODE_RADIATION_FIELD;
    int prev = -1;
    int recorded = 0;
    for (int depth = 0; depth < p.max_depth;) {
        ClosestHit hit = photon_closest_hit(ph);
        if (!hit.hit) {
            if (wrap_at_tile_wall(ph)) continue;
            float e = ph.factor * ph.weight[0];
            // Escape: the power leaves the column of the last interaction.
            if (!field_mode && depth >= 1 && prev >= 0) ADD_POSITIVE(upwelling, element(prev), e);
            if (device_totals && ph.interacted) ADD_POSITIVE(escaped, band, e);
            return;
        }
        if (device_totals && !ph.interacted) ADD_POSITIVE(incident, band, ph.factor * ph.weight[0]);
        note_photon_interaction(ph);
        if (!field_mode) record_interaction(hit.position, ph, prev, recorded);
        bool from_sun = ph.from_sun;
        float absorbed;
        bool alive = interact(view, surface_site(view, hit, ph), hit.position, hit.geometric_normal, depth, stream, ph,
                              absorbed);
        if (field_mode) {
            absorb_in_layers(hit, from_sun, absorbed);
        } else {
            absorb_in_column(hit, from_sun, absorbed);
        }
        if (!alive) return;
        ++depth;
    }
}

// --- the photon walk through optical turbid media ---------------------------------------------

MediaScene media_scene() {
    MediaScene scene;
    scene.media = MediumTableView(int(p.medium_count));
    scene.has_homogeneous = false;
    for (int m = 0; m < int(p.medium_count); ++m) scene.has_homogeneous = scene.has_homogeneous || is_homogeneous_medium(m);
    scene.num_repetitions = int(p.num_repetitions);
    scene.tile_x = p.tile_x;
    scene.tile_y = p.tile_y;
    scene.heights = SceneHeights(p.bounds_min.z, p.bounds_max.z);
    scene.params = SpectralParamsView(int(p.spectral_param_count));
    scene.band_count = int(p.num_bands);
    return scene;
}

// The closest hit ahead; on a tile wall a medium boundary lying on the wall
// was counted by the region query there and is stepped over.
ClosestHit turbid_closest_hit(MediaScene scene, inout Photon ph, inout uint status) {
    if (!ph.on_wall) return query_closest_hit(ph.position, ph.direction, kRayStart, kPhotonHitEnd);
    ph.on_wall = false;
    ClosestHit hit = query_closest_hit(ph.position, ph.direction, 0.0, kPhotonHitEnd);
    bool wall_boundary = hit.hit && hit.t < kRayStart && medium_of_material(scene, hit.material_id, status) >= 0;
    return wall_boundary ? query_closest_hit(ph.position, ph.direction, kRayStart, kPhotonHitEnd) : hit;
}

// A leaf met inside a medium: its boundary material, the leaf normal facing
// the photon and the shading site at the collision.
bool leaf_site(NextEvent ev, vec3 direction, inout Pcg32 stream, out PhotonSite at) {
    if (ev.medium < 0 || ev.medium >= int(p.medium_count)) return false;
    int material = optical_media[ev.medium].material_id;
    if (material < 0 || material >= int(materials.length())) return false;
    at.material = materials[material];
    LeafNormalSample leaf = sample_projected_leaf_normal(ev.medium, direction, stream);
    at.normal = leaf.facing;
    at.wo = to_local(make_frame(leaf.facing), -direction);
    at.first = vec3(0.0, 0.0, 1.0);
    at.side = leaf.flipped;
    at.has_hit = false;
    at.site = make_point_context(ev.position, ev.key, at.material.closure_index);
    at.site.shading_normal = leaf.facing;
    at.site.geometric_normal = leaf.facing;
    return true;
}

// Absorption at a leaf: the cell of the collision and the medium's row.
void absorb_at_leaf(int medium, vec3 at, bool from_sun, float a, bool field_mode) {
    if (!(a > 0.0)) return;
    int cell = field_mode ? forward_grid_cell(at) : flux_column(at);
    // Off the map a collision has no column, and the map keeps none of it.
    if (cell < 0) return;
    TALLY_ADD(grid, element(cell), a);
    if (from_sun) {
        TALLY_ADD(grid_direct, element(cell), a);
    } else {
        TALLY_ADD(grid_diffuse, element(cell), a);
    }
    TALLY_ADD(leaf, element(int(p.n_primitives) + medium), a);
}

// Moves the photon across a tile wall or a medium boundary; false when it
// ends there (too many crossings, a full region stack or a failed query,
// whose bits go to status).
bool pass_boundary(MediaScene scene, NextEvent ev, inout Photon ph, inout RegionStack regions, inout int crossings,
                   inout uint status) {
    if (ev.kind == kInteractionTileWall) {
        vec3 crossing = ph.position + ph.direction * ev.wall_distance;
        if (wall_spends_repetition(crossing, ph.direction, scene.heights)) ++ph.wraps;
        ph.position = wrap_into_tile(crossing, ph.direction, ev.wall_axis, p.tile_x, p.tile_y);
        ph.on_wall = true;
        // From 1e-4 on: a boundary on the wall is not crossed here.
        regions = query_active_regions(scene, ph.position, ph.direction, kRayStart, status);
        return status == 0u;
    }
    ++crossings;
    if (crossings > kPhotonMaxCrossings) {
        status |= kFailureBoundaryTraversalLimit;
        return false;
    }
    if (cross_boundary(scene, regions, ev.medium, ev.key, ev.position, ph.direction, status) == kRegionOverflow) {
        // A dropped photon would bias every tally: the run raises instead.
        status |= kFailureActiveRegionCapacity;
        return false;
    }
    ph.position = ev.position + ph.direction * kRayStepOff;
    return true;
}

// Returns the photon's failure bits: a region query that could not locate
// its media ends it.
uint trace_photon_turbid(uint photon) {
    Pcg32 stream;
    Photon ph;
    if (!start_photon(photon, stream, ph)) return 0u;
    MediaScene scene = media_scene();
    uint status = 0u;
    RegionStack regions = query_active_regions(scene, ph.position, ph.direction, 0.0, status);
    if (status != 0u) return status;

    MaterialTablesView view = material_view();
    bool field_mode = p.forward_mode == FLUX_MODE_RADIATION_FIELD;
    int prev = -1;
    int recorded = 0;
    int crossings = 0;
    for (int depth = 0; depth < p.max_depth;) {
        if (ph.repetitive) {
            vec3 kept = keep_in_tile(ph.position, ph.direction, p.tile_x, p.tile_y);
            if (kept.x != ph.position.x || kept.y != ph.position.y) {
                ph.position = kept;
                regions = query_active_regions(scene, ph.position, ph.direction, 0.0, status);
                if (status != 0u) return status;
            }
        }
        ClosestHit hit = turbid_closest_hit(scene, ph, status);
        SurfaceCandidate candidate = SurfaceCandidate(
            hit.hit, hit.t, hit.position, hit.hit ? medium_of_material(scene, hit.material_id, status) : -1,
            hit.instance_index);
        WallDistance wall = tile_wall_ahead(ph.position, ph.direction, p.tile_x, p.tile_y, scene.heights,
                                            regions.depth);
        NextEvent ev = decide_next_interaction(candidate, wall, ph.wraps, ph.repetitions, scene.media, regions,
                                               ph.position, ph.direction, stream);
        if (status != 0u) return status;
        if (ev.kind == kInteractionTileWall || ev.kind == kInteractionMediumBoundary) {
            if (!pass_boundary(scene, ev, ph, regions, crossings, status)) return status;
        } else if (ev.kind == kInteractionSurface || ev.kind == kInteractionMediumCollision) {
            // One interaction for both: a surface hit or a leaf. The power
            // counts as incident where the photon first meets the scene.
            if (!ph.interacted) ADD_POSITIVE(incident, band, ph.factor * ph.weight[0]);
            note_photon_interaction(ph);
            bool at_leaf = ev.kind == kInteractionMediumCollision;
            PhotonSite at;
            vec3 point = at_leaf ? ev.position : hit.position;
            if (at_leaf) {
                if (!leaf_site(ev, ph.direction, stream, at)) return 0u;
            } else {
                at = surface_site(view, hit, ph);
            }
            if (!field_mode) record_interaction(point, ph, prev, recorded);
            bool from_sun = ph.from_sun;
            float absorbed;
            bool alive = interact(view, at, point, hit.geometric_normal, depth, stream, ph, absorbed);
            if (at_leaf) {
                absorb_at_leaf(ev.medium, point, from_sun, absorbed, field_mode);
            } else if (field_mode) {
                absorb_in_layers(hit, from_sun, absorbed);
            } else {
                absorb_in_column(hit, from_sun, absorbed);
            }
            if (!alive) return 0u;
            ++depth;
        } else {
            // Escape: the power leaves the column of the last interaction
            // and the scene, whatever its direction.
            float e = ph.factor * ph.weight[0];
            if (!field_mode && depth >= 1 && prev >= 0) ADD_POSITIVE(upwelling, element(prev), e);
            if (ph.interacted) ADD_POSITIVE(escaped, band, e);
            return 0u;
        }
    }
    return 0u;
}

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= p.batch_photons || gl_GlobalInvocationID.y >= p.num_bands) return;
    band = int(gl_GlobalInvocationID.y);
    cell_w = p.extent_x / float(p.nx);
    cell_h = p.extent_y / float(p.ny);
    if (kTurbidBody != 0u) {
        uint status = trace_photon_turbid(p.first_photon + i);
        if (status != 0u) atomicOr(p.status, status);
    } else {
        trace_photon_mesh(p.first_photon + i);
    }
    if (tally_past) atomicOr(p.status, FLUX_STATUS_TALLY_OVERFLOW);
}
