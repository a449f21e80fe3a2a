// A VulkanSceneManager whose Turbid domains are unit cubes sampled on the
// host, with the resident tables open to the tests that place entries.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "tests/turbid/boundary_meshes.h"
#include "tests/turbid/fake_turbid_sampler.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan::testing {

using namespace orvik::turbid;

constexpr uint32_t kSamples = 24;

// A Buffer standing in for one a resident executor made.
inline std::shared_ptr<Buffer> device_buffer(VulkanContext& context) {
    return std::make_shared<Buffer>(context, 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostCoherentMemory);
}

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
    // A radiation state of the domain as the resident radiation stage
    // stages it: published device-authoritative into a copy of the live
    // store, with four fresh Buffers and two bands.
    VulkanStagedTurbidRadiation radiation(uint64_t domain_id) {
        VulkanStagedTurbidRadiation staged;
        staged.store = turbid_tables().states;
        staged.token = staged.store.publish_device_radiation_state(turbid_tables().domains.find(domain_id), 1,
                                                                   {500.0f, 600.0f}, {10.0f, 10.0f});
        staged.state_planes = device_buffer(context());
        staged.convergence = device_buffer(context());
        staged.direct_spectrum = device_buffer(context());
        staged.diffuse_spectrum = device_buffer(context());
        staged.band_count = 2;
        return staged;
    }
    // A static-physiology state derived from the live state source.
    VulkanStagedTurbidState physiology(const TurbidStateToken& source) {
        VulkanStagedTurbidState staged;
        staged.store = turbid_tables().states;
        staged.token = staged.store.publish_device_static_physiology_state(
            turbid_tables().domains.find(source.domain_id), 1, source, std::vector<uint8_t>{1}, 77);
        staged.state_planes = device_buffer(context());
        staged.convergence = device_buffer(context());
        return staged;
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

// The domain's unit cube as the only medium's boundary, placed twice (two
// instances of the medium material), with n_bands band wavelengths.
struct RadiationScene : ResidentScene {
    uint64_t domain_id = 0;

    RadiationScene(VulkanContext& context, int32_t n_bands) : ResidentScene(context) {
        set_num_bands(n_bands);
        // A black boundary: reflectance 0 in every band.
        upload_spectral_params(std::vector<float>(static_cast<size_t>(n_bands), 0.0f));
        add_material(0, 0, {}, 0, "");
        const std::vector<Float3> corners{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                          {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
        std::vector<Float3> normals;
        for (const Float3& c : corners) {
            const float x = c[0] - 0.5f, y = c[1] - 0.5f, z = c[2] - 0.5f;
            const float l = std::sqrt(x * x + y * y + z * z);
            normals.push_back({x / l, y / l, z / l});
        }
        const std::vector<Int3> triangles{{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                          {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
        const uint32_t mesh = add_mesh(corners, normals, triangles, 0, {});
        add_instance(static_cast<int32_t>(mesh), 0.0f, 0.0f, 0.0f, 1.0f);
        add_instance(static_cast<int32_t>(mesh), 3.0f, 0.0f, 0.0f, 1.0f);
        const std::vector<float> lad{1.0f}, lengths{0.1f};
        const std::vector<int32_t> angles{0}, orientations{1}, material_media{0};
        set_optical_turbid_media(lad, angles, orientations, lengths, material_media);
        std::vector<float> wavelengths;
        for (int32_t b = 0; b < n_bands; ++b) wavelengths.push_back(500.0f + static_cast<float>(b));
        primitive_inputs().set_thermal_mode(false, wavelengths);
        build();
        domain_id = commit_domain(1);
    }

    const VulkanTurbidDomainBuffers& domain() const { return entry(domain_id); }
};

}  // namespace orvik::vulkan::testing
