// Case and result records of the texture-sampling twins, read by C++ and
// GLSL alike. The program reads the tables from bindings 2 to 8: property
// fields, texture records, texels, texture wavelengths, spectral table,
// surface closures, thermal closures.
#ifndef ORVIK_TESTS_TEXTURE_TWIN_RECORDS_H
#define ORVIK_TESTS_TEXTURE_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::uint;
using glsl::vec4;
#endif

struct TextureCase {
    vec4 uv_position;   // u, v, world x, world y
    vec4 derivatives;   // dudx, dvdx, dudy, dvdy
    vec4 footprint_xy;  // dp/dx x, y, dp/dy x, y
    int field;          // resolved as quantity, spectral and scalar
    uint quantity;
    float wavelength_nm;
    uint has_uv;
    int texture;  // sampled directly: channel at the footprint's level and at `level`
    int channel;
    int level;
    int field_count;
};

struct TextureResult {
    float spectral_value;
    uint spectral_valid;
    float scalar_value;
    uint scalar_valid;
    float lambda;
    float sample_value;
    uint sample_valid;
    float level_value;
    uint level_valid;
    uint unused[3];
};

#ifdef __cplusplus
static_assert(sizeof(TextureCase) == 80 && sizeof(TextureResult) == 48);
}  // namespace orvik::vulkan::twins
#endif

#endif
