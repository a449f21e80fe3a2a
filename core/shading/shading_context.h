// The per-evaluation records of the material functions: where and in
// which band a material is evaluated, and what the evaluation gives.
#pragma once

#include <cstdint>

#include "core/device/host_device.h"
#include "core/device/vec3.h"
#include "core/ray_query.h"

namespace orvik {

// One surface point and band. Built from a closest hit (geometry, uv and,
// when the hit carries one, the texture footprint) or from a bare point.
struct ShadingContext {
    Vec3f position;
    Vec3f geometric_normal;
    Vec3f shading_normal{0.0f, 0.0f, 1.0f};
    float uv[2] = {0.0f, 0.0f};
    // Texture footprint: uv derivatives per pixel step in x and y, and the
    // world x, y components of dp/dx (footprint_xy[0..1]) and dp/dy
    // ([2..3]). Zero when the hit has no valid footprint.
    float dudx = 0.0f;
    float dvdx = 0.0f;
    float dudy = 0.0f;
    float dvdy = 0.0f;
    float footprint_xy[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::int32_t primitive_id = -1;         // within the instance's mesh
    std::int32_t global_primitive_id = -1;  // over the whole scene
    std::int32_t instance_index = -1;
    std::int32_t material_id = -1;
    std::int32_t band = 0;
    float band_wavelength_nm = 0.0f;  // 0 when the scene has no wavelength for the band
    std::uint8_t has_uv = 0;
    std::uint8_t back_face = 0;
};

// Returns the context of a bare point: position, instance and the material's
// closure index (in the material id slot); everything else absent.
ORVIK_HD inline ShadingContext make_point_context(Vec3f position, std::int32_t instance_index,
                                                  std::int32_t closure_index) {
    ShadingContext c;
    c.position = position;
    c.instance_index = instance_index;
    c.material_id = closure_index;
    return c;
}

// Returns the context of a closest hit in band `band` of wavelength
// `band_wavelength_nm` (0 when the scene has none). The footprint is copied
// only when the hit carries a valid one: the kernel then holds (du/dx,
// dv/dx) in du and (du/dy, dv/dy) in dv.
ORVIK_HD inline ShadingContext make_hit_context(const ClosestHit& hit, std::int32_t band, float band_wavelength_nm) {
    ShadingContext c;
    c.position = load_vec3(hit.position);
    c.geometric_normal = load_vec3(hit.geometric_normal);
    c.shading_normal = load_vec3(hit.shading_normal);
    c.uv[0] = hit.uv[0];
    c.uv[1] = hit.uv[1];
    if (hit.footprint_valid) {
        c.dudx = hit.du[0];
        c.dvdx = hit.du[1];
        c.dudy = hit.dv[0];
        c.dvdy = hit.dv[1];
        for (int i = 0; i < 4; ++i) c.footprint_xy[i] = hit.footprint_xy[i];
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

// Closure kinds (SurfaceClosure slot 13).
inline constexpr std::int32_t kClosureKindDiffuse = 0;
inline constexpr std::int32_t kClosureKindRpv = 1;
inline constexpr std::int32_t kClosureKindRoughSpecular = 2;

inline constexpr float kDefaultRefractiveIndex = 1.34f;  // water

// The optical closure of a material at a context and band. Reflectances,
// transmittance and absorptance are fractions of the incident flux.
struct ClosureEvaluation {
    float reflectance = 0.0f;       // front face
    float back_reflectance = 0.0f;  // back face
    float transmittance = 0.0f;
    float side_reflectance = 0.0f;  // of the face that was hit
    float absorptance = 0.0f;       // of the face that was hit
    float rpv_rho0 = 0.0f;
    float rpv_k = 0.0f;
    float rpv_theta = 0.0f;
    float rpv_rho_c = 0.0f;
    float specular_weight = 0.0f;
    float roughness_u = 0.0f;  // slope variance along the orientation
    float roughness_v = 0.0f;  // slope variance across it
    float orientation = 0.0f;  // degrees
    float refractive_index = kDefaultRefractiveIndex;
    std::int32_t kind = kClosureKindDiffuse;
    std::uint8_t valid = 0;
};

// The thermal properties of a material at a context and band.
struct ThermalEvaluation {
    float temperature[3] = {0.0f, 0.0f, 0.0f};  // K
    float emissivity = 0.0f;
    std::uint8_t three_temperature = 0;
    std::uint8_t valid = 0;
};

// Reflectance of the hit face and transmittance averaged over the bands.
struct BandAverage {
    float side_reflectance = 0.0f;
    float transmittance = 0.0f;
    std::uint8_t valid = 0;
};

// A resolved property value; `valid` only when it resolved to a finite value.
struct PropertyValue {
    float value = 0.0f;
    std::uint8_t valid = 0;
};

// Returns a valid value when v is finite, else an invalid one.
ORVIK_HD inline PropertyValue finite_property(float v) {
    PropertyValue p;
    p.value = v;
    p.valid = (v - v == 0.0f) ? 1 : 0;  // false for NaN and infinities
    return p;
}

}  // namespace orvik
