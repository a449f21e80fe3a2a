// The resident Turbid observation fields of a thermal or SIF backward
// image: the fields whose source kind is the emission mode, checked for
// residency and bands; one is bound as it is, several are merged into
// tables that live for the image call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <vulkan/vulkan.h>

#include "backends/vulkan/turbid/turbid_residency.h"
#include "turbid/device_field_records.h"
#include "turbid/scene_tables.h"

namespace orvik::vulkan {

class Buffer;

// A field of the image and its resident entry.
struct ObservationField {
    const turbid::TurbidField* field = nullptr;
    const VulkanTurbidFieldBuffers* entry = nullptr;
};

// The fields of the registry (ascending ids) whose source kind is `kind`
// (1 thermal, 2 SIF), each resolved against the scene's domains and states
// (the resolution's errors); a field of another kind is skipped without
// being resolved. std::runtime_error "Passive Turbid observation field is
// not resident. No fallback was performed." for a kept field without an
// entry holding its sources and instance map, "Passive Turbid observation
// bands do not match the sensor. No fallback was performed." for other
// band counts than `bands`.
std::vector<ObservationField> list_observation_fields(const turbid::TurbidSceneTables& tables,
                                                      const VulkanTurbidFieldTable& resident, uint8_t kind,
                                                      int32_t bands);

// What the merge reads of one listed field.
struct ObservationMergePart {
    const turbid::TurbidField* field = nullptr;
    uint32_t cell_count = 0;
    uint32_t owner_count = 0;
    uint32_t bands = 0;
    std::vector<int32_t> instance_map;  // read back from the field's entry
};

// The host tables of a merged set and the byte ranges of the copies that
// fill its bins and sources from each part's own Buffers, in part order.
struct ObservationMergePlan {
    std::vector<backend::DeviceTurbidFieldCell> cells;
    std::vector<backend::DeviceTurbidFieldBounds> bounds;
    std::vector<int32_t> instance_map;
    std::vector<VkBufferCopy> bin_copies;     // one per part
    std::vector<VkBufferCopy> source_copies;  // one per part, front and back alike
    uint64_t bin_bytes = 0;                   // cells x 1024
    uint64_t source_bytes = 0;                // bands x cells x 128
    uint32_t bands = 0;
    uint32_t owner_count = 0;
    uint32_t cell_count = 0;
    uint32_t instance_count = 0;
};

// The merge of two or more parts over `instances` scene instances: parent
// indices raised by the cells before the part, owners and the bounds' cell
// ranges likewise, instance maps joined. Refuses, before building anything:
// std::runtime_error "Resident Turbid observation domains have mismatched
// spectral bands. No fallback was performed."; "Vulkan merged Turbid
// observation <table> of <n> bytes exceeds native device indexing" for a
// table above `range_limit` (the device's maxStorageBufferRange); then "A
// backend instance belongs to multiple resident Turbid observation domains".
ObservationMergePlan plan_observation_merge(std::span<const ObservationMergePart> parts, uint32_t instances,
                                            uint64_t range_limit);

// The six tables bindings 24 to 29 take (cells, bounds, bins, front and back
// sources, instance map), or none; a merged set owns its Buffers.
struct ObservationTables {
    std::array<const Buffer*, 6> buffers{};
    std::array<std::shared_ptr<Buffer>, 6> merged;
    uint32_t bands = 0;
    uint32_t owner_count = 0;
    uint32_t cell_count = 0;
    uint32_t instance_count = 0;

    bool bound() const { return buffers[0] != nullptr; }
};

// The copies of every listed field's bins and both sources into the merged
// set, no barriers: the submit completes before the image's own.
void record_backward_optical_copies(VkCommandBuffer cmd, std::span<const ObservationField> fields,
                                    const ObservationMergePlan& plan, const ObservationTables& merged);

}  // namespace orvik::vulkan
