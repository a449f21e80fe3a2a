// The microwave launches' device records: the 280-byte parameter block, the
// 96-byte material record, the 52-byte per-pixel hit record and the seeding
// of the per-pixel random states. The host writes them, the microwave
// programs read them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/device/host_device.h"
#include "core/device/scene_records.h"
#include "core/microwave_kinds.h"
#include "core/shading/pcg32.h"

namespace orvik::optix::programs {

struct MicrowaveLaunchParams {
    std::uint64_t film;
    std::int32_t width;
    std::int32_t height;
    std::int32_t n_channels;
    float bottom_height;  // the scene's domain minimum z: its geometry lies up to top_height
    std::uint64_t ias_handle;
    std::uint64_t materials;
    std::int32_t material_count;
    std::int32_t zero1;
    std::uint64_t material_map;
    float frequency;
    float wavelength;
    float air_temperature;
    float atm_tau;
    SensorDescription sensor;
    std::int32_t max_depth;
    std::int32_t spp;
    std::uint64_t sums;  // f32 x 4 per pixel carried between passes, or 0 for one pass
    std::uint64_t hits;
    std::uint64_t rngs;
    std::int32_t pixels;
    std::int32_t first_row;  // the passes are rows of a sample: launch row y is image row first_row + y
    // u8 per instance, 1 for a crown wound inward (inward_crown_instances);
    // 0 when no crown is wound inward.
    std::uint64_t crown_inward;
    std::int32_t first_sample;  // of this pass: the samples run in passes
    float tile_x;
    float tile_y;
    float top_height;
    std::int32_t num_repetitions;
    std::int32_t pass_samples;
};
static_assert(sizeof(MicrowaveLaunchParams) == 280, "the microwave block is 280 bytes");
static_assert(offsetof(MicrowaveLaunchParams, sensor) == 72, "the sensor follows the scalars");
static_assert(offsetof(MicrowaveLaunchParams, max_depth) == 208, "max_depth follows the sensor");
static_assert(offsetof(MicrowaveLaunchParams, hits) == 224, "hits at 224");
static_assert(offsetof(MicrowaveLaunchParams, pixels) == 240, "N at 240");
static_assert(offsetof(MicrowaveLaunchParams, tile_x) == 260, "the tile follows");
static_assert(offsetof(MicrowaveLaunchParams, num_repetitions) == 272, "repetitions at 272");

// One material; the words after the kind depend on it (soil: 9 parameters,
// the dielectric model code, RMS height and correlation length; vegetation:
// 8 parameters; trunk: 7), then the scattering tables of vegetation and
// trunks.
struct MicrowaveDeviceMaterial {
    std::int32_t kind;
    std::int32_t zero0;
    float words[9];            // 8 .. 43
    std::int32_t soil_model;   // 44
    float soil_rms_height;     // 48
    float soil_correlation;    // 52
    std::uint8_t zero1[8];     // 56 .. 63
    std::uint8_t tail[32];     // 64 .. 95
};
static_assert(sizeof(MicrowaveDeviceMaterial) == 96, "a device material is 96 bytes");

// The table fields of vegetation and trunk records overlay the soil words
// from offset 40.
struct MicrowaveTables {
    std::uint64_t mueller;
    std::uint64_t cdf_cts;
    std::uint64_t cdf_dphi;
    std::int32_t n_cti;
    std::int32_t n_cts;
    std::int32_t n_dphi;
    std::int32_t zero;
    std::uint64_t specular;
    std::int32_t n_cos;
    std::int32_t zero1;
};
inline constexpr std::size_t kMicrowaveTablesOffset = 40;
static_assert(kMicrowaveTablesOffset + sizeof(MicrowaveTables) == 96, "the tables end the record");

// The closest hit of a pixel's last trace.
struct MicrowaveHit {
    float t;
    float normal[3];  // unit, world, facing the ray
    std::int32_t material_id;
    std::int32_t instance;
    std::int32_t hit;
    std::int32_t back_face;  // the ray met the face's back: it ran along the normal cross(p1 - p0, p2 - p0)
    float reserved[5];
};
static_assert(sizeof(MicrowaveHit) == 52, "the hits buffer holds 52 bytes per pixel");

// The random state of pixel i.
ORVIK_HD inline Pcg32 microwave_pixel_stream(std::uint64_t pixel) {
    Pcg32 rng;
    rng.seed(17 * pixel + 31, 13 * pixel + 7);
    return rng;
}

// Speed of light over frequency (m).
ORVIK_HD inline float microwave_wavelength(float frequency) { return 2.998e8f / frequency; }

}  // namespace orvik::optix::programs
