// The Turbid leaf reverse-transfer launch of the Simulator: what only
// device callers give besides the shared request, and the device result
// (the launcher is Simulator::run_turbid_leaf_rrt_device, its Python-facing
// form Simulator::run_turbid_leaf_rrt).
#pragma once

#include <cstdint>

#include "backends/optix/optix_api/optix_api.h"
#include "physiology/turbid_radiation_medium_optics.h"

namespace orvik::optix {

// Executor of the Python-facing launch.
inline constexpr char kTurbidLeafRrtExecutorOptix[] = "optix.cuda.turbid_leaf_rrt";

// The inputs of a device-form request that the shared request
// (core/requests/turbid_leaf_rrt.h) does not carry: samples taken directly
// from a resident TurbidDomain (all zero for host samples) and device
// copies of the two per-instance arrays. Resident samples are unpacked on
// the device, each carrying its owner's transport ids and whole active
// list: the request's n is then the resident sample count and its n_active
// the expanded list length (sum over owners of samples x active count).
struct TurbidLeafRrtDeviceInputs {
    CUdeviceptr resident_samples = 0;        // TurbidLeafAreaSample array
    CUdeviceptr resident_owner_offsets = 0;  // owners + 1
    const std::int32_t* owner_transport_media = nullptr;      // per owner
    const std::int32_t* owner_transport_instances = nullptr;  // per owner
    const std::int32_t* owner_active_offsets = nullptr;       // owners + 1
    const std::int32_t* owner_active_media = nullptr;
    const std::int32_t* owner_active_instances = nullptr;
    std::uint32_t owner_count = 0;
    std::uint32_t owner_active_count = 0;
    // One f32 per scene instance. A set address wins over the request's host
    // array although its length is not known here: only internal callers,
    // which size it from the scene, pass one.
    CUdeviceptr instance_lw_radiance = 0;
    CUdeviceptr instance_emissivity = 0;

    bool resident() const { return resident_samples != 0 || resident_owner_offsets != 0 || owner_count != 0; }
};

// The device inputs of a resident domain's samples (its two buffers and
// owner count) carried by the per-owner tables of `optics`, which must
// outlive the launch.
TurbidLeafRrtDeviceInputs resident_leaf_inputs(CUdeviceptr samples, CUdeviceptr owner_offsets,
                                               std::uint32_t owner_count,
                                               const turbid::TurbidRadiationMediumOptics& optics);

// Simulator-owned device outputs, valid until the next leaf launch.
struct TurbidLeafRrtDeviceResult {
    CUdeviceptr top = 0;  // f32, bands x samples (band-major)
    CUdeviceptr bottom = 0;
    CUdeviceptr direct_top = 0;
    CUdeviceptr direct_bottom = 0;
    CUdeviceptr sunlit_probability = 0;  // f32 per sample
    std::int64_t samples = 0;
    std::int64_t bands = 0;
    std::uint32_t native_error_flags = 0;  // failure bits of the walks; the outputs are then partial
};

}  // namespace orvik::optix
