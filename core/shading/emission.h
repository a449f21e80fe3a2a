// Start points of forward photons: from the sun or from the sky, either over
// the periodic tile of a repetitive scene (crossing the scene's top inside
// the tile) or through the faces of the scene's bounding box (its top and
// four sides, pushed 0.1 outwards, or further in a box far from the origin:
// emission_plane_offset).
//
// Box faces are chosen with probability proportional to the area the source
// illuminates through them, and area_ratio (that area over the top face's
// area) rescales the photon's power so the flux through the top face's
// footprint stays that of the source.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/frame.h"
#include "core/shading/pcg32.h"
#include "core/shading/sky.h"
#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/vec3.h"

namespace orvik {

// Distance by which emission planes sit outside the scene box, world units,
// in a box near the origin.
inline constexpr float kEmissionPlaneOffset = 0.1f;
// Share of the box's largest coordinate magnitude that the offset keeps at
// least: 8 float steps or more at that magnitude, so that a start never
// rounds onto the face it is to cross (past about 2e6 the 0.1 did).
inline constexpr float kEmissionPlaneRelativeOffset = 0x1p-20f;

// Returns the distance of the emission planes outside the box [box_min,
// box_max]: kEmissionPlaneOffset, or kEmissionPlaneRelativeOffset of the
// box's largest coordinate magnitude where that is larger.
ORVIK_HD inline float emission_plane_offset(Vec3f box_min, Vec3f box_max) {
    // fmaxf's choice, NaN included, without its library call: every photon
    // asks for the offset.
    const auto larger = [](float a, float b) { return b > a || a != a ? b : a; };
    const float m = larger(larger(larger(std::fabs(box_min.x), std::fabs(box_min.y)), std::fabs(box_min.z)),
                           larger(larger(std::fabs(box_max.x), std::fabs(box_max.y)), std::fabs(box_max.z)));
    return larger(kEmissionPlaneOffset, m * kEmissionPlaneRelativeOffset);
}

struct EmissionPlaneSample {
    Vec3f origin;
    Vec3f direction;         // unit travel direction
    float area_ratio = 0.0f;  // emitting area over the top face's area; 0 for a flat box
};

// Below this cosine to a face's normal a start goes straight out from the
// face: up the ray it would lie farther than the float range reaches.
inline constexpr float kEmissionGrazingCosine = 1e-6f;

// Returns the start of a ray of unit direction d that crosses a face at `on`
// (inward: the face's inward normal, along an axis): `offset` outside the
// face, up the ray, so that the ray crosses the face where it was drawn (a
// start straight out from the face shifted every ray by offset tan(theta)
// along it). The climb up the ray is the one the start's rounded height
// over the face holds: far from the origin that height rounds by whole
// metres, which moved the crossing as far.
ORVIK_HD inline Vec3f emission_start(Vec3f on, Vec3f d, Vec3f inward, float offset) {
    const Vec3f out = on - inward * offset;
    const float along = dot(d, inward);
    if (!(along > kEmissionGrazingCosine)) return out;
    const float climb = dot(on - out, inward) / along;
    return out - (d - inward * along) * climb;
}

// Returns a sky photon's start on the box [box_min, box_max]: a face chosen by
// area with ua (top dx dy, sides dz dy and dz dx each), the position on it from
// (ub, uc), and a cosine-weighted travel direction about the face's inward
// normal from (ud, ue); the start lies emission_plane_offset outside the
// face, up the ray (emission_start).
ORVIK_HD inline EmissionPlaneSample sample_sky_emission_plane(Vec3f box_min, Vec3f box_max, float ua, float ub,
                                                              float uc, float ud, float ue) {
    EmissionPlaneSample s;
    const float dx = box_max.x - box_min.x;
    const float dy = box_max.y - box_min.y;
    const float dz = box_max.z - box_min.z;
    const float top = dx * dy;
    const float side_x = dz * dy;  // each face normal to x
    const float side_y = dz * dx;  // each face normal to y
    const float total = top + 2.0f * side_x + 2.0f * side_y;
    s.area_ratio = top > 0.0f ? total / top : 0.0f;
    const float a = total * ua;
    Vec3f on;
    Vec3f inward;
    if (top > a || total <= 0.0f) {
        on = Vec3f{box_min.x + dx * ub, box_min.y + dy * uc, box_max.z};
        inward = Vec3f{0.0f, 0.0f, -1.0f};
    } else {
        const float y = box_min.y + dy * ub;
        const float z = box_min.z + dz * uc;
        if (a < side_x + top) {
            on = Vec3f{box_min.x, y, z};
            inward = Vec3f{1.0f, 0.0f, 0.0f};
        } else if (a < 2.0f * side_x + top) {
            on = Vec3f{box_max.x, y, z};
            inward = Vec3f{-1.0f, 0.0f, 0.0f};
        } else {
            const float x = box_min.x + dx * ub;
            if (a >= 2.0f * side_x + top + side_y) {
                on = Vec3f{x, box_max.y, z};
                inward = Vec3f{0.0f, -1.0f, 0.0f};
            } else {
                on = Vec3f{x, box_min.y, z};
                inward = Vec3f{0.0f, 1.0f, 0.0f};
            }
        }
    }
    const Vec3f local = sample_cosine_hemisphere(ud, ue);
    s.direction = normalize(make_frame(inward).to_world(local));
    s.origin = emission_start(on, s.direction, inward, emission_plane_offset(box_min, box_max));
    return s;
}

// Returns a sun photon's start on the box for the unit travel direction t: a
// face chosen with ua by its area projected on t (top dx dy |t.z|, the x face
// |t.x| dy dz, the y face |t.y| dx dz; only the faces the light enters
// through), the position from (ub, uc), direction t; the start lies
// emission_plane_offset outside the face, up the ray (emission_start).
ORVIK_HD inline EmissionPlaneSample sample_sun_emission_plane(Vec3f box_min, Vec3f box_max, Vec3f t, float ua, float ub,
                                                              float uc) {
    EmissionPlaneSample s;
    const float dx = box_max.x - box_min.x;
    const float dy = box_max.y - box_min.y;
    const float dz = box_max.z - box_min.z;
    const float pt = dx * dy * std::fabs(t.z);
    const float px = std::fabs(t.x) * dy * dz;
    const float py = std::fabs(t.y) * dx * dz;
    const float total = pt + px + py;
    s.area_ratio = dx * dy > 0.0f ? total / (dx * dy) : 0.0f;
    const float a = total * ua;
    Vec3f on;
    Vec3f inward;
    if (pt > a || total <= 0.0f) {
        on = Vec3f{box_min.x + dx * ub, box_min.y + dy * uc, box_max.z};
        inward = Vec3f{0.0f, 0.0f, -1.0f};
    } else {
        const float z = box_min.z + dz * uc;
        if (pt + px > a) {
            on = Vec3f{t.x < 0.0f ? box_max.x : box_min.x, box_min.y + dy * ub, z};
            inward = Vec3f{t.x < 0.0f ? -1.0f : 1.0f, 0.0f, 0.0f};
        } else {
            on = Vec3f{box_min.x + dx * ub, t.y < 0.0f ? box_max.y : box_min.y, z};
            inward = Vec3f{0.0f, t.y < 0.0f ? -1.0f : 1.0f, 0.0f};
        }
    }
    s.direction = t;
    s.origin = emission_start(on, t, inward, emission_plane_offset(box_min, box_max));
    return s;
}

// What photon emission reads of the scene.
struct EmissionSceneView {
    SpectralParamsView params;
    Vec3f sun_direction;                   // unit vector towards the sun
    std::int32_t sun_spectral_offset = 0;  // per-band sun irradiance (W m-2 nm-1)
    SkyView sky;
    std::int32_t num_repetitions = 0;
    float scene_x_size = 0.0f;
    float scene_y_size = 0.0f;
    Vec3f bounds_min;                       // scene box of the last build
    Vec3f bounds_max;

