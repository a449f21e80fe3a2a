/*
 * Reduces sample ranges of a host Turbid state to weighted moments, reads chosen samples out of
 * the packed plane layout, and checks or builds the input of a weighted reduction. The group
 * reduction takes one range of samples and one set of weights for the fields asked for, then adds
 * the totals that belong to no field. The download and the synthetic samples share one layout:
 * p_sun in plane 0, then the sunlit fields, then the shaded fields in the same order, so a change
 * to it must reach both. No function here keeps anything between calls.
 */
#include "turbid/state_reduction.h"

#include "core/device/turbid_state_moments.h"
#include "turbid/contract_checks.h"
#include "turbid/state.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvik::turbid {

// The variance is left out of the test because it cannot reveal a bad input: non_negative_variance
// turns a NaN difference into 0. An empty list, or groups without fields, count as finite.
bool turbid_state_groups_finite(const std::vector<TurbidStateGroup>& groups) {
    for (const TurbidStateGroup& g : groups) {
        for (const TurbidStateFieldMoments& m : g.fields) {
            if (!std::isfinite(m.mean) || !std::isfinite(m.sunlit_mean) || !std::isfinite(m.shaded_mean) ||
                !std::isfinite(m.second_moment)) {
                return false;
            }
        }
    }
    return true;
}

double non_negative_variance(double second_moment, double mean) {
    // The difference can come out slightly below 0 by rounding when the values hardly vary. A
    // second moment of 5 with mean 2 gives 1; a second moment of 3.9 with mean 2 gives 0, not
    // -0.1.
    const double variance = second_moment - mean * mean;
    return variance > 0.0 ? variance : 0.0;
}

TurbidStateGroup reduce_turbid_state_group(const TurbidState& state, std::size_t begin, std::size_t end,
                                           std::span<const TurbidStateField> fields) {
    const float* p_sun = state.p_sun.data();
    const float* weights = state.sample_weights.data();
    // Binds p_sun, the weights and the range once, so that the fields and the head totals below
    // are reduced over the same samples.
    const auto moments_of = [&](const float* sunlit, const float* shaded) {
        return reduce_turbid_state_moments(p_sun, sunlit, shaded, weights, begin, end);
    };
    TurbidStateGroup group;
    for (const TurbidStateField f : fields) {
        const TurbidStateMoments m = moments_of(state.sunlit.field(f).data(), state.shaded.field(f).data());
        group.fields.push_back({static_cast<std::uint8_t>(f), m.mean, m.sunlit_mean, m.shaded_mean, m.second_moment,
                                non_negative_variance(m.second_moment, m.mean)});
    }
    // The leaf area and sunlit fraction do not depend on the field: without
    // one, p_sun stands in for the side values.
    const TurbidStateMoments head = moments_of(p_sun, p_sun);
    group.leaf_area = head.weight;
    group.support = head.sample_count;
    group.p_sun = head.sunlit_fraction;
    // Counts samples, not leaf area, so a sample of weight 0 adds as much as any other. The caller
    // must keep end within the state's arrays; nothing here checks it.
    for (std::size_t s = begin; s < end; ++s) {
        if (state.sunlit.converged[s] != 0 && state.shaded.converged[s] != 0) ++group.converged;
    }
    return group;
}

TurbidStateSampleDownload download_packed_turbid_state_samples(std::uint64_t n, std::span<const std::uint64_t> indices,
                                                               std::span<const TurbidStateField> fields,
                                                               const std::function<float(std::uint64_t)>& read) {
    // The word address is plane * n + k, so an index of n or more still names a word, but in a
    // later plane: with n = 100, index 100 would return the first sunlit value of field code 0 as
    // a p_sun.
    for (const std::uint64_t k : indices) {
        if (k >= n) {
            throw std::out_of_range("Turbid state sample index " + std::to_string(k) + " is outside the state's " +
                                    std::to_string(n) + " samples");
        }
    }
    for (const TurbidStateField f : fields) {
        // A code equal to the field count would put the sunlit plane on the shaded plane of field
        // code 0.
        if (static_cast<int>(f) >= kTurbidStateFieldCount) {
            refuse("unknown Turbid state field code " + std::to_string(static_cast<int>(f)));
        }
    }
    TurbidStateSampleDownload download;
    download.p_sun.reserve(indices.size());
    // p_sun is plane 0, so the sample index is the word address itself.
    for (const std::uint64_t k : indices) download.p_sun.push_back(read(k));
    for (const TurbidStateField f : fields) {
        // The 1 skips the p_sun plane. For field code 2 the sunlit plane is 3, so with n = 100
        // sample 7 is read from word 307, and its shaded value lies kTurbidStateFieldCount planes
        // further on.
        const std::uint64_t sunlit_plane = 1 + static_cast<std::uint64_t>(f);
        const std::uint64_t shaded_plane = sunlit_plane + kTurbidStateFieldCount;
        TurbidStateFieldSamples samples{static_cast<std::uint8_t>(f), {}, {}};
        samples.sunlit.reserve(indices.size());
        samples.shaded.reserve(indices.size());
        for (const std::uint64_t k : indices) {
            samples.sunlit.push_back(read(sunlit_plane * n + k));
            samples.shaded.push_back(read(shaded_plane * n + k));
        }
        download.fields.push_back(std::move(samples));
    }
    return download;
}

std::vector<TurbidStateField> parse_turbid_aggregation_fields(std::span<const std::string> names) {
    std::vector<TurbidStateField> fields;
    fields.reserve(names.size());
    for (const std::string& name : names) {
        const TurbidStateField field = parse_turbid_state_field(name);
        // Compares the parsed fields, not the names, and runs after the parse, so an unknown name
        // fails in the parser before it can count as a duplicate.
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
    // Summed in double because float drops small weights from a large sum: in float, 16777216 + 1
    // stays 16777216.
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
    // Called for its exceptions; the area it returns is not needed. Once it has passed, n is not 0
    // and both lists have n entries, so each copy below fills exactly one plane.
    turbid::check_weighted_turbid_reduction_input(values, weights);
    const std::size_t n = values.size();
    const auto plane = [n](std::size_t p) { return static_cast<std::ptrdiff_t>(p * n); };
    constexpr auto temperature = static_cast<std::size_t>(turbid::TurbidStateField::temperature);
    std::vector<float> planes(turbid::kTurbidStatePlaneCount * n, 0.0f);
    // With both sides holding the same value, p_sun 0.5 leaves the mixed mean at that value: 0.5 *
    // 300 + 0.5 * 300 = 300. The reduction's temperature mean can thus be compared with the plain
    // weighted mean of the input.
    std::fill_n(planes.begin(), n, 0.5f);
    std::copy(values.begin(), values.end(), planes.begin() + plane(1 + temperature));
    // The same plane formula as the shaded read in download_packed_turbid_state_samples.
    std::copy(values.begin(), values.end(), planes.begin() + plane(1 + turbid::kTurbidStateFieldCount + temperature));
    std::copy(weights.begin(), weights.end(), planes.begin() + plane(turbid::kTurbidStatePlaneCount - 1));
    return planes;
}

}  // namespace orvik::backend
