#include "turbid/state_reduction.h"

#include "turbid/contract_checks.h"
#include "turbid/state.h"

#include <algorithm>
#include <cmath>

namespace orvik::turbid {

double non_negative_variance(double second_moment, double mean) {
    const double variance = second_moment - mean * mean;
    return variance > 0.0 ? variance : 0.0;
}

TurbidStateGroup reduce_turbid_state_group(const TurbidState& state, std::size_t begin, std::size_t end,
                                           std::span<const TurbidStateField> fields) {
    TurbidStateGroup group;
    for (const TurbidStateField f : fields) group.fields.push_back({static_cast<std::uint8_t>(f)});
    if (begin == end) return group;

    const std::vector<float>& weights = state.sample_weights;
    double area = 0.0;
    for (std::size_t s = begin; s < end; ++s) {
        area += weights[s];
        if (state.sunlit.converged[s] != 0 && state.shaded.converged[s] != 0) ++group.converged;
    }
    group.leaf_area = area;
    group.support = end - begin;
    double p_mean = 0.0;
    for (std::size_t s = begin; s < end; ++s) p_mean += weights[s] / area * state.p_sun[s];
    group.p_sun = p_mean;

    for (TurbidStateFieldMoments& m : group.fields) {
        const std::vector<float>& sunlit = state.sunlit.field(static_cast<TurbidStateField>(m.field));
        const std::vector<float>& shaded = state.shaded.field(static_cast<TurbidStateField>(m.field));
        double sunlit_sum = 0.0, shaded_sum = 0.0;
        for (std::size_t s = begin; s < end; ++s) {
            const double t = weights[s] / area;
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

std::vector<TurbidStateField> parse_turbid_aggregation_fields(std::span<const std::string> names) {
    std::vector<TurbidStateField> fields;
    fields.reserve(names.size());
    for (const std::string& name : names) {
        const TurbidStateField field = parse_turbid_state_field(name);
        if (std::find(fields.begin(), fields.end(), field) != fields.end()) {
            refuse("duplicate Turbid aggregation field");
        }
        fields.push_back(field);
    }
    return fields;
}

double check_weighted_turbid_reduction_input(std::span<const float> values, std::span<const float> weights) {
    if (values.empty() || values.size() != weights.size()) {
        refuse("weighted Turbid reduction requires equally-sized values/weights");
    }
    double area = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i]) || !std::isfinite(weights[i]) || !(weights[i] > 0.0f)) {
            refuse("weighted Turbid reduction input must be finite and positive");
        }
        area += weights[i];
    }
    if (!(area > 0.0)) refuse("weighted Turbid reduction area is zero");
    return area;
}

}  // namespace orvik::turbid

namespace orvik::backend {

std::vector<float> make_weighted_reduction_samples(std::span<const float> values, std::span<const float> weights) {
    turbid::check_weighted_turbid_reduction_input(values, weights);
    const std::size_t n = values.size();
    const auto plane = [n](std::size_t p) { return static_cast<std::ptrdiff_t>(p * n); };
    constexpr auto temperature = static_cast<std::size_t>(turbid::TurbidStateField::temperature);
    std::vector<float> planes(turbid::kTurbidStatePlaneCount * n, 0.0f);
    std::fill_n(planes.begin(), n, 0.5f);
    std::copy(values.begin(), values.end(), planes.begin() + plane(1 + temperature));
    std::copy(values.begin(), values.end(), planes.begin() + plane(1 + turbid::kTurbidStateFieldCount + temperature));
    std::copy(weights.begin(), weights.end(), planes.begin() + plane(turbid::kTurbidStatePlaneCount - 1));
    return planes;
}

}  // namespace orvik::backend
