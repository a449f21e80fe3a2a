// Turbid states on the emulated device: the state kernels against closed
// forms and the host reduction, their refusals before device work and their
// temporaries on failure, and the two commits of device-made states.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/emulation/seam.h"
#include "tests/backends/optix/emulation/turbid_state_scene.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/turbid/staged_device_state.h"
#include "backends/optix/turbid/turbid_state_kernels.h"
#include "core/device/turbid_leaf_split.h"
#include "tests/support/expect_error.h"
#include "tests/turbid/boundary_meshes.h"
#include "tests/turbid/fake_turbid_sampler.h"
#include "tests/turbid/turbid_fixtures.h"
#include "tests/turbid/turbid_state_fixtures.h"

namespace {

namespace emu = orvik::emulation;
namespace backend = orvik::backend;
using namespace orvik::turbid;
using orvik::optix::OptiXContext;
using orvik::optix::OwnedDeviceBuffer;
using orvik::optix::SceneManager;

using orvik::test::from_device;
using orvik::test::on_device;

TurbidLeafAreaSample sample(float weight, float x) {
    TurbidLeafAreaSample s{};
    s.position[0] = x;
    s.position[1] = 2 * x;
    s.position[2] = 3 * x;
    s.normal[2] = 1.0f;
    s.weight = weight;
    return s;
}

std::string runtime_text(cudaError_t status) { return cudaGetErrorString(status); }

using EmulatedTurbidStates = orvik::test::EmulatedDeviceTest;

// A host state over three owners (samples 0-2, none, 3-5): weights with a
// weightless owner-0 sample, convergence words 3, 1 and 2 mixed in.
TurbidState reduction_state() {
    TurbidState s;
    const std::size_t n = 6;
    s.sample_weights = {0.5f, 1.5f, 0.0f, 2.0f, 1.0f, 1.0f};
    s.p_sun = {0.2f, 0.9f, 0.4f, 1.0f, 0.0f, 0.6f};
    for (TurbidStateSoA* side : {&s.sunlit, &s.shaded}) {
        for (int f = 0; f < kTurbidStateFieldCount; ++f) {
            side->fields[f].resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                side->fields[f][i] = float(f + 1) * (side == &s.sunlit ? 1.0f : -0.5f) + 0.37f * float(i * i);
            }
        }
    }
    s.sunlit.converged = {1, 1, 0, 1, 0, 1};
    s.shaded.converged = {1, 0, 1, 1, 0, 1};
    s.sample_ids = {1, 2, 3, 4, 5, 6};
    return s;
}

TEST_F(EmulatedTurbidStates, TheStateReductionIsTheHostReductionPerOwner) {
    const TurbidState s = reduction_state();
    const std::vector<std::uint64_t> offsets{0, 3, 3, 6};
    const OwnedDeviceBuffer values = on_device(s.pack_host_values());
    const OwnedDeviceBuffer words = on_device(s.pack_host_convergence());
    const OwnedDeviceBuffer owners = on_device(offsets);
    // Temperature before absorbed_lw_top, as asked, and a repeated field.
    const std::vector<TurbidStateField> fields{TurbidStateField::temperature, TurbidStateField::absorbed_lw_top,
                                               TurbidStateField::apar_total, TurbidStateField::temperature};
    std::vector<std::uint8_t> codes;
    for (const TurbidStateField f : fields) codes.push_back(static_cast<std::uint8_t>(f));
    const std::vector<TurbidStateGroup> groups =
        backend::reduce_turbid_state_fields(values.get(), words.get(), owners.get(), 6, 3, codes);
    ASSERT_EQ(groups.size(), 3u);
    for (std::size_t g = 0; g < 3; ++g) {
        const TurbidStateGroup host = reduce_turbid_state_group(s, offsets[g], offsets[g + 1], fields);
        EXPECT_EQ(groups[g].leaf_area, host.leaf_area) << g;
        EXPECT_EQ(groups[g].p_sun, host.p_sun) << g;
        EXPECT_EQ(groups[g].support, host.support) << g;
        EXPECT_EQ(groups[g].converged, host.converged) << g;
        ASSERT_EQ(groups[g].fields.size(), fields.size());
        for (std::size_t j = 0; j < fields.size(); ++j) {
            const TurbidStateFieldMoments& d = groups[g].fields[j];
            const TurbidStateFieldMoments& h = host.fields[j];
            EXPECT_EQ(d.field, codes[j]);
            EXPECT_EQ(std::memcmp(&d.mean, &h.mean, 5 * sizeof(double)), 0) << g << " " << j;
        }
    }
    // Words 3 only: sample 0 of owner 0 and samples 3 and 5 of owner 2.
    EXPECT_EQ(groups[0].converged, 1u);
    EXPECT_EQ(groups[2].converged, 2u);
    EXPECT_EQ(groups[1].support, 0u);
    EXPECT_EQ(groups[1].fields[0].mean, 0.0);
    EXPECT_EQ(emu::call_count("cudaLaunchKernel"), 1u);

    // Refused before any device work: no field, a code past the fields.
    emu::reset();
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> refused{
        {{}, "Turbid aggregation fields cannot be empty"},
        {{6, 15}, "unknown Turbid state field code 15"},
        {{255}, "unknown Turbid state field code 255"}};
    for (const auto& [list, message] : refused) {
        orvik::test::expect_error<std::invalid_argument>(
            [&] { backend::reduce_turbid_state_fields(values.get(), words.get(), owners.get(), 6, 3, list); }, message);
    }
    EXPECT_EQ(emu::call_count("cudaMalloc"), 0u);
}

