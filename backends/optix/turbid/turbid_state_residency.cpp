// The state commits of SceneManager: host states are packed into new device
// buffers beside the live ones, device-made states are adopted with the
// buffers their stage made, and each commit installs the store, its
// StateField catalogue, the surviving fields and the new state table in one
// step, or nothing. Every buffer a replaced or dropped entry held is freed
// and counted, so allocations minus frees is what the table holds.
#include <algorithm>
#include <initializer_list>
#include <memory>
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

constexpr const char* kStaleState =
    "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.";

// Frees the buffers of old that the entry under its id in installed does not
// hold in the same slot (all of them when the id is gone); how many.
std::uint64_t release_displaced(TurbidStateBuffers& old, const TurbidStateBufferTable& installed, std::uint64_t id) {
    const auto now = installed.find(id);
    if (now == installed.end()) return release_turbid_buffers(old);
    const TurbidStateBuffers& e = now->second;
    std::uint64_t freed = 0;
    for (const auto& [before, after] :
         {std::pair{&old.values, e.values}, std::pair{&old.convergence, e.convergence},
          std::pair{&old.direct_spectrum, e.direct_spectrum}, std::pair{&old.diffuse_spectrum, e.diffuse_spectrum}}) {
        if (*before != 0 && *before != after) {
            release_device(*before);
            ++freed;
        }
    }
    return freed;
}

void check_state_table_checkpoints(SceneManager& scene) {
    for (const char* stage : {"state_table_stage", "state_table_replace", "state_removal"}) {
        scene.check_turbid_commit_failure(stage);
    }
}

}  // namespace

SceneManager::TurbidStateCommit SceneManager::stage_turbid_state_commit(const turbid::TurbidStateStore& staged) {
    const turbid::TurbidSceneTables& live = turbid_tables();
    TurbidStateCommit commit;
    commit.catalog = staged.build_state_field_catalog(turbid::kTurbidNativeBackendOptix);
    commit.fields = turbid::stage_turbid_fields(live.fields, live.domains, staged);
    commit.field_buffers =
        turbid::carried_entries(turbid_field_buffers_, [&](std::uint64_t id) { return commit.fields.contains(id); });
    check_turbid_commit_failure("derived_prune_stage");
    return commit;
}

void SceneManager::apply_turbid_state_commit(turbid::TurbidStateStore& staged, TurbidStateCommit& commit) noexcept {
    turbid::TurbidSceneTables& tables = mutable_turbid_tables();
    std::swap(turbid_state_buffers_, commit.state_buffers);
    std::swap(tables.states, staged);
    tables.state_field_catalog.swap(commit.catalog);
    std::swap(tables.fields, commit.fields);
    std::swap(turbid_field_buffers_, commit.field_buffers);
    // The displaced tables, now in the commit.
    for (auto& [id, old] : commit.field_buffers) {
        if (!turbid_field_buffers_.contains(id)) turbid_field_counters_.free_count += release_turbid_buffers(old);
    }
    for (auto& [id, old] : commit.state_buffers) {
        turbid_state_counters_.free_count += release_displaced(old, turbid_state_buffers_, id);
    }
    turbid::TurbidStateCounters& c = turbid_state_counters_;
    c.allocation_count += commit.allocations;
    c.generation_count += commit.generations;
    c.device_reduction_count += commit.device_reductions;
    ++c.commit_count;
}

