// Read-only operations on the resident states of SceneManager: the view the
// device executors take, the per-owner moments by the device reduction, the
// diagnostic sample download and the weighted-reduction test. Only the
// state counters move, and only after success.
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/runtime/checks.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/turbid/turbid_state_kernels.h"
#include "turbid/contract_checks.h"

namespace orvik::optix {

ResidentTurbidStateView SceneManager::resident_turbid_state_view(const turbid::TurbidStateToken& token) const {
    const turbid::TurbidSceneTables& live = turbid_tables();
    const turbid::TurbidState& state = live.states.resolve(token, live.domains);
    const auto entry = turbid_state_buffers_.find(state.token.state_id);
    if (entry == turbid_state_buffers_.end()) {
        throw std::runtime_error("Resident TurbidState has no device buffers. No fallback was performed.");
    }
    const TurbidStateBuffers& e = entry->second;
    return {e.values, e.convergence, e.direct_spectrum, e.diffuse_spectrum, e.band_count};
}

std::vector<turbid::TurbidStateGroup> SceneManager::reduce_resident_turbid_state(
    const turbid::TurbidStateStore& store, const turbid::TurbidStateToken& token,
    const turbid::TurbidDomainRegistry& domains, std::span<const turbid::TurbidStateField> fields) {
    // The device reduction of no field would report every owner without
    // leaf area or samples.
    if (fields.empty()) turbid::refuse("Turbid aggregation fields cannot be empty");
    const turbid::TurbidState& state = store.resolve(token, domains);
    const auto entry = turbid_state_buffers_.find(state.token.state_id);
    if (entry == turbid_state_buffers_.end() || entry->second.values == 0 || entry->second.convergence == 0) {
        throw std::runtime_error("Resident OptiX TurbidState has no device buffers. No fallback was performed.");
    }
    const turbid::TurbidDomain& domain = domains.find(state.domain_id);
    const auto owners = turbid_domain_buffers_.find(state.domain_id);
    if (owners == turbid_domain_buffers_.end() || owners->second.owner_offsets == 0) {
        throw std::runtime_error("Resident OptiX TurbidDomain has no device buffers. No fallback was performed.");
    }
    const turbid::TurbidSamplePool& pool = domain.pool;
    std::vector<std::uint8_t> codes;
    codes.reserve(fields.size());
    for (const turbid::TurbidStateField f : fields) codes.push_back(static_cast<std::uint8_t>(f));
    std::vector<turbid::TurbidStateGroup> groups = backend::reduce_turbid_state_fields(
        entry->second.values, entry->second.convergence, owners->second.owner_offsets,
        static_cast<std::uint32_t>(pool.samples.size()), static_cast<std::uint32_t>(pool.owners.size()), codes);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        groups[i].instance_id = pool.owners[i].instance_id;
        groups[i].model_id = pool.owners[i].model_id;
    }
    ++turbid_state_counters_.device_reduction_count;
    return groups;
}

turbid::TurbidStateSampleDownload SceneManager::download_turbid_state_samples(
    const turbid::TurbidState& state, std::span<const uint64_t> indices,
    std::span<const turbid::TurbidStateField> fields) const {
    const auto entry = turbid_state_buffers_.find(state.token.state_id);
    if (entry == turbid_state_buffers_.end() || entry->second.values == 0) {
        throw std::runtime_error("Resident OptiX TurbidState has no device buffer. No fallback was performed.");
    }
    const float* values = reinterpret_cast<const float*>(entry->second.values);
    return turbid::download_packed_turbid_state_samples(
        state.sample_ids.size(), indices, fields, [values](uint64_t word) {
            float value = 0.0f;
            cuda_check(cudaMemcpy(&value, values + word, sizeof value, cudaMemcpyDeviceToHost),
                       "requested Turbid state diagnostic download");
            return value;
        });
}

turbid::TurbidStateFieldMoments SceneManager::test_turbid_weighted_reduction(std::span<const float> values,
                                                                             std::span<const float> weights) const {
    return backend::run_weighted_turbid_reduction(values, weights);
}

}  // namespace orvik::optix
