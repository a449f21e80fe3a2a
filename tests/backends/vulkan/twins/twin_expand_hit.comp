#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "hit_twin_records.h"
#include "shared/optical_records.h"

layout(std430, binding = 2) readonly buffer Positions { vec4 positions[]; };
layout(std430, binding = 3) readonly buffer Normals { vec4 normals[]; };
layout(std430, binding = 4) readonly buffer Texcoords { vec4 texcoords[]; };
layout(std430, binding = 5) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, binding = 6) readonly buffer Meshes { OpticalMeshRecord mesh_records[]; };
layout(std430, binding = 7) readonly buffer Instances { OpticalInstanceRecord instance_records[]; };
layout(std430, binding = 8) readonly buffer Offsets { int instance_primitive_offsets[]; };

#include "lib/expand_hit.glsl"
#include "lib/shading_context.glsl"

TWIN_TABLES(HitCase, HitResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    HitCase c = cases[i];
    // The ray query's matrix: four columns of three rows.
    mat4x3 m = mat4x3(vec3(c.rows[0].x, c.rows[1].x, c.rows[2].x), vec3(c.rows[0].y, c.rows[1].y, c.rows[2].y),
                      vec3(c.rows[0].z, c.rows[1].z, c.rows[2].z), vec3(c.rows[0].w, c.rows[1].w, c.rows[2].w));
    PreliminaryHit p = PreliminaryHit(c.t, c.primitive, c.instance, c.u, c.v, c.ng.xyz);
    ClosestHit h = expand_hit(c.instance_count, p, m, c.origin.xyz, c.direction.xyz, c.pull_back);
    results[i].position = vec4(h.position, 0.0);
    results[i].shading_normal = vec4(h.shading_normal, 0.0);
    results[i].geometric_normal = vec4(h.geometric_normal, 0.0);
    results[i].du = vec4(h.du, 0.0);
    results[i].dv = vec4(h.dv, 0.0);
    results[i].uv = h.uv;
    results[i].t = h.t;
    results[i].material_id = h.material_id;
    results[i].primitive_id = h.primitive_id;
    results[i].global_primitive_id = h.global_primitive_id;
    results[i].instance_index = h.instance_index;
    results[i].hit = h.hit ? 1u : 0u;
    results[i].back_face = h.back_face ? 1u : 0u;
    results[i].has_uv = h.has_uv ? 1u : 0u;
    h.footprint_valid = c.footprint_valid != 0u;
    h.footprint_xy = c.footprint_xy;
    ShadingContext ctx = make_hit_context(h, c.band, c.band_wavelength_nm);
    results[i].context_footprint = float[8](ctx.dudx, ctx.dvdx, ctx.dudy, ctx.dvdy, ctx.footprint_xy.x,
                                            ctx.footprint_xy.y, ctx.footprint_xy.z, ctx.footprint_xy.w);
    results[i].context_band = ctx.band;
    results[i].context_wavelength = ctx.band_wavelength_nm;
    results[i].context_back_face = ctx.back_face ? 1u : 0u;
}
