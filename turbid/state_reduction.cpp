#include "turbid/state_reduction.h"

#include "turbid/contract_checks.h"
#include "turbid/state.h"

#include <algorithm>
#include <cmath>

namespace orvik::turbid {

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
