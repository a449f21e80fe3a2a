// The resident leaf transport of a committed Turbid domain on a small built
// scene: a run whose outputs stay on the device, the thermal inputs, the
// owner offsets the unpack pass trusts, the ray count of the grid and a
// walk past the region stack, which raises; and the seed the radiation
// stage hands it and the group records it reads back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/turbid/turbid_radiation.h"
#include "physiology/turbid_radiation_medium_optics.h"
#include "tests/physiology/turbid_radiation_fixtures.h"
#include "turbid_resident_scene.h"

namespace orvik::vulkan::testing {
namespace {

using ::testing::HasSubstr;

constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

// The one owner in medium 0 of instance 0, black, for n_samples samples.
turbid::TurbidRadiationMediumOptics one_owner_optics(int32_t n_bands, uint64_t n_samples) {
    turbid::TurbidRadiationMediumOptics o;
    o.owner_transport_media = {0};
    o.owner_transport_instances = {0};
    o.active_offsets = {0, 1};
    o.active_transport_media = {0};
    o.active_transport_instances = {0};
    o.expanded_count = n_samples;
    o.reflectance.assign(static_cast<size_t>(n_bands), 0.0f);
    o.back_reflectance = o.reflectance;
    o.transmittance = o.reflectance;
    o.sky_radiance.assign(static_cast<size_t>(n_bands), 0.0f);
    return o;
}

ResidentLeafRrtCall call_of(const RadiationScene& scene, const turbid::TurbidRadiationMediumOptics& optics,
                            int32_t n_bands) {
    ResidentLeafRrtCall call;
    call.samples = scene.domain().samples.get();
    call.owner_offsets = scene.domain().owner_offsets.get();
    call.optics = &optics;
    call.n_samples = kSamples;
    call.n_owners = 1;
    call.sun_irradiance.assign(static_cast<size_t>(n_bands), 100.0f);
    call.sky_diffuse_radiance.assign(static_cast<size_t>(n_bands), 0.0f);
    call.n_bands = n_bands;
    call.rays_per_sample = 4;
    call.max_depth = 2;
    return call;
}

class ResidentLeafRrtTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        context = std::make_unique<VulkanContext>(0, "");
        scene = std::make_unique<RadiationScene>(*context, 1);
    }
    std::unique_ptr<VulkanContext> context;
    std::unique_ptr<RadiationScene> scene;
};

std::string refusal(RadiationScene& scene, const ResidentLeafRrtCall& call) {
    try {
        scene.run_turbid_leaf_rrt_device(scene.turbid_resident_buffers(), call);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no refusal";
}

TEST_F(ResidentLeafRrtTest, TheOutputsStayInTheResidentSlots) {
    const turbid::TurbidRadiationMediumOptics optics = one_owner_optics(1, kSamples);
    TurbidResidentBuffers& resident = scene->turbid_resident_buffers();
    const LeafRrtDeviceOutputs out = scene->run_turbid_leaf_rrt_device(resident, call_of(*scene, optics, 1));
    EXPECT_EQ(out.top, resident.slots[kResidentTop].get());
    EXPECT_EQ(out.sunlit_probability, resident.slots[kResidentSunlit].get());
    // Samples inside the cube under a zenith sun: every probability a
    // transmittance, and the sun reaches some.
    std::vector<float> p(kSamples);
    out.sunlit_probability->download(p.data(), p.size() * sizeof(float), 0);
    float sum = 0.0f;
    for (float v : p) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
        sum += v;
    }
    EXPECT_GT(sum, 0.0f);
}

