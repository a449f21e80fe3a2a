// A read-only view of the compiled material tables of a scene, with the
// textures and per-primitive StateFields their fields read: everything the
// material functions need, as a handful of pointers and counts built per
// call.
#pragma once

#include <cstdint>

#include "core/shading/spectral_params.h"
#include "core/device/diffuse_surface_record.h"
#include "core/device/host_device.h"
#include "core/device/property_field.h"
#include "core/scene/material.h"
#include "core/scene/scene_tables.h"
#include "core/texture_resource.h"
#include "turbid/state_field_registry.h"

namespace orvik {

// The compiled tables and the spectral parameter table, as the material
// functions read them.
struct MaterialTablesView : CompiledMaterialView {
    SpectralParamsView params;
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
    // Returns the resolved record of a registered Surface material, or null
    // when the run resolved none for it (DiffuseSurfaceRecord).
    ORVIK_HD const DiffuseSurfaceRecord* diffuse_surface(const SceneMaterial& material) const {
        const std::int32_t i = material.closure_index;
        if (diffuse_surfaces == nullptr || i < 0 || i >= diffuse_surface_count) return nullptr;
        const DiffuseSurfaceRecord* r = diffuse_surfaces + i;
        const bool same =
            material.type == kMaterialRegisteredSurface && material.surface_model_id == r->surface_model_id;
        return same ? r : nullptr;
    }
    // Returns the kDiffuseSurfaceValueCount values of record r for band
    // `band` seen from the back face when `side`, or null for a band outside
    // the scene's (which the general path answers).
    ORVIK_HD const float* diffuse_surface_values(const DiffuseSurfaceRecord& r, std::int32_t band,
                                                 std::uint8_t side) const {
        if (band < 0 || band >= band_count) return nullptr;
        const std::int64_t at =
            r.values + (static_cast<std::int64_t>(side ? band_count : 0) + band) * kDiffuseSurfaceValueCount;
        return at >= 0 && at + kDiffuseSurfaceValueCount <= diffuse_value_count ? diffuse_values + at : nullptr;
    }
    // The resolved values of `material` for `band` and face `side`, or null
    // where the general path answers.
    ORVIK_HD const float* resolved_diffuse_values(const SceneMaterial& material, std::int32_t band,
                                                  std::uint8_t side) const {
        const DiffuseSurfaceRecord* r = diffuse_surface(material);
        return r != nullptr ? diffuse_surface_values(*r, band, side) : nullptr;
    }
};

}  // namespace orvik
