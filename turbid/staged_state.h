// What a Turbid process stage hands the commit that makes its state live: a
// copy of the scene's state store with the produced state published, that
// state's token and the per-owner groups of its result. On a GPU module the
// record also owns the device buffers that hold the state's values until the
// commit adopts them.
//
// The order every process driver follows: the stage copies the live store
// into the record, fills its buffers and publishes into the copy; the driver
// packages the result from the record, passes the "state_packaging"
// checkpoint, commits, and releases the record. Anything thrown before the
// commit's swap leaves the live store as it was, and releasing the record
// frees every buffer it still owns exactly once.
#pragma once

#include "turbid/state_reduction.h"
#include "turbid/state_store.h"
#include "turbid/state_token.h"

#include <cstdint>
#include <vector>

namespace orvik::turbid {

// What a radiation stage reports of one owner of the domain's sample pool.
// The spectra hold one value per band; leaf-area-weighted means over the
// owner's samples.
struct TurbidRadiationGroup {
    std::uint64_t instance_id = 0;
    std::uint64_t model_id = 0;
    double leaf_area = 0.0;
    std::uint64_t support = 0;
    double p_sun = 0.0;
    std::vector<double> absorbed_sw_direct;    // sunlit leaf: direct and diffuse, both faces
    std::vector<double> absorbed_sw_diffuse;   // shaded leaf: diffuse only, both faces
    std::vector<double> absorbed_sw_expected;  // per-sample mix of the two by p_sun
};

// A static-physiology or energy-balance stage's product.
struct StagedTurbidState {
    TurbidStateStore store;
    TurbidStateToken token;
    std::vector<TurbidStateGroup> groups;
};

// A radiation stage's product.
struct StagedTurbidRadiation {
    TurbidStateStore store;
    TurbidStateToken token;
    std::vector<TurbidRadiationGroup> groups;
};

// The device-resident products of a GPU module. DeviceBuffer is the
// module's owning buffer handle: move-only, frees its buffer when destroyed
// while it owns one, and left empty when moved from. The records are
// therefore move-only; a commit adopts a buffer by moving it out, and
// releasing the record (destroying or resetting it) frees only what the
// commit did not adopt.
template <class DeviceBuffer>
struct DeviceStagedTurbidState : StagedTurbidState {
    DeviceBuffer state_planes;  // 32 planes of n f32
    DeviceBuffer convergence;   // n u32
};

template <class DeviceBuffer>
struct DeviceStagedTurbidRadiation : StagedTurbidRadiation {
    DeviceBuffer state_planes;      // 32 planes of n f32
    DeviceBuffer convergence;       // n u32
    DeviceBuffer direct_spectrum;   // n x bands x 3 f32
    DeviceBuffer diffuse_spectrum;  // n x bands x 3 f32
    std::uint32_t band_count = 0;
};

}  // namespace orvik::turbid
