// The reflectance and transmittance a face takes from the caller's optics,
// the twin of core/shading/face_optics.h.
#ifndef ORVIK_LIB_FACE_OPTICS_GLSL
#define ORVIK_LIB_FACE_OPTICS_GLSL

struct FaceOptics {
    float reflectance;
    float transmittance;
};

// R clamped to [0, 1], then T to [0, 1 - R]; a NaN passes through unchanged
// (GLSL's clamp leaves NaN undefined, so the comparisons are written out).
FaceOptics clamped_face_optics(float reflectance, float transmittance) {
    float r = reflectance < 0.0 ? 0.0 : (1.0 < reflectance ? 1.0 : reflectance);
    float ceiling = 1.0 - r;
    float t = transmittance < 0.0 ? 0.0 : (ceiling < transmittance ? ceiling : transmittance);
    return FaceOptics(r, t);
}

#endif
