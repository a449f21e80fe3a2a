// Camera rays and ray differentials of the sensor models, the twin of
// core/shading/camera.h. Camera space looks along -z with x to the
// right and y up.
#ifndef ORVIK_LIB_CAMERA_GLSL
#define ORVIK_LIB_CAMERA_GLSL

#include "lib/constants.glsl"
#include "lib/inverse_trig.glsl"
#include "lib/vec3.glsl"

const int kCameraOrthographic = 0;
const int kCameraPerspective = 1;
const int kCameraPushbroom = 3;
const int kCameraFisheye = 4;
const int kCameraRadiometerCone = 6;

const int kFisheyeEquisolid = 0;
const int kFisheyeEquidistant = 1;
const int kFisheyeOrthographic = 2;

// The 34 words of the host's SensorDescription, in its order.
struct SensorDescription {
    int type;
    int width;
    int height;
    float cam_xform[16];  // camera-to-world, row-major 4x4
    float fov;            // radians
    int reserved0[3];
    float ortho_width;
    float ortho_height;
    int reserved1[7];
    int projection_type;
    int reserved2;
};

struct CameraRay {
    vec3 origin;
    vec3 direction;
    bool valid;
};

struct RayDifferential {
    vec3 origin;
    vec3 direction;
    vec3 x_origin;
    vec3 x_direction;
    vec3 y_origin;
    vec3 y_direction;
    bool valid;
};

struct SurfaceFootprint {
    float dudx;
    float dvdx;
    float dudy;
    float dvdy;
    float dpdx_x;
    float dpdx_y;
    float dpdy_x;
    float dpdy_y;
    bool valid;
};

CameraRay invalid_camera_ray() { return CameraRay(vec3(0.0), vec3(0.0), false); }

RayDifferential invalid_ray_differential() {
    return RayDifferential(vec3(0.0), vec3(0.0, 0.0, 1.0), vec3(0.0), vec3(0.0, 0.0, 1.0), vec3(0.0),
                           vec3(0.0, 0.0, 1.0), false);
}

SurfaceFootprint invalid_surface_footprint() {
    return SurfaceFootprint(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, false);
}

vec3 camera_to_world_point(SensorDescription sensor, vec3 p) {
    return vec3(sensor.cam_xform[0] * p.x + sensor.cam_xform[1] * p.y + sensor.cam_xform[2] * p.z +
                    sensor.cam_xform[3],
                sensor.cam_xform[4] * p.x + sensor.cam_xform[5] * p.y + sensor.cam_xform[6] * p.z +
                    sensor.cam_xform[7],
                sensor.cam_xform[8] * p.x + sensor.cam_xform[9] * p.y + sensor.cam_xform[10] * p.z +
                    sensor.cam_xform[11]);
}

// Not normalised.
vec3 camera_to_world_direction(SensorDescription sensor, vec3 v) {
    return vec3(sensor.cam_xform[0] * v.x + sensor.cam_xform[1] * v.y + sensor.cam_xform[2] * v.z,
                sensor.cam_xform[4] * v.x + sensor.cam_xform[5] * v.y + sensor.cam_xform[6] * v.z,
                sensor.cam_xform[8] * v.x + sensor.cam_xform[9] * v.y + sensor.cam_xform[10] * v.z);
}

// The unit world direction of the camera's viewing axis (camera -z).
vec3 camera_axis(SensorDescription sensor) {
    return vec3_normalize(camera_to_world_direction(sensor, vec3(0.0, 0.0, -1.0)));
}

// Cosine-weighted over the cone of full angle fov_rad, in camera space.
vec3 radiometer_cone_direction(float fov_rad, float u1, float u2) {
    float s = sin(0.5 * fov_rad) * sqrt(u1);
    float phi = kTwoPiF * u2;
    precise float z2 = 1.0 - s * s;
    return vec3(s * cos(phi), s * sin(phi), -sqrt(z2 > 0.0 ? z2 : 0.0));
}

