// The state commits of VulkanSceneManager: host states are packed into new
// host-mapped Buffers, device states are adopted with the Buffers their
// executor made, and each commit installs the store, its StateField
// catalogue, the surviving fields and the new state-buffer table in one
// step, or nothing.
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

constexpr const char* kStaleState =
    "Stale TurbidState token belongs to another scene/domain or revision. No fallback "
    "was performed.";

// What every state commit derives from its staged store before building
// its state-buffer table.
VulkanTurbidStateCommit derive_state_tables(const turbid::TurbidSceneTables& live,
                                            const VulkanTurbidResidency& resident,
                                            const turbid::TurbidStateStore& staged) {
    // Everything is built in a local commit from const inputs, so a throw in here leaves the live
    // tables as they were.
    VulkanTurbidStateCommit derived;
    derived.catalog = staged.build_state_field_catalog(turbid::kTurbidNativeBackendVulkan);
    derived.fields = turbid::stage_turbid_fields(live.fields, live.domains, staged);
    // Needs derived.fields from the step before: a field that did not survive the staged store
    // loses its buffer entry too.
    derived.field_buffers =
        carried_entries(resident.field_buffers, [&](uint64_t id) { return derived.fields.contains(id); });
    return derived;
}

// The Buffers of a displaced entry that the entry now under its id does not
// share: what its replacement or removal releases.
uint64_t released_buffers(const VulkanTurbidStateBuffers& old, const VulkanTurbidStateTable& installed,
                          uint64_t state_id) {
    const auto now = installed.find(state_id);
    // The state has left the table, so whatever Buffers it had are released.
    if (now == installed.end()) return present_buffers(old);
    const VulkanTurbidStateBuffers& e = now->second;
    uint64_t released = 0;
    for (const auto& [before, after] :
         {std::pair{&old.values, &e.values}, std::pair{&old.convergence, &e.convergence},
          std::pair{&old.direct_spectrum, &e.direct_spectrum}, std::pair{&old.diffuse_spectrum, &e.diffuse_spectrum}}) {
        // Compares Buffer identity, not contents. If a new entry brings its own values and
        // convergence but carries both spectra over, the result is 2; a member that was null
        // before adds nothing.
        if (*before != nullptr && *before != *after) ++released;
    }
    return released;
}

// The staged device state's table: a copy of the live entry of every other
// state of the store, and fresh under the staged state's id.
VulkanTurbidStateTable device_state_table(const turbid::TurbidStateStore& staged, uint64_t state_id,
                                          VulkanTurbidStateBuffers fresh, const VulkanTurbidStateTable& live,
                                          const char* lost) {
    VulkanTurbidStateTable table;
    // The staged store decides which ids are in the table, so a live entry whose state is no
    // longer in the store is left out.
    for (const uint64_t id : staged.state_ids()) {
        if (id == state_id) {
            table.emplace(id, fresh);
            continue;
        }
        const auto kept = live.find(id);
        // A device commit brings Buffers for one state. Any other state of the store must already
        // have a live entry, since there is nothing to build one from here.
        if (kept == live.end()) throw std::logic_error(lost);
        table.emplace(id, kept->second);
    }
    return table;
}

}  // namespace

// Null when the state has no entry. The pointer leads into the live table, so it must not be kept
// across a commit, which replaces that table.
const VulkanTurbidStateBuffers* VulkanSceneManager::find_turbid_state_buffers(uint64_t state_id) const {
    const auto entry = turbid_residency_.state_buffers.find(state_id);
    return entry == turbid_residency_.state_buffers.end() ? nullptr : &entry->second;
}

// Builds the name of a numbered check point: the second upload of a commit is "state_upload:2".
// The callers raise n before passing it, so numbering starts at 1.
void VulkanSceneManager::turbid_state_checkpoint(std::string_view stage, uint64_t n) {
    check_turbid_commit_failure("state_" + std::string(stage) + ":" + std::to_string(n));
}

