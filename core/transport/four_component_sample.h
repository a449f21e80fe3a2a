// One pixel of the four-component imager: a first hit on the terrain
// instance is soil, any other hit is leaf; a hit is sunlit when nothing
// (through the repetitive tiles) blocks the ray towards the sun. The CPU
// backend runs it over Embree, the OptiX ray generation over its traces.
#pragma once

#include <cstdint>

#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/ray_offset.h"
#include "core/device/vec3.h"
#include "core/ray_query.h"
#include "core/device/scene_records.h"
#include "core/shading/four_component_class.h"
#include "core/shading/pcg32.h"
#include "core/shading/repetition.h"

namespace orvik {

// What the imager reads of a scene.
struct FourComponentSceneView {
    SensorDescription sensor;
    Vec3f sun;  // towards the sun, as the emitter gives it
    int32_t num_repetitions = 0;
    float tile_x = 0.0f;
    float tile_y = 0.0f;
    float top_height = 0.0f;  // the scene bounds' top
};

// A stop check that never asks to stop.
struct FourComponentNeverStop {
    ORVIK_HD bool operator()() const { return false; }
};

// What a pixel carries from one pass of its samples to the next: its stream
// and its class counts.
struct FourComponentPixelState {
    Pcg32 rng;
    int32_t counts[kFourComponentClasses] = {0, 0, 0, 0};
};

// The state of pixel (x, y) of an image `width` pixels wide before its first
// sample: the pixel seeds its own stream from its index, so the result does
// not depend on the thread that runs it.
ORVIK_HD inline FourComponentPixelState four_component_pixel_start(int32_t x, int32_t y, int32_t width) {
    FourComponentPixelState state;
    state.rng.seed(static_cast<uint64_t>(y) * static_cast<uint64_t>(width) + static_cast<uint64_t>(x), 1);
    return state;
}

// Runs samples [first, first + count) of pixel (x, y) on its state: rays of
// the scene's sensor (read as orthographic whatever its type), counted by
// class. terrain_instance_id < 0: every hit is leaf. `tracer` offers
// closest(origin, direction, tmin, tmax), a ClosestHit or a record with its
// hit, instance_index, position and geometric_normal, and bool
// occluded(origin, direction, distance) within one tile. `stop` is asked
// every 256 samples of the pixel; when it answers true false is returned.
template <class Tracer, class Stop = FourComponentNeverStop>
ORVIK_HD bool four_component_samples(const FourComponentSceneView& view, const Tracer& tracer, int32_t x, int32_t y,
                                     int32_t first, int32_t count, int32_t terrain_instance_id,
                                     FourComponentPixelState& state, const Stop& stop = Stop{}) {
    constexpr float kRayEnd = 1e30f;
    constexpr float kShadowEnd = 1e16f;
    const SensorDescription& sensor = view.sensor;
    const float* m = sensor.cam_xform;
    const Vec3f axis_x{m[0], m[4], m[8]};
    const Vec3f axis_y{m[1], m[5], m[9]};
    const Vec3f position{m[3], m[7], m[11]};
    const Vec3f d = normalize(Vec3f{-m[2], -m[6], -m[10]});
    // A camera without a viewing axis (NaN or zero) classifies nothing.
    const bool camera_valid = dot(d, d) > 0.5f;
    const Vec3f s = view.sun;

    Pcg32& rng = state.rng;
    const int32_t end = first + count;
    for (int32_t sample = first; sample < end; ++sample) {
        // A pixel of many samples is long work: an ending run leaves it.
        if (sample % 256 == 255 && stop()) return false;
        const float u1 = rng.next_float();
        const float u2 = rng.next_float();
        if (!camera_valid) continue;
        const float a = ((u1 + static_cast<float>(x)) / static_cast<float>(sensor.width) - 0.5f) * sensor.ortho_width;
        const float b = ((u2 + static_cast<float>(y)) / static_cast<float>(sensor.height) - 0.5f) * sensor.ortho_height;
        Vec3f origin = axis_x * a + axis_y * b + position;
        origin = enter_repetitive_tile(origin, d, view.num_repetitions, view.tile_x, view.tile_y, view.top_height);
        const auto hit = tracer.closest(origin, d, kRayStart, kRayEnd);
        if (!hit.hit) continue;
        const bool soil = terrain_instance_id >= 0 && hit.instance_index == terrain_instance_id;
        // The face turned from the sun counts as lit when nothing blocks the
        // sun ray from its sun side.
        Vec3f n = load_vec3(hit.geometric_normal);
        if (dot(n, s) < 0.0f) n = -n;
        const float normal[3] = {n.x, n.y, n.z};
        const float sun[3] = {s.x, s.y, s.z};
        float shadow_origin[3];
        offset_ray_origin(hit.position, normal, sun, shadow_origin);
        // Above the scene's top the sun ray has escaped.
        const bool shaded =
            occluded_through_walls(tracer, view.num_repetitions, view.tile_x, view.tile_y, load_vec3(shadow_origin), s,
                                   kShadowEnd, SceneHeights{-3.0e38f, view.top_height});
        ++state.counts[four_component_class(soil, shaded)];
    }
    return true;
}

// Classifies pixel (x, y) of an image `width` pixels wide from num_samples
// rays (four_component_samples from four_component_pixel_start): writes its
// label (FourComponentLabel; 0 when no ray hit) and its four class fractions
// (class count / num_samples, so missed rays lower them all). When `stop`
// answers true the pixel is left unwritten and false is returned.
template <class Tracer, class Stop = FourComponentNeverStop>
ORVIK_HD bool four_component_worker(const FourComponentSceneView& view, const Tracer& tracer, int32_t x, int32_t y,
                                    int32_t width, int32_t num_samples, int32_t terrain_instance_id, uint8_t& label,
                                    float fractions[4], const Stop& stop = Stop{}) {
    FourComponentPixelState state = four_component_pixel_start(x, y, width);
    if (!four_component_samples(view, tracer, x, y, 0, num_samples, terrain_instance_id, state, stop)) return false;
    label = classify_four_component_pixel(state.counts, num_samples, fractions);
    return true;
}

}  // namespace orvik
