// A VulkanSceneManager whose Turbid domains are unit cubes sampled on the
// host, with the resident tables open to the tests that place entries.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "tests/turbid/boundary_meshes.h"
#include "tests/turbid/fake_turbid_sampler.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan::testing {

using namespace orvik::turbid;

constexpr uint32_t kSamples = 24;

struct Counters {
    uint64_t allocation, upload, free, generation, commit;
    bool operator==(const Counters&) const = default;
};

// A scene whose domains are unit cubes sampled on the host.
struct ResidentScene : VulkanSceneManager {
    using VulkanSceneManager::mutable_turbid_residency;
    using VulkanSceneManager::mutable_turbid_tables;
    orvik::test::FakeSampler fake;

    explicit ResidentScene(VulkanContext& context) : VulkanSceneManager(&context, kTraceShader) {}

    // Builds or resamples the domain of key, whose owner has instance and
    // medium ids of its own, on staged; returns its id.
    uint64_t stage(TurbidDomainRegistry& staged, uint64_t key, uint64_t seed = 1) {
        orvik::test::BoundaryRequest r(1, orvik::test::cube());
        r.domain.components[0] = orvik::test::turbid_component(key);
        TurbidDomainRequestView v = r.view();
        v.domain_key = key;
        v.descriptor = make_turbid_sampling_descriptor(TurbidSamplingQuality::preview, kSamples, seed);
        v.sampling_revision = 1;
        return staged.build_or_update(v, fake.sampler()).domain_id;
    }
    void commit(TurbidDomainRegistry& staged) { commit_turbid_domains(staged, staged.domain_ids()); }
    // Builds or resamples the domain of key and commits every domain.
    uint64_t commit_domain(uint64_t key, uint64_t seed = 1) {
        TurbidDomainRegistry staged = turbid_tables().domains;
        const uint64_t id = stage(staged, key, seed);
        commit(staged);
        return id;
    }
    Counters counters() const {
        const TurbidDomainCounters c = turbid_domain_residency().counters;
        return {c.allocation_count, c.upload_count, c.free_count, c.generation_count, c.commit_count};
    }
    // Allocations minus frees are the Buffers the live table holds.
    void expect_balanced() const {
        const Counters c = counters();
        EXPECT_EQ(c.allocation - c.free, 2 * turbid_residency().domain_buffers.size());
    }
    const VulkanTurbidDomainBuffers& entry(uint64_t id) const { return turbid_residency().domain_buffers.at(id); }
};

}  // namespace orvik::vulkan::testing
