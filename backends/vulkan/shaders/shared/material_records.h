// The compiled material tables as the programs read them: one 32-byte record
// per PropertyField, SurfaceClosure and ThermalClosure and one 80-byte record
// per texture, packed by
// backends/vulkan/scene/material_records.h. Read by C++ and GLSL alike
// (core/device/shared_record.h).
#ifndef ORVIK_SHADERS_SHARED_MATERIAL_RECORDS_H
#define ORVIK_SHADERS_SHARED_MATERIAL_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan {
using glsl::uint;
#endif

struct DevicePropertyField {
    uint source;      // 0 constant, 1 texture, 2 StateField
    uint value_type;  // 1 spectral, 0 scalar
    uint quantity;
    int offset;  // spectral offset, texture or StateField resource; negative: the constant
    uint count;  // bands or texture channels
    float constant;
    int fallback_field;  // -1 for none
    uint unused;
};

// The slots a closure of its kind uses, in the order its evaluation reads
// them: diffuse (front reflectance, back reflectance, transmittance, -1),
// RPV (rho0, k, theta, hotspot), water (weight, along, across, orientation)
// with the refractive index in `last`.
struct DeviceSurfaceClosure {
    int fields[4];
    int kind;
    int energy_policy;
    int radiation_field_extra;
    int last;
};

struct DeviceThermalClosure {
    int temperature_fields[3];
    int emissivity_field;
    uint three_temperature;  // 0 or 1
    uint unused[3];
};

// A TextureResource without its validity offset: invalid texels are quiet
// NaNs in the texel array instead. The world-to-texel rows are padded to
// four words each.
struct DeviceTextureRecord {
    int width;
    int height;
    int channels;
    int values_offset;
    int wavelengths_offset;  // -1 for none
    int wavelength_count;
    int mapping;
    int filter_mode;
    int wrap;
    int encoding;
    float outside_spectral_value;
    int mip_level_count;
    float world_to_texel_row0[4];  // a, b, c, 0
    float world_to_texel_row1[4];  // d, e, f, 0
};

#ifdef __cplusplus
static_assert(sizeof(DevicePropertyField) == 32 && sizeof(DeviceSurfaceClosure) == 32 &&
              sizeof(DeviceThermalClosure) == 32 && sizeof(DeviceTextureRecord) == 80);
}  // namespace orvik::vulkan
#endif

#endif
