// The Turbid radiation stage on the CPU: leaf reverse transport at every
// leaf-area sample of a domain, split into a sunlit and a shaded leaf,
// published as a radiation-stage TurbidState and summarised per owner.
#pragma once

#include "backends/cpu/scene/embree_scene_manager.h"
#include "physiology/turbid_radiation_request.h"
#include "turbid/domain_registry.h"
#include "turbid/state.h"

#include <cstdint>
#include <vector>

namespace orvik::embree {

inline constexpr char kTurbidRadiationExecutor[] = "embree.cpp.turbid_radiation";

// The leaf transport's per-sample, per-band arrays, band-major (band b,
// sample s at b x samples + s) as run_turbid_leaf_rrt returns them: top and
// bottom average the sunlit and shaded exposure by the sunlit probability;
// direct_top and direct_bottom are what a sunlit leaf takes from the sun.
struct TurbidLeafRrtResultView {
    const float* top = nullptr;
    const float* bottom = nullptr;
    const float* direct_top = nullptr;
    const float* direct_bottom = nullptr;
    const float* sunlit_probability = nullptr;  // per sample
    std::uint64_t samples = 0;
    std::uint64_t bands = 0;
};

// Splits each sample into its sunlit and shaded leaf (the six spectrum
// branches, the shortwave fields, APAR from the 400-700 nm bands weighted by
// the owner's driver fraction, total PAR without it) and returns the
// radiation-stage input with the sunlit probabilities limited to [0, 1].
// std::invalid_argument "native Turbid leaf-RRT result shape mismatch" for
// a view of another shape; the spectrum's own errors for a NaN or negative
// branch.
turbid::TurbidStateInput assemble_turbid_radiation_state(const turbid::TurbidDomain& domain,
                                                         const turbid::TurbidRadiationRequest& request,
                                                         const TurbidLeafRrtResultView& result);

// Validates the request, requires a built scene with an optical turbid
// medium (std::runtime_error "Embree Turbid radiation requires a built
// optical scene. No fallback was performed."), runs the leaf transport with
// the domain's medium optics and returns the assembled state input.
// Changes nothing of the scene.
turbid::TurbidStateInput run_turbid_radiation(const EmbreeSceneManager& scene, const turbid::TurbidDomain& domain,
                                              const turbid::TurbidRadiationRequest& request);

// One group per owner of the token's domain, in owner order, from the
// radiation-stage state the token names in store. The stale-token error
// for an unknown token; std::invalid_argument "Turbid radiation aggregation
// requires a radiation-stage token" for another stage or no spectrum.
std::vector<turbid::TurbidRadiationGroup> aggregate_turbid_radiation(const turbid::TurbidStateStore& store,
                                                                     const turbid::TurbidStateToken& token,
                                                                     const turbid::TurbidDomainRegistry& domains);

// The run hook of the radiation process: run, publish into a copy of the
// scene's store, aggregate the staged state.
turbid::StagedTurbidRadiation stage_turbid_radiation(const EmbreeSceneManager& scene,
                                                     const turbid::TurbidDomain& domain,
                                                     const turbid::TurbidRadiationRequest& request);

}  // namespace orvik::embree
