// The flat records into which a device backend copies a TurbidField: one
// per cell (bins apart), one per owner with its bounds and cell range, and
// 32 bins per cell. Little-endian, fixed sizes; the device programs read
// them by offset.
#pragma once

#include "turbid/turbid_field.h"

#include <cstdint>
#include <vector>

namespace orvik::backend {

struct DeviceTurbidFieldCell {
    std::uint32_t path_low = 0;
    std::uint32_t path_high = 0;
    std::uint32_t parent = turbid::kTurbidFieldNoParent;
    std::uint32_t owner = 0;
    std::uint32_t depth = 0;
    std::uint32_t sample_count = 0;
};
static_assert(sizeof(DeviceTurbidFieldCell) == 24);

// The cell range travels as f32 beside the bounds: exact up to
// kDeviceTurbidFieldCellLimit cells.
struct DeviceTurbidFieldBounds {
    float min[3] = {0.0f, 0.0f, 0.0f};
    float first_cell = 0.0f;
    float max[3] = {0.0f, 0.0f, 0.0f};
    float end_cell = 0.0f;
};
static_assert(sizeof(DeviceTurbidFieldBounds) == 32);

// Eight floats whose first two multiply to the bin's source sum; the rest
// belong to the backend that assembles them.
struct DeviceTurbidFieldBin {
    float values[8] = {};
};
static_assert(sizeof(DeviceTurbidFieldBin) == 32);

// 2^24: the largest count below which every integer is a float.
inline constexpr std::uint64_t kDeviceTurbidFieldCellLimit = std::uint64_t(1) << 24;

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
