/*
 * Gathers the six resident tables that a thermal or SIF image reads from the Turbid fields of its
 * own source kind. collect_observation_fields drives the work: it lists the matching fields, lends
 * out the buffers of a single one, and for several plans a merge on the host, uploads the cells,
 * bounds and instance map, and has the device copy bins and sources. The parts, the listed fields
 * and the plan's copy ranges share one order, which the copies rely on. Planning refuses sizes and
 * band counts before a merged buffer is made. Other emission modes, or no matching field, give
 * unbound tables.
 */
#include "backends/vulkan/transport/optical_observation.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_manager.h"

namespace orvik::vulkan {

namespace {

// 32 bins of 32 bytes make 1024 bytes per cell, the factor behind bin_bytes.
constexpr uint64_t kBinBytesPerCell = sizeof(backend::DeviceTurbidFieldBin) * turbid::kTurbidFieldBinCount;
// One band of one cell's 32 bins, front or back.
constexpr uint64_t kSourceBytesPerCellBand = sizeof(float) * turbid::kTurbidFieldBinCount;

// a x b, or the largest u64 when it does not fit: a size past every limit.
uint64_t saturating_product(uint64_t a, uint64_t b) {
    // The wrapped product is dropped on overflow, because a wrapped size could look small enough
    // to pass check_merged_range.
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

void check_merged_range(const char* table, uint64_t bytes, uint64_t limit) {
    if (bytes > limit) {
        throw std::runtime_error(std::string("Vulkan merged Turbid observation ") + table + " of " +
                                 std::to_string(bytes) + " bytes exceeds native device indexing");
    }
}

}  // namespace

std::vector<ObservationField> list_observation_fields(const turbid::TurbidSceneTables& tables,
                                                      const VulkanTurbidFieldTable& resident, uint8_t kind,
                                                      int32_t bands) {
    std::vector<ObservationField> listed;
    for (const uint64_t id : tables.fields.field_ids()) {
        // A field the image would skip is not resolved: a stale field of the
        // other kind cannot fail the image.
        if (tables.fields.find(id).spectral_source_kind != kind) continue;
        const turbid::TurbidField& field = tables.fields.resolve_by_id(id, tables.domains, tables.states);
        const auto entry = resident.find(id);
        // An entry that lacks one of the sources or the instance map counts as not resident, the
        // same as no entry.
        if (entry == resident.end() || entry->second.spectral_source_front == nullptr ||
            entry->second.spectral_source_back == nullptr || entry->second.instance_map == nullptr) {
            throw std::runtime_error("Passive Turbid observation field is not resident. No fallback was performed.");
        }
        if (static_cast<int64_t>(entry->second.spectral_band_count) != bands) {
            throw std::runtime_error(
                "Passive Turbid observation bands do not match the sensor. No fallback was performed.");
        }
        listed.push_back({&field, &entry->second});
    }
    return listed;
}

ObservationMergePlan plan_observation_merge(std::span<const ObservationMergePart> parts, uint32_t instances,
                                            uint64_t range_limit) {
    ObservationMergePlan plan;
    // The first part sets the band count that the others must equal; no parts give a plan without
    // cells or owners.
    plan.bands = parts.empty() ? 0 : parts.front().bands;
    uint64_t cells = 0;
    uint64_t owners = 0;
    for (const ObservationMergePart& part : parts) {
        if (part.bands != plan.bands) {
            throw std::runtime_error(
                "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed.");
        }
        // Summed in 64 bits, so that the totals of 32-bit counts reach the range checks unwrapped.
        cells += part.cell_count;
        owners += part.owner_count;
    }
    // Every table must be addressable by one descriptor before anything is made.
    plan.bin_bytes = saturating_product(cells, kBinBytesPerCell);
    // One 32-float row per cell and band: 16 cells with 3 bands need 3 x 16 x 128 = 6144 bytes for
    // the front and as many for the back.
    plan.source_bytes = saturating_product(saturating_product(plan.bands, cells), kSourceBytesPerCellBand);
    check_merged_range("cells", saturating_product(cells, sizeof(backend::DeviceTurbidFieldCell)), range_limit);
    check_merged_range("bounds", saturating_product(owners, sizeof(backend::DeviceTurbidFieldBounds)), range_limit);
    check_merged_range("bins", plan.bin_bytes, range_limit);
    check_merged_range("front source", plan.source_bytes, range_limit);
    check_merged_range("back source", plan.source_bytes, range_limit);
    check_merged_range("instance map", uint64_t{instances} * sizeof(int32_t), range_limit);

    plan.instance_map.assign(instances, -1);
    uint64_t cell_offset = 0;
    uint64_t owner_offset = 0;
    for (const ObservationMergePart& part : parts) {
        for (backend::DeviceTurbidFieldCell cell : backend::make_device_field_cells(*part.field)) {
            // Cell indices inside a part start at 0, so they move up by the cells already placed.
            // After a part of 10 cells, parent 3 becomes 13, while a root keeps its no-parent
            // mark, which an offset would destroy.
            if (cell.parent != turbid::kTurbidFieldNoParent) cell.parent += static_cast<uint32_t>(cell_offset);
            cell.owner += static_cast<uint32_t>(owner_offset);
            plan.cells.push_back(cell);
        }
        for (backend::DeviceTurbidFieldBounds box : backend::make_device_field_bounds(*part.field)) {
            // The box holds its cell range as floats, so the offset is converted; a range of 0 to
            // 6 in a part after 10 cells becomes 10 to 16.
            box.first_cell += static_cast<float>(cell_offset);
            box.end_cell += static_cast<float>(cell_offset);
            plan.bounds.push_back(box);
        }
        // A map with fewer rows than the scene has instances leaves the rest at -1; surplus rows
        // are ignored.
        for (size_t i = 0; i < std::min<size_t>(part.instance_map.size(), instances); ++i) {
            if (part.instance_map[i] < 0) continue;
            if (plan.instance_map[i] >= 0) {
                throw std::runtime_error("A backend instance belongs to multiple resident Turbid observation domains");
            }
            // Local owner 1 becomes 5 when the parts before it hold 4 owners.
            plan.instance_map[i] = static_cast<int32_t>(owner_offset) + part.instance_map[i];
        }
        // Source offset 0 takes the part's bins from their start. For 6 cells after 10, they land
        // at byte 10240 and span 6144.
        plan.bin_copies.push_back({0, cell_offset * kBinBytesPerCell, part.cell_count * kBinBytesPerCell});
        // Each part's block stays contiguous: with 3 bands, 6 cells after 10 start at 3 x 10 x 128
        // = 3840 and take 2304 bytes.
        plan.source_copies.push_back({0, plan.bands * cell_offset * kSourceBytesPerCellBand,
                                      uint64_t{plan.bands} * part.cell_count * kSourceBytesPerCellBand});
        // Counts from the part drive the offsets, so they must agree with the number of records
        // made from its field.
        cell_offset += part.cell_count;
        owner_offset += part.owner_count;
    }
    plan.cell_count = static_cast<uint32_t>(cell_offset);
    plan.owner_count = static_cast<uint32_t>(owner_offset);
    plan.instance_count = instances;
    return plan;
}

void record_backward_optical_copies(VkCommandBuffer cmd, std::span<const ObservationField> fields,
                                    const ObservationMergePlan& plan, const ObservationTables& merged) {
    for (size_t i = 0; i < fields.size(); ++i) {
        const VulkanTurbidFieldBuffers& entry = *fields[i].entry;
        // Slots 2, 3 and 4 are bins, front source and back source. Index i pairs a field with the
        // plan's ranges, so the fields must come in the order of the parts.
        vkCmdCopyBuffer(cmd, entry.bins->buffer, merged.merged[2]->buffer, 1, &plan.bin_copies[i]);
        vkCmdCopyBuffer(cmd, entry.spectral_source_front->buffer, merged.merged[3]->buffer, 1, &plan.source_copies[i]);
        vkCmdCopyBuffer(cmd, entry.spectral_source_back->buffer, merged.merged[4]->buffer, 1, &plan.source_copies[i]);
    }
}

ObservationTables VulkanSceneManager::collect_observation_fields(int32_t bands) {
    ObservationTables tables;
    const EmissionMode mode = std::as_const(*this).primitive_inputs().emission_mode();
    // Returned unbound: buffers[0] stays null and bound() is false.
    if (mode != EmissionMode::thermal && mode != EmissionMode::sif_only) return tables;
    const std::vector<ObservationField> fields =
        list_observation_fields(turbid_tables(), turbid_residency_.field_buffers, static_cast<uint8_t>(mode), bands);
    if (fields.empty()) return tables;
    if (fields.size() == 1) {
        const VulkanTurbidFieldBuffers& e = *fields.front().entry;
        // Nothing is copied here: merged stays empty and the tables point into the resident entry,
        // so they hold only as long as it does.
        tables.buffers = {e.cells.get(),
                          e.bounds.get(),
                          e.bins.get(),
                          e.spectral_source_front.get(),
                          e.spectral_source_back.get(),
                          e.instance_map.get()};
        tables.bands = e.spectral_band_count;
        tables.owner_count = e.owner_count;
        tables.cell_count = e.cell_count;
        tables.instance_count = e.instance_count;
        return tables;
    }

    std::vector<ObservationMergePart> parts;
    for (const ObservationField& f : fields) {
        const VulkanTurbidFieldBuffers& e = *f.entry;
        ObservationMergePart part{f.field, e.cell_count, e.owner_count, e.spectral_band_count, {}};
        part.instance_map.resize(e.instance_count);
        if (!part.instance_map.empty()) {
            e.instance_map->download(part.instance_map.data(), sizeof(int32_t) * part.instance_map.size(), 0);
        }
        parts.push_back(std::move(part));
    }
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(context_->physical_device, &properties);
    const ObservationMergePlan plan =
        plan_observation_merge(parts, static_cast<uint32_t>(num_instances()), properties.limits.maxStorageBufferRange);
    const uint64_t sizes[6] = {sizeof(backend::DeviceTurbidFieldCell) * plan.cells.size(),
                               sizeof(backend::DeviceTurbidFieldBounds) * plan.bounds.size(),
                               plan.bin_bytes,
                               plan.source_bytes,
                               plan.source_bytes,
                               sizeof(int32_t) * uint64_t{plan.instance_count}};
    for (size_t k = 0; k < 6; ++k) {
        // A table without rows still gets a Buffer with content.
        tables.merged[k] = make_resident_turbid_buffer(*context_, std::max<uint64_t>(sizes[k], sizeof(float)));
        tables.buffers[k] = tables.merged[k].get();
    }
    // The null rows are bins and sources, which the device copies below fill.
    const void* rows[6] = {plan.cells.data(), plan.bounds.data(), nullptr, nullptr, nullptr, plan.instance_map.data()};
    for (size_t k : {0, 1, 5}) {
        if (sizes[k] > 0) tables.merged[k]->upload(rows[k], sizes[k], 0);
    }
    context_->immediate_submit([&](VkCommandBuffer cmd) { record_backward_optical_copies(cmd, fields, plan, tables); });
    tables.bands = plan.bands;
    tables.owner_count = plan.owner_count;
    tables.cell_count = plan.cell_count;
    tables.instance_count = plan.instance_count;
    return tables;
}

}  // namespace orvik::vulkan
