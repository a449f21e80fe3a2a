// The host side of the backward optical image (VulkanSceneManager::
// simulate_backward): program choice, batching of passes and submits, and
// the checks and conversions that need no device.
#pragma once

#include <cstdint>
#include <string>

#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/shaders/shared/backward_optical_params.h"
#include "core/device/shared_record.h"

namespace orvik::vulkan {

// The id text of a built-in Surface model id, "" for any other id.
std::string surface_model_name(std::uint32_t surface_model_id);

// One 16-byte (x, y, z, w) record.
inline glsl::vec4 make_float4(float x, float y, float z, float w) { return glsl::vec4{x, y, z, w}; }

// What selects a backward program: the scene's media and textures and the
// run's Field workflow and profile (0 constant, 1 sampled, 2 reconstructed,
// 3 state).
struct OpticalProgramChoice {
    bool turbid = false;       // optical turbid media bound to materials
    bool constant = false;     // constant-only, not turbid
    bool tabulated = false;    // tabulated textures, not turbid
    std::uint8_t workflow = 0;
    std::uint8_t profile = 0;
    bool homogeneous = false;  // some medium is homogeneous
};

struct OpticalProgram {
    int32_t index = 0;  // of the program among the eleven
    const char* file = "";
    const char* entry = "";
};

inline constexpr int32_t kOpticalProgramCount = 11;

// The ray-query program of a choice (file and entry point). Throws, in this
// order: std::invalid_argument "Vulkan optical pipeline profile is
// ambiguous", "Vulkan StateField pipeline profile is ambiguous"; the Field
// mismatch naming a workflow other than optical_surface or thermal_surface
// for a surface program; std::invalid_argument "Vulkan Turbid optical
// pipeline has no surface-only profile".
OpticalProgram select_optical_program(const OpticalProgramChoice& choice);

// The name (without ".spv") of the program file whose digest identifies a
// run, by the homogeneous, turbid, state, thermal, profile order.
std::string optical_identity_name(const OpticalProgramChoice& choice);

// Passes, band groups and rows of one submit: S = min(spp, 16) samples a
// pass, G = ceil(bands / 4) groups, R = max(1, min(height, floor(4194304 /
// max(1, S G width)))) rows a submit.
struct BackwardBatchPlan {
    int32_t pass_samples = 0;
    int32_t band_groups = 0;
    int32_t rows_per_submit = 0;
};
BackwardBatchPlan plan_backward_batches(int32_t spp, int32_t bands, int32_t width, int32_t height);

// The plan's rows per submit, fewer when S x G x width states of
// bytes_per_state each would exceed a descriptor's range (limit bytes);
// at least one row.
int32_t rows_within_range(const BackwardBatchPlan& plan, int32_t width, std::uint64_t bytes_per_state,
                          std::uint32_t limit);

// The standard error of a pixel mean from the sum of squared deviations of
// its spp samples: sqrt(max(v, 0) / ((spp - 1) spp)), in double; 0 below 2
// samples.
float pixel_standard_error(float squared_deviations, int32_t spp);

// Throws std::runtime_error "Vulkan: <output> output of <bytes> bytes is
// above the device's maxStorageBufferRange of <limit> bytes" when a buffer
// that is bound whole cannot be addressed by one descriptor; checked before
// anything is uploaded.
void check_output_range(const char* output, std::uint64_t bytes, std::uint32_t limit);

// Linear workgroups of a wavefront stage over `items` invocations, folded
// into x and y (dispatch_grid): never more than 65,535 along x.
DispatchGrid wavefront_grid(std::uint64_t items);

}  // namespace orvik::vulkan