// Works in two passes: the first makes and fills Buffers for states that are new or have another
// revision, the second joins them with the unchanged live entries. Until apply_turbid_state_commit
// runs, the live tables stay as they are and just the counters move, so a throw keeps the old
// scene state. On success staged comes back empty.
void VulkanSceneManager::commit_turbid_states(turbid::TurbidStateStore& staged) {
    // Like every scene edit, refused while a run reads the scene.
    require_unpinned();
    VulkanTurbidResidency& resident = turbid_residency_;
    const turbid::TurbidSceneTables& live = turbid_tables();
    VulkanTurbidStateCommit commit = derive_state_tables(live, resident, staged);
    check_turbid_commit_failure("derived_prune_stage");

    const std::vector<uint64_t> ids = staged.state_ids();
    VulkanTurbidStateTable& table = commit.state_buffers;
    table.reserve(ids.size());
    // Counts the generation ids handed out below; they become part of generation_count when the
    // commit is applied.
    uint64_t& new_generations = commit.generations;
    // Buffers of this commit, counted freed when it fails: allocations minus
    // frees then still equal the Buffers the live table holds.
    uint64_t created = 0;
    try {
        VulkanTurbidStateTable fresh;
        uint64_t allocation = 0;
        uint64_t upload = 0;
        for (const uint64_t id : ids) {
            const turbid::TurbidState* state = staged.find(id);
            if (state == nullptr) throw std::invalid_argument(kStaleState);
            // The result is dropped: the call serves as a check of the token against the live
            // domains, made before Buffers are allocated for this state.
            staged.resolve(state->token, live.domains);
            const auto kept = resident.state_buffers.find(id);
            // Same revision means the resident Buffers still hold this state. The second pass
            // copies the entry, and it keeps its generation id.
            if (kept != resident.state_buffers.end() && kept->second.state_revision == state->token.state_revision) {
                continue;
            }
            const std::vector<float> values = state->pack_host_values();
            const std::vector<uint32_t> words = state->pack_host_convergence();
            VulkanTurbidStateBuffers entry;
            turbid_state_checkpoint("allocation", ++allocation);
            entry.values = make_resident_turbid_buffer(*context_, sizeof(float) * VkDeviceSize{values.size()});
            // Raised after the Buffer exists, never before. If the convergence allocation of the
            // first new state throws, created is 1 and the handler adds 1 to free_count, matching
            // the one allocation counted.
            ++created;
            ++resident.state_counters.allocation_count;
            turbid_state_checkpoint("allocation", ++allocation);
            entry.convergence = make_resident_turbid_buffer(*context_, sizeof(uint32_t) * VkDeviceSize{words.size()});
            ++created;
            ++resident.state_counters.allocation_count;
            turbid_state_checkpoint("upload", ++upload);
            entry.values->upload(values.data(), entry.values->size, 0);
            ++resident.state_counters.upload_count;
            turbid_state_checkpoint("upload", ++upload);
            entry.convergence->upload(words.data(), entry.convergence->size, 0);
            ++resident.state_counters.upload_count;
            // The next commit compares this revision to decide whether the Buffers can be kept.
            entry.state_revision = state->token.state_revision;
            entry.domain_id = state->domain_id;
            // Reached after both uploads, so a half-filled entry never gets into fresh.
            fresh.emplace(id, std::move(entry));
        }

        // New generations in ascending state id order.
        for (const uint64_t id : ids) {
            if (const auto made = fresh.find(id); made != fresh.end()) {
                // With generation_count at 7 and two changed states, the ids are 8 and 9. The live
                // counter itself moves when the commit is applied, so a failed commit uses up no
                // ids.
                made->second.buffer_generation_id = resident.state_counters.generation_count + ++new_generations;
                table.emplace(id, std::move(made->second));
                continue;
            }
            const auto kept = resident.state_buffers.find(id);
            // The first pass skipped this id because it found a live entry, and nothing has
            // changed the live table since. The throw guards that invariant.
            if (kept == resident.state_buffers.end()) {
                throw std::logic_error("TurbidState buffer table lost an unchanged state");
            }
            // Copied, not moved: the live table must stay whole until the swap, and both entries
            // share the same Buffers meanwhile.
            table.emplace(id, kept->second);
        }
        // The last step that may throw. What follows is noexcept, so the commit can no longer stop
        // halfway.
        check_state_table_checkpoints();
    } catch (...) {
        resident.state_counters.free_count += created;
        throw;
    }
    apply_turbid_state_commit(staged, commit);
}

