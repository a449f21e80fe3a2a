// How the leaf-area samples of a Turbid domain are drawn: the quality and
// leaf-angle words, the default budgets and the sampling descriptor.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvik::turbid {

enum class TurbidSamplingQuality : std::uint8_t { preview = 0, standard = 1, high = 2 };

// de Wit leaf-angle distributions.
enum class LeafAngleDistribution : std::uint8_t {
    spherical = 0,
    planophile = 1,
    erectophile = 2,
    plagiophile = 3,
    extremophile = 4,
    uniform = 5,
};

// The largest accepted samples per owner (22 bits), so that candidate
// indices of a whole budget stay within 32 bits; published to Python.
inline constexpr std::uint32_t kTurbidMaxSampleBudget = 4194303;

// Words match exactly: case-sensitive, no trimming. Throw
// std::invalid_argument "unknown Turbid sampling quality: " + text and
// "unknown de Wit leaf-angle distribution: " + text.
TurbidSamplingQuality parse_turbid_sampling_quality(std::string_view text);
LeafAngleDistribution parse_leaf_angle_distribution(std::string_view text);

// 512, 4096 or 16384; throws std::invalid_argument "unknown Turbid quality"
// for any other value.
std::uint32_t default_turbid_sample_budget(std::uint8_t quality);

struct TurbidDomainDescriptor {
    std::uint8_t quality = static_cast<std::uint8_t>(TurbidSamplingQuality::standard);
    std::uint32_t sample_budget = 4096;  // accepted samples per owner
    std::uint64_t seed = 0;
    std::uint32_t orientation_theta_bins = 4;
    std::uint32_t orientation_phi_bins = 8;
    std::uint32_t max_samples_per_leaf_cell = 64;

    // Returns the orientation bin count (theta x phi bins). Throws
    // std::invalid_argument, or std::overflow_error for a budget above
    // kTurbidMaxSampleBudget.
    std::uint64_t validate() const;
};

// {quality, sample_budget or the quality's default when 0, seed, 4 x 8
// bins, 64 per leaf cell}.
TurbidDomainDescriptor make_turbid_sampling_descriptor(TurbidSamplingQuality quality, std::uint32_t sample_budget,
                                                       std::uint64_t seed);

}  // namespace orvik::turbid