TEST_F(ResidentLeafRrtTest, ThermalInputsComeFromDeviceBuffersOrHostVectors) {
    const turbid::TurbidRadiationMediumOptics optics = one_owner_optics(1, kSamples);
    // Two instances: each device buffer needs 8 bytes.
    Buffer small(*context, 4, kStorage, kHostCoherentMemory);
    Buffer fits(*context, 8, kStorage, kHostCoherentMemory);
    const std::vector<float> one{1.0f}, two{1.0f, 0.9f};
    const char* too_small = "Vulkan resident instance longwave buffers are too small";
    const char* missing = "Vulkan thermal turbid leaf RRT requires per-instance longwave source and emissivity";
    const struct {
        const Buffer* radiance;
        const Buffer* emissivity;
        const std::vector<float>* host_radiance;
        const std::vector<float>* host_emissivity;
        const char* message;
    } cases[] = {
        {&small, &fits, nullptr, nullptr, too_small},
        {&fits, &small, &two, &two, too_small},  // given device buffers are held to their size
        {&fits, nullptr, nullptr, nullptr, missing},  // one device buffer falls back to the host vectors
        {nullptr, nullptr, &one, &one, missing},  // one value for two instances
        {nullptr, nullptr, &two, nullptr, missing},
    };
    for (const auto& c : cases) {
        ResidentLeafRrtCall call = call_of(*scene, optics, 1);
        call.thermal_mode = true;
        call.device_instance_lw_radiance = c.radiance;
        call.device_instance_emissivity = c.emissivity;
        call.instance_lw_radiance = c.host_radiance;
        call.instance_emissivity = c.host_emissivity;
        EXPECT_EQ(refusal(*scene, call), c.message);
    }
    // Both paths run: the device buffers, then the host vectors.
    for (bool device : {true, false}) {
        ResidentLeafRrtCall call = call_of(*scene, optics, 1);
        call.thermal_mode = true;
        call.device_instance_lw_radiance = device ? &fits : nullptr;
        call.device_instance_emissivity = device ? &fits : nullptr;
        call.instance_lw_radiance = &two;
        call.instance_emissivity = &two;
        EXPECT_EQ(refusal(*scene, call), "no refusal") << device;
    }
}

TEST_F(ResidentLeafRrtTest, OwnerOffsetsAreCheckedBeforeTheUnpackPassTrustsThem) {
    const turbid::TurbidRadiationMediumOptics optics = one_owner_optics(1, kSamples);
    const char* message = "Vulkan turbid leaf RRT owner offsets must rise from 0 to n_samples";
    const std::vector<std::vector<uint64_t>> tables{{0, kSamples - 1}, {1, kSamples}, {0, kSamples + 1}};
    for (const std::vector<uint64_t>& offsets : tables) {
        Buffer buffer(*context, offsets.size() * sizeof(uint64_t), kStorage, kHostCoherentMemory);
        buffer.upload(offsets.data(), buffer.size, 0);
        ResidentLeafRrtCall call = call_of(*scene, optics, 1);
        call.owner_offsets = &buffer;
        EXPECT_EQ(refusal(*scene, call), message) << offsets[0] << " " << offsets[1];
    }
    // A pair count other than the offsets give would write past the
    // expanded lists.
    turbid::TurbidRadiationMediumOptics more = optics;
    more.expanded_count = kSamples + 1;
    EXPECT_EQ(refusal(*scene, call_of(*scene, more, 1)), message);
}

TEST_F(ResidentLeafRrtTest, OwnersMustNameTheirMediumThroughTheirInstance) {
    const struct {
        int32_t medium, instance;
        const char* message;
    } cases[] = {
        {0, -1, "Vulkan Turbid radiation owner instance is not resident"},
        {0, 2, "Vulkan Turbid radiation owner instance is not resident"},
        {1, 0, "Vulkan Turbid radiation owner material-to-medium mapping is stale or inconsistent"},
    };
    for (const auto& c : cases) {
        turbid::TurbidRadiationMediumOptics optics = one_owner_optics(1, kSamples);
        optics.owner_transport_media = {c.medium};
        optics.owner_transport_instances = {c.instance};
        EXPECT_EQ(refusal(*scene, call_of(*scene, optics, 1)), c.message);
    }
}

