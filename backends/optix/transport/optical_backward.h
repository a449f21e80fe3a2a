// The host side of the backward (camera) image on OptiX: which of the ten
// backward programs a scene runs, the key that proves the program serves the
// scene's compiled Field requirements, how an image is cut into launches,
// and the sizes checked before anything is allocated. Simulator::simulate
// strings these together around the launches.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/programs/backward_launch.h"
#include "backends/optix/programs/launch_params.h"
#include "backends/optix/runtime/launch_passes.h"
#include "core/field_program.h"
#include "core/optical_backward_result.h"

namespace orvik {
class SceneDescription;
}

namespace orvik::optix {

class Simulator;

using programs::kStaticSpectrumBands;
// Paths of one launch; dynamic spectra also keep 12 bytes a band and path
// within 512 MiB.
inline constexpr std::int64_t kBackwardPathCap = 4194304;
inline constexpr std::int64_t kDynamicSpectrumBudget = 536870912;

// Raised before any device work for a scene whose image the backward
// launch cannot make as the CPU backend does; `feature` names what is missing.
class BackwardFeatureUnavailable : public std::runtime_error {
public:
    BackwardFeatureUnavailable(std::string feature, const std::string& message)
        : std::runtime_error(message), feature_(std::move(feature)) {}
    const std::string& feature() const { return feature_; }

private:
    std::string feature_;
};

// What the program choice reads of a scene.
struct BackwardSceneFacts {
    bool turbid = false;       // optical turbid media exist
    bool homogeneous = false;  // one of them is a homogeneous medium
    bool textured = false;     // texture resources exist
    bool stateful = false;     // StateField resources exist
    std::int32_t bands = 0;
    std::uint8_t emission_mode = 0;  // 0 reflected, 1 thermal, 2 SIF only
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint8_t profile = 0;  // minimum kind of the compiler requirements
};

// The facts of a filled scene block, the scene's media and the compiler's profile.
BackwardSceneFacts backward_scene_facts(const SceneLaunchParams& block, const SceneDescription& scene,
                                        std::uint8_t profile);

// The backward slot (BackwardSlot) of a scene. all_materials_diffuse is
// asked only when the other conditions of the diffuse slots hold.
int select_backward_slot(const BackwardSceneFacts& facts, const std::function<bool()>& all_materials_diffuse);

// Slots 6 to 9 keep their spectra in the dynamic-spectrum buffers.
inline bool is_dynamic_backward_slot(int slot) { return slot >= 6; }

// The requirement kind the slot's program covers for this scene.
std::uint8_t backward_key_kind(const BackwardSceneFacts& facts, int slot);

// The key of the slot's program: "turbid" or "mesh", the compiler's
// workflow, the slot's kind, capacity 128 (static) or the band count
// (dynamic), and the program identity.
backend::NativeProgramKey backward_program_key(const BackwardSceneFacts& facts, int slot, std::uint8_t workflow,
                                               const std::string& identity);

// SHA-256 of the module's program file, then "optical_hit"'s, then
// "optical_miss"'s, joined; read anew at every call.
std::string optical_program_identity(const Simulator& simulator, const std::string& module);

// How an image is cut into launches: whole rows, at most the path cap of
// the slot's spectra each.
struct BackwardBatch {
    std::int32_t rows_per_launch = 0;
    std::int32_t paths_per_launch = 0;
    std::int32_t launches_per_pass = 0;
};

// One launch of a pass: samples [first_sample, first_sample + samples) of
// every pixel of rows [first_row, first_row + rows).
using BackwardLaunchSpan = RowSpan;

// The launches of the pass over units [first, first + count) of an image of
// `height` rows (row_pass_spans), each within the batch's rows per launch.
std::vector<BackwardLaunchSpan> backward_pass_launches(const BackwardBatch& batch, std::int32_t height,
                                                       std::int64_t first, std::int64_t count);

// The path cap of one launch: 4,194,304, for dynamic spectra also
// 536,870,912 / (12 x bands), at least 1.
std::int64_t backward_path_cap(bool dynamic, std::int32_t bands);

// Throws std::invalid_argument for an image without pixels and for a width
// above the path cap (a launch is whole rows: its paths would outgrow the
// launch buffers).
BackwardBatch plan_backward_batch(bool dynamic, std::int32_t bands, std::int32_t width, std::int32_t height);

// Counts every device output of the run in 64 bits and refuses, before
// anything is allocated, one whose values a signed 32-bit device index
// cannot reach: std::overflow_error "<output> of <count> values exceeds
// native device indexing"; std::invalid_argument "optical image band count
// must be positive". Returns width x height x bands.
std::uint64_t check_backward_output_sizes(const BackwardSceneFacts& facts, const OpticalOutputSelection& outputs);

// The standard error of each pixel mean from the f64 sums and sums of
// squares of spp samples; zeros below 2 samples.
std::vector<float> standard_error_of_sums(const std::vector<double>& sum, const std::vector<double>& sum_squares,
                                          std::int32_t spp);

// Each sum times 1 / spp, as f32.
std::vector<float> mean_of_sums(const std::vector<double>& sums, std::int32_t spp);

}  // namespace orvik::optix
