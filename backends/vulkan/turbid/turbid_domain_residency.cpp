// The domain commit of VulkanSceneManager: the changed domains' samples and
// owner offsets go into new host-mapped Buffers, the states and fields are
// re-derived, and everything is installed in one step or not at all. No
// command buffer is recorded: every write is a mapped copy.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "turbid/derived_tables.h"

namespace orvik::vulkan {

namespace {

// Swaps a staged registry of domains into the live turbid tables and gives the scene its
// host-mapped Buffers, their counts and a report on them. A commit builds all new tables in locals
// first: the kept state and field entries, then Buffers for the domains whose revision moved. Only
// after the last step that may throw are these swapped with the live tables, so an error leaves
// those as they were. The counters do move before that point, and a failed commit evens them out
// through the free count.
constexpr VkBufferUsageFlags kResidentTurbidUsage =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

}  // namespace

// The transfer usages let command buffers clear these Buffers or copy out of them, as the energy
// balance does with state planes. Ownership is shared so that a running executor can outlast the
// table entry.
std::shared_ptr<Buffer> make_resident_turbid_buffer(const VulkanContext& context, VkDeviceSize bytes) {
    return std::make_shared<Buffer>(context, bytes, kResidentTurbidUsage, kHostCoherentMemory,
                                    kDeviceLocalHostCoherentMemory);
}

// Must name the same Buffers that the commit counts as allocations, two per domain, because a
// displaced entry adds this number to the free count.
uint64_t present_buffers(const VulkanTurbidDomainBuffers& entry) {
    return count_present({&entry.samples, &entry.owner_offsets});
}

uint64_t present_buffers(const VulkanTurbidStateBuffers& entry) {
    return count_present({&entry.values, &entry.convergence, &entry.direct_spectrum, &entry.diffuse_spectrum});
}

uint64_t present_buffers(const VulkanTurbidFieldBuffers& entry) {
    return count_present({&entry.cells, &entry.bounds, &entry.bins, &entry.spectral_source_front,
                          &entry.spectral_source_back, &entry.instance_map});
}

// Callers raise n before the call, so numbering starts at 1: two domains to rebuild pass
// "allocation:1" to "allocation:4".
void VulkanSceneManager::turbid_domain_checkpoint(std::string_view stage, uint64_t n) {
    check_turbid_commit_failure(std::string(stage) + ":" + std::to_string(n));
}

// The new Buffer table is built from domain_ids alone, so a live domain missing from the list
// loses its entry. After success, staged holds the displaced domains.
void VulkanSceneManager::commit_turbid_domains(turbid::TurbidDomainRegistry& staged,
                                               std::span<const uint64_t> domain_ids) {
    // Like every scene edit, refused while a run reads the scene.
    require_unpinned();
    VulkanTurbidResidency& resident = turbid_residency_;
    turbid::DerivedTurbidTables derived =
        turbid::stage_derived_turbid_tables(turbid_tables(), staged, turbid::kTurbidNativeBackendVulkan);
    // An id that the derived store no longer finds must lose its Buffers too, or the table would
    // keep Buffers for a state that is gone.
    VulkanTurbidStateTable state_buffers =
        carried_entries(resident.state_buffers, [&](uint64_t id) { return derived.states.find(id) != nullptr; });
    VulkanTurbidFieldTable field_buffers =
        carried_entries(resident.field_buffers, [&](uint64_t id) { return derived.fields.contains(id); });
    check_turbid_commit_failure("derived_prune_stage");

    // A stale or repeated id is refused here, before the commit creates any Buffer.
    const std::vector<const turbid::TurbidDomain*> domains = turbid::resolve_turbid_commit_domains(staged, domain_ids);
    VulkanTurbidDomainTable table;
    table.reserve(domain_ids.size());
    uint64_t new_generations = 0;
    // Buffers of this commit, counted freed when it fails: allocations minus
    // frees then still equal the Buffers the live table holds.
    uint64_t created = 0;
    try {
        VulkanTurbidDomainTable fresh;
        fresh.reserve(domain_ids.size());
        uint64_t allocation = 0;
        uint64_t upload = 0;
        for (size_t i = 0; i < domain_ids.size(); ++i) {
            const turbid::TurbidDomain& domain = *domains[i];
            const auto live = resident.domain_buffers.find(domain_ids[i]);
            // Equal revisions mean that the live Buffers already hold this pool. A new domain has
            // no entry and a changed one has another revision, so both are rebuilt.
            if (live != resident.domain_buffers.end() && live->second.resident_revision == domain.resident_revision) {
                continue;
            }
            const turbid::TurbidSamplePool& pool = domain.pool;
            const VkDeviceSize sample_bytes = sizeof(turbid::TurbidLeafAreaSample) * VkDeviceSize{pool.samples.size()};
            const VkDeviceSize offset_bytes = sizeof(uint64_t) * VkDeviceSize{pool.owner_offsets.size()};
            VulkanTurbidDomainBuffers entry;
            // The checkpoint comes before the allocation: a throw at "allocation:2" leaves one
            // Buffer made and created at 1.
            turbid_domain_checkpoint("allocation", ++allocation);
            entry.samples = make_resident_turbid_buffer(*context_, sample_bytes);
            // Raised only once the Buffer exists, together with allocation_count, so a throwing
            // constructor is counted in neither.
            ++created;
            ++resident.domain_counters.allocation_count;
            turbid_domain_checkpoint("allocation", ++allocation);
            entry.owner_offsets = make_resident_turbid_buffer(*context_, offset_bytes);
            ++created;
            ++resident.domain_counters.allocation_count;
            turbid_domain_checkpoint("upload", ++upload);
            entry.samples->upload(pool.samples.data(), sample_bytes, 0);
            ++resident.domain_counters.upload_count;
            turbid_domain_checkpoint("upload", ++upload);
            entry.owner_offsets->upload(pool.owner_offsets.data(), offset_bytes, 0);
            ++resident.domain_counters.upload_count;
            entry.resident_revision = domain.resident_revision;
            fresh.emplace(domain_ids[i], std::move(entry));
        }

        // New generations in list order (the registry's ascending ids from the
        // single-domain entries, item order from a batch).
        for (const uint64_t id : domain_ids) {
            VulkanTurbidDomainBuffers entry;
            if (const auto made = fresh.find(id); made != fresh.end()) {
                entry = std::move(made->second);
                // With generation_count at 7, two rebuilt domains get 8 and 9. The shared counter
                // moves only after the swaps, so a failed commit uses up no ids.
                entry.buffer_generation_id = resident.domain_counters.generation_count + ++new_generations;
            } else {
                const auto live = resident.domain_buffers.find(id);
                if (live == resident.domain_buffers.end()) {
                    throw std::logic_error("Turbid buffer table lost an unchanged domain");
                }
                // A copy, since the live table must stay whole if a later step throws. Both
                // entries then share the same Buffers, which the pointer comparison at the end
                // relies on.
                entry = live->second;
            }
            table.emplace(id, std::move(entry));
        }
        for (const char* stage : {"table_stage", "table_replace", "removal"}) check_turbid_commit_failure(stage);
    } catch (...) {
        // The local fresh is already destroyed here and table goes as the exception leaves, so the
        // Buffers counted as freed really are released.
        resident.domain_counters.free_count += created;
        throw;
    }

    // Nothing below can fail.
    std::swap(resident.domain_buffers, table);
    turbid::TurbidSceneTables& tables = mutable_turbid_tables();
    tables.domains.swap(staged);
    std::swap(tables.states, derived.states);
    tables.state_field_catalog.swap(derived.state_field_catalog);
    std::swap(tables.fields, derived.fields);
    std::swap(resident.state_buffers, state_buffers);
    std::swap(resident.field_buffers, field_buffers);

    // The displaced tables: what they held that the new ones do not is freed
    // with them.
    resident.field_counters.free_count += dropped_buffers(field_buffers, resident.field_buffers);
    resident.state_counters.free_count += dropped_buffers(state_buffers, resident.state_buffers);
    resident.domain_counters.generation_count += new_generations;
    ++resident.domain_counters.commit_count;
    // Unchanged domains carry the same pointers and add nothing. One domain rebuilt and another
    // removed add four frees, against two allocations.
    for (const auto& [id, old] : table) {
        const auto now = resident.domain_buffers.find(id);
        if (now == resident.domain_buffers.end() || now->second.samples != old.samples ||
            now->second.owner_offsets != old.owner_offsets) {
            resident.domain_counters.free_count += present_buffers(old);
        }
    }
}

turbid::TurbidDomainResidencyReport VulkanSceneManager::turbid_domain_residency() const {
    turbid::TurbidDomainResidencyReport report;
    report.counters = turbid_residency_.domain_counters;
    report.domains.reserve(turbid_residency_.domain_buffers.size());
    for (const auto& [id, entry] : turbid_residency_.domain_buffers) {
        report.domains.push_back({id, entry.resident_revision, entry.buffer_generation_id});
    }
    // Sorting makes the report independent of the table's own iteration order.
    std::sort(report.domains.begin(), report.domains.end(),
              [](const auto& a, const auto& b) { return a.domain_id < b.domain_id; });
    return report;
}

}  // namespace orvik::vulkan