TEST_F(ResidentLeafRrtTest, TheRayCountIsFormedInSixtyFourBits) {
    RadiationScene scene(*context, 128);
    // 4,194,303 samples x 64 rays x 128 bands wraps 32 bits; with 8 bands
    // the count fits and the next check (the small resident buffers) speaks.
    const uint32_t n = 4194303;
    for (int32_t bands : {128, 8}) {
        const turbid::TurbidRadiationMediumOptics optics = one_owner_optics(bands, n);
        ResidentLeafRrtCall call = call_of(scene, optics, bands);
        call.n_samples = n;
        call.rays_per_sample = 64;
        const std::string text = refusal(scene, call);
        if (bands == 128) {
            EXPECT_EQ(text, "Vulkan turbid leaf RRT ray count exceeds native device indexing");
        } else {
            EXPECT_EQ(text, "Vulkan turbid leaf RRT resident sample buffers are too small");
        }
    }
}

TEST_F(ResidentLeafRrtTest, OneOwnerAndOneBandReadOneGroupRecord) {
    const turbid::TurbidDomain& domain = scene->turbid_tables().domains.find(scene->domain_id);
    const turbid::TurbidRadiationRequest request = orvik::test::radiation_request(domain.request.view().view, 1);
    VulkanStagedTurbidRadiation staged = run_turbid_radiation(*scene, domain, request);
    ASSERT_EQ(staged.groups.size(), 1u);
    const turbid::TurbidRadiationGroup& g = staged.groups[0];
    double area = 0.0;
    for (const turbid::TurbidLeafAreaSample& s : domain.pool.samples) area += s.weight;
    EXPECT_EQ(g.support, kSamples);
    EXPECT_NEAR(g.leaf_area, area, 1e-5 * area);
    EXPECT_GE(g.p_sun, 0.0);
    EXPECT_LE(g.p_sun, 1.0);
    EXPECT_EQ(g.absorbed_sw_direct.size(), 1u);
    EXPECT_GT(g.absorbed_sw_direct[0], 0.0);
    EXPECT_EQ(staged.band_count, 1u);
    EXPECT_NE(staged.state_planes, nullptr);
    EXPECT_NE(staged.diffuse_spectrum, nullptr);
    // Staged only: nothing live holds the new state.
    EXPECT_TRUE(scene->turbid_state_buffers().empty());
    EXPECT_TRUE(scene->turbid_tables().states.state_ids().empty());
}

// Two owners of the unit cube, both carried by medium 0 of instance 0, the
// second at twice the leaf area density; black leaves under a zenith sun
// that differs per band and no sky, so every value is exact.
TEST_F(ResidentLeafRrtTest, TwoOwnersAndThreeBandsReadTheirOwnGroupRecords) {
    constexpr uint64_t kBands = 3;
    scene = std::make_unique<RadiationScene>(*context, static_cast<int32_t>(kBands));
    TurbidDomainRegistry staged = scene->turbid_tables().domains;
    orvik::test::BoundaryRequest r(2, orvik::test::cube());
    r.domain.components[0] = orvik::test::turbid_component(5);
    r.domain.components[1] = orvik::test::turbid_component(6);
    r.domain.components[1].leaf_area_density *= 2.0f;
    TurbidDomainRequestView v = r.view();
    v.domain_key = 5;
    v.descriptor = make_turbid_sampling_descriptor(TurbidSamplingQuality::preview, kSamples, 1);
    v.sampling_revision = 1;
    const uint64_t id = staged.build_or_update(v, scene->fake.sampler()).domain_id;
    scene->commit(staged);
    const turbid::TurbidDomain& domain = scene->turbid_tables().domains.find(id);

    turbid::TurbidRadiationRequest request = orvik::test::radiation_request(domain.request.view().view, kBands);
    const std::vector<float> sun{100.0f, 200.0f, 400.0f};
    request.owned_direct_irradiance = sun;
    request.owned_sky_radiance.assign(kBands, 0.0f);
    for (auto* optics : {&request.owned_reflectance, &request.owned_back_reflectance, &request.owned_transmittance}) {
        std::fill(optics->begin(), optics->end(), 0.0f);
    }
    request.owned_owners[1].transport_medium_id = 0;
    request.refresh_views();
    const VulkanStagedTurbidRadiation run = run_turbid_radiation(*scene, domain, request);

    ASSERT_EQ(run.groups.size(), 2u);
    const TurbidSamplePool& pool = domain.pool;
    std::vector<double> area(2, 0.0), p_sun(2, 0.0);
    for (uint64_t k = 0; k < 2; ++k) {
        for (uint64_t s = pool.owner_offsets[k]; s < pool.owner_offsets[k + 1]; ++s) {
            area[k] += pool.samples[s].weight;
        }
    }
    for (uint64_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const turbid::TurbidRadiationGroup& g = run.groups[k];
        EXPECT_EQ(g.instance_id, pool.owners[k].instance_id);
        EXPECT_EQ(g.support, pool.owner_offsets[k + 1] - pool.owner_offsets[k]);
        EXPECT_NEAR(g.leaf_area, area[k], 1e-5 * area[k]);
        EXPECT_GT(g.p_sun, 0.0);
        EXPECT_LT(g.p_sun, 1.0);
        p_sun[k] = g.p_sun;
        ASSERT_EQ(g.absorbed_sw_expected.size(), kBands);
        for (uint64_t b = 0; b < kBands; ++b) {
            SCOPED_TRACE(b);
            // A sunlit black leaf facing the sun takes the band's whole
            // irradiance; the shaded one nothing.
            EXPECT_NEAR(g.absorbed_sw_direct[b], sun[b], 1e-4 * sun[b]);
            EXPECT_NEAR(g.absorbed_sw_diffuse[b], 0.0, 1e-4 * sun[b]);
            EXPECT_NEAR(g.absorbed_sw_expected[b], g.p_sun * sun[b], 1e-4 * sun[b]);
        }
    }
    EXPECT_NEAR(area[1], 2.0 * area[0], 1e-5 * area[1]);
    // The owners' samples lie at different depths.
    EXPECT_NE(p_sun[0], p_sun[1]);
}

