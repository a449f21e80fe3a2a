// The host side of four_component.spv that does not need a device: its
// dispatch grid and push block (VulkanSceneManager::simulate_four_component
// runs them).
#pragma once

#include <cstdint>

#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/shaders/shared/four_component_records.h"
#include "core/scene/scene_tables.h"

namespace orvik::vulkan {

// (ceil(width / 8), ceil(height / 8), 1): one invocation per pixel.
DispatchGrid four_component_grid(int32_t width, int32_t height);

// The push block of a classification of the scene's sensor image: camera
// rows, sun direction, image and orthographic sizes, repetition (count 0
// when not repeated) and the scene top.
FourComponentPushConstants four_component_push(const SceneTables& tables, int32_t num_samples,
                                               int32_t terrain_instance_id);

// Samples per pixel of one dispatch: at most 65,536 samples over the image
// (a small image's run stays one dispatch, a long one polls for Ctrl-C
// between dispatches), at least 1, at most num_samples.
int32_t four_component_pass_samples(uint64_t pixels, int32_t num_samples);

}  // namespace orvik::vulkan
