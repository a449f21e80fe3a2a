// The Turbid radiation stage on _trace_nv: the resident leaf transport over a
// committed domain, the device assembly of the state and its spectra, and
// the per-owner group records, the only part that reaches the host.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>

#include "backends/optix/turbid/staged_device_state.h"
#include "physiology/turbid_radiation_request.h"
#include "turbid/domain_registry.h"

namespace orvik::optix {

class SceneManager;
class Simulator;

inline constexpr char kTurbidRadiationExecutorOptix[] = "optix.cuda.turbid_radiation";

// std::runtime_error "OptiX resident Turbid radiation: <tag> failed: <text>";
// the device Turbid stages share the prefix.
[[noreturn]] void throw_resident_radiation_error(const char* tag, cudaError_t status);
// An owned allocation of bytes for a staged state; its failure is the
// error above with tag.
OwnedDeviceBuffer allocate_resident_turbid_buffer(std::uint64_t bytes, const char* tag);

// std::runtime_error "OptiX Turbid radiation requires a built optical scene.
// No fallback was performed." unless the scene is built with an optical
// turbid medium; then the instance-table check.
void require_turbid_radiation_scene(const SceneManager& scene);

// Runs the stage and returns the staged radiation-stage state, which owns
// its four device buffers until the commit adopts them. Changes nothing
// live. Refusals in order: the scene checks; the medium-optics errors;
// std::overflow_error "OptiX radiation expanded active media exceeds device
// index"; the resident domain view; the leaf transport's checks; the
// publication's errors; the spectrum size; allocation failures.
OptixStagedTurbidRadiation run_turbid_radiation(Simulator& simulator, SceneManager& scene,
                                                const turbid::TurbidDomain& domain,
                                                const turbid::TurbidRadiationRequest& request);

}  // namespace orvik::optix
