// Packing of the compiled material tables and the scene's materials into the
// records the programs read (shaders/shared/material_records.h and
// optical_records.h). An empty table packs to one record of zeros, so that no
// buffer is ever empty.
#pragma once

#include <utility>
#include <vector>

#include "backends/vulkan/shaders/shared/material_records.h"
#include "backends/vulkan/shaders/shared/optical_records.h"
#include "core/device/property_field.h"
#include "core/scene/material.h"
#include "core/texture_registry.h"
#include "turbid/state_field_registry.h"

namespace orvik::vulkan {

// The property-field records in table order, and one surface-closure record
// per closure with the slots of its kind.
std::pair<std::vector<DevicePropertyField>, std::vector<DeviceSurfaceClosure>> pack_property_and_surface_records(
    const std::vector<PropertyField>& fields, const std::vector<SurfaceClosure>& closures);

std::vector<DeviceThermalClosure> pack_thermal_closure_records(const std::vector<ThermalClosure>& closures);

// One record per texture, in registry order.
std::vector<DeviceTextureRecord> pack_texture_records(const TextureRegistry& textures);

// The registry's texel values with every channel of an invalid texel (on
// any MIP level) replaced by a quiet NaN, which the samplers treat as absent.
std::vector<float> copy_texture_texels(const TextureRegistry& textures);

BackwardOpticalMaterialRecord pack_backward_optical_material(const SceneMaterial& material);

// Two ivec4 rows per StateField resource, as lib/material_closure.glsl reads
// them: value kind, quantity, domain, topology; value offset, elements,
// bands, 0. No resources pack to one zero row.
std::vector<glsl::ivec4> pack_state_field_rows(const turbid::StateFieldResource* resources, int32_t count);

}  // namespace orvik::vulkan
