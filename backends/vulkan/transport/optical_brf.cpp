// VulkanSceneManager::simulate_brf: the shared BRF driver over the backward
// image.
#include <stdexcept>

#include "backends/vulkan/scene/scene_manager.h"

namespace orvik::vulkan {

namespace {

constexpr char kOpticalBrfExecutor[] = "vulkan.ray_query.optical_brf";

}  // namespace

// Checks the arguments, picks what renders one image, and leaves the loop over directions to the
// shared code. A caller's run replaces the backward image; an empty one falls back to this
// manager's own.
void VulkanSceneManager::simulate_brf(BrfResult& result, std::span<const float> directions, int64_t num_photons,
                                      int32_t max_depth, ProgressCallback progress, BrfDirectionRun run) {
    if (!is_built()) throw std::runtime_error("Vulkan: build the scene before simulating BRF");
    // Whole xyz triples only: 7 floats give n = 2, and the span passed on is cut to 6.
    const int64_t n = static_cast<int64_t>(directions.size() / 3);
    if (n < 1) throw std::invalid_argument("Vulkan BRF requires at least one observation direction");
    if (num_photons < 1) throw std::invalid_argument("Vulkan BRF photon count must be positive");
    if (max_depth < 1) throw std::invalid_argument("Vulkan BRF maximum path depth must be positive");
    if (!run) {
        // The default image gets an empty progress callback, since the caller's callback goes to
        // run_brf_directions.
        run = [this](OpticalBackwardResult& image, const SceneDescription&, int32_t spp, int32_t depth) {
            simulate_backward(image, spp, depth, OpticalOutputSelection{}, ProgressCallback{});
        };
    }
    run_brf_directions(result, *this, directions.first(static_cast<size_t>(n) * 3), num_photons, max_depth,
                       brf_samples_per_pixel(num_photons, n), progress, run,
                       BrfExecutor{kNativeBackendVulkan, kOpticalBrfExecutor, "Vulkan "});
}

}  // namespace orvik::vulkan
