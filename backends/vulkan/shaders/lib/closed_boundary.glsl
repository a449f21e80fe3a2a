// GLSL twin of core/device/closed_triangle_boundary.h: the inside test of a
// Turbid owner's closed boundary. The includer defines
// CLOSED_BOUNDARY_VERTEX(k, j), vertex j of triangle k as a vec3, over its
// own buffer. Arithmetic is `precise` so that no fused multiply-add moves a
// point across the surface tolerance differently from the host.
#ifndef ORVIK_LIB_CLOSED_BOUNDARY_GLSL
#define ORVIK_LIB_CLOSED_BOUNDARY_GLSL

float triangle_solid_angle(vec3 a, vec3 b, vec3 c) {
    precise float la = length(a);
    precise float lb = length(b);
    precise float lc = length(c);
    precise float denominator = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
    return 2.0 * atan(dot(a, cross(b, c)), denominator);
}

bool on_boundary_triangle(vec3 p, vec3 v0, vec3 v1, vec3 v2) {
    precise vec3 e1 = v1 - v0;
    precise vec3 e2 = v2 - v0;
    precise vec3 n = cross(e1, e2);
    precise float area2 = dot(n, n);
    if (!(area2 > 1e-20)) return false;
    precise vec3 d = p - v0;
    precise float height = dot(n, d);
    if (!(height * height <= 1e-12 * area2)) return false;
    precise float e11 = dot(e1, e1);
    precise float e22 = dot(e2, e2);
    precise float e12 = dot(e1, e2);
    precise float gram = e22 * e11 - e12 * e12;
    if (!(gram > 1e-20)) return false;
    precise float d1 = dot(d, e1);
    precise float d2 = dot(d, e2);
    precise float u = (d1 * e22 - d2 * e12) / gram;
    precise float v = (d2 * e11 - d1 * e12) / gram;
    return u >= -1e-6 && v >= -1e-6 && u + v <= 1.000001;
}

bool closed_boundary_contains(uint count, vec3 p, int closed_orientation) {
    precise float sum = 0.0;
    for (uint k = 0u; k < count; ++k) {
        vec3 v0 = CLOSED_BOUNDARY_VERTEX(k, 0u);
        vec3 v1 = CLOSED_BOUNDARY_VERTEX(k, 1u);
        vec3 v2 = CLOSED_BOUNDARY_VERTEX(k, 2u);
        if (on_boundary_triangle(p, v0, v1, v2)) return true;
        sum += triangle_solid_angle(v0 - p, v1 - p, v2 - p);
    }
    return float(closed_orientation) * sum > 6.0;
}

#endif
