// Which vegetation crown a stretch of a microwave ray lies in, decided by
// where the ray is rather than by counting the crown faces it has met: a
// count goes wrong for good where a face is met twice at one point (two
// crowns' shared face, a face on a tile wall met again after the wrap) or
// where one of two coincident faces is passed unseen, while the first face
// ahead always tells on which side of it the ray is. Crowns are closed
// meshes whose faces' normals (cross(v1 - v0, v2 - v0)) point out of them.
// The GLSL twin is shaders/lib/microwave_crowns.glsl.
#pragma once

#include <cstdint>

#include "core/device/host_device.h"

namespace orvik {

struct MicrowaveCrownStep {
    int32_t stretch = -1;  // crown class of the stretch up to the hit, -1 none
    int32_t after = -1;    // crown class past the hit
};

// The stretch up to a hit on a face of crown class `hit_crown` (-1: the hit
// is no crown's, or there is no hit) lies in that crown when the ray meets
// the face from the side its normal points to (`back_face`: the ray leaves
// the crown there); otherwise the ray is where it was (`current`: entering
// a crown, it may still be in a touching crown of the same class). Past a
// crown face the ray is in the crown it enters, or in none.
ORVIK_HD inline MicrowaveCrownStep microwave_crown_step(int32_t current, int32_t hit_crown, bool back_face) {
    MicrowaveCrownStep step;
    step.stretch = hit_crown >= 0 && back_face ? hit_crown : current;
    step.after = hit_crown < 0 ? current : (back_face ? -1 : hit_crown);
    return step;
}

}  // namespace orvik
