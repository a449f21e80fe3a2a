// The closest-hit record of a ray query, the twin of ClosestHit in
// core/ray_query.h.
#ifndef ORVIK_LIB_CLOSEST_HIT_GLSL
#define ORVIK_LIB_CLOSEST_HIT_GLSL

struct ClosestHit {
    float t;  // in units of the direction's length; tmax on a miss
    vec3 position;
    vec3 shading_normal;    // unit, world space
    vec3 geometric_normal;  // unit, world space, facing against the ray
    vec2 uv;
    vec3 du;  // world-space gradient of u over the triangle plane
    vec3 dv;
    vec4 footprint_xy;  // written by the transport programs
    bool footprint_valid;
    int material_id;
    int primitive_id;         // triangle within its mesh
    int global_primitive_id;  // over the whole scene
    int instance_index;
    bool hit;
    bool back_face;  // the ray met the side the geometric normal points to
    bool has_uv;
};

// The record of a miss of a query with the given tmax.
ClosestHit closest_miss(float tmax) {
    return ClosestHit(tmax, vec3(0.0), vec3(0.0, 0.0, 1.0), vec3(0.0, 0.0, 1.0), vec2(0.0), vec3(0.0), vec3(0.0),
                      vec4(0.0), false, -1, -1, -1, -1, false, false, false);
}

#endif
