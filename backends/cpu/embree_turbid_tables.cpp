// The Turbid host tables of EmbreeSceneManager: the domain commit and its
// residency report. On the CPU the tables are the resident copy, so a
// commit uploads nothing; it stages, passes its checkpoints, then swaps.
#include "backends/cpu/embree_scene_manager.h"

#include <algorithm>
#include <stdexcept>

namespace orvik::embree {

namespace {

using ResidencyTable = std::unordered_map<std::uint64_t, turbid::TurbidDomainResidency>;

// The states, their StateField catalogue and the fields as the staged
// domains leave them: what a domain commit swaps in beside the domains.
struct DerivedTurbidTables {
    turbid::TurbidStateStore states;
    std::unique_ptr<turbid::StateFieldCatalog> state_field_catalog;
    turbid::TurbidFieldRegistry fields;
};

// The live store and field registry as the staged domains leave them, and
// a catalogue rebuilt from that store. Fields are pruned here too once
// fields are published.
DerivedTurbidTables stage_derived_turbid_tables(const turbid::TurbidSceneTables& live,
                                                const turbid::TurbidDomainRegistry& staged) {
    DerivedTurbidTables derived{live.states, nullptr, live.fields};
    derived.states.prune_stale(staged);
    derived.state_field_catalog = derived.states.build_state_field_catalog(turbid::kTurbidNativeBackendEmbree);
    return derived;
}

}  // namespace

void EmbreeSceneManager::commit_turbid_domains(turbid::TurbidDomainRegistry& staged,
                                               std::span<const std::uint64_t> domain_ids) {
    // Like every scene edit, refused while a run reads the scene.
    require_unpinned();
    // Residency: a listed domain keeps its entry while its resident revision
    // is unchanged, and otherwise gets the next generation, in list order.
    ResidencyTable residency;
    residency.reserve(domain_ids.size());
    std::uint64_t new_generations = 0;
    for (const std::uint64_t id : domain_ids) {
        const std::uint64_t resident_revision = staged.find(id).resident_revision;
        const auto live = turbid_domain_residency_.find(id);
        turbid::TurbidDomainResidency entry{id, resident_revision, 0};
        if (live != turbid_domain_residency_.end() && live->second.resident_revision == resident_revision) {
            entry = live->second;
        } else {
            entry.buffer_generation_id = turbid_domain_counters_.generation_count + ++new_generations;
        }
        // A repeated id would hand out a generation that no entry keeps.
        if (!residency.emplace(id, entry).second) {
            throw std::invalid_argument("duplicate TurbidDomain in atomic commit");
        }
    }
    DerivedTurbidTables derived = stage_derived_turbid_tables(turbid_tables(), staged);

    for (const char* stage : {"derived_prune_stage", "table_stage", "table_replace", "removal"}) {
        check_turbid_commit_failure(stage);
    }

    // Nothing below can fail.
    turbid::TurbidSceneTables& tables = mutable_turbid_tables();
    tables.domains.swap(staged);
    turbid_domain_residency_.swap(residency);
    std::swap(tables.states, derived.states);
    tables.state_field_catalog.swap(derived.state_field_catalog);
    std::swap(tables.fields, derived.fields);
    turbid_domain_counters_.generation_count += new_generations;
    ++turbid_domain_counters_.commit_count;
}

turbid::TurbidDomainResidencyReport EmbreeSceneManager::turbid_domain_residency() const {
    turbid::TurbidDomainResidencyReport report;
    report.counters = turbid_domain_counters_;
    report.domains.reserve(turbid_domain_residency_.size());
    for (const auto& [id, entry] : turbid_domain_residency_) report.domains.push_back(entry);
    std::sort(report.domains.begin(), report.domains.end(),
              [](const auto& a, const auto& b) { return a.domain_id < b.domain_id; });
    return report;
}

}  // namespace orvik::embree
