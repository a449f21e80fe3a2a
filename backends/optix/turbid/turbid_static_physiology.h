// The Turbid static physiology on _trace_nv: one kernel solves the leaves of
// every sample of a resident radiation state into the planes of a staged
// static-physiology state; the state reduction gives the per-owner groups.
// Only the owner records go up, and only the groups and one formulation word
// per owner come down.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>
#include <span>
#include <vector>

#include "backends/optix/optix_api/optix_api.h"
#include "backends/optix/turbid/staged_device_state.h"
#include "physiology/turbid_static_physiology_request.h"
#include "turbid/domain_registry.h"
#include "turbid/state_reduction.h"
#include "turbid/state_token.h"

namespace orvik::backend {

// std::runtime_error "CUDA Turbid static physiology: <tag> failed: <text>".
[[noreturn]] void throw_turbid_static_physiology_error(const char* tag, cudaError_t status);

// The kernel's inputs: a resident radiation state of n samples, its
// domain's owner offsets, the request's owners with their environment (one
// value per owner each), and the caller-owned outputs (32 planes of n f32,
// cleared; n u32 convergence words).
struct TurbidStaticPhysiologyLaunch {
    CUdeviceptr source_values = 0;
    CUdeviceptr owner_offsets = 0;  // u64, owners + 1
    std::uint32_t sample_count = 0;
    std::uint32_t owner_count = 0;
    std::span<const turbid::StaticPhysiologyOwnerParameters> owners;
    std::span<const float> co2;
    std::span<const float> relative_humidity;
    std::span<const float> pressure;
    std::span<const float> oxygen;
    std::span<const float> vapor_pressure;
    std::uint32_t max_iterations = 0;
    float tolerance = 0.0f;
    CUdeviceptr values = 0;
    CUdeviceptr convergence = 0;
    std::span<const std::uint8_t> field_codes;
};

struct TurbidStaticPhysiologyLaunchResult {
    std::vector<turbid::TurbidStateGroup> groups;  // one per owner (ids 0), fields in list order
    std::vector<std::uint8_t> formulation;         // the formulation each owner was solved with
};

// Runs the kernel over the samples and the owners, then reduces the fields.
// std::invalid_argument "invalid OptiX resident Turbid static physiology
// inputs" for a missing buffer, no sample or owner, or a host table of
// another length than the owners; std::runtime_error "OptiX static
// physiology native formulation identity mismatch. No fallback was
// performed." when an owner's reported word is not 0 or 1 or not its own
// formulation; the reduction's errors. Frees its temporaries on every exit.
TurbidStaticPhysiologyLaunchResult launch_assemble_turbid_static_physiology(const TurbidStaticPhysiologyLaunch& launch);

}  // namespace orvik::backend

namespace orvik::optix {

class SceneManager;

inline constexpr char kTurbidStaticPhysiologyExecutorOptix[] = "optix.cuda.turbid_static_physiology";

// std::runtime_error "OptiX Turbid static physiology requires a built optical
// scene. No fallback was performed." unless the scene is built with an
// optical turbid medium; then the instance-table check.
void require_turbid_static_physiology_scene(const SceneManager& scene);

// Stages the static-physiology state of the request from the resident
// radiation state of radiation_token; changes nothing live. Refusals in
// order: the scene checks; the request's validation; std::invalid_argument
// "OptiX StaticPhysiology requires a compatible radiation token" for a
// token of another stage; the store's token errors (the stale-token error
// also for a state of another domain); std::runtime_error "OptiX
// StaticPhysiology requires resident radiation device buffers. No fallback
// was performed."; the resident domain view; allocation failures; the
// launch's errors; std::runtime_error "OptiX Turbid static physiology did
// not converge. No fallback was performed." when any sample of an active
// owner has a leaf that did not converge; the publication's errors.
OptixStagedTurbidState run_turbid_static_physiology(SceneManager& scene, const turbid::TurbidDomain& domain,
                                                    const turbid::StaticPhysiologyRequest& request,
                                                    const turbid::TurbidStateToken& radiation_token);

}  // namespace orvik::optix
