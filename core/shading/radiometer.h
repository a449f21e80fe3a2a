// Direction sampling of the radiometer cone camera (sensor type 6).
//
// The cone is sampled cosine-weighted; when the sun disk can fall inside the
// cone, half of the samples go to the disk instead (one-sample multiple
// importance sampling with the balance of the two densities), so that a
// radiometer looking at the sun does not depend on hitting a 6.9e-5 sr disk
// by chance.
#pragma once

#include <cmath>

#include "core/shading/camera.h"
#include "core/shading/frame.h"
#include "core/shading/pcg32.h"
#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/vec3.h"

namespace orvik {

// Cosine of the sun's angular radius and the disk's solid angle (sr).
inline constexpr float kSunCosAngularRadius = 0.99998897f;
inline constexpr float kSunOneMinusCos = 1.1026859e-5f;
inline constexpr float kSunSolidAngle = 6.92838e-5f;

// Samples a world direction for the radiometer cone of `sensor` from three
// uniforms, picking the sun disk (direction sun_direction, unit) with
// probability 1/2 when the disk can reach the cone. Returns the weight
// cos(axis, direction) / pdf (sr) of the one-sample mixture, 0 outside the
// cone; 1 without touching `direction` for sensor types other than 6.
template <class Sensor>
ORVIK_HD float sample_sun_or_sensor_cone(const Sensor& sensor, Vec3f sun_direction, float ua, float ub, float uc,
                                         Vec3f& direction) {
    if (sensor.type != kCameraRadiometerCone) {
        return 1.0f;
    }
    const Vec3f axis = camera_axis(sensor);
    const float half = 0.5f * sensor.fov;
    const float disk_weight = dot(axis, sun_direction) > std::cos(std::acos(kSunCosAngularRadius) + half) ? 0.5f : 0.0f;
    if (ua < disk_weight) {
        const float cz = 1.0f - ub * kSunOneMinusCos;
        const float s2 = (1.0f + cz) * (1.0f - cz);
        const float s = std::sqrt(s2 > 0.0f ? s2 : 0.0f);
        const float phi = kTwoPiF * uc;
        const ShadingFrame frame = make_frame(sun_direction);
        direction =
            normalize(frame.tangent * (s * std::cos(phi)) + frame.bitangent * (s * std::sin(phi)) + frame.normal * cz);
    } else {
        direction = normalize(camera_to_world_direction(sensor, radiometer_cone_direction(sensor.fov, ub, uc)));
    }
    const float v = dot(axis, direction);
    if (v <= 0.0f || v < std::cos(half)) {
        return 0.0f;
    }
    const float sin_half = std::sin(half);
    const float cone_pdf = (1.0f - disk_weight) * v / (kPiF * sin_half * sin_half);
    const float disk_pdf = dot(direction, sun_direction) >= kSunCosAngularRadius ? disk_weight / kSunSolidAngle : 0.0f;
    return v / (cone_pdf + disk_pdf);
}

// For a radiometer cone sensor, draws three numbers with next3 and returns
// sample_sun_or_sensor_cone's weight (sr); for any other sensor returns 1
// and draws nothing.
template <class Sensor>
ORVIK_HD float sample_radiometer_direction(const Sensor& sensor, Vec3f sun_direction, Pcg32& rng, Vec3f& direction) {
    if (sensor.type != kCameraRadiometerCone) {
        return 1.0f;
    }
    const Uniform3 u = rng.next3();
    return sample_sun_or_sensor_cone(sensor, sun_direction, u.first, u.second, u.third, direction);
}

}  // namespace orvik