TEST_F(EmulatedTurbidStates, TheWeightedTestAndItsFailedDownload) {
    const float values[] = {10.0f, 20.0f};
    const float weights[] = {1.0f, 3.0f};
    const TurbidStateFieldMoments m = backend::run_weighted_turbid_reduction(values, weights);
    EXPECT_EQ(m.field, static_cast<std::uint8_t>(TurbidStateField::temperature));
    EXPECT_EQ(std::vector<double>({m.mean, m.sunlit_mean, m.shaded_mean, m.second_moment, m.variance}),
              std::vector<double>({17.5, 17.5, 17.5, 325.0, 18.75}));

    // The moments download is the fifth copy: three uploads of the test,
    // the field list, then the moments.
    for (const auto& [after, message] : std::vector<std::pair<int, std::string>>{
             {4, "CUDA Turbid state reduction: aggregate download failed: " + runtime_text(cudaErrorInvalidValue)},
             {3, "CUDA Turbid state reduction: field upload failed: " + runtime_text(cudaErrorInvalidValue)},
             {0,
              "CUDA Turbid state reduction: weighted values upload failed: " + runtime_text(cudaErrorInvalidValue)}}) {
        const std::uint64_t live = emu::live_allocations().first;
        emu::fail_next("cudaMemcpy", after);
        orvik::test::expect_error<std::runtime_error>([&] { backend::run_weighted_turbid_reduction(values, weights); },
                                                      message);
        EXPECT_EQ(emu::live_allocations().first, live) << message;
    }
    emu::fail_next("cudaMalloc", 4);
    orvik::test::expect_error<std::runtime_error>(
        [&] { backend::run_weighted_turbid_reduction(values, weights); },
        "CUDA Turbid state reduction: cudaMalloc failed: " + runtime_text(cudaErrorMemoryAllocation));
    emu::fail_next("cudaLaunchKernel", 0);
    orvik::test::expect_error<std::runtime_error>(
        [&] { backend::run_weighted_turbid_reduction(values, weights); },
        "CUDA Turbid state reduction: kernel launch failed: " + runtime_text(cudaErrorLaunchFailure));
}