TEST_F(ResidentLeafRrtTest, ADomainWithoutDeviceBuffersIsRefused) {
    const turbid::TurbidDomain& domain = scene->turbid_tables().domains.find(scene->domain_id);
    const turbid::TurbidRadiationRequest request = orvik::test::radiation_request(domain.request.view().view, 1);
    scene->mutable_turbid_residency().domain_buffers.clear();
    try {
        run_turbid_radiation(*scene, domain, request);
        FAIL() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Resident Vulkan TurbidDomain has no device buffers. No fallback was performed.");
    }
}

// Eight cubes of the medium nested inside the domain's cube: a ray from a
// sample within them crosses out of regions its stack does not hold, nine
// in all. The stage raises what the CPU stage raises instead of passing on
// the irradiance of the rays that got through; the same call ran before.
TEST_F(ResidentLeafRrtTest, AWalkPastTheRegionCapacityRaisesTheCpuError) {
    const turbid::TurbidRadiationMediumOptics optics = one_owner_optics(1, kSamples);
    ResidentLeafRrtCall call = call_of(*scene, optics, 1);
    call.max_depth = 16;
    scene->run_turbid_leaf_rrt_device(scene->turbid_resident_buffers(), call);
    for (int k = 0; k < 8; ++k) {
        const float size = 0.95f - 0.05f * static_cast<float>(k);
        const float corner = 0.5f - 0.5f * size;
        scene->add_instance(0, corner, corner, corner, size);
    }
    scene->build();
    try {
        scene->run_turbid_leaf_rrt_device(scene->turbid_resident_buffers(), call);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "native transport aborted; active region capacity (8 regions) exceeded");
    }
}

TEST(TurbidRadiationSeed, MixesBothWordsAndKeepsZero) {
    EXPECT_EQ(turbid_radiation_seed32(0), 0u);
    // Seeds that differ only in the high word give different streams.
    EXPECT_NE(turbid_radiation_seed32(1), turbid_radiation_seed32(1 | (uint64_t{1} << 32)));
    EXPECT_NE(turbid_radiation_seed32(1), 1u);
}

}  // namespace
}  // namespace orvik::vulkan::testing
