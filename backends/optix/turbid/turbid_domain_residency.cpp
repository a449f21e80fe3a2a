// The domain commit of SceneManager: the changed domains' samples and owner
// offsets go into new device buffers beside the live ones, the states and
// fields are re-derived, and everything is installed in one step or not at
// all; what a failed commit made is freed and counted.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/optix/runtime/checks.h"
#include "backends/optix/scene/device_buffers.h"
#include "backends/optix/scene/scene_manager.h"
#include "turbid/derived_tables.h"

namespace orvik::optix {

namespace {

// Frees the entries of displaced that installed no longer holds; returns
// how many buffers that freed.
template <class Table>
std::uint64_t release_dropped(Table& displaced, const Table& installed) {
    std::uint64_t freed = 0;
    for (auto& [id, entry] : displaced) {
        // An id in both tables shares its buffers with the installed entry, so freeing it here
        // would leave dead addresses in the live table.
        if (!installed.contains(id)) freed += release_turbid_buffers(entry);
    }
    return freed;
}

}  // namespace

// Works in two phases: what can throw builds tables on the side, then swaps install them. The new
// buffer table holds just the ids in domain_ids, so a live domain left out of the list loses its
// buffers. On success staged comes back holding the previous domains.
void SceneManager::commit_turbid_domains(turbid::TurbidDomainRegistry& staged, std::span<const uint64_t> domain_ids) {
    // Like every scene edit, refused while a run reads the scene.
    require_unpinned();
    turbid::DerivedTurbidTables derived =
        turbid::stage_derived_turbid_tables(turbid_tables(), staged, turbid::kTurbidNativeBackendOptix);
    // Carries over the buffers of states that survive the derivation; the others stay in the live
    // table until it is displaced and pruned at the end.
    TurbidStateBufferTable state_buffers =
        turbid::carried_entries(turbid_state_buffers_, [&](uint64_t id) { return derived.states.find(id) != nullptr; });
    TurbidFieldBufferTable field_buffers =
        turbid::carried_entries(turbid_field_buffers_, [&](uint64_t id) { return derived.fields.contains(id); });
    check_turbid_commit_failure("derived_prune_stage");

    // Refused before any buffer is made.
    const std::vector<const turbid::TurbidDomain*> domains = turbid::resolve_turbid_commit_domains(staged, domain_ids);
    // The new entries in ascending id order, so generations follow the ids
    // whatever order the caller listed them in.
    std::vector<std::size_t> order(domain_ids.size());
    // Indices are sorted, not ids, because domains[i] pairs with domain_ids[i]: ids {9, 3} give
    // the order {1, 0}.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return domain_ids[a] < domain_ids[b]; });

    turbid::TurbidDomainCounters& counters = turbid_domain_counters_;
    TurbidDomainBufferTable fresh;
    TurbidDomainBufferTable table;
    try {
        std::uint64_t k = 0;
        for (const std::size_t i : order) {
            const turbid::TurbidDomain& domain = *domains[i];
            const auto live = turbid_domain_buffers_.find(domain_ids[i]);
            // An equal revision means the live buffers already hold this pool; the second loop
            // carries the entry over with its old generation.
            if (live != turbid_domain_buffers_.end() && live->second.resident_revision == domain.resident_revision) {
                continue;
            }
            // Counts changed domains only, which numbers the failure points: the first changed
            // domain has allocations 1 and 2, the second 3 and 4.
            ++k;
            const turbid::TurbidSamplePool& pool = domain.pool;
            // An empty pool still gets one (unread) record, so a resident
            // domain always has both buffers.
            const std::size_t sample_bytes =
                sizeof(turbid::TurbidLeafAreaSample) * std::max<std::size_t>(pool.samples.size(), 1);
            const std::size_t offset_bytes = sizeof(uint64_t) * std::max<std::size_t>(pool.owner_offsets.size(), 1);
            // The entry joins fresh before its first allocation, so the catch block also finds a
            // domain that failed half way.
            TurbidDomainBuffers& entry = fresh[domain_ids[i]];
            check_turbid_commit_failure("allocation:" + std::to_string(2 * k - 1));
            allocate_device(entry.samples, sample_bytes, "persistent Turbid sample buffer alloc");
            ++counters.allocation_count;
            check_turbid_commit_failure("allocation:" + std::to_string(2 * k));
            allocate_device(entry.owner_offsets, offset_bytes, "persistent Turbid owner-offset buffer alloc");
            ++counters.allocation_count;
            check_turbid_commit_failure("upload:" + std::to_string(2 * k - 1));
            // For an empty pool sample_bytes is still one whole record, which the host vector does
            // not have, so copying would read past its end.
            if (!pool.samples.empty()) {
                copy_to_device(entry.samples, pool.samples.data(), sample_bytes,
                               "persistent Turbid sample buffer upload");
            }
            ++counters.upload_count;
            check_turbid_commit_failure("upload:" + std::to_string(2 * k));
            if (!pool.owner_offsets.empty()) {
                copy_to_device(entry.owner_offsets, pool.owner_offsets.data(), offset_bytes,
                               "persistent Turbid owner-offset buffer upload");
            }
            ++counters.upload_count;
            entry.resident_revision = domain.resident_revision;
        }

        // Numbers from a local copy, so a failed commit uses up no generation. With a count of 5
        // and both 3 and 9 changed, 3 gets 6 and 9 gets 7.
        std::uint64_t generation = counters.generation_count;
        for (const std::size_t i : order) {
            const uint64_t id = domain_ids[i];
            if (const auto made = fresh.find(id); made != fresh.end()) {
                // Copies the addresses only; the entry type has no destructor, so nothing is freed
                // when fresh goes out of scope.
                TurbidDomainBuffers entry = made->second;
                entry.generation = ++generation;
                table.emplace(id, entry);
            } else {
                const auto live = turbid_domain_buffers_.find(id);
                if (live == turbid_domain_buffers_.end()) {
                    throw std::logic_error("Turbid buffer table lost an unchanged domain");
                }
                table.emplace(id, live->second);
            }
        }
        // Still inside the try, so a failure at one of these points frees the new buffers too.
        for (const char* stage : {"table_stage", "table_replace", "removal"}) check_turbid_commit_failure(stage);
    } catch (...) {
        for (auto& [id, entry] : fresh) counters.free_count += release_turbid_buffers(entry);
        throw;
    }

    // Nothing below can fail.
    std::swap(turbid_domain_buffers_, table);
    turbid::TurbidSceneTables& tables = mutable_turbid_tables();
    tables.domains.swap(staged);
    std::swap(tables.states, derived.states);
    tables.state_field_catalog.swap(derived.state_field_catalog);
    std::swap(tables.fields, derived.fields);
    std::swap(turbid_state_buffers_, state_buffers);
    std::swap(turbid_field_buffers_, field_buffers);

    // The displaced tables: what the new ones no longer hold is freed.
    turbid_field_counters_.free_count += release_dropped(field_buffers, turbid_field_buffers_);
    turbid_state_counters_.free_count += release_dropped(state_buffers, turbid_state_buffers_);
    for (auto& [id, old] : table) {
        const auto now = turbid_domain_buffers_.find(id);
        // Comparing addresses tells a replaced entry from a carried one. The old buffers were
        // still allocated when the new ones were made, so a new address cannot equal an old one.
        if (now == turbid_domain_buffers_.end() || now->second.samples != old.samples ||
            now->second.owner_offsets != old.owner_offsets) {
            counters.free_count += release_turbid_buffers(old);
        }
    }
    // Adds as many as the loop above handed out, so the next commit numbers on from the last
    // generation.
    counters.generation_count += fresh.size();
    ++counters.commit_count;
}

turbid::TurbidDomainResidencyReport SceneManager::turbid_domain_residency() const {
    turbid::TurbidDomainResidencyReport report;
    report.counters = turbid_domain_counters_;
    report.domains.reserve(turbid_domain_buffers_.size());
    for (const auto& [id, entry] : turbid_domain_buffers_) {
        report.domains.push_back({id, entry.resident_revision, entry.generation});
    }
    // The table is unordered; sorting by id keeps the report independent of hash order.
    std::sort(report.domains.begin(), report.domains.end(),
              [](const auto& a, const auto& b) { return a.domain_id < b.domain_id; });
    return report;
}

ResidentTurbidDomainView SceneManager::resident_turbid_domain_view(uint64_t domain_id) const {
    const turbid::TurbidDomain& domain = turbid_tables().domains.find(domain_id);
    const auto entry = turbid_domain_buffers_.find(domain_id);
    // Tests the addresses, not the counts: an empty pool has both buffers and gives a valid view
    // with 0 samples.
    if (entry == turbid_domain_buffers_.end() || entry->second.samples == 0 || entry->second.owner_offsets == 0) {
        throw std::runtime_error("Resident OptiX TurbidDomain has no device buffers. No fallback was performed.");
    }
    const turbid::TurbidSamplePool& pool = domain.pool;
    // The offsets have one more element than there are owners, so 4 offsets mean 3 owners. Without
    // the empty case, 0 - 1 would wrap to a huge count.
    return {entry->second.samples, entry->second.owner_offsets, static_cast<uint32_t>(pool.samples.size()),
            static_cast<uint32_t>(pool.owner_offsets.empty() ? 0 : pool.owner_offsets.size() - 1)};
}

}  // namespace orvik::optix
