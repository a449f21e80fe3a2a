// Direction sampling of the radiometer cone camera (sensor type 6), the twin
// of core/shading/radiometer.h: half of the samples go to the sun
// disk when it can fall inside the cone.
#ifndef ORVIK_LIB_RADIOMETER_GLSL
#define ORVIK_LIB_RADIOMETER_GLSL

#include "lib/camera.glsl"
#include "lib/constants.glsl"
#include "lib/frame.glsl"
#include "lib/inverse_trig.glsl"
#include "lib/pcg32.glsl"
#include "lib/vec3.glsl"

const float kSunCosAngularRadius = 0.99998897;
const float kSunOneMinusCos = 1.1026859e-5;
const float kSunSolidAngle = 6.92838e-5;

// A world direction for the radiometer cone from three uniforms, and the
// weight cos(axis, direction) / pdf of the one-sample mixture (0 outside the
// cone); 1 with `direction` untouched for other sensor types.
float sample_sun_or_sensor_cone(SensorDescription sensor, vec3 sun_direction, float ua, float ub, float uc,
                                inout vec3 direction) {
    if (sensor.type != kCameraRadiometerCone) return 1.0;
    vec3 axis = camera_axis(sensor);
    float half_fov = 0.5 * sensor.fov;
    float disk_weight = dot(axis, sun_direction) > cos(precise_acos(kSunCosAngularRadius) + half_fov) ? 0.5 : 0.0;
    if (ua < disk_weight) {
        // 1 - cz cancels: a fused multiply-add here would move the disk's radius.
        precise float cz = 1.0 - ub * kSunOneMinusCos;
        precise float s2 = (1.0 + cz) * (1.0 - cz);
        float s = sqrt(s2 > 0.0 ? s2 : 0.0);
        float phi = kTwoPiF * uc;
        ShadingFrame frame = make_frame(sun_direction);
        direction =
            vec3_normalize(frame.tangent * (s * cos(phi)) + frame.bitangent * (s * sin(phi)) + frame.normal * cz);
    } else {
        direction = vec3_normalize(camera_to_world_direction(sensor, radiometer_cone_direction(sensor.fov, ub, uc)));
    }
    float v = dot(axis, direction);
    if (v <= 0.0 || v < cos(half_fov)) return 0.0;
    float sin_half = sin(half_fov);
    float cone_pdf = (1.0 - disk_weight) * v / (kPiF * sin_half * sin_half);
    float disk_pdf = dot(direction, sun_direction) >= kSunCosAngularRadius ? disk_weight / kSunSolidAngle : 0.0;
    return v / (cone_pdf + disk_pdf);
}

// Draws three numbers with next3 for a radiometer cone; draws nothing and
// returns 1 for other sensors.
float sample_radiometer_direction(SensorDescription sensor, vec3 sun_direction, inout Pcg32 rng,
                                  inout vec3 direction) {
    if (sensor.type != kCameraRadiometerCone) return 1.0;
    Uniform3 u = next3(rng);
    return sample_sun_or_sensor_cone(sensor, sun_direction, u.first, u.second, u.third, direction);
}

#endif
