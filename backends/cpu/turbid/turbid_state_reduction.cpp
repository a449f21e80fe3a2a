#include "backends/cpu/turbid/turbid_state_reduction.h"

#include "backends/cpu/scene/embree_scene_manager.h"
#include "turbid/contract_checks.h"

#include <algorithm>
#include <cmath>

namespace orvik::embree {

namespace {

// max(second moment - mean^2, 0); a NaN difference gives 0 as well.
double non_negative_variance(double second_moment, double mean) {
    const double variance = second_moment - mean * mean;
    return variance > 0.0 ? variance : 0.0;
}

// One owner's samples [begin, end) of a host state.
turbid::TurbidStateGroup reduce_owner(const turbid::TurbidState& state, const turbid::TurbidSamplePool& pool,
                                      std::size_t owner, std::span<const turbid::TurbidStateField> fields) {
    turbid::TurbidStateGroup group;
    group.instance_id = pool.owners[owner].instance_id;
    group.model_id = pool.owners[owner].model_id;
    for (const turbid::TurbidStateField f : fields) group.fields.push_back({static_cast<std::uint8_t>(f)});
    const std::size_t begin = pool.owner_offsets[owner];
    const std::size_t end = pool.owner_offsets[owner + 1];
    if (begin == end) return group;

    double area = 0.0;
    for (std::size_t s = begin; s < end; ++s) {
        area += pool.samples[s].weight;
        if (state.sunlit.converged[s] != 0 && state.shaded.converged[s] != 0) ++group.converged;
    }
    group.leaf_area = area;
    group.support = end - begin;
    double p_mean = 0.0;
    for (std::size_t s = begin; s < end; ++s) p_mean += pool.samples[s].weight / area * state.p_sun[s];
    group.p_sun = p_mean;

    for (turbid::TurbidStateFieldMoments& m : group.fields) {
        const std::vector<float>& sunlit = state.sunlit.field(static_cast<turbid::TurbidStateField>(m.field));
        const std::vector<float>& shaded = state.shaded.field(static_cast<turbid::TurbidStateField>(m.field));
        double sunlit_sum = 0.0, shaded_sum = 0.0;
        for (std::size_t s = begin; s < end; ++s) {
            const double t = pool.samples[s].weight / area;
            const double p = state.p_sun[s];
            const double x_sun = sunlit[s];
            const double x_shade = shaded[s];
            m.mean += (x_sun * p + x_shade * (1.0 - p)) * t;
            sunlit_sum += t * p * x_sun;
            shaded_sum += t * (1.0 - p) * x_shade;
            m.second_moment += (x_shade * (x_shade * (1.0 - p)) + x_sun * (x_sun * p)) * t;
        }
        // A group wholly on one side has no other side to condition on.
        m.sunlit_mean = p_mean > 0.0 ? sunlit_sum / p_mean : sunlit_sum;
        m.shaded_mean = p_mean < 1.0 ? shaded_sum / (1.0 - p_mean) : shaded_sum;
        m.variance = non_negative_variance(m.second_moment, m.mean);
    }
    return group;
}

}  // namespace

std::vector<turbid::TurbidStateGroup> EmbreeSceneManager::reduce_resident_turbid_state(
    const turbid::TurbidStateStore& store, const turbid::TurbidStateToken& token,
    const turbid::TurbidDomainRegistry& domains, std::span<const turbid::TurbidStateField> fields) const {
    if (fields.empty()) turbid::refuse("Turbid aggregation fields cannot be empty");
    const turbid::TurbidState& state = store.resolve(token, domains);
    const turbid::TurbidDomain& domain = domains.find(state.domain_id);
    state.validate_default_aggregation(domain);
    const turbid::TurbidSamplePool& pool = domain.pool;
    std::vector<turbid::TurbidStateGroup> groups;
    groups.reserve(pool.owners.size());
    for (std::size_t k = 0; k < pool.owners.size(); ++k) groups.push_back(reduce_owner(state, pool, k, fields));
    return groups;
}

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
    m.variance = non_negative_variance(m.second_moment, m.mean);
    return m;
}

}  // namespace orvik::embree
