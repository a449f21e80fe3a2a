/*
 * Computes moments of Turbid states and copies out chosen samples, all in plain loops on the
 * calling thread. Two routines are members of EmbreeSceneManager and work on a state's sunlit and
 * shaded values; the third takes bare values and weights and needs no scene. Checks on the input
 * run before the sums that rely on them.
 */
#include "backends/cpu/turbid/turbid_state_reduction.h"

#include "backends/cpu/scene/embree_scene_manager.h"
#include "turbid/contract_checks.h"

#include <algorithm>
#include <cmath>

namespace orvik::embree {

std::vector<turbid::TurbidStateGroup> EmbreeSceneManager::reduce_resident_turbid_state(
    const turbid::TurbidStateStore& store, const turbid::TurbidStateToken& token,
    const turbid::TurbidDomainRegistry& domains, std::span<const turbid::TurbidStateField> fields) const {
    if (fields.empty()) turbid::refuse("Turbid aggregation fields cannot be empty");
    const turbid::TurbidState& state = store.resolve(token, domains);
    const turbid::TurbidDomain& domain = domains.find(state.domain_id);
    // The state must pass this check against its domain before the domain's offsets are used to
    // slice its samples.
    state.validate_default_aggregation(domain);
    const turbid::TurbidSamplePool& pool = domain.pool;
    std::vector<turbid::TurbidStateGroup> groups;
    groups.reserve(pool.owners.size());
    for (std::size_t k = 0; k < pool.owners.size(); ++k) {
        // Owner k holds samples owner_offsets[k] up to, not including, owner_offsets[k + 1], so
        // there must be one more offset than owners. With offsets 0, 3, 5, owner 1 covers samples
        // 3 and 4.
        groups.push_back(
            turbid::reduce_turbid_state_group(state, pool.owner_offsets[k], pool.owner_offsets[k + 1], fields));
        groups.back().instance_id = pool.owners[k].instance_id;
        groups.back().model_id = pool.owners[k].model_id;
    }
    return groups;
}

// Output follows the order of indices, and a repeated index gives a repeated entry, so position j
// means the same sample in p_sun and in both sides of each field.
turbid::TurbidStateSampleDownload EmbreeSceneManager::download_turbid_state_samples(
    const turbid::TurbidState& state, std::span<const std::uint64_t> indices,
    std::span<const turbid::TurbidStateField> fields) const {
    turbid::TurbidStateSampleDownload download;
    download.p_sun.reserve(indices.size());
    for (const std::uint64_t i : indices) download.p_sun.push_back(state.p_sun.at(i));
    for (const turbid::TurbidStateField f : fields) {
        turbid::TurbidStateFieldSamples values{static_cast<std::uint8_t>(f), {}, {}};
        values.sunlit.reserve(indices.size());
        values.shaded.reserve(indices.size());
        for (const std::uint64_t i : indices) {
            values.sunlit.push_back(state.sunlit.field(f).at(i));
            values.shaded.push_back(state.shaded.field(f).at(i));
        }
        download.fields.push_back(std::move(values));
    }
    return download;
}

// With values 300 and 310, weights 1 and 3 and an area of 4, the shares are 0.25 and 0.75, the
// mean is 307.5, the second moment 94575 and the variance 94575 - 94556.25 = 18.75.
turbid::TurbidStateFieldMoments run_weighted_turbid_reduction(const std::vector<float>& values,
                                                              const std::vector<float>& weights) {
    const double area = turbid::check_weighted_turbid_reduction_input(values, weights);
    turbid::TurbidStateFieldMoments m{static_cast<std::uint8_t>(turbid::TurbidStateField::temperature)};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double share = weights[i] / area;
        m.mean += share * values[i];
        m.second_moment += share * values[i] * values[i];
    }
    m.sunlit_mean = m.mean;
    m.shaded_mean = m.mean;
    // Rounding can push the difference of two nearly equal moments below zero, so it is not taken
    // directly here.
    m.variance = turbid::non_negative_variance(m.second_moment, m.mean);
    return m;
}

}  // namespace orvik::embree
