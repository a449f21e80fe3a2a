// A registered Turbid domain of n unit-cube components (16 samples each,
// drawn by the fake sampler) with chosen overlaps, and a valid radiation
// request for it.
#pragma once

#include "physiology/turbid_radiation_request.h"
#include "tests/turbid/boundary_meshes.h"
#include "tests/turbid/fake_turbid_sampler.h"
#include "turbid/domain_registry.h"

#include <cstdint>
#include <vector>

namespace orvik::test {

struct RadiationDomain {
    turbid::TurbidDomainRegistry registry;
    std::uint64_t id = 0;

    // overlaps[i]: the component indices component i overlaps.
    explicit RadiationDomain(std::uint64_t n, const std::vector<std::vector<std::uint64_t>>& overlaps = {}) {
        BoundaryRequest request(n, cube());
        request.domain.overlap_offsets.assign(1, 0);
        for (std::uint64_t i = 0; i < n; ++i) {
            if (i < overlaps.size()) {
                for (const std::uint64_t j : overlaps[i]) {
                    request.domain.overlap_medium_ids.push_back(request.domain.components[j].medium_id);
                }
            }
            request.domain.overlap_offsets.push_back(request.domain.overlap_medium_ids.size());
        }
        turbid::TurbidDomainRequestView view = request.view();
        view.domain_key = 77;
        view.descriptor = turbid::make_turbid_sampling_descriptor(turbid::TurbidSamplingQuality::preview, 16, 1);
        view.sampling_revision = 1;
        FakeSampler fake;
        id = registry.build_or_update(view, fake.sampler()).domain_id;
    }

    const turbid::TurbidDomain& domain() const { return registry.find(id); }
    const turbid::TurbidDomainView& view() const { return domain().request.view().view; }
};

// Owner k on transport medium k and instance 0; every band's optics
// reflectance 0.1, back reflectance 0.2, transmittance 0.3, driver 1;
// wavelengths 450, 550, ... nm, sun at zenith.
inline turbid::TurbidRadiationRequest radiation_request(const turbid::TurbidDomainView& view, std::uint64_t bands = 2) {
    turbid::TurbidRadiationRequest q;
    q.workflow_revision = 1;
    q.rays_per_sample = 4;
    q.max_depth = 4;
    for (std::uint64_t b = 0; b < bands; ++b) {
        q.owned_wavelengths.push_back(450.0f + 100.0f * static_cast<float>(b));
        q.owned_band_widths.push_back(10.0f);
        q.owned_direct_irradiance.push_back(100.0f);
        q.owned_sky_radiance.push_back(10.0f);
    }
    for (std::uint64_t k = 0; k < view.components.count; ++k) {
        const turbid::TurbidComponent& c = view.components.data[k];
        q.owned_owners.push_back({c.instance_id, c.model_id, c.medium_id, static_cast<std::int32_t>(k), 0});
        q.owned_reflectance.insert(q.owned_reflectance.end(), bands, 0.1f);
        q.owned_back_reflectance.insert(q.owned_back_reflectance.end(), bands, 0.2f);
        q.owned_transmittance.insert(q.owned_transmittance.end(), bands, 0.3f);
        q.owned_absorption_driver_fraction.insert(q.owned_absorption_driver_fraction.end(), bands, 1.0f);
    }
    q.refresh_views();
    return q;
}

}  // namespace orvik::test
