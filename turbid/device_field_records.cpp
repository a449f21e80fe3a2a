/*
 * Flattens a host field into records for the device and maps scene instances to the field's
 * owners. Cells and owner bounds keep their host order, so the indices in the records still apply.
 * The instance map joins field owners to scene relations by instance and model id, then relations
 * to their parts by owner id.
 */
#include "turbid/device_field_records.h"

#include "turbid/scene_relations.h"

#include <algorithm>
#include <stdexcept>

namespace orvik::backend {

std::vector<DeviceTurbidFieldCell> make_device_field_cells(const turbid::TurbidField& field) {
    std::vector<DeviceTurbidFieldCell> cells;
    cells.reserve(field.cells.size());
    for (const turbid::TurbidFieldCell& c : field.cells) {
        // The 64-bit path is split low word first: 0x100000002 becomes 2, then 1.
        cells.push_back({static_cast<std::uint32_t>(c.path), static_cast<std::uint32_t>(c.path >> 32), c.parent,
                         c.owner, c.depth, c.sample_count});
    }
    return cells;
}

std::vector<DeviceTurbidFieldBounds> make_device_field_bounds(const turbid::TurbidField& field) {
    // Offsets are tested as well as the cell count, since nothing here ties the last offset to the
    // number of cells.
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
        // Three owners need four offsets, owner 2 taking the last two; otherwise the range keeps
        // the record's defaults.
        if (ranges) {
            b.first_cell = static_cast<float>(field.owner_cell_offsets[i]);
            b.end_cell = static_cast<float>(field.owner_cell_offsets[i + 1]);
        }
    }
    return bounds;
}

std::vector<std::int32_t> make_field_instance_map(const turbid::TurbidField& field,
                                                  const turbid::TurbidSceneRelations& relations,
                                                  std::uint32_t instances) {
    std::vector<std::int32_t> map(instances, -1);
    for (std::uint32_t j = 0; j < field.owners.size(); ++j) {
        const turbid::TurbidSampleOwner& owner = field.owners[j];
        const auto relation = std::find_if(relations.owners.begin(), relations.owners.end(), [&](const auto& r) {
            return r.instance_id == owner.instance_id && r.model_id == owner.model_id;
        });
        // Id 0 is refused like a missing relation, before parts are matched by it.
        if (relation == relations.owners.end() || relation->owner_id == 0) {
            throw std::runtime_error(
                "Turbid field owner has no authoritative scene relation. No fallback was performed.");
        }
        for (const turbid::TurbidRelationPart& part : relations.parts) {
            if (part.owner_id != relation->owner_id) continue;
            // With 4 instances, ids -1 and 4 are skipped. If two owners claim one instance, the
            // later owner stays in the map.
            if (part.backend_instance_id >= 0 && std::uint64_t(part.backend_instance_id) < instances) {
                map[part.backend_instance_id] = static_cast<std::int32_t>(j);
            }
        }
    }
    return map;
}

}  // namespace orvik::backend
