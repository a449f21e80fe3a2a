// Events that the mesh and turbid backward bodies share: the emission of a
// surface hit (SIF of the hit face, black-body radiance), the radiance a
// path finds where it escapes, and the scattering step at a registered
// Surface (direction sample, throughput update, Russian roulette).
#pragma once

#include "backends/cpu/transport/backward/backward_mesh.h"
#include "backends/cpu/shading/camera.h"
#include "backends/cpu/shading/pcg32.h"
#include "backends/cpu/shading/shading_context.h"

#include <cstdint>

namespace orvik::embree {

// The start of one backward sample.
struct BackwardSampleStart {
    bool valid = false;  // false: the sensor type has no camera model, nothing is traced
    uint64_t pixel = 0;  // y x width + x
    Vec3f origin;
    Vec3f direction;  // unit
    Pcg32 rng;        // the sample's stream after the start's draws
    RayDifferential differential;  // neighbour rays for the first hit's texture footprint
};

// Starts sample `pass` of pixel (x, y): seeds its stream from pixel and
// pass, draws the pixel jitter and makes the camera ray (and, when the
// compiler asked for footprints, its neighbour rays); follows the terrain
// when the sensor does; resets the tally (throughput 1, or the radiometer's
// weight after its direction draw) and moves the origin into the repetitive
// tile. The tally is untouched when the start is not valid.
BackwardSampleStart start_backward_sample(const BackwardMeshScene& view, int32_t x, int32_t y, int32_t pass,
                                          int32_t bands, const OpticalOutputSelection& outputs, SampleTally& sample);

// Writes the footprint of the camera ray's differentials onto the first hit
// (texture-coordinate and world-xy derivatives); leaves the hit as it is when
// the differentials or their projection are not valid.
void apply_first_hit_footprint(const RayDifferential& differential, ClosestHit& hit);

// Returns true for a material of the four registered Surface models that
// the backward tracers shade.
bool is_field_surface(const SceneMaterial& material);

// Adds, in SIF-only mode when the scene's SIF bands are the image's, the
// fluorescence of the hit face times the throughput to every band
// (emission component, scattering order `order`).
void add_hit_fluorescence(const BackwardMeshScene& view, const ClosestHit& hit, const ShadingContext& site,
                          int32_t bands, int32_t order, const OpticalOutputSelection& outputs, SampleTally& sample);

// Adds, in thermal mode, the black-body emission of the hit times the
// throughput: the primitive's temperature when the scene gives one, else the
// material's sunlit or shaded temperature by a shadow ray towards the sun
// through `occlusion` when it carries the pair, else its single temperature;
// times the emissivity of each band (the primitive's when given).
void add_hit_thermal_emission(const BackwardMeshScene& view, const MediumBoundaryScene& occlusion,
                              const SceneMaterial& material, const ClosestHit& hit, const ShadingContext& site,
                              int32_t bands, int32_t order, const OpticalOutputSelection& outputs, SampleTally& sample);

// Returns the radiance in band `band` that a path escaping along unit d
// after `depth` scattering events receives: the sun's irradiance over its
// disk for a camera ray into the disk in optical mode (0.9806097 of it for a
// radiometer), 0 in SIF-only mode, else the sky's radiance.
double escape_radiance(const BackwardMeshScene& view, Vec3f d, int32_t depth, int32_t band);

// One scattering step at a material seen from local direction wo: draws
// three numbers (and one for Russian roulette from depth rr_depth), samples
// a registered Surface's lobe (other materials give the normal and zero
// reflectance), multiplies every band's throughput by f |cos| / pdf and
// writes the local direction wi. Returns false when the path ends (density
// below 1e-8, a grazing direction, every band at most 1e-6, or roulette).
bool scatter_at_surface(const BackwardMeshScene& view, const SceneMaterial& material, const ShadingContext& site,
                        bool has_hit, uint8_t side, Vec3f wo, int32_t bands, int32_t depth, int32_t rr_depth,
                        Pcg32& rng, SampleTally& sample, Vec3f& wi);

}  // namespace orvik::embree
