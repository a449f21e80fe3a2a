// The Turbid host tables of EmbreeSceneManager: the domain and state
// commits and their residency reports. On the CPU the tables are the
// resident copy, so a commit uploads nothing; it stages, passes its
// checkpoints, then swaps.
#include "backends/cpu/scene/embree_scene_manager.h"
#include "turbid/derived_tables.h"

#include <algorithm>
#include <stdexcept>

namespace orvik::embree {

namespace {

using ResidencyTable = std::unordered_map<std::uint64_t, turbid::TurbidDomainResidency>;

}  // namespace

// Builds the new residency and derived tables in locals and swaps them in only at the end.
// Afterwards `staged` holds the domains that were live before, so the caller must not read it as
// the new registry.
void EmbreeSceneManager::commit_turbid_domains(turbid::TurbidDomainRegistry& staged,
                                               std::span<const std::uint64_t> domain_ids) {
    // Like every scene edit, refused while a run reads the scene.
    require_unpinned();
    // Residency: a listed domain keeps its entry while its resident revision
    // is unchanged, and otherwise gets the next generation, in list order.
    const std::vector<const turbid::TurbidDomain*> domains = turbid::resolve_turbid_commit_domains(staged, domain_ids);
    // Built from the listed domains alone: a domain left out loses its entry, and would be given a
    // new generation if a later commit listed it again.
    ResidencyTable residency;
    residency.reserve(domain_ids.size());
    std::uint64_t new_generations = 0;
    for (std::size_t i = 0; i < domain_ids.size(); ++i) {
        const std::uint64_t id = domain_ids[i];
        const std::uint64_t resident_revision = domains[i]->resident_revision;
        const auto live = turbid_domain_residency_.find(id);
        turbid::TurbidDomainResidency entry{id, resident_revision, 0};
        if (live != turbid_domain_residency_.end() && live->second.resident_revision == resident_revision) {
            entry = live->second;
        } else {
            // The shared counter is only read here. With generation_count at 7 and two changed
            // domains, the entries get 8 and 9, and the counter moves to 9 after the swaps. A
            // commit that throws before then uses up no numbers.
            entry.buffer_generation_id = turbid_domain_counters_.generation_count + ++new_generations;
        }
        residency.emplace(id, entry);
    }
    // Derived from the live states and fields against the staged domains, so it has to run before
    // the domains are swapped.
    turbid::DerivedTurbidTables derived =
        turbid::stage_derived_turbid_tables(turbid_tables(), staged, turbid::kTurbidNativeBackendEmbree);

    // The checkpoints come after the staging and before the first swap, so an exception from one
    // of them leaves the live tables, residency and counters as they were.
    for (const char* stage : {"derived_prune_stage", "table_stage", "table_replace", "removal"}) {
        check_turbid_commit_failure(stage);
    }

    // Nothing below can fail.
    turbid::TurbidSceneTables& tables = mutable_turbid_tables();
    // Domains, residency, states, catalog and fields change together; leaving one out would pair
    // the new domains with tables built for the old ones.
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
    // The residency table is an unordered map, so the sort is what gives the report a stable
    // order.
    std::sort(report.domains.begin(), report.domains.end(),
              [](const auto& a, const auto& b) { return a.domain_id < b.domain_id; });
    return report;
}

// The half of a state commit that can fail: it reads the live tables, changes nothing in the scene
// and returns what apply_turbid_state_commit swaps in.
EmbreeSceneManager::StagedTurbidStateCommit EmbreeSceneManager::stage_turbid_state_commit(
    const turbid::TurbidStateStore& staged) const {
    const turbid::TurbidSceneTables& live = turbid_tables();
    StagedTurbidStateCommit commit;
    commit.catalog = staged.build_state_field_catalog(turbid::kTurbidNativeBackendEmbree);
    // A generation for every state the scene does not hold yet or holds at
    // another revision; a state kept as it was costs none.
    for (const std::uint64_t id : staged.state_ids()) {
        if (live.states.find(id) == nullptr) {
            ++commit.new_generations;
            continue;
        }
        const std::uint64_t live_revision =
            turbid::resolve_state_source(live.states, id, live.domains).token.state_revision;
        // Both stores are resolved against the live domains, since a state commit leaves the
        // domains alone.
        if (turbid::resolve_state_source(staged, id, live.domains).token.state_revision != live_revision) {
            ++commit.new_generations;
        }
    }
    // The fields are staged against the new states, so that fields and states go live as a
    // matching pair.
    commit.fields = turbid::stage_turbid_fields(live.fields, live.domains, staged);
    return commit;
}

// Checks nothing itself: `commit` must have been staged from this same store, with no table commit
// in between, or catalog, fields and states would not belong together. `staged` leaves with the
// previous states.
void EmbreeSceneManager::apply_turbid_state_commit(turbid::TurbidStateStore& staged, StagedTurbidStateCommit& commit) {
    turbid::TurbidSceneTables& tables = mutable_turbid_tables();
    std::swap(tables.states, staged);
    tables.state_field_catalog.swap(commit.catalog);
    std::swap(tables.fields, commit.fields);
    turbid_state_counters_.generation_count += commit.new_generations;
    ++turbid_state_counters_.commit_count;
}

// The pin check comes first, and the checkpoint sits between staging and applying, where an
// exception still leaves the scene unchanged.
void EmbreeSceneManager::commit_turbid_states(turbid::TurbidStateStore& staged) {
    require_unpinned();
    StagedTurbidStateCommit commit = stage_turbid_state_commit(staged);
    check_turbid_commit_failure("derived_prune_stage");
    apply_turbid_state_commit(staged, commit);
}

turbid::TurbidStateResidencyReport EmbreeSceneManager::turbid_state_residency() const {
    const turbid::TurbidSceneTables& live = turbid_tables();
    turbid::TurbidStateResidencyReport report;
    report.counters = turbid_state_counters_;
    report.state_field_catalog_snapshot_hash = live.state_field_catalog->snapshot_hash();
    report.state_field_catalog_resource_count = live.state_field_catalog->turbid_publications().size();
    for (const std::uint64_t id : live.states.state_ids()) {
        const turbid::TurbidState& state = turbid::resolve_state_source(live.states, id, live.domains);
        const std::uint64_t revision = state.token.state_revision;
        // On the host a state's resident generation is its revision.
        report.states.push_back({id, state.domain_id, revision, revision});
    }
    return report;
}

}  // namespace orvik::embree