TEST_F(EmulatedTurbidStates, TheRadiationAssemblySplitsClampsAndAggregates) {
    // Owner 0: samples 0 and 1 (weights 1 and 3); owner 1: sample 2. Bands
    // at 700 nm (inside PAR) and 700.5 nm (outside).
    const std::uint32_t n = 3;
    const std::uint32_t bands = 2;
    const std::vector<float> wavelengths{700.0f, 700.5f};
    // Band-major, band b of sample s at b x n + s.
    const std::vector<float> top{6, 6, 10, 1, 1, 10};
    const std::vector<float> bottom{2, 2, 3, 1, 1, 3};
    const std::vector<float> direct_top{4, 4, 4, 0, 0, 4};
    const std::vector<float> direct_bottom{1, 1, 1, 0, 0, 1};
    const std::vector<float> sunlit{1.2f, -0.1f, 0.5f};
    const std::vector<TurbidLeafAreaSample> samples{sample(1, 1), sample(3, 2), sample(2, 3)};
    const std::vector<std::uint64_t> offsets{0, 2, 3};
    const std::vector<float> driver{0.5f, 0.5f, 0.25f, 0.25f};
    const std::vector<float> optics(4, 0.1f);
    const OwnedDeviceBuffer d_top = on_device(top), d_bottom = on_device(bottom), d_dt = on_device(direct_top),
                            d_db = on_device(direct_bottom), d_p = on_device(sunlit), d_samples = on_device(samples),
                            d_offsets = on_device(offsets);
    const OwnedDeviceBuffer values = on_device(std::vector<float>(32 * n, 0.0f));
    const OwnedDeviceBuffer words = on_device(std::vector<std::uint32_t>(n, 0));
    const OwnedDeviceBuffer direct = on_device(std::vector<float>(3 * n * bands, -1.0f));
    const OwnedDeviceBuffer diffuse = on_device(std::vector<float>(3 * n * bands, -1.0f));
    backend::TurbidRadiationAssemblyInput in{d_top.get(),     d_bottom.get(),  d_dt.get(), d_db.get(), d_p.get(),
                                             d_samples.get(), d_offsets.get(), n,          2,          bands,
                                             wavelengths,     optics,          optics,     optics,     driver};
    const backend::TurbidRadiationAssemblyOutput out{values.get(), words.get(), direct.get(), diffuse.get()};

    // One owner table short: refused before any device work.
    const std::vector<float> short_optics(3, 0.1f);
    for (int k = 0; k < 4; ++k) {
        backend::TurbidRadiationAssemblyInput broken = in;
        std::span<const float>* tables[] = {&broken.reflectance, &broken.back_reflectance, &broken.transmittance,
                                            &broken.absorption_driver_fraction};
        *tables[k] = short_optics;
        emu::reset();
        orvik::test::expect_error<std::invalid_argument>(
            [&] { backend::assemble_resident_radiation_state(broken, out); },
            "invalid OptiX radiation postprocess spectral shape");
        EXPECT_EQ(emu::call_count("cudaMalloc"), 0u);
    }

    const std::vector<TurbidRadiationGroup> groups = backend::assemble_resident_radiation_state(in, out);
    const std::vector<float> planes = from_device<float>(values, 32 * n);
    const auto plane = [&](int k, std::uint32_t s) { return planes[k * n + s]; };
    // p 1.2 -> 1 and -0.1 -> 0.
    EXPECT_EQ(plane(0, 0), 1.0f);
    EXPECT_EQ(plane(0, 1), 0.0f);
    EXPECT_EQ(plane(0, 2), 0.5f);
    EXPECT_EQ(from_device<std::uint32_t>(words, n), std::vector<std::uint32_t>(n, 3));
    // Sample 2, band 0: T 10, DT 4, p 0.5 -> shaded top 8, sunlit top 12;
    // bottom 3, DB 1 -> shaded 2.5, sunlit 3.5. Band 1 likewise.
    const std::vector<float> d = from_device<float>(direct, 3 * n * bands);
    const std::vector<float> f = from_device<float>(diffuse, 3 * n * bands);
    const std::size_t spectrum_plane = n * bands;
    const std::size_t s2b0 = 2 * bands + 0;
    EXPECT_EQ(d[spectrum_plane + s2b0], 12.0f);
    EXPECT_EQ(f[spectrum_plane + s2b0], 8.0f);
    EXPECT_EQ(d[2 * spectrum_plane + s2b0], 3.5f);
    EXPECT_EQ(f[2 * spectrum_plane + s2b0], 2.5f);
    EXPECT_EQ(d[s2b0], 15.5f);
    EXPECT_EQ(f[s2b0], 10.5f);
    // Face sums over both bands, then PAR of the 700 nm band only: its
    // photon factor times the band's sunlit (15.5) or shaded (10.5) total.
    EXPECT_EQ(plane(1, 2), 24.0f);
    EXPECT_EQ(plane(16, 2), 16.0f);
    EXPECT_EQ(plane(3, 2), 31.0f);
    const double q = orvik::turbid_par_photons_per_joule(700.0f);
    EXPECT_GT(q, 0.0);
    EXPECT_EQ(orvik::turbid_par_photons_per_joule(700.5f), 0.0f);
    EXPECT_EQ(plane(15, 2), static_cast<float>(q * 15.5));
    EXPECT_EQ(plane(30, 2), static_cast<float>(q * 10.5));
    EXPECT_EQ(plane(4, 2), static_cast<float>(0.25 * q * 15.5));
    EXPECT_EQ(plane(31, 1), 3.0f);
    EXPECT_EQ(plane(5, 2), 0.0f);  // fields the assembly does not write stay cleared

    ASSERT_EQ(groups.size(), 2u);
    // Owner 0: weights 1 and 3, p 1 and 0.
    EXPECT_EQ(groups[0].leaf_area, 4.0);
    EXPECT_EQ(groups[0].support, 2u);
    EXPECT_EQ(groups[0].p_sun, 0.25);
    // Band 0 of sample 0 (p 1): sunlit 6 + 2 = 8, shaded (6 - 4) + (2 - 1)
    // = 3; of sample 1 (p 0): shaded 6 + 2 = 8, sunlit 8 + 4 + 1 = 13.
    EXPECT_EQ(groups[0].absorbed_sw_direct[0], 0.25 * 8 + 0.75 * 13);
    EXPECT_EQ(groups[0].absorbed_sw_diffuse[0], 0.25 * 3 + 0.75 * 8);
    EXPECT_EQ(groups[0].absorbed_sw_expected[0], 0.25 * 8 + 0.75 * 8);
    EXPECT_EQ(groups[1].absorbed_sw_expected[1], 0.5 * 15.5 + 0.5 * 10.5);
    EXPECT_EQ(groups[1].absorbed_sw_direct.size(), bands);
}

