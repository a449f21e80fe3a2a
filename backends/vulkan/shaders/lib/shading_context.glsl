// The per-evaluation records of the material functions, the twin of
// core/shading/shading_context.h: where and in which band a
// material is evaluated, and what the evaluation gives.
#ifndef ORVIK_LIB_SHADING_CONTEXT_GLSL
#define ORVIK_LIB_SHADING_CONTEXT_GLSL

#include "lib/closest_hit.glsl"
#include "lib/vec3.glsl"

struct ShadingContext {
    vec3 position;
    vec3 geometric_normal;
    vec3 shading_normal;
    vec2 uv;
    float dudx;  // texture footprint; zero without a valid one
    float dvdx;
    float dudy;
    float dvdy;
    vec4 footprint_xy;
    int primitive_id;         // within the instance's mesh
    int global_primitive_id;  // over the whole scene
    int instance_index;
    int material_id;
    int band;
    float band_wavelength_nm;  // 0 when the scene has none for the band
    bool has_uv;
    bool back_face;
};

ShadingContext default_shading_context() {
    return ShadingContext(vec3(0.0), vec3(0.0), vec3(0.0, 0.0, 1.0), vec2(0.0), 0.0, 0.0, 0.0, 0.0, vec4(0.0), -1, -1,
                          -1, -1, 0, 0.0, false, false);
}

// A bare point: position, instance and the closure index in the material slot.
ShadingContext make_point_context(vec3 position, int instance_index, int closure_index) {
    ShadingContext c = default_shading_context();
    c.position = position;
    c.instance_index = instance_index;
    c.material_id = closure_index;
    return c;
}

// The context of a closest hit in band `band` of wavelength
// band_wavelength_nm; the footprint only when the hit carries a valid one.
ShadingContext make_hit_context(ClosestHit hit, int band, float band_wavelength_nm) {
    ShadingContext c = default_shading_context();
    c.position = hit.position;
    c.geometric_normal = hit.geometric_normal;
    c.shading_normal = hit.shading_normal;
    c.uv = hit.uv;
    if (hit.footprint_valid) {
        c.dudx = hit.du.x;
        c.dvdx = hit.du.y;
        c.dudy = hit.dv.x;
        c.dvdy = hit.dv.y;
        c.footprint_xy = hit.footprint_xy;
    }
    c.primitive_id = hit.primitive_id;
    c.global_primitive_id = hit.global_primitive_id;
    c.instance_index = hit.instance_index;
    c.material_id = hit.material_id;
    c.band = band;
    c.band_wavelength_nm = band_wavelength_nm;
    c.has_uv = hit.has_uv;
    c.back_face = hit.back_face;
    return c;
}

const int kClosureKindDiffuse = 0;
const int kClosureKindRpv = 1;
const int kClosureKindRoughSpecular = 2;

const float kDefaultRefractiveIndex = 1.34;  // water

struct ClosureEvaluation {
    float reflectance;  // front face
    float back_reflectance;
    float transmittance;
    float side_reflectance;  // of the face that was hit
    float absorptance;       // of the face that was hit
    float rpv_rho0;
    float rpv_k;
    float rpv_theta;
    float rpv_rho_c;
    float specular_weight;
    float roughness_u;
    float roughness_v;
    float orientation;  // degrees
    float refractive_index;
    int kind;
    bool valid;
};

// "No closure": all zero, refractive index 1.34.
ClosureEvaluation invalid_closure() {
    return ClosureEvaluation(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, kDefaultRefractiveIndex,
                             kClosureKindDiffuse, false);
}

struct ThermalEvaluation {
    float temperature[3];  // K
    float emissivity;
    bool three_temperature;
    bool valid;
};

ThermalEvaluation invalid_thermal() { return ThermalEvaluation(float[3](0.0, 0.0, 0.0), 0.0, false, false); }

struct BandAverage {
    float side_reflectance;
    float transmittance;
    bool valid;
};

struct PropertyValue {
    float value;
    bool valid;  // only when it resolved to a finite value
};

PropertyValue invalid_property() { return PropertyValue(0.0, false); }

PropertyValue finite_property(float v) { return PropertyValue(v, is_finite(v)); }

#endif