// Runs the three table check points in a fixed order. Both the host and the device path call it
// after their new table is complete and before anything live is replaced.
void VulkanSceneManager::check_state_table_checkpoints() {
    for (const char* stage : {"state_table_stage", "state_table_replace", "state_removal"}) {
        check_turbid_commit_failure(stage);
    }
}

// The common part of the device commits. It fills in the revision, generation and domain that the
// caller leaves open in fresh and returns a commit ready to apply, without touching the live
// tables. The generation id is derived from the current counter, so the result must be applied
// before another commit takes place.
VulkanTurbidStateCommit VulkanSceneManager::stage_device_turbid_state(const turbid::TurbidStateStore& staged,
                                                                      const turbid::TurbidStateToken& token,
                                                                      VulkanTurbidStateBuffers fresh, const char* lost,
                                                                      uint64_t allocations) {
    const VulkanTurbidResidency& resident = turbid_residency_;
    VulkanTurbidStateCommit commit = derive_state_tables(turbid_tables(), resident, staged);
    check_turbid_commit_failure("derived_prune_stage");
    fresh.state_revision = token.state_revision;
    // Goes with generations = 1 below: once applied, the counter equals the id given here.
    fresh.buffer_generation_id = resident.state_counters.generation_count + 1;
    fresh.domain_id = token.domain_id;
    commit.state_buffers = device_state_table(staged, token.state_id, std::move(fresh), resident.state_buffers, lost);
    check_state_table_checkpoints();
    // The executor made these Buffers earlier, so they are counted when the commit is applied. A
    // device commit that is refused therefore adds no allocation and needs no matching free.
    commit.allocations = allocations;
    commit.generations = 1;
    commit.device_reductions = 1;
    return commit;
}

// Installs a finished commit and takes the store out of staged. It is noexcept, so work that can
// fail belongs in the staging code before it. Afterwards commit holds the displaced tables, and
// their Buffers stay referenced until the caller's commit goes out of scope.
void VulkanSceneManager::apply_turbid_state_commit(turbid::TurbidStateStore& staged,
                                                   VulkanTurbidStateCommit& commit) noexcept {
    VulkanTurbidResidency& resident = turbid_residency_;
    turbid::TurbidSceneTables& tables = mutable_turbid_tables();
    std::swap(resident.state_buffers, commit.state_buffers);
    tables.states = std::move(staged);
    // Leaves the caller a valid empty store instead of a moved-from one.
    staged = turbid::TurbidStateStore{};
    tables.state_field_catalog.swap(commit.catalog);
    std::swap(tables.fields, commit.fields);
    std::swap(resident.field_buffers, commit.field_buffers);
    // After the swap the commit has the old field buffers and resident the new ones, so the
    // arguments read old, then new.
    resident.field_counters.free_count += dropped_buffers(commit.field_buffers, resident.field_buffers);
    // The displaced state table, now in the commit.
    for (const auto& [id, old] : commit.state_buffers) {
        // An unchanged state shares its Buffers with the old entry and adds 0; a host state packed
        // again over a host entry adds 2.
        resident.state_counters.free_count += released_buffers(old, resident.state_buffers, id);
    }
    ++resident.state_counters.commit_count;
    resident.state_counters.allocation_count += commit.allocations;
    resident.state_counters.generation_count += commit.generations;
    resident.state_counters.device_reduction_count += commit.device_reductions;
}

// Commits a device radiation result as the state's new entry. The pin, the token and the Buffers
// are checked before a commit is built, so a refused result leaves both the scene and staged
// untouched.
void VulkanSceneManager::commit_turbid_radiation_state(VulkanStagedTurbidRadiation& staged) {
    require_unpinned();
    const turbid::TurbidState& state = staged.store.resolve(staged.token, turbid_tables().domains);
    // The state must be marked device_authoritative, its token must be of the radiation stage, and
    // all four Buffers and at least one band must be there.
    if (state.device_authoritative == 0 ||
        !turbid::is_turbid_stage(staged.token.stage, turbid::TurbidWorkflowStage::radiation) ||
        staged.state_planes == nullptr || staged.convergence == nullptr || staged.direct_spectrum == nullptr ||
        staged.diffuse_spectrum == nullptr || staged.band_count == 0) {
        throw std::invalid_argument("invalid staged Vulkan device radiation state");
    }
    VulkanTurbidStateBuffers fresh;
    // The Buffer references are copied, so staged still holds them after the commit although its
    // store is then empty.
    fresh.values = staged.state_planes;
    fresh.convergence = staged.convergence;
    fresh.direct_spectrum = staged.direct_spectrum;
    fresh.diffuse_spectrum = staged.diffuse_spectrum;
    fresh.band_count = staged.band_count;
    // The 4 counts the Buffers adopted: values, convergence and the two spectra.
    VulkanTurbidStateCommit commit = stage_device_turbid_state(
        staged.store, staged.token, std::move(fresh), "Vulkan device radiation transaction lost retained state", 4);
    apply_turbid_state_commit(staged.store, commit);
}