TEST_F(EmulatedTurbidStates, UnpackingGivesEverySampleItsOwnersList) {
    // Owner 0 (two samples) has media 5 and 6 active; owner 1 (three) none.
    const std::vector<TurbidLeafAreaSample> samples{sample(1, 1), sample(1, 2), sample(1, 3), sample(1, 4),
                                                    sample(1, 5)};
    const std::vector<std::uint64_t> offsets{0, 2, 5};
    const OwnedDeviceBuffer d_samples = on_device(samples), d_offsets = on_device(offsets);
    const std::vector<std::int32_t> medium{3, 4}, instance{7, -1}, active_media{5, 6}, active_instances{8, 9};
    const std::vector<std::uint32_t> active_offsets{0, 2, 2};
    backend::ResidentRadiationSampleMapping mapping{
        d_samples.get(), d_offsets.get(), 5, 2, medium, instance, active_offsets, active_media, active_instances};
    const OwnedDeviceBuffer positions = on_device(std::vector<float>(15)), normals = on_device(std::vector<float>(15)),
                            media = on_device(std::vector<std::int32_t>(5)),
                            instances = on_device(std::vector<std::int32_t>(5)),
                            starts = on_device(std::vector<std::int32_t>(6)),
                            list_media = on_device(std::vector<std::int32_t>(4)),
                            list_instances = on_device(std::vector<std::int32_t>(4));
    const backend::UnpackedRadiationSamples out{positions.get(), normals.get(),    media.get(),         instances.get(),
                                                starts.get(),    list_media.get(), list_instances.get()};
    backend::unpack_resident_radiation_samples(mapping, out);
    EXPECT_EQ(from_device<std::int32_t>(media, 5), std::vector<std::int32_t>({3, 3, 4, 4, 4}));
    EXPECT_EQ(from_device<std::int32_t>(instances, 5), std::vector<std::int32_t>({7, 7, -1, -1, -1}));
    // The owner without active media repeats its start offset.
    EXPECT_EQ(from_device<std::int32_t>(starts, 6), std::vector<std::int32_t>({0, 2, 4, 4, 4, 4}));
    EXPECT_EQ(from_device<std::int32_t>(list_media, 4), std::vector<std::int32_t>({5, 6, 5, 6}));
    EXPECT_EQ(from_device<std::int32_t>(list_instances, 4), std::vector<std::int32_t>({8, 9, 8, 9}));
    const std::vector<float> p = from_device<float>(positions, 15);
    const std::vector<float> nz = from_device<float>(normals, 15);
    for (std::size_t s = 0; s < 5; ++s) {
        EXPECT_EQ(std::memcmp(&p[3 * s], samples[s].position, 12), 0) << s;
        EXPECT_EQ(std::memcmp(&nz[3 * s], samples[s].normal, 12), 0) << s;
    }
    // Every temporary went with the launcher.
    EXPECT_EQ(emu::call_count("cudaMalloc") - 9, emu::call_count("cudaFree"));

    // Missing or short inputs: refused before any device work.
    const std::vector<std::int32_t> one{3};
    const std::vector<std::int32_t> one_list{5};
    const std::vector<std::uint32_t> falling{0, 2, 1};
    std::vector<backend::ResidentRadiationSampleMapping> broken(7, mapping);
    broken[0].samples = 0;
    broken[1].owner_offsets = 0;
    broken[2].sample_count = 0;
    broken[3].owner_count = 0;
    broken[4].owner_medium = one;
    broken[5].active_media = one_list;
    broken[6].owner_active_offsets = falling;
    emu::reset();
    for (const backend::ResidentRadiationSampleMapping& m : broken) {
        orvik::test::expect_error<std::invalid_argument>([&] { backend::unpack_resident_radiation_samples(m, out); },
                                                         "invalid resident OptiX Turbid radiation sample mapping");
    }
    EXPECT_EQ(emu::call_count("cudaMalloc"), 0u);
}