namespace orvik::embree {

// Replaces the whole field registry: a field missing from `staged` is gone after the swap. Domains
// and states stay as they are.
void EmbreeSceneManager::commit_turbid_fields(turbid::TurbidFieldRegistry& staged) {
    require_unpinned();
    const turbid::TurbidSceneTables& live = turbid_tables();
    std::uint64_t new_generations = 0;
    for (const std::uint64_t id : staged.field_ids()) {
        if (!live.fields.contains(id)) {
            ++new_generations;
            continue;
        }
        const turbid::TurbidField& before = live.fields.find(id);
        // The results of this resolve and the one below are dropped; the calls are made for the
        // checks they do on the field's domain and state.
        live.fields.resolve(turbid::turbid_field_token_of(before), live.domains, live.states);
        const turbid::TurbidField& after = staged.find(id);
        staged.resolve(turbid::turbid_field_token_of(after), live.domains, live.states);
        // A field whose revision did not change keeps its generation and adds nothing to the
        // count.
        if (after.field_revision != before.field_revision) ++new_generations;
    }

    for (const char* stage : {"field_table_stage", "field_table_replace", "field_removal"}) {
        check_turbid_commit_failure(stage);
    }

    // Nothing below can fail.
    std::swap(mutable_turbid_tables().fields, staged);
    turbid_field_counters_.generation_count += new_generations;
    ++turbid_field_counters_.commit_count;
}

turbid::TurbidFieldResidencyReport EmbreeSceneManager::turbid_field_residency() const {
    const turbid::TurbidSceneTables& live = turbid_tables();
    turbid::TurbidFieldResidencyReport report;
    report.counters = turbid_field_counters_;
    for (const std::uint64_t id : live.fields.field_ids()) {
        const turbid::TurbidField& field = live.fields.find(id);
        // Resolved for its check alone, as in commit_turbid_fields; the report reads the field
        // found above.
        live.fields.resolve(turbid::turbid_field_token_of(field), live.domains, live.states);
        // On the host a field's resident generation is its revision.
        report.fields.push_back({id, field.domain_id, field.field_revision, field.field_revision});
    }
    return report;
}

// Returns one result per row, in row order. Positions and normals are packed triples, and
// `selectors` is either null or has an element for each row. The token is resolved even when rows
// is 0.
std::vector<turbid::TurbidFieldLookupResult> EmbreeSceneManager::lookup_resident_turbid_field(
    const turbid::TurbidFieldToken& token, const float* positions, const float* normals, std::size_t rows,
    turbid::TurbidFieldChannel channel, const turbid::TurbidFieldOwnerSelector* selectors) const {
    const turbid::TurbidSceneTables& live = turbid_tables();
    // Resolving checks the state against its whole sample pool: once per
    // call, since nothing changes the tables while it runs.
    const turbid::TurbidField& field = live.fields.resolve(token, live.domains, live.states);
    std::vector<turbid::TurbidFieldLookupResult> results;
    results.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        // Row 2 starts at float 6 and reads x, y and z from there.
        const float* position = positions + 3 * i;
        // The owner is chosen per row, because positions in one call can belong to different
        // owners of the field.
        const std::uint32_t owner = turbid::select_turbid_field_owner(field, live.domains, position,
                                                                      selectors != nullptr ? &selectors[i] : nullptr);
        results.push_back(turbid::lookup_turbid_field_cells(field, owner, position, normals + 3 * i, channel));
    }
    return results;
}

}  // namespace orvik::embree
