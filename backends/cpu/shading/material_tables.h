// A read-only view of the compiled material tables of a scene, with the
// textures and per-primitive StateFields their fields read: everything the
// CPU material functions need, as a handful of pointers and counts built per
// call.
#pragma once

#include <cstdint>

#include "backends/cpu/shading/spectral_params.h"
#include "core/device/host_device.h"
#include "core/device/property_field.h"
#include "core/scene_material.h"
#include "core/texture_resource.h"
#include "turbid/state_field_registry.h"

namespace orvik {

struct TextureTablesView {
    const TextureResource* resources = nullptr;
    std::int32_t resource_count = 0;
    const float* values = nullptr;
    std::int64_t value_count = 0;
    const float* wavelengths = nullptr;
    std::int64_t wavelength_count = 0;
    const std::uint8_t* validity = nullptr;
    std::int64_t validity_count = 0;
};

struct StateFieldTablesView {
    const turbid::StateFieldResource* resources = nullptr;
    std::int32_t resource_count = 0;
    const float* values = nullptr;
    std::int64_t value_count = 0;
};

struct MaterialTablesView {
    SpectralParamsView params;
    const PropertyField* fields = nullptr;
    std::int32_t field_count = 0;
    const SurfaceClosure* surface_closures = nullptr;
    std::int32_t surface_closure_count = 0;
    const ThermalClosure* thermal_closures = nullptr;
    std::int32_t thermal_closure_count = 0;
    TextureTablesView textures;
    StateFieldTablesView state_fields;
    std::int32_t band_count = 0;
    const float* band_wavelengths_nm = nullptr;  // may be shorter than band_count
    std::int32_t band_wavelength_count = 0;
    // Set when the scene's field-program requirements are installed with the
    // constant profile: type-14 materials then read the parameter table
    // directly.
    std::uint8_t constant_profile = 0;
    // Field of the published per-primitive temperatures (scalar, quantity 5),
    // -1 when none is published.
    std::int32_t published_temperature_field = -1;

    // Returns field i, or null when it is outside the table.
    ORVIK_HD const PropertyField* field(std::int32_t i) const {
        return (fields != nullptr && i >= 0 && i < field_count) ? fields + i : nullptr;
    }
    // Returns surface closure i, or null when outside the table.
    ORVIK_HD const SurfaceClosure* surface_closure(std::int32_t i) const {
        return (surface_closures != nullptr && i >= 0 && i < surface_closure_count) ? surface_closures + i : nullptr;
    }
    // Returns thermal closure i, or null when outside the table.
    ORVIK_HD const ThermalClosure* thermal_closure(std::int32_t i) const {
        return (thermal_closures != nullptr && i >= 0 && i < thermal_closure_count) ? thermal_closures + i : nullptr;
    }
    // Returns the wavelength of a band in nm, 0 when the scene has none for it.
    ORVIK_HD float band_wavelength(std::int32_t band) const {
        return (band_wavelengths_nm != nullptr && band >= 0 && band < band_wavelength_count) ? band_wavelengths_nm[band]
                                                                                               : 0.0f;
    }
};

}  // namespace orvik