// The ray through pixel (x, y) with jitter (jx, jy); for the radiometer
// cone, jx and jy are its uniforms. Not valid for a type without camera rays
// and outside a fisheye's image circle.
CameraRay generate_camera_ray(SensorDescription sensor, int x, int y, float jx, float jy) {
    float sx = (float(x) + jx) / float(sensor.width) - 0.5;
    float sy = (float(y) + jy) / float(sensor.height) - 0.5;
    vec3 eye = vec3(sensor.cam_xform[3], sensor.cam_xform[7], sensor.cam_xform[11]);
    vec3 origin;
    vec3 local;
    if (sensor.type == kCameraOrthographic) {
        origin = camera_to_world_point(sensor, vec3(sx * sensor.ortho_width, sy * sensor.ortho_height, 0.0));
        local = vec3(0.0, 0.0, -1.0);
    } else if (sensor.type == kCameraPerspective) {
        float h = tan(0.5 * sensor.fov);
        float aspect = float(sensor.width) / float(sensor.height);
        origin = eye;
        local = vec3_normalize(vec3(2.0 * sx * h * aspect, 2.0 * sy * h, -1.0));
    } else if (sensor.type == kCameraPushbroom) {
        float t = tan(sx * sensor.fov);
        origin = camera_to_world_point(sensor, vec3(0.0, sy * sensor.ortho_height, 0.0));
        local = vec3(t, 0.0, -1.0) / sqrt(t * t + 1.0);
    } else if (sensor.type == kCameraFisheye) {
        float r = sqrt(sx * sx + sy * sy);
        float half_fov = 0.5 * sensor.fov;
        float theta = 0.0;
        if (sensor.projection_type == kFisheyeEquisolid) {
            float a = 2.0 * r * sin(0.5 * half_fov);
            if (a > 1.0) return invalid_camera_ray();
            theta = 2.0 * precise_asin(a);
        } else if (sensor.projection_type == kFisheyeEquidistant) {
            theta = 2.0 * r * half_fov;
        } else if (sensor.projection_type == kFisheyeOrthographic) {
            float a = 2.0 * r * sin(half_fov);
            if (a > 1.0) return invalid_camera_ray();
            theta = precise_asin(a);
        } else {
            theta = 2.0 * precise_atan(2.0 * r * tan(0.5 * half_fov));
        }
        if (theta > half_fov) return invalid_camera_ray();
        float phi = precise_atan2(sy, sx);
        origin = eye;
        local = vec3(sin(theta) * cos(phi), sin(theta) * sin(phi), -cos(theta));
    } else if (sensor.type == kCameraRadiometerCone) {
        origin = eye;
        local = radiometer_cone_direction(sensor.fov, jx, jy);
    } else {
        return invalid_camera_ray();
    }
    CameraRay ray;
    ray.origin = origin;
    ray.direction = vec3_normalize(camera_to_world_direction(sensor, local));
    // Fails for a NaN direction (a singular transform) as well.
    ray.valid = dot(ray.direction, ray.direction) > 0.5;
    return ray;
}

// The differential of the main ray from the neighbouring pixels' rays with
// the same jitter; not valid for one-pixel images, missing neighbours or
// values that are not finite.
RayDifferential camera_ray_differentials(SensorDescription sensor, int x, int y, float jx, float jy,
                                         vec3 main_origin, vec3 main_direction) {
    if (sensor.width <= 1 || sensor.height <= 1) return invalid_ray_differential();
    int nx = x + 1 < sensor.width ? x + 1 : x - 1;
    int ny = y + 1 < sensor.height ? y + 1 : y - 1;
    CameraRay rx = generate_camera_ray(sensor, nx, y, jx, jy);
    CameraRay ry = generate_camera_ray(sensor, x, ny, jx, jy);
    if (!rx.valid || !ry.valid) return invalid_ray_differential();
    bool finite = is_finite(main_origin) && is_finite(main_direction) && is_finite(rx.origin) &&
                  is_finite(rx.direction) && is_finite(ry.origin) && is_finite(ry.direction);
    bool unit = dot(main_direction, main_direction) > 0.5 && dot(rx.direction, rx.direction) > 0.5 &&
                dot(ry.direction, ry.direction) > 0.5;
    if (!finite || !unit) return invalid_ray_differential();
    return RayDifferential(main_origin, main_direction, rx.origin, rx.direction, ry.origin, ry.direction, true);
}

struct PlaneIntersection {
    vec3 point;
    bool valid;
};

// Not valid when the ray is parallel to the plane or anything is not finite.
PlaneIntersection intersect_tangent_plane(vec3 origin, vec3 direction, vec3 plane_point, vec3 plane_normal) {
    PlaneIntersection result = PlaneIntersection(vec3(0.0), false);
    float d = dot(direction, plane_normal);
    if (!is_finite(d) || abs(d) <= 1e-8) return result;
    float t = dot(plane_point - origin, plane_normal) / d;
    if (!is_finite(t)) return result;
    result.point = origin + direction * t;
    result.valid = is_finite(result.point);
    return result;
}

// The pixel footprint at a hit with geometric normal `normal`, given the
// world gradients du and dv of the texture coordinates.
SurfaceFootprint project_ray_differentials(RayDifferential diff, vec3 position, vec3 normal, vec3 du, vec3 dv) {
    if (!diff.valid || !is_finite(position) || !is_finite(normal)) return invalid_surface_footprint();
    PlaneIntersection px = intersect_tangent_plane(diff.x_origin, diff.x_direction, position, normal);
    PlaneIntersection py = intersect_tangent_plane(diff.y_origin, diff.y_direction, position, normal);
    if (!px.valid || !py.valid) return invalid_surface_footprint();
    vec3 dpdx = px.point - position;
    vec3 dpdy = py.point - position;
    SurfaceFootprint result = SurfaceFootprint(dot(dpdx, du), dot(dpdx, dv), dot(dpdy, du), dot(dpdy, dv), dpdx.x,
                                               dpdx.y, dpdy.x, dpdy.y, true);
    float values[8] = float[8](result.dudx, result.dvdx, result.dudy, result.dvdy, result.dpdx_x, result.dpdx_y,
                               result.dpdy_x, result.dpdy_y);
    for (int k = 0; k < 8; ++k) {
        if (!is_finite(values[k])) return invalid_surface_footprint();
    }
    return result;
}

#endif