constexpr std::uint32_t kStateSamples = orvik::test::kStateSceneSamples;
constexpr std::uint32_t kBands = orvik::test::kStateSceneBands;
using StateScene = orvik::test::TurbidStateScene;

class EmulatedTurbidStateCommits : public EmulatedTurbidStates {
protected:
    void SetUp() override {
        EmulatedTurbidStates::SetUp();
        context_ = std::make_unique<OptiXContext>(0, "");
        scene_ = std::make_unique<StateScene>(*context_);
    }
    void TearDown() override {
        scene_.reset();
        context_.reset();
        EmulatedTurbidStates::TearDown();
    }
    std::unique_ptr<OptiXContext> context_;
    std::unique_ptr<StateScene> scene_;
};

TEST_F(EmulatedTurbidStateCommits, DeviceStatesAreAdoptedAndEveryHeldBufferIsCountedFreed) {
    StateScene& scene = *scene_;
    const std::uint64_t domain_buffers = emu::live_allocations().first;

    orvik::optix::OptixStagedTurbidRadiation radiation = scene.radiation();
    const CUdeviceptr held[4] = {radiation.state_planes.get(), radiation.convergence.get(),
                                 radiation.direct_spectrum.get(), radiation.diffuse_spectrum.get()};
    scene.commit_turbid_radiation_state(radiation);
    const std::uint64_t id = radiation.token.state_id;
    {
        const orvik::optix::TurbidStateBuffers& e = scene.entry(id);
        EXPECT_EQ(std::vector<CUdeviceptr>({e.values, e.convergence, e.direct_spectrum, e.diffuse_spectrum}),
                  std::vector<CUdeviceptr>(held, held + 4));
        EXPECT_EQ(e.band_count, kBands);
        EXPECT_EQ(e.generation, 1u);
        EXPECT_EQ(e.state_revision, radiation.token.state_revision);
    }
    // The record no longer owns them: releasing it frees nothing.
    EXPECT_EQ(radiation.state_planes.get(), 0u);
    EXPECT_EQ(radiation.diffuse_spectrum.get(), 0u);
    EXPECT_EQ(scene.counters(), (std::vector<std::uint64_t>{4, 0, 0, 1, 1, 1}));
    const orvik::optix::ResidentTurbidStateView view = scene.resident_turbid_state_view(radiation.token);
    EXPECT_EQ(view.direct_spectrum, held[2]);
    EXPECT_EQ(view.band_count, kBands);

    // Static physiology republishing the id: its spectra stay, only the old
    // values and convergence words are freed.
    orvik::optix::OptixStagedTurbidState physiology = scene.physiology(radiation.token);
    ASSERT_EQ(physiology.token.state_id, id);
    const CUdeviceptr values = physiology.state_planes.get();
    scene.commit_turbid_static_physiology_state(physiology);
    {
        const orvik::optix::TurbidStateBuffers& e = scene.entry(id);
        EXPECT_EQ(e.values, values);
        EXPECT_EQ(e.direct_spectrum, held[2]);
        EXPECT_EQ(e.diffuse_spectrum, held[3]);
        EXPECT_EQ(e.band_count, kBands);
        EXPECT_EQ(e.generation, 2u);
    }
    EXPECT_EQ(scene.counters(), (std::vector<std::uint64_t>{6, 0, 2, 2, 2, 2}));
    EXPECT_EQ(emu::live_allocations().first, domain_buffers + 4);

    // A host state replaces it: all four of the device entry go, spectra
    // included, so allocations minus frees are the two the table holds.
    TurbidStateStore staged = scene.turbid_tables().states;
    staged.publish(scene.domain(), orvik::test::turbid_state_input(scene.n()));
    scene.commit_turbid_states(staged);
    const TurbidStateCounters& c = scene.turbid_state_counters();
    EXPECT_EQ(c.free_count, 6u);
    EXPECT_EQ(c.allocation_count - c.free_count, 2u);
    EXPECT_EQ(scene.entry(id).direct_spectrum, 0u);
    EXPECT_EQ(emu::live_allocations().first, domain_buffers + 2);
    const orvik::optix::ResidentTurbidStateView host =
        scene.resident_turbid_state_view(scene.turbid_tables().states.find(id)->token);
    EXPECT_EQ(host.direct_spectrum, 0u);
    EXPECT_EQ(host.band_count, 0u);
}

