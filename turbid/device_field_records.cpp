#include "turbid/device_field_records.h"

#include <algorithm>
#include <stdexcept>

namespace orvik::backend {

std::vector<DeviceTurbidFieldCell> make_device_field_cells(const turbid::TurbidField& field) {
    std::vector<DeviceTurbidFieldCell> cells;
    cells.reserve(field.cells.size());
    for (const turbid::TurbidFieldCell& c : field.cells) {
        cells.push_back({static_cast<std::uint32_t>(c.path), static_cast<std::uint32_t>(c.path >> 32), c.parent,
                         c.owner, c.depth, c.sample_count});
    }
    return cells;
}

std::vector<DeviceTurbidFieldBounds> make_device_field_bounds(const turbid::TurbidField& field) {
    const bool past_limit = std::any_of(field.owner_cell_offsets.begin(), field.owner_cell_offsets.end(),
                                        [](std::uint64_t offset) { return offset > kDeviceTurbidFieldCellLimit; });
    if (field.cells.size() > kDeviceTurbidFieldCellLimit || past_limit) {
        throw std::invalid_argument("Turbid field has too many cells for device owner ranges");
    }
    const std::size_t owners = field.owner_bounds.size();
    const bool ranges = field.owner_cell_offsets.size() == owners + 1;
    std::vector<DeviceTurbidFieldBounds> bounds(owners);
    for (std::size_t i = 0; i < owners; ++i) {
        DeviceTurbidFieldBounds& b = bounds[i];
        for (int axis = 0; axis < 3; ++axis) {
            b.min[axis] = field.owner_bounds[i].min[axis];
            b.max[axis] = field.owner_bounds[i].max[axis];
        }
        if (ranges) {
            b.first_cell = static_cast<float>(field.owner_cell_offsets[i]);
            b.end_cell = static_cast<float>(field.owner_cell_offsets[i + 1]);
        }
    }
    return bounds;
}

}  // namespace orvik::backend