    // Returns true when photons wrap over the periodic tile.
    ORVIK_HD bool repetitive() const { return num_repetitions > 0 && scene_x_size > 0.0f && scene_y_size > 0.0f; }
};

// A forward photon's start. `spectrum` points at caller storage for one value
// per band (power per band; its unit follows the source's spectral unit).
struct PhotonStart {
    double* spectrum = nullptr;
    Vec3f origin;
    Vec3f direction;   // unit travel direction
    double weight = 0.0;
    std::uint8_t from_sun = 0;
    std::uint8_t repetitive = 0;
    std::int32_t repetitions = 0;
};

// Returns the sun's irradiance of a band (0 when outside the table).
ORVIK_HD inline double sun_irradiance(const SpectralParamsView& params, std::int32_t offset, std::int32_t band) {
    return params.band_value(offset, band);
}

// Starts photon `index`: seeds `stream` from the index, chooses the sun with
// `sun_probability` (always, with probability 1, when no sky is set) and fills `out` (its
// spectrum, band_count values, must be set by the caller). Returns false
// (no photon) when band_count <= 0 or spectrum is null, when the chosen
// source cannot emit: the sun within 0.01 of the horizon or below it, or with
// probability 0; the sky with sun probability 1. The horizon test concerns
// sun photons only: a sky photon is emitted whatever the sun's elevation.
// weight = total_weight / the probability of the chosen source.
//
// In a repetitive scene a photon starts emission_plane_offset (0.1 near the
// origin) above the scene top, up-sun of
// the point where it crosses the top, uniformly over the extent_x x extent_y
// tile, so that every surface is lit; the walls it crosses before it comes
// down to the top spend no repetition (wall_spends_repetition). Over a
// periodic scene the power through the tile is the same at every height
// above the top, so the measurement plane does not move the start.
ORVIK_HD inline bool emit_photon(const EmissionSceneView& scene, std::uint64_t index, float extent_x, float extent_y,
                                 double total_weight, float sun_probability, std::int32_t band_count, Pcg32& stream,
                                 PhotonStart& out) {
    if (band_count <= 0 || out.spectrum == nullptr) return false;
    stream = photon_stream(index);
    for (std::int32_t b = 0; b < band_count; ++b) out.spectrum[b] = 0.0;
    out.repetitive = scene.repetitive() ? 1 : 0;
    out.repetitions = scene.num_repetitions;
    const float top = scene.bounds_max.z;
    const float start_z = top + emission_plane_offset(scene.bounds_min, scene.bounds_max);
    // Height over the top as the single-precision difference the start
    // height holds, so the photon crosses the top inside the tile.
    const float rise = start_z - top;

    bool from_sun = true;
    if (scene.sky.any()) {
        from_sun = sun_probability > stream.next_float();
    } else {
        // Without a sky every photon is a sun photon and carries all the
        // power; dividing by the caller's share would scale every output.
        sun_probability = 1.0f;
    }

    if (from_sun) {
        const Vec3f d = scene.sun_direction;
        // Grazing sun light carries no power through the tile and its box
        // faces would be sampled badly.
        if (!(d.z >= 0.01f) || !(sun_probability > 0.0f)) return false;
        out.from_sun = 1;
        out.direction = -d;
        double scale = 0.0;
        if (out.repetitive) {
            const float u1 = stream.next_float();
            const float u2 = stream.next_float();
            const float h = rise / d.z;
            out.origin = Vec3f{u1 * extent_x + d.x * h, u2 * extent_y + d.y * h, start_z};
            scale = std::fabs(d.z);
        } else {
            const float u1 = stream.next_float();
            const float u2 = stream.next_float();
            const float u3 = stream.next_float();
            const EmissionPlaneSample s = sample_sun_emission_plane(scene.bounds_min, scene.bounds_max, -d, u3, u2, u1);
            out.origin = s.origin;
            out.direction = s.direction;
            scale = s.area_ratio;
        }
        for (std::int32_t b = 0; b < band_count; ++b) {
            out.spectrum[b] = sun_irradiance(scene.params, scene.sun_spectral_offset, b) * scale;
        }
        out.weight = total_weight / sun_probability;
        return true;
    }

    if (!(sun_probability < 1.0f)) return false;
    out.from_sun = 0;
    const float u1 = stream.next_float();
    const float u2 = stream.next_float();
    Vec3f up;
    double scale = kPiF;
    if (out.repetitive) {
        const Vec3f drawn = sample_cosine_hemisphere(u1, u2);
        out.direction = Vec3f{drawn.x, drawn.y, -drawn.z};
        // The light comes from the sky against the travel direction.
        up = -out.direction;
        const float u3 = stream.next_float();
        const float u4 = stream.next_float();
        // A horizontal draw (z = 0) would put the start at infinity.
        const float h = drawn.z > 0.0f ? rise / drawn.z : 0.0f;
        out.origin = Vec3f{u3 * extent_x - drawn.x * h, u4 * extent_y - drawn.y * h, start_z};
    } else {
        const float u3 = stream.next_float();
        const float u4 = stream.next_float();
        const float u5 = stream.next_float();
        const EmissionPlaneSample s = sample_sky_emission_plane(scene.bounds_min, scene.bounds_max, u5, u4, u3, u2, u1);
        out.origin = s.origin;
        out.direction = s.direction;
        up = -s.direction;
        scale *= s.area_ratio;
    }
    for (std::int32_t b = 0; b < band_count; ++b) {
        out.spectrum[b] = sky_radiance(scene.params, scene.sky, up, b) * scale;
    }
    out.weight = total_weight / (1.0 - static_cast<double>(sun_probability));
    return true;
}

}  // namespace orvik
