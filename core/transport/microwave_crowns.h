// Which vegetation crown a stretch of a microwave ray lies in, decided by
// where the ray is rather than by counting the crown faces it has met: a
// count goes wrong for good where a face is met twice at one point (two
// crowns' shared face, a face on a tile wall met again after the wrap) or
// where one of two coincident faces is passed unseen, while the first face
// ahead always tells on which side of it the ray is. Crowns are closed
// meshes wound either way: the host finds each placed crown's winding from
// its signed volume (inward_crown_instances), so that a face's normal
// (cross(v1 - v0, v2 - v0)) turned by it points out of the crown. The GLSL
// twin is shaders/lib/microwave_crowns.glsl.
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
// the face from inside the crown, leaving it: on the face's back
// (`back_face`: the ray runs along the face's normal) when the crown is
// wound outward, on its front when it is wound inward (`inward`).
// Otherwise the ray is where it was (`current`: entering a crown, it may
// still be in a touching crown of the same class). Past a crown face the
// ray is in the crown it enters, or in none.
ORVIK_HD inline MicrowaveCrownStep microwave_crown_step(int32_t current, int32_t hit_crown, bool back_face,
                                                        bool inward) {
    const bool leaving = back_face != inward;
    MicrowaveCrownStep step;
    step.stretch = hit_crown >= 0 && leaving ? hit_crown : current;
    step.after = hit_crown < 0 ? current : (leaving ? -1 : hit_crown);
    return step;
}

}  // namespace orvik
