// Start points of forward photons from the sun or the sky, over the periodic
// tile or through the faces of the scene box: the twin of
// core/shading/emission.h. A program that includes this file
// declares `spectral_table` first (lib/spectral_params.glsl).
//
// The host fills a photon's spectrum for every band at emission; here
// photon_spectrum gives one band's value when the program needs it.
#ifndef ORVIK_LIB_EMISSION_GLSL
#define ORVIK_LIB_EMISSION_GLSL

#include "lib/constants.glsl"
#include "lib/frame.glsl"
#include "lib/pcg32.glsl"
#include "lib/sky.glsl"
#include "lib/spectral_params.glsl"
#include "lib/vec3.glsl"

// Distance by which emission planes sit outside the scene box near the
// origin, and the share of the box's largest coordinate magnitude it keeps
// at least (8 float steps or more there).
const float kEmissionPlaneOffset = 0.1;
const float kEmissionPlaneRelativeOffset = 1.0 / 1048576.0;

// The distance of the emission planes outside the box.
float emission_plane_offset(vec3 box_min, vec3 box_max) {
    vec3 m = max(abs(box_min), abs(box_max));
    return max(kEmissionPlaneOffset, max(max(m.x, m.y), m.z) * kEmissionPlaneRelativeOffset);
}

struct EmissionPlaneSample {
    vec3 origin;
    vec3 direction;    // unit travel direction
    float area_ratio;  // emitting area over the top face's area; 0 for a flat box
};

// Below this cosine to a face's normal a start goes straight out from the face.
const float kEmissionGrazingCosine = 1e-6;

// The start of a ray of unit direction d crossing a face at `on` (inward:
// its inward normal, along an axis): `offset` outside the face, up the ray
// by the climb the start's rounded height over the face holds, so that the
// ray crosses the face where it was drawn. Rounded as the host rounds it.
vec3 emission_start(vec3 on, vec3 d, vec3 inward, float offset) {
    precise vec3 out_point = on - inward * offset;
    precise float along = d.x * inward.x + d.y * inward.y + d.z * inward.z;
    if (!(along > kEmissionGrazingCosine)) return out_point;
    precise vec3 rise = on - out_point;
    precise float climb = (rise.x * inward.x + rise.y * inward.y + rise.z * inward.z) / along;
    precise vec3 lateral = d - inward * along;
    precise vec3 start = out_point - lateral * climb;
    return start;
}

// A sky photon's start on the box: a face chosen by area with ua, the
// position from (ub, uc), a cosine-weighted direction about the face's
// inward normal from (ud, ue), the start up the ray outside the face.
EmissionPlaneSample sample_sky_emission_plane(vec3 box_min, vec3 box_max, float ua, float ub, float uc, float ud,
                                              float ue) {
    EmissionPlaneSample s;
    float dx = box_max.x - box_min.x;
    float dy = box_max.y - box_min.y;
    float dz = box_max.z - box_min.z;
    float top = dx * dy;
    float side_x = dz * dy;
    float side_y = dz * dx;
    float total = top + 2.0 * side_x + 2.0 * side_y;
    s.area_ratio = top > 0.0 ? total / top : 0.0;
    float a = total * ua;
    vec3 on;
    vec3 inward;
    if (top > a || total <= 0.0) {
        on = vec3(box_min.x + dx * ub, box_min.y + dy * uc, box_max.z);
        inward = vec3(0.0, 0.0, -1.0);
    } else {
        float y = box_min.y + dy * ub;
        float z = box_min.z + dz * uc;
        if (a < side_x + top) {
            on = vec3(box_min.x, y, z);
            inward = vec3(1.0, 0.0, 0.0);
        } else if (a < 2.0 * side_x + top) {
            on = vec3(box_max.x, y, z);
            inward = vec3(-1.0, 0.0, 0.0);
        } else {
            float x = box_min.x + dx * ub;
            if (a >= 2.0 * side_x + top + side_y) {
                on = vec3(x, box_max.y, z);
                inward = vec3(0.0, -1.0, 0.0);
            } else {
                on = vec3(x, box_min.y, z);
                inward = vec3(0.0, 1.0, 0.0);
            }
        }
    }
    vec3 local = sample_cosine_hemisphere(ud, ue);
    s.direction = vec3_normalize(to_world(make_frame(inward), local));
    s.origin = emission_start(on, s.direction, inward, emission_plane_offset(box_min, box_max));
    return s;
}

// A sun photon's start on the box for the unit travel direction t: a face
// the light enters through, chosen with ua by its projected area, the start
// up the ray outside the face.
EmissionPlaneSample sample_sun_emission_plane(vec3 box_min, vec3 box_max, vec3 t, float ua, float ub, float uc) {
    EmissionPlaneSample s;
    float dx = box_max.x - box_min.x;
    float dy = box_max.y - box_min.y;
    float dz = box_max.z - box_min.z;
    float pt = dx * dy * abs(t.z);
    float px = abs(t.x) * dy * dz;
    float py = abs(t.y) * dx * dz;
    float total = pt + px + py;
    s.area_ratio = dx * dy > 0.0 ? total / (dx * dy) : 0.0;
    float a = total * ua;
    vec3 on;
    vec3 inward;
    if (pt > a || total <= 0.0) {
        on = vec3(box_min.x + dx * ub, box_min.y + dy * uc, box_max.z);
        inward = vec3(0.0, 0.0, -1.0);
    } else {
        float z = box_min.z + dz * uc;
        if (pt + px > a) {
            on = vec3(t.x < 0.0 ? box_max.x : box_min.x, box_min.y + dy * ub, z);
            inward = vec3(t.x < 0.0 ? -1.0 : 1.0, 0.0, 0.0);
        } else {
            on = vec3(box_min.x + dx * ub, t.y < 0.0 ? box_max.y : box_min.y, z);
            inward = vec3(0.0, t.y < 0.0 ? -1.0 : 1.0, 0.0);
        }
    }
    s.direction = t;
    s.origin = emission_start(on, t, inward, emission_plane_offset(box_min, box_max));
    return s;
}

