/*
 * Turns quality and leaf-angle words into enum values and builds and checks the descriptor that
 * steers sampling. Two constant tables drive the lookups, and the position of a word in its table
 * is its enum value. Building a descriptor only fills it in; its limits are tested when validate
 * is called.
 */
#include "turbid/sampling_descriptor.h"

#include "core/checked_size.h"

#include <iterator>
#include <stdexcept>
#include <string>

namespace orvik::turbid {

namespace {

struct QualityWord {
    std::string_view word;
    std::uint32_t default_budget;
};
// The order must follow TurbidSamplingQuality, since the index is cast to the enum and the stored
// quality indexes this table: "high" is found at 2, and quality 2 gives 16384.
constexpr QualityWord kQualities[] = {{"preview", 512}, {"standard", 4096}, {"high", 16384}};

// The order must follow LeafAngleDistribution for the same reason; a swapped pair would parse
// without error to the wrong distribution.
constexpr std::string_view kLeafAngleWords[] = {"spherical",   "planophile",   "erectophile",
                                                "plagiophile", "extremophile", "uniform"};

}  // namespace

TurbidSamplingQuality parse_turbid_sampling_quality(std::string_view text) {
    for (std::uint8_t i = 0; i < std::size(kQualities); ++i) {
        if (text == kQualities[i].word) return static_cast<TurbidSamplingQuality>(i);
    }
    throw std::invalid_argument("unknown Turbid sampling quality: " + std::string(text));
}

LeafAngleDistribution parse_leaf_angle_distribution(std::string_view text) {
    for (std::uint8_t i = 0; i < std::size(kLeafAngleWords); ++i) {
        if (text == kLeafAngleWords[i]) return static_cast<LeafAngleDistribution>(i);
    }
    throw std::invalid_argument("unknown de Wit leaf-angle distribution: " + std::string(text));
}

std::uint32_t default_turbid_sample_budget(std::uint8_t quality) {
    if (quality >= std::size(kQualities)) throw std::invalid_argument("unknown Turbid quality");
    return kQualities[quality].default_budget;
}

std::uint64_t TurbidDomainDescriptor::validate() const {
    if (quality >= std::size(kQualities)) throw std::invalid_argument("unknown Turbid quality");
    if (sample_budget == 0) throw std::invalid_argument("Turbid accepted sample budget must be positive");
    if (sample_budget > kTurbidMaxSampleBudget) {
        throw std::overflow_error("Turbid accepted sample budget exceeds the native candidate/index limit");
    }
    if (orientation_theta_bins == 0 || orientation_phi_bins == 0) {
        throw std::invalid_argument("Turbid orientation dimensions must be positive");
    }
    if (max_samples_per_leaf_cell == 0) {
        throw std::invalid_argument("Turbid maximum samples per leaf cell must be positive");
    }
    check_native_device_indexing(sample_budget, "Turbid sample budget");
    // The bin count is the checked product of both dimensions, 4 x 8 = 32 by default, and must fit
    // a device index as well.
    const std::uint64_t bins = checked_shape_size({orientation_theta_bins, orientation_phi_bins}, "Turbid orientation");
    check_native_device_indexing(bins, "Turbid orientation");
    return bins;
}

TurbidDomainDescriptor make_turbid_sampling_descriptor(TurbidSamplingQuality quality, std::uint32_t sample_budget,
                                                       std::uint64_t seed) {
    TurbidDomainDescriptor d;
    d.quality = static_cast<std::uint8_t>(quality);
    // A budget of 0 asks for the quality's default. Any other value is stored as given, so 5000000
    // is accepted here and refused by validate.
    d.sample_budget = sample_budget != 0 ? sample_budget : default_turbid_sample_budget(d.quality);
    d.seed = seed;
    d.orientation_theta_bins = 4;
    d.orientation_phi_bins = 8;
    d.max_samples_per_leaf_cell = 64;
    return d;
}

}  // namespace orvik::turbid
