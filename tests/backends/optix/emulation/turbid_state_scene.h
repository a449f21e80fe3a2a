// Device copies owned by a test, and an OptiX scene with one committed
// Turbid domain that hands out device-made radiation and static-physiology
// states of it.
#pragma once

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "backends/optix/emulation/seam.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/turbid/staged_device_state.h"
#include "tests/turbid/boundary_meshes.h"
#include "tests/turbid/fake_turbid_sampler.h"
#include "tests/turbid/turbid_fixtures.h"
#include "turbid/domain_request.h"
#include "turbid/sampling_descriptor.h"

namespace orvik::test {

// A device copy of host, owned.
template <class T>
optix::OwnedDeviceBuffer on_device(const std::vector<T>& host) {
    // An empty vector still gets room for one element, because cudaMalloc of zero bytes gives a
    // null address and callers could not tell that from a missing buffer. The bytes are copied as
    // they are, so T must be trivially copyable.
    void* memory = nullptr;
    // EXPECT and not ASSERT, since googletest's ASSERT can only be used in a function returning
    // void.
    EXPECT_EQ(cudaMalloc(&memory, sizeof(T) * std::max<std::size_t>(host.size(), 1)), cudaSuccess);
    if (!host.empty()) {
        EXPECT_EQ(cudaMemcpy(memory, host.data(), sizeof(T) * host.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    return optix::OwnedDeviceBuffer(reinterpret_cast<CUdeviceptr>(memory));
}

template <class T>
std::vector<T> from_device(const optix::OwnedDeviceBuffer& buffer, std::size_t count) {
    // The count is in elements, not bytes, and must not exceed what the buffer holds. Reading
    // fewer is fine.
    std::vector<T> host(count);
    EXPECT_EQ(
        cudaMemcpy(host.data(), reinterpret_cast<const void*>(buffer.get()), sizeof(T) * count, cudaMemcpyDeviceToHost),
        cudaSuccess);
    return host;
}

// Starts from a disarmed emulation and requires every device allocation a
// test made to be freed by its end.
class EmulatedDeviceTest : public testing::Test {
protected:
    void SetUp() override {
        emulation::reset();
        // The end is compared with this figure and not with zero, so allocations that outlive
        // single tests do no harm.
        live_before_ = emulation::live_allocations().first;
    }
    void TearDown() override {
        // A derived fixture has to free its own device objects before it calls this, or they count
        // as leaked.
        EXPECT_EQ(emulation::live_allocations().first, live_before_);
        emulation::reset();
    }
    std::uint64_t live_before_ = 0;
};

// This count goes into the sampling descriptor below, and the tests size their planes by it.
inline constexpr std::uint32_t kStateSceneSamples = 12;
// Must match the number of wavelengths published in radiation(), since the spectra are sized by
// it.
inline constexpr std::uint32_t kStateSceneBands = 2;

// A scene with one committed domain of kStateSceneSamples samples.
struct TurbidStateScene : optix::SceneManager {
    FakeSampler fake;
    std::uint64_t domain_id = 0;

    explicit TurbidStateScene(optix::OptiXContext& context) : SceneManager(context) {
        // The domain is built in a copy of the registry and becomes the scene's own only with the
        // commit at the end.
        turbid::TurbidDomainRegistry staged = turbid_tables().domains;
        BoundaryRequest r(1, cube());
        r.domain.components[0] = turbid_component(1);
        // A view of r, so r has to stay alive until the build is done.
        turbid::TurbidDomainRequestView v = r.view();
        v.domain_key = 1;
        v.descriptor =
            turbid::make_turbid_sampling_descriptor(turbid::TurbidSamplingQuality::preview, kStateSceneSamples, 1);
        v.sampling_revision = 1;
        domain_id = staged.build_or_update(v, fake.sampler()).domain_id;
        commit_turbid_domains(staged, staged.domain_ids());
    }
    const turbid::TurbidDomain& domain() const { return turbid_tables().domains.find(domain_id); }
    // Read from the committed pool, so buffers follow the samples really drawn and not the number
    // asked for.
    std::size_t n() const { return domain().pool.samples.size(); }
    const optix::TurbidStateBuffers& entry(std::uint64_t id) const { return turbid_state_buffers().at(id); }
    std::vector<std::uint64_t> counters() const {
        // Flattened in a fixed order so that a test can compare a whole snapshot at once:
        // allocations, uploads, frees, generations, commits, device reductions.
        const turbid::TurbidStateCounters& c = turbid_state_counters();
        return {c.allocation_count, c.upload_count, c.free_count,
                c.generation_count, c.commit_count, c.device_reduction_count};
    }

    // A device radiation state of the domain with its four buffers.
    optix::OptixStagedTurbidRadiation radiation() {
        optix::OptixStagedTurbidRadiation r;
        // The state is published in a copy of the store. The scene does not know the token until
        // the caller commits r, and a test may drop r instead, which frees its buffers.
        r.store = turbid_tables().states;
        r.token = r.store.publish_device_radiation_state(domain(), 1, {500.0f, 600.0f}, {10.0f, 10.0f});
        r.state_planes = on_device(std::vector<float>(32 * n(), 0.25f));
        r.convergence = on_device(std::vector<std::uint32_t>(n(), 3));
        // Three values per sample and band: 3 * 12 * 2 = 72 floats. Direct is filled with 1 and
        // diffuse with 2, so an exchange of the two would show.
        r.direct_spectrum = on_device(std::vector<float>(3 * n() * kStateSceneBands, 1.0f));
        r.diffuse_spectrum = on_device(std::vector<float>(3 * n() * kStateSceneBands, 2.0f));
        r.band_count = kStateSceneBands;
        return r;
    }
    // A device static-physiology state derived from the radiation token.
    optix::OptixStagedTurbidState physiology(const turbid::TurbidStateToken& source) {
        optix::OptixStagedTurbidState p;
        // Takes the store as the scene holds it now, so the radiation state behind source should
        // be committed first.
        p.store = turbid_tables().states;
        p.token = p.store.publish_device_static_physiology_state(domain(), 2, source, {1}, 7);
        // The fill of 0.5 differs from the radiation state's 0.25, which tells the two apart after
        // a commit. No spectra are set for this stage.
        p.state_planes = on_device(std::vector<float>(32 * n(), 0.5f));
        p.convergence = on_device(std::vector<std::uint32_t>(n(), 3));
        return p;
    }
};

}  // namespace orvik::test