TEST_F(EmulatedTurbidStateCommits, InvalidDeviceStatesAreRefusedWithTheirBuffersKept) {
    StateScene& scene = *scene_;
    orvik::optix::OptixStagedTurbidRadiation radiation = scene.radiation();
    scene.commit_turbid_radiation_state(radiation);
    const std::vector<std::uint64_t> counters = scene.counters();

    // A physiology state handed to the radiation commit, and the other way.
    orvik::optix::OptixStagedTurbidState physiology = scene.physiology(radiation.token);
    orvik::optix::OptixStagedTurbidRadiation wrong_stage = scene.radiation();
    wrong_stage.store = physiology.store;
    wrong_stage.token = physiology.token;
    orvik::optix::OptixStagedTurbidRadiation no_bands = scene.radiation();
    no_bands.band_count = 0;
    orvik::optix::OptixStagedTurbidRadiation no_spectrum = scene.radiation();
    no_spectrum.diffuse_spectrum = OwnedDeviceBuffer();
    const std::uint64_t staged_live = emu::live_allocations().first;
    for (orvik::optix::OptixStagedTurbidRadiation* r : {&wrong_stage, &no_bands, &no_spectrum}) {
        orvik::test::expect_error<std::invalid_argument>([&] { scene.commit_turbid_radiation_state(*r); },
                                                         "invalid staged OptiX device radiation state");
        EXPECT_NE(r->state_planes.get(), 0u);
    }
    orvik::optix::OptixStagedTurbidState radiation_as_physiology;
    radiation_as_physiology.store = no_bands.store;
    radiation_as_physiology.token = no_bands.token;
    radiation_as_physiology.state_planes = on_device(std::vector<float>(32 * scene.n()));
    radiation_as_physiology.convergence = on_device(std::vector<std::uint32_t>(scene.n()));
    orvik::test::expect_error<std::invalid_argument>(
        [&] { scene.commit_turbid_static_physiology_state(radiation_as_physiology); },
        "invalid staged device physiology/energy-balance state");
    EXPECT_NE(radiation_as_physiology.convergence.get(), 0u);
    EXPECT_EQ(emu::live_allocations().first, staged_live + 2);
    EXPECT_EQ(scene.counters(), counters);
    EXPECT_EQ(scene.entry(radiation.token.state_id).values, scene.resident_turbid_state_view(radiation.token).values);

    // An armed table checkpoint: the record keeps its buffers, nothing moves.
    scene.set_turbid_commit_failure("state_table_replace");
    orvik::test::expect_error<std::runtime_error>([&] { scene.commit_turbid_static_physiology_state(physiology); },
                                                  "Injected OptiX Turbid commit failure: state_table_replace");
    EXPECT_NE(physiology.state_planes.get(), 0u);
    EXPECT_EQ(scene.counters(), counters);
}

