// Turbid domains drawn by the CPU sampler for the state tests.
#pragma once

#include "backends/cpu/turbid/turbid_sampling.h"
#include "tests/turbid/boundary_meshes.h"
#include "turbid/domain_registry.h"
#include "turbid/leaf_area_sampling.h"

#include <cstdint>

namespace orvik::test {

// Builds or resamples, under domain key 1, owner 0 (instance 10) in the unit
// cube and owner 1 (instance 11) in the cube beside it, `budget` samples
// each; returns the id.
inline std::uint64_t build_two_owner_domain(turbid::TurbidDomainRegistry& registry, std::uint64_t seed,
                                            std::uint32_t budget) {
    BoundaryRequest r(2, cube());
    r.mesh.append(cube({2, 0, 0}));
    r.tables[0] = {0, 8, 16};
    r.tables[1] = {0, 12, 24};
    r.domain.components[1].bounds_min = {2, 0, 0};
    r.domain.components[1].bounds_max = {3, 1, 1};
    turbid::TurbidDomainRequestView v = r.view();
    v.domain_key = 1;
    v.descriptor = turbid::make_turbid_sampling_descriptor(turbid::TurbidSamplingQuality::preview, budget, seed);
    v.sampling_revision = 1;
    return registry.build_or_update(v, &embree::run_turbid_sampling).domain_id;
}

}  // namespace orvik::test