// What photon emission reads of the scene.
struct EmissionSceneView {
    SpectralParamsView params;
    vec3 sun_direction;  // unit vector towards the sun
    int sun_spectral_offset;
    SkyView sky;
    int num_repetitions;
    float scene_x_size;
    float scene_y_size;
    vec3 bounds_min;
    vec3 bounds_max;
};

bool repetitive(EmissionSceneView scene) {
    return scene.num_repetitions > 0 && scene.scene_x_size > 0.0 && scene.scene_y_size > 0.0;
}

struct PhotonStart {
    vec3 origin;
    vec3 direction;  // unit travel direction
    float weight;
    bool from_sun;
    bool repetitive;
    int repetitions;
    vec3 up;            // a sky photon's sky direction
    float source_scale;  // what the source's band value is multiplied by
};

float sun_irradiance(SpectralParamsView params, int offset, int band) { return band_value(params, offset, band); }

// One band of the photon's spectrum: the sun's irradiance or the sky's
// radiance from where the photon comes, scaled as at emission.
float photon_spectrum(EmissionSceneView scene, PhotonStart start, int band) {
    float source = start.from_sun ? sun_irradiance(scene.params, scene.sun_spectral_offset, band)
                                  : sky_radiance(scene.params, scene.sky, start.up, band);
    return source * start.source_scale;
}

// Starts photon `index` (seeding `stream` from it): the sun with
// sun_probability (always without a sky), else the sky. False when there is
// no band or the chosen source cannot emit (the sun within 0.01 of the
// horizon or with probability 0; the sky with sun probability 1). The host
// divides the double total_weight; the float here rounds the same quotient.
// In a repetitive scene the photon starts emission_plane_offset (0.1 near the
// origin) above the scene top and crosses
// the top uniformly over the tile, whatever the measurement plane.
bool emit_photon(EmissionSceneView scene, uvec2 index, float extent_x, float extent_y, float total_weight,
                 float sun_probability, int band_count, inout Pcg32 stream, out PhotonStart start) {
    start = PhotonStart(vec3(0.0), vec3(0.0), 0.0, false, false, 0, vec3(0.0), 0.0);
    if (band_count <= 0) return false;
    stream = photon_stream(index);
    start.repetitive = repetitive(scene);
    start.repetitions = scene.num_repetitions;
    float top = scene.bounds_max.z;
    precise float start_z = top + emission_plane_offset(scene.bounds_min, scene.bounds_max);
    // Height over the top as the single-precision difference the start
    // height holds, so the photon crosses the top inside the tile.
    precise float rise = start_z - top;

    bool from_sun = true;
    if (any_sky(scene.sky)) {
        from_sun = sun_probability > next_float(stream);
    } else {
        sun_probability = 1.0;
    }

    if (from_sun) {
        vec3 d = scene.sun_direction;
        if (!(d.z >= 0.01) || !(sun_probability > 0.0)) return false;
        start.from_sun = true;
        start.direction = -d;
        if (start.repetitive) {
            float u1 = next_float(stream);
            float u2 = next_float(stream);
            float h = rise / d.z;
            start.origin = vec3(u1 * extent_x + d.x * h, u2 * extent_y + d.y * h, start_z);
            start.source_scale = abs(d.z);
        } else {
            float u1 = next_float(stream);
            float u2 = next_float(stream);
            float u3 = next_float(stream);
            EmissionPlaneSample s = sample_sun_emission_plane(scene.bounds_min, scene.bounds_max, -d, u3, u2, u1);
            start.origin = s.origin;
            start.direction = s.direction;
            start.source_scale = s.area_ratio;
        }
        start.weight = total_weight / sun_probability;
        return true;
    }

    if (!(sun_probability < 1.0)) return false;
    float u1 = next_float(stream);
    float u2 = next_float(stream);
    start.source_scale = kPiF;
    if (start.repetitive) {
        vec3 drawn = sample_cosine_hemisphere(u1, u2);
        start.direction = vec3(drawn.x, drawn.y, -drawn.z);
        // The light comes from the sky against the travel direction.
        start.up = -start.direction;
        float u3 = next_float(stream);
        float u4 = next_float(stream);
        // A horizontal draw (z = 0) would put the start at infinity.
        float h = drawn.z > 0.0 ? rise / drawn.z : 0.0;
        start.origin = vec3(u3 * extent_x - drawn.x * h, u4 * extent_y - drawn.y * h, start_z);
    } else {
        float u3 = next_float(stream);
        float u4 = next_float(stream);
        float u5 = next_float(stream);
        EmissionPlaneSample s = sample_sky_emission_plane(scene.bounds_min, scene.bounds_max, u5, u4, u3, u2, u1);
        start.origin = s.origin;
        start.direction = s.direction;
        start.up = -s.direction;
        start.source_scale *= s.area_ratio;
    }
    start.weight = total_weight / (1.0 - sun_probability);
    return true;
}

#endif
