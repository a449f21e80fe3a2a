// The device records of a TurbidField (core/device/turbid_field_records.h)
// made from the host field, and the map of scene instances to field owners.
#pragma once

#include "core/device/turbid_field_records.h"
#include "turbid/turbid_field.h"

#include <cstdint>
#include <vector>

namespace orvik::backend {

static_assert(DeviceTurbidFieldCell{}.parent == turbid::kTurbidFieldNoParent);

// One record per cell, in cell order.
std::vector<DeviceTurbidFieldCell> make_device_field_cells(const turbid::TurbidField& field);

// One record per owner, in owner order; the cell range is written only
// when the field has one offset more than owners. std::invalid_argument
// "Turbid field has too many cells for device owner ranges" when the cells
// or an offset pass kDeviceTurbidFieldCellLimit, where a float range
// would round.
std::vector<DeviceTurbidFieldBounds> make_device_field_bounds(const turbid::TurbidField& field);

// The field owner each of the scene's instances belongs to, -1 for none:
// every part of an owner's scene relation (same instance and model id)
// whose backend instance is in range. std::runtime_error "Turbid field
// owner has no authoritative scene relation. No fallback was performed."
// for an owner without a relation or with relation id 0.
std::vector<std::int32_t> make_field_instance_map(const turbid::TurbidField& field,
                                                  const turbid::TurbidSceneRelations& relations,
                                                  std::uint32_t instances);

}  // namespace orvik::backend
