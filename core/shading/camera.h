// Camera rays and ray differentials of the sensor models.
//
// Camera space looks along -z with x to the right and y up; the sensor's
// row-major camera-to-world matrix (first three rows) takes it to the world.
// The functions are templates over the sensor record so that they read any
// record with SensorDescription's fields (type, width, height, cam_xform,
// fov, ortho_width, ortho_height, projection_type).
//
// The differentials follow Igehy (1999) with finite differences: the
// neighbouring pixels' rays are traced with the same jitter and intersected
// with the tangent plane at the hit, which gives the texture footprint.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/frame.h"
#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/vec3.h"

namespace orvik {

// Camera model codes of SensorDescription::type; other codes give no ray.
inline constexpr int32_t kCameraOrthographic = 0;
inline constexpr int32_t kCameraPerspective = 1;
inline constexpr int32_t kCameraPushbroom = 3;
inline constexpr int32_t kCameraFisheye = 4;
inline constexpr int32_t kCameraRadiometerCone = 6;

// Fisheye projection codes; any other value is stereographic.
inline constexpr int32_t kFisheyeEquisolid = 0;
inline constexpr int32_t kFisheyeEquidistant = 1;
inline constexpr int32_t kFisheyeOrthographic = 2;

struct CameraRay {
    Vec3f origin;     // world position
    Vec3f direction;  // unit world direction
    bool valid = false;
};

struct RayDifferential {
    Vec3f origin;
    Vec3f direction{0.0f, 0.0f, 1.0f};
    Vec3f x_origin;
    Vec3f x_direction{0.0f, 0.0f, 1.0f};
    Vec3f y_origin;
    Vec3f y_direction{0.0f, 0.0f, 1.0f};
    uint8_t valid = 0;
};

// Texture-space derivatives per pixel and the x, y components of the
// world-space footprint vectors dp/dx and dp/dy (world units per pixel).
struct SurfaceFootprint {
    float dudx = 0.0f;
    float dvdx = 0.0f;
    float dudy = 0.0f;
    float dvdy = 0.0f;
    float dpdx_x = 0.0f;
    float dpdx_y = 0.0f;
    float dpdy_x = 0.0f;
    float dpdy_y = 0.0f;
    uint8_t valid = 0;
};

// Returns the world position of camera-space point p.
template <class Sensor>
ORVIK_HD Vec3f camera_to_world_point(const Sensor& sensor, Vec3f p) {
    const float* m = sensor.cam_xform;
    return Vec3f{m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                 m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

// Returns the world vector of camera-space direction v (not normalised).
template <class Sensor>
ORVIK_HD Vec3f camera_to_world_direction(const Sensor& sensor, Vec3f v) {
    const float* m = sensor.cam_xform;
    return Vec3f{m[0] * v.x + m[1] * v.y + m[2] * v.z, m[4] * v.x + m[5] * v.y + m[6] * v.z,
                 m[8] * v.x + m[9] * v.y + m[10] * v.z};
}

// Returns the unit world direction of the camera's viewing axis (camera -z).
template <class Sensor>
ORVIK_HD Vec3f camera_axis(const Sensor& sensor) {
    return normalize(camera_to_world_direction(sensor, Vec3f{0.0f, 0.0f, -1.0f}));
}

// Returns the camera-space direction of the radiometer cone for uniforms
// (u1, u2), cosine-weighted over the cone of full angle fov_rad.
ORVIK_HD inline Vec3f radiometer_cone_direction(float fov_rad, float u1, float u2) {
    const float s = std::sin(0.5f * fov_rad) * std::sqrt(u1);
    const float phi = kTwoPiF * u2;
    const float z2 = 1.0f - s * s;
    return Vec3f{s * std::cos(phi), s * std::sin(phi), -std::sqrt(z2 > 0.0f ? z2 : 0.0f)};
}

// Returns the camera ray through pixel (x, y) with jitter (jx, jy) in [0, 1]
// (for the radiometer cone, type 6, jx and jy are its two uniforms and the
// pixel is ignored). Not valid, with zero origin and direction, for a sensor
// type without camera rays and for a fisheye pixel outside the image circle.
template <class Sensor>
ORVIK_HD CameraRay generate_camera_ray(const Sensor& sensor, int32_t x, int32_t y, float jx, float jy) {
    CameraRay ray;
    const float sx = (static_cast<float>(x) + jx) / static_cast<float>(sensor.width) - 0.5f;
    const float sy = (static_cast<float>(y) + jy) / static_cast<float>(sensor.height) - 0.5f;
    const Vec3f eye = Vec3f{sensor.cam_xform[3], sensor.cam_xform[7], sensor.cam_xform[11]};
    Vec3f origin;
    Vec3f local;
    switch (sensor.type) {
        case kCameraOrthographic:
            origin = camera_to_world_point(sensor, Vec3f{sx * sensor.ortho_width, sy * sensor.ortho_height, 0.0f});
            local = Vec3f{0.0f, 0.0f, -1.0f};
            break;
        case kCameraPerspective: {
            const float h = std::tan(0.5f * sensor.fov);
            const float aspect = static_cast<float>(sensor.width) / static_cast<float>(sensor.height);
            origin = eye;
            local = normalize(Vec3f{2.0f * sx * h * aspect, 2.0f * sy * h, -1.0f});
            break;
        }
        case kCameraPushbroom: {
            const float t = std::tan(sx * sensor.fov);
            origin = camera_to_world_point(sensor, Vec3f{0.0f, sy * sensor.ortho_height, 0.0f});
            local = Vec3f{t, 0.0f, -1.0f} / std::sqrt(t * t + 1.0f);
            break;
        }
        case kCameraFisheye: {
            const float r = std::sqrt(sx * sx + sy * sy);
            const float half = 0.5f * sensor.fov;
            float theta = 0.0f;
            if (sensor.projection_type == kFisheyeEquisolid) {
                const float a = 2.0f * r * std::sin(0.5f * half);
                if (a > 1.0f) {
                    return CameraRay{};
                }
                theta = 2.0f * std::asin(a);
            } else if (sensor.projection_type == kFisheyeEquidistant) {
                theta = 2.0f * r * half;
            } else if (sensor.projection_type == kFisheyeOrthographic) {
                const float a = 2.0f * r * std::sin(half);
                if (a > 1.0f) {
                    return CameraRay{};
                }
                theta = std::asin(a);
            } else {
                theta = 2.0f * std::atan(2.0f * r * std::tan(0.5f * half));
            }
            if (theta > half) {
                return CameraRay{};
            }
            const float phi = std::atan2(sy, sx);
            origin = eye;
            local = Vec3f{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), -std::cos(theta)};
            break;
        }
        case kCameraRadiometerCone:
            origin = eye;
            local = radiometer_cone_direction(sensor.fov, jx, jy);
            break;
        default: return CameraRay{};
    }
    ray.origin = origin;
    ray.direction = normalize(camera_to_world_direction(sensor, local));
    // Fails for a NaN direction (a singular transform) as well.
    ray.valid = dot(ray.direction, ray.direction) > 0.5f;
    return ray;
}

// Returns the differential of the main ray (given) from the rays of the
// neighbouring pixels (x + 1 or, on the last column, x - 1; likewise in y)
// with the same jitter; the default (not valid) for images of one pixel in x
// or y, when a neighbour has no ray, or when any value is not finite.
template <class Sensor>
ORVIK_HD RayDifferential camera_ray_differentials(const Sensor& sensor, int32_t x, int32_t y, float jx, float jy,
                                                  Vec3f main_origin, Vec3f main_direction) {
    RayDifferential diff;
    if (sensor.width <= 1 || sensor.height <= 1) {
        return diff;
    }
    const int32_t nx = x + 1 < sensor.width ? x + 1 : x - 1;
    const int32_t ny = y + 1 < sensor.height ? y + 1 : y - 1;
    const CameraRay rx = generate_camera_ray(sensor, nx, y, jx, jy);
    const CameraRay ry = generate_camera_ray(sensor, x, ny, jx, jy);
    if (!rx.valid || !ry.valid) {
        return diff;
    }
    const bool finite = is_finite(main_origin) && is_finite(main_direction) && is_finite(rx.origin) &&
                        is_finite(rx.direction) && is_finite(ry.origin) && is_finite(ry.direction);
    const bool unit = dot(main_direction, main_direction) > 0.5f && dot(rx.direction, rx.direction) > 0.5f &&
                      dot(ry.direction, ry.direction) > 0.5f;
    if (!finite || !unit) {
        return diff;
    }
    diff.origin = main_origin;
    diff.direction = main_direction;
    diff.x_origin = rx.origin;
    diff.x_direction = rx.direction;
    diff.y_origin = ry.origin;
    diff.y_direction = ry.direction;
    diff.valid = 1;
    return diff;
}

struct PlaneIntersection {
    Vec3f point;
    bool valid = false;
};

// Returns where the ray (origin, direction) meets the plane through
// plane_point with normal plane_normal; not valid when the ray is parallel
// to the plane (|direction . normal| <= 1e-8) or anything is not finite.
ORVIK_HD inline PlaneIntersection intersect_tangent_plane(Vec3f origin, Vec3f direction, Vec3f plane_point,
                                                          Vec3f plane_normal) {
    PlaneIntersection result;
    const float d = dot(direction, plane_normal);
    if (!std::isfinite(d) || std::fabs(d) <= 1e-8f) {
        return result;
    }
    const float t = dot(plane_point - origin, plane_normal) / d;
    if (!std::isfinite(t)) {
        return result;
    }
    result.point = origin + direction * t;
    result.valid = is_finite(result.point);
    return result;
}

// Returns the footprint of a pixel at the hit `position` with geometric
// normal `normal`, given the world-space gradients du and dv of the texture
// coordinates over the triangle's plane (per world unit): per-pixel texture
// derivatives and the x, y parts of dp/dx and dp/dy. The default (not valid)
// when the differential is not valid, the hit is not finite, a neighbour ray
// misses the tangent plane or a result is not finite.
ORVIK_HD inline SurfaceFootprint project_ray_differentials(const RayDifferential& diff, Vec3f position, Vec3f normal,
                                                           Vec3f du, Vec3f dv) {
    SurfaceFootprint footprint;
    if (!diff.valid || !is_finite(position) || !is_finite(normal)) {
        return footprint;
    }
    const PlaneIntersection px = intersect_tangent_plane(diff.x_origin, diff.x_direction, position, normal);
    const PlaneIntersection py = intersect_tangent_plane(diff.y_origin, diff.y_direction, position, normal);
    if (!px.valid || !py.valid) {
        return footprint;
    }
    const Vec3f dpdx = px.point - position;
    const Vec3f dpdy = py.point - position;
    SurfaceFootprint result;
    result.dudx = dot(dpdx, du);
    result.dvdx = dot(dpdx, dv);
    result.dudy = dot(dpdy, du);
    result.dvdy = dot(dpdy, dv);
    result.dpdx_x = dpdx.x;
    result.dpdx_y = dpdx.y;
    result.dpdy_x = dpdy.x;
    result.dpdy_y = dpdy.y;
    const float values[8] = {result.dudx,   result.dvdx,   result.dudy,   result.dvdy,
                             result.dpdx_x, result.dpdx_y, result.dpdy_x, result.dpdy_y};
    for (const float v : values) {
        if (!std::isfinite(v)) {
            return footprint;
        }
    }
    result.valid = 1;
    return result;
}

}  // namespace orvik
