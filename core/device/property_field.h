// The compiled material tables that every kernel reads.
//
// A material compiles to one SurfaceClosure and one ThermalClosure (same
// index in both tables); their slots name rows of the PropertyField table,
// and each row says where one parameter's value comes from: a block of the
// spectral parameter table, a constant, a texture or a per-primitive
// StateField. The records are plain words so that the GPU backends can upload
// them as they are.
#pragma once

#include "core/device/host_device.h"

#include <cstdint>

namespace orvik {

// PropertyField::source
inline constexpr std::uint32_t kFieldSourceConstant = 0;    // spectral block or own constant
inline constexpr std::uint32_t kFieldSourceTexture = 1;     // texture resource
inline constexpr std::uint32_t kFieldSourceStateField = 2;  // per-primitive StateField resource

// PropertyField::value_type
inline constexpr std::uint32_t kFieldValueScalar = 0;
inline constexpr std::uint32_t kFieldValueSpectral = 1;

// Property quantity codes.
namespace quantity {
inline constexpr std::int32_t kFrontReflectance = 1;
inline constexpr std::int32_t kBackReflectance = 2;
inline constexpr std::int32_t kTransmittance = 3;
inline constexpr std::int32_t kEmissivity = 4;
inline constexpr std::int32_t kTemperature = 5;
inline constexpr std::int32_t kRadiationFieldExtra = 6;
inline constexpr std::int32_t kRpvRho0 = 10;
inline constexpr std::int32_t kRpvK = 11;
inline constexpr std::int32_t kRpvTheta = 12;
inline constexpr std::int32_t kRpvHotspot = 13;
inline constexpr std::int32_t kWaterSpecularWeight = 14;
inline constexpr std::int32_t kWaterRoughnessAlong = 15;
inline constexpr std::int32_t kWaterRoughnessAcross = 16;
inline constexpr std::int32_t kWaterOrientationDeg = 17;
inline constexpr std::int32_t kWaterRefractiveIndex = 18;
}  // namespace quantity

struct PropertyField {
    std::uint32_t source = kFieldSourceConstant;
    std::uint32_t value_type = kFieldValueSpectral;
    std::uint32_t quantity = 0;
    std::int32_t offset = -1;  // table offset, texture index or StateField resource; -1: use `constant`
    std::uint32_t count = 1;   // bands of the block, texture channels or resource bands
    float constant = 0.0f;
    std::int32_t fallback_field = -1;  // constant field used where a texture has no value
};
static_assert(sizeof(PropertyField) == 7 * 4);

// SurfaceClosure slot numbers.
namespace surface_slot {
inline constexpr int kFrontReflectance = 0;
inline constexpr int kBackReflectance = 1;
inline constexpr int kTransmittance = 2;
inline constexpr int kEnergyPolicy = 3;  // a value, not a field index
inline constexpr int kRpvFirst = 4;      // quantities 10 to 13 in slots 4 to 7
inline constexpr int kWaterFirst = 8;    // quantities 14 to 18 in slots 8 to 12
inline constexpr int kKind = 13;         // a value, not a field index
inline constexpr int kRadiationFieldExtra = 14;
inline constexpr int kCount = 15;
}  // namespace surface_slot

// SurfaceClosure kinds (slot 13).
inline constexpr std::int32_t kClosureDiffuse = 0;  // diffuse reflection and transmission
inline constexpr std::int32_t kClosureRpv = 1;
inline constexpr std::int32_t kClosureWater = 2;

struct SurfaceClosure {
    std::int32_t slots[surface_slot::kCount];
};
static_assert(sizeof(SurfaceClosure) == 15 * 4);

struct ThermalClosure {
    std::int32_t temperature_fields[3];
    std::int32_t emissivity_field;
    std::uint8_t three_temperature;
    std::uint8_t padding[3];
};
static_assert(sizeof(ThermalClosure) == 5 * 4);

// Returns a closure with no optical model: every field slot -1, energy
// policy 0 and kind 0.
ORVIK_HD constexpr SurfaceClosure empty_surface_closure() {
    SurfaceClosure closure{};
    for (int i = 0; i < surface_slot::kCount; ++i) closure.slots[i] = -1;
    closure.slots[surface_slot::kEnergyPolicy] = 0;
    closure.slots[surface_slot::kKind] = 0;
    return closure;
}

// Returns a closure with no thermal model: four slots -1, flag 0.
ORVIK_HD constexpr ThermalClosure empty_thermal_closure() { return ThermalClosure{{-1, -1, -1}, -1, 0, {0, 0, 0}}; }

}  // namespace orvik
