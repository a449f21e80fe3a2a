/*
 * Checks the mode and values of a passive source before the header's inline composition computes
 * the radiance, and maps modes and backends to fixed names.
 */
#include "models/source_composition.h"

#include <cmath>
#include <stdexcept>

namespace orvik::transport {

PassiveSourceEvaluation evaluate_passive_source(int32_t mode, float reflected, float thermal, float sif) {
    if (mode < 0 || mode > 2) {
        throw std::invalid_argument("reserved passive source mode");
    }
    for (const float v : {reflected, thermal, sif}) {
        // -0.0 >= 0 holds, so a negative zero passes.
        if (!std::isfinite(v) || !(v >= 0.0f)) {
            throw std::invalid_argument("passive source values must be finite and non-negative");
        }
    }
    // The range check above guarantees a named enumerator here, so the composition cannot fall
    // through to its 0 result; mode 1 with thermal 3.1416 gives a radiance of about 1.
    const auto source_mode = static_cast<PassiveSourceMode>(mode);
    return {source_mode, compose_passive_source(source_mode, reflected, thermal, sif)};
}

const char* passive_source_mode_name(PassiveSourceMode mode) {
    switch (mode) {
        case PassiveSourceMode::reflected_solar: return "reflected_solar";
        case PassiveSourceMode::thermal: return "thermal";
        case PassiveSourceMode::sif: return "sif";
    }
    // Reached only for a value cast from outside the enumerators.
    return "";
}

const char* scene_manager_class_name(BackendKind backend) {
    switch (backend) {
        case BackendKind::optix: return "SceneManager";
        case BackendKind::vulkan: return "VulkanSceneManager";
        case BackendKind::embree: return "EmbreeSceneManager";
    }
    return "";
}

}  // namespace orvik::transport
