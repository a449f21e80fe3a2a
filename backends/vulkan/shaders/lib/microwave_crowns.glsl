// Which crown a stretch of a microwave ray lies in, by where the ray is: the
// twin of core/transport/microwave_crowns.h.
#ifndef ORVIK_LIB_MICROWAVE_CROWNS_GLSL
#define ORVIK_LIB_MICROWAVE_CROWNS_GLSL

struct MicrowaveCrownStep {
    int stretch;  // crown class of the stretch up to the hit, -1 none
    int after;    // crown class past the hit
};

MicrowaveCrownStep microwave_crown_step(int current, int hit_crown, bool back_face, bool inward) {
    bool leaving = back_face != inward;
    int stretch = hit_crown >= 0 && leaving ? hit_crown : current;
    int after = hit_crown < 0 ? current : (leaving ? -1 : hit_crown);
    return MicrowaveCrownStep(stretch, after);
}

#endif
