// What a ray query reports of its closest hit, and the world geometric
// normal made from it: the parts of the hit expansion (expand_hit.glsl) that
// need no scene record.
#ifndef ORVIK_LIB_PRELIMINARY_HIT_GLSL
#define ORVIK_LIB_PRELIMINARY_HIT_GLSL

// What a traversal reports of its closest hit.
struct PreliminaryHit {
    float t;
    int primitive;  // triangle within its mesh; -1 on a miss
    int instance;
    float u;  // barycentric weight of the second vertex
    float v;  // and of the third
    vec3 ng;  // object-space geometric normal, not normalised
};

// Its object-space geometric normal, as the host's tracer reports it.
vec3 triangle_geometric_normal(vec3 p0, vec3 p1, vec3 p2) { return cross(p1 - p0, p2 - p0); }

// The object-space normal in world space through the cofactor of the
// object-to-world matrix's linear part (columns 0 to 2 of the ray query's
// matrix), which stays perpendicular under shear and follows mirroring.
vec3 transform_normal(mat4x3 m, vec3 n) {
    vec3 a0 = m[0];
    vec3 a1 = m[1];
    vec3 a2 = m[2];
    return n.x * cross(a1, a2) + n.y * cross(a2, a0) + n.z * cross(a0, a1);
}

vec3 normalized_or(vec3 n, vec3 fallback) {
    float len = sqrt(dot(n, n));
    return len > 1e-20 ? (1.0 / len) * n : fallback;
}

#endif