void SceneManager::commit_turbid_states(turbid::TurbidStateStore& staged) {
    // Like every scene edit, refused while a run reads the scene.
    require_unpinned();
    const turbid::TurbidSceneTables& live = turbid_tables();
    TurbidStateCommit commit = stage_turbid_state_commit(staged);

    turbid::TurbidStateCounters& counters = turbid_state_counters_;
    const std::vector<std::uint64_t> ids = staged.state_ids();
    TurbidStateBufferTable fresh;
    try {
        std::uint64_t k = 0;
        for (const std::uint64_t id : ids) {
            const turbid::TurbidState* state = staged.find(id);
            if (state == nullptr) throw std::invalid_argument(kStaleState);
            staged.resolve(state->token, live.domains);
            const auto kept = turbid_state_buffers_.find(id);
            if (kept != turbid_state_buffers_.end() && kept->second.state_revision == state->token.state_revision) {
                continue;
            }
            if (fresh.contains(id)) throw std::invalid_argument("duplicate TurbidState in atomic commit");
            const std::vector<float> values = state->pack_host_values();
            const std::vector<std::uint32_t> words = state->pack_host_convergence();
            ++k;
            TurbidStateBuffers& entry = fresh[id];
            // A state of no samples still gets one (unread) word of each, so
            // a resident state always has both buffers.
            check_turbid_commit_failure("state_allocation:" + std::to_string(2 * k - 1));
            allocate_device(entry.values, sizeof(float) * std::max<std::size_t>(values.size(), 1),
                            "persistent Turbid state SoA alloc");
            ++counters.allocation_count;
            check_turbid_commit_failure("state_allocation:" + std::to_string(2 * k));
            allocate_device(entry.convergence, sizeof(std::uint32_t) * std::max<std::size_t>(words.size(), 1),
                            "persistent Turbid convergence alloc");
            ++counters.allocation_count;
            check_turbid_commit_failure("state_upload:" + std::to_string(2 * k - 1));
            copy_to_device(entry.values, values.data(), sizeof(float) * values.size(),
                           "persistent Turbid state SoA upload");
            ++counters.upload_count;
            check_turbid_commit_failure("state_upload:" + std::to_string(2 * k));
            copy_to_device(entry.convergence, words.data(), sizeof(std::uint32_t) * words.size(),
                           "persistent Turbid convergence upload");
            ++counters.upload_count;
            entry.state_revision = state->token.state_revision;
            entry.domain_id = state->domain_id;
        }

        // New generations in ascending state id order.
        for (const std::uint64_t id : ids) {
            if (const auto made = fresh.find(id); made != fresh.end()) {
                TurbidStateBuffers entry = made->second;
                entry.generation = counters.generation_count + ++commit.generations;
                commit.state_buffers.emplace(id, entry);
                continue;
            }
            const auto kept = turbid_state_buffers_.find(id);
            if (kept == turbid_state_buffers_.end()) {
                throw std::logic_error("TurbidState buffer table lost an unchanged state");
            }
            commit.state_buffers.emplace(id, kept->second);
        }
        check_state_table_checkpoints(*this);
    } catch (...) {
        for (auto& [id, entry] : fresh) counters.free_count += release_turbid_buffers(entry);
        throw;
    }
    apply_turbid_state_commit(staged, commit);
}

SceneManager::TurbidStateCommit SceneManager::stage_device_turbid_state(const turbid::TurbidStateStore& staged,
                                                                        const turbid::TurbidStateToken& token,
                                                                        TurbidStateBuffers fresh, const char* lost,
                                                                        std::uint64_t adopted) {
    TurbidStateCommit commit = stage_turbid_state_commit(staged);
    fresh.state_revision = token.state_revision;
    fresh.generation = turbid_state_counters_.generation_count + 1;
    fresh.domain_id = token.domain_id;
    for (const std::uint64_t id : staged.state_ids()) {
        if (id == token.state_id) {
            commit.state_buffers.emplace(id, fresh);
            continue;
        }
        const auto kept = turbid_state_buffers_.find(id);
        if (kept == turbid_state_buffers_.end()) throw std::logic_error(lost);
        commit.state_buffers.emplace(id, kept->second);
    }
    check_state_table_checkpoints(*this);
    commit.allocations = adopted;
    commit.generations = 1;
    commit.device_reductions = 1;
    return commit;
}

void SceneManager::apply_device_turbid_state(turbid::TurbidStateStore& staged, TurbidStateCommit& commit,
                                             std::initializer_list<OwnedDeviceBuffer*> adopted) noexcept {
    // The table owns the buffers from here.
    for (OwnedDeviceBuffer* buffer : adopted) buffer->release();
    apply_turbid_state_commit(staged, commit);
}