TEST_F(EmulatedTurbidStateCommits, ReductionsAndDownloadsReadTheCommittedValues) {
    StateScene& scene = *scene_;
    TurbidStateStore staged = scene.turbid_tables().states;
    const TurbidStateToken token = staged.publish(scene.domain(), orvik::test::turbid_state_input(scene.n()));
    scene.commit_turbid_states(staged);
    const TurbidSceneTables& live = scene.turbid_tables();
    const TurbidState& state = live.states.resolve(token, live.domains);
    const std::uint64_t n = scene.n();

    // The device reduction is the host one; one device reduction counted.
    const std::vector<TurbidStateField> fields{TurbidStateField::temperature, TurbidStateField::absorbed_lw_top};
    const std::vector<TurbidStateGroup> groups =
        scene.reduce_resident_turbid_state(live.states, token, live.domains, fields);
    const TurbidSamplePool& pool = scene.domain().pool;
    ASSERT_EQ(groups.size(), pool.owners.size());
    const TurbidStateGroup host = reduce_turbid_state_group(state, 0, n, fields);
    EXPECT_EQ(groups[0].instance_id, pool.owners[0].instance_id);
    EXPECT_EQ(groups[0].model_id, pool.owners[0].model_id);
    EXPECT_EQ(groups[0].leaf_area, host.leaf_area);
    EXPECT_EQ(groups[0].fields[1].mean, host.fields[1].mean);
    EXPECT_EQ(scene.turbid_state_counters().device_reduction_count, 1u);
    orvik::test::expect_error<std::invalid_argument>(
        [&] { scene.reduce_resident_turbid_state(live.states, token, live.domains, {}); },
        "Turbid aggregation fields cannot be empty");
    EXPECT_EQ(scene.turbid_state_counters().device_reduction_count, 1u);

    // The values as published, a repeated index repeated.
    const std::vector<std::uint64_t> indices{n - 1, 0, n - 1};
    const TurbidStateSampleDownload d =
        scene.download_turbid_state_samples(state, indices, std::vector{TurbidStateField::apar});
    ASSERT_EQ(d.fields.size(), 1u);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        EXPECT_EQ(d.p_sun[i], state.p_sun[indices[i]]);
        EXPECT_EQ(d.fields[0].sunlit[i], state.sunlit.field(TurbidStateField::apar)[indices[i]]);
        EXPECT_EQ(d.fields[0].shaded[i], state.shaded.field(TurbidStateField::apar)[indices[i]]);
    }

    // An index past the samples (even one inside the 32 planes) or a code
    // past the fields is refused before any copy.
    emu::reset();
    for (const std::uint64_t k : {n, 32 * n - 1}) {
        EXPECT_THROW(scene.download_turbid_state_samples(state, std::vector{std::uint64_t{0}, k},
                                                         std::vector{TurbidStateField::apar}),
                     std::out_of_range)
            << k;
    }
    for (const int code : {15, 16, 255}) {
        orvik::test::expect_error<std::invalid_argument>(
            [&] {
                scene.download_turbid_state_samples(state, std::vector{std::uint64_t{0}},
                                                    std::vector{static_cast<TurbidStateField>(code)});
            },
            "unknown Turbid state field code " + std::to_string(code));
    }
    EXPECT_EQ(emu::call_count("cudaMemcpy"), 0u);
}

TEST_F(EmulatedTurbidStateCommits, ARefusedAllocationRollsTheHostCommitBack) {
    StateScene& scene = *scene_;
    TurbidStateStore staged = scene.turbid_tables().states;
    const TurbidStateToken first = staged.publish(scene.domain(), orvik::test::turbid_state_input(scene.n()));
    scene.commit_turbid_states(staged);
    const std::uint64_t live = emu::live_allocations().first;
    const CUdeviceptr values = scene.entry(first.state_id).values;

    // The first or the second allocation refused: what the commit made is
    // freed and counted, the live entry untouched.
    for (const auto& [after, message] : std::vector<std::pair<int, std::string>>{
             {0, "CUDA: persistent Turbid state SoA alloc - " + runtime_text(cudaErrorMemoryAllocation)},
             {1, "CUDA: persistent Turbid convergence alloc - " + runtime_text(cudaErrorMemoryAllocation)}}) {
        const std::vector<std::uint64_t> before = scene.counters();
        staged = scene.turbid_tables().states;
        staged.publish(scene.domain(), orvik::test::turbid_state_input(scene.n(), 9.0f));
        emu::fail_next("cudaMalloc", after);
        orvik::test::expect_error<std::runtime_error>([&] { scene.commit_turbid_states(staged); }, message);
        const std::vector<std::uint64_t> now = scene.counters();
        EXPECT_EQ(now[0] - before[0], static_cast<std::uint64_t>(after));  // allocations made
        EXPECT_EQ(now[2] - before[2], static_cast<std::uint64_t>(after));  // and freed again
        EXPECT_EQ(now[4], before[4]);
        EXPECT_EQ(emu::live_allocations().first, live);
        EXPECT_EQ(scene.entry(first.state_id).values, values);
        EXPECT_TRUE(state_token_is_current(scene.turbid_tables().states, first, scene.turbid_tables().domains));
    }
}

}  // namespace