// Stages without installing, and does not check whether the scene is pinned; that and the apply
// step are left to the caller. Static physiology and energy balance tokens are both accepted, and
// no spectra are asked for.
VulkanTurbidStateCommit VulkanSceneManager::stage_static_physiology_state(const VulkanStagedTurbidState& staged) {
    const turbid::TurbidState& state = staged.store.resolve(staged.token, turbid_tables().domains);
    if (state.device_authoritative == 0 ||
        !(turbid::is_turbid_stage(staged.token.stage, turbid::TurbidWorkflowStage::static_physiology) ||
          turbid::is_turbid_stage(staged.token.stage, turbid::TurbidWorkflowStage::energy_balance)) ||
        staged.state_planes == nullptr || staged.convergence == nullptr) {
        throw std::invalid_argument("invalid staged Vulkan device physiology/energy-balance state");
    }
    VulkanTurbidStateBuffers fresh;
    fresh.values = staged.state_planes;
    fresh.convergence = staged.convergence;
    // The spectra of the radiation state this one was derived from stay.
    if (const VulkanTurbidStateBuffers* previous = find_turbid_state_buffers(staged.token.state_id)) {
        // Shared with the live entry rather than made anew, so the release count later sees the
        // same Buffers on both sides and does not report them freed.
        fresh.direct_spectrum = previous->direct_spectrum;
        fresh.diffuse_spectrum = previous->diffuse_spectrum;
        fresh.band_count = previous->band_count;
    }
    // Two allocations, because values and convergence are the new Buffers here.
    return stage_device_turbid_state(staged.store, staged.token, std::move(fresh),
                                     "Vulkan device static-physiology transaction lost retained state", 2);
}

void VulkanSceneManager::commit_turbid_static_physiology_state(VulkanStagedTurbidState& staged) {
    require_unpinned();
    VulkanTurbidStateCommit commit = stage_static_physiology_state(staged);
    apply_turbid_state_commit(staged.store, commit);
}

// Moves the result into a local before committing, so the caller's store and Buffers are given up
// even if the commit throws; they are then released with the local. The token is copied and stays
// readable in result.
void VulkanSceneManager::commit_staged_turbid_state(VulkanStagedTurbidState& result) {
    VulkanStagedTurbidState local;
    local.store = std::move(result.store);
    result.store = turbid::TurbidStateStore{};
    local.token = result.token;
    local.groups = std::move(result.groups);
    local.state_planes = std::move(result.state_planes);
    local.convergence = std::move(result.convergence);
    commit_turbid_static_physiology_state(local);
}

// A snapshot of the counters, the catalogue's hash and publication count, and one row per resident
// state; it changes nothing.
turbid::TurbidStateResidencyReport VulkanSceneManager::turbid_state_residency() const {
    const turbid::TurbidSceneTables& live = turbid_tables();
    turbid::TurbidStateResidencyReport report;
    report.counters = turbid_residency_.state_counters;
    report.state_field_catalog_snapshot_hash = live.state_field_catalog->snapshot_hash();
    report.state_field_catalog_resource_count = live.state_field_catalog->turbid_publications().size();
    report.states.reserve(turbid_residency_.state_buffers.size());
    for (const auto& [id, entry] : turbid_residency_.state_buffers) {
        report.states.push_back({id, entry.domain_id, entry.state_revision, entry.buffer_generation_id});
    }
    // Sorted by id so that the report does not depend on the order in which the table is walked.
    std::sort(report.states.begin(), report.states.end(),
              [](const auto& a, const auto& b) { return a.state_id < b.state_id; });
    return report;
}

}  // namespace orvik::vulkan
