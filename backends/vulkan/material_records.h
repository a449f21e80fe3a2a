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

namespace orvik::vulkan {

// The property-field records in table order, and one surface-closure record
// per closure with the slots of its kind.
std::pair<std::vector<DevicePropertyField>, std::vector<DeviceSurfaceClosure>> pack_property_and_surface_records(
    const std::vector<PropertyField>& fields, const std::vector<SurfaceClosure>& closures);

std::vector<DeviceThermalClosure> pack_thermal_closure_records(const std::vector<ThermalClosure>& closures);

BackwardOpticalMaterialRecord pack_backward_optical_material(const SceneMaterial& material);

}  // namespace orvik::vulkan