void SceneManager::commit_turbid_radiation_state(OptixStagedTurbidRadiation& staged) {
    require_unpinned();
    const turbid::TurbidState& state = staged.store.resolve(staged.token, turbid_tables().domains);
    if (state.device_authoritative == 0 ||
        !turbid::is_turbid_stage(staged.token.stage, turbid::TurbidWorkflowStage::radiation) ||
        staged.state_planes.get() == 0 || staged.convergence.get() == 0 || staged.direct_spectrum.get() == 0 ||
        staged.diffuse_spectrum.get() == 0 || staged.band_count == 0) {
        throw std::invalid_argument("invalid staged OptiX device radiation state");
    }
    TurbidStateBuffers fresh;
    fresh.values = staged.state_planes.get();
    fresh.convergence = staged.convergence.get();
    fresh.direct_spectrum = staged.direct_spectrum.get();
    fresh.diffuse_spectrum = staged.diffuse_spectrum.get();
    fresh.band_count = staged.band_count;
    TurbidStateCommit commit = stage_device_turbid_state(staged.store, staged.token, fresh,
                                                         "device radiation transaction lost retained state", 4);
    apply_device_turbid_state(
        staged.store, commit,
        {&staged.state_planes, &staged.convergence, &staged.direct_spectrum, &staged.diffuse_spectrum});
}

SceneManager::TurbidStateCommit SceneManager::stage_turbid_static_physiology_state(
    const turbid::TurbidStateStore& store, const turbid::TurbidStateToken& token, CUdeviceptr values,
    CUdeviceptr convergence) {
    const turbid::TurbidState& state = store.resolve(token, turbid_tables().domains);
    if (state.device_authoritative == 0 ||
        !(turbid::is_turbid_stage(token.stage, turbid::TurbidWorkflowStage::static_physiology) ||
          turbid::is_turbid_stage(token.stage, turbid::TurbidWorkflowStage::energy_balance)) ||
        values == 0 || convergence == 0) {
        throw std::invalid_argument("invalid staged device physiology/energy-balance state");
    }
    TurbidStateBuffers fresh;
    fresh.values = values;
    fresh.convergence = convergence;
    // The spectra of the state this one replaces stay with its id.
    if (const auto previous = turbid_state_buffers_.find(token.state_id); previous != turbid_state_buffers_.end()) {
        fresh.direct_spectrum = previous->second.direct_spectrum;
        fresh.diffuse_spectrum = previous->second.diffuse_spectrum;
        fresh.band_count = previous->second.band_count;
    }
    return stage_device_turbid_state(store, token, fresh, "device static-physiology transaction lost retained state",
                                     2);
}

void SceneManager::commit_turbid_static_physiology_state(OptixStagedTurbidState& staged) {
    require_unpinned();
    TurbidStateCommit commit = stage_turbid_static_physiology_state(
        staged.store, staged.token, staged.state_planes.get(), staged.convergence.get());
    apply_device_turbid_state(staged.store, commit, {&staged.state_planes, &staged.convergence});
}

turbid::TurbidStateResidencyReport SceneManager::turbid_state_residency() const {
    const turbid::TurbidSceneTables& live = turbid_tables();
    turbid::TurbidStateResidencyReport report;
    report.counters = turbid_state_counters_;
    report.state_field_catalog_snapshot_hash = live.state_field_catalog->snapshot_hash();
    report.state_field_catalog_resource_count = live.state_field_catalog->turbid_publications().size();
    report.states.reserve(turbid_state_buffers_.size());
    for (const auto& [id, entry] : turbid_state_buffers_) {
        report.states.push_back({id, entry.domain_id, entry.state_revision, entry.generation});
    }
    std::sort(report.states.begin(), report.states.end(),
              [](const auto& a, const auto& b) { return a.state_id < b.state_id; });
    return report;
}

}  // namespace orvik::optix
