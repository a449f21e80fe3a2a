// Simulator::run_turbid_leaf_rrt_device on the emulated device with the
// module's own programs: the launcher's refusals that the Python binding
// shadows, what it uploads where a caller leaves an input out, the block's
// seed word, that a refused call leaves nothing a later launch reads, and
// that resident samples reach the programs as their unpacked arrays would.
#include "backends/optix/emulation/seam.h"
#include "backends/optix/programs/launch_params.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/device_buffers.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/turbid/staged_device_state.h"
#include "core/requests/turbid_leaf_rrt.h"
#include "tests/backends/optix/emulation/simulator_fixture.h"
#include "tests/support/scenes.h"
#include "turbid/leaf_area_sample.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace emu = orvik::emulation;
using orvik::TurbidLeafRrtRequest;
using orvik::optix::OwnedDeviceBuffer;
using orvik::optix::TurbidLeafRrtDeviceInputs;
using orvik::optix::TurbidLeafRrtDeviceResult;
using orvik::turbid::TurbidLeafAreaSample;

// Positions in Simulator::tvl_buffers() that these tests read back, so they must follow the order
// in which the simulator fills it. Tests below also index it with plain numbers: 0 positions, 1
// normals, 2 medium ids, 4 active offsets, 6 and 7 the active media and instances.
constexpr int kInstanceIdsSlot = 3;
constexpr int kSunSlot = 8;
constexpr int kSkySlot = 9;

// A device copy of host, owned.
template <class T>
OwnedDeviceBuffer resident_copy(const std::vector<T>& host) {
    // Starts null and receives the address from upload_device. The size passed on is in bytes:
    // three 64-bit offsets make 24.
    CUdeviceptr address = 0;
    orvik::optix::upload_device(address, host.data(), host.size() * sizeof(T), "test upload");
    // The wrapper takes over the address, so the returned object has to outlive each raw copy of
    // it taken with get().
    return OwnedDeviceBuffer(address);
}

// A box of spherical leaves (LAD 1, diffuse transmitters 0.4 / 0.4 / 0.5)
// over [0, 2]^3, one band; two samples inside it.
class TurbidLeafLaunch : public orvik::optix::testing_support::EmulatedSimulatorTest {
protected:
    // The base fixture supplies scene_ and simulator_, so its SetUp runs first. build() closes the
    // sequence, once geometry and media are in place.
    void SetUp() override {
        EmulatedSimulatorTest::SetUp();
        scene_->set_num_bands(1);
        scene_->upload_spectral_params({0.4f, 0.4f, 0.5f});
        scene_->add_material(14, 0, std::span<const float>{}, 0, "surface.diffuse_transmitter");
        // Kept because the resident tests name this instance as the one owner 0 lies in.
        instance_ = orvik::test::add_turbid_box(*scene_, {0, 0, 0}, {2, 2, 2}, 0);
        // One-element arrays describe a single medium, which makes 0 the one valid medium id
        // besides -1. The mapping test relies on this when it passes 1 as an id outside the scene.
        const float density = 1.0f;
        const std::int32_t angle = 0;
        const std::int32_t orientation = 1;
        const float length = 0.0f;
        const std::int32_t media[] = {0};
        scene_->set_optical_turbid_media({&density, 1}, {&angle, 1}, {&orientation, 1}, {&length, 1}, media);
        scene_->build();
    }

    // A request for samples at heights z (facing up) under a zenith sun.
    TurbidLeafRrtRequest request(const std::vector<float>& z) {
        // The request holds pointers into these members and owns nothing. A second call refills
        // the same vectors, so an earlier request then reads the new values, or dangles if a
        // vector had to grow. Use a request before building one with other heights, or build it
        // again.
        positions_.clear();
        normals_.clear();
        for (const float h : z) {
            positions_.insert(positions_.end(), {1.0f, 1.0f, h});
            normals_.insert(normals_.end(), {0.0f, 0.0f, 1.0f});
        }
        // Each sample lies in medium 0. Instance ids and active lists stay unset here, which the
        // test of defaults depends on.
        media_.assign(z.size(), 0);
        TurbidLeafRrtRequest r;
        r.positions = positions_.data();
        r.normals = normals_.data();
        r.medium_ids = media_.data();
        r.n = static_cast<std::int32_t>(z.size());
        r.n_bands = 1;
        r.rays_per_sample = 4;
        r.max_depth = 4;
        r.sun_irradiance = &sun_;
        r.sky_diffuse_radiance = &sky_;
        // With one medium and one band each optics table is a single float, so three elements of
        // one array serve as three tables.
        r.medium_reflectance = &optics_[0];
        r.medium_back_reflectance = &optics_[1];
        r.medium_transmittance = &optics_[2];
        return r;
    }

    // Runs one launch and turns its outcome into a string that tests can compare. A call that
    // returns normally gives "not refused", so a missing refusal shows up as a plain mismatch.
    std::string refusal(const TurbidLeafRrtRequest& r, const TurbidLeafRrtDeviceInputs* device = nullptr) {
        try {
            simulator_->run_turbid_leaf_rrt_device(*scene_, r, nullptr, device);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "not refused";
    }

    std::int32_t instance_ = -1;
    // Backing storage for the pointers that request() hands out; it must stay unchanged while a
    // launch uses them.
    std::vector<float> positions_, normals_;
    std::vector<std::int32_t> media_;
    float sun_ = 1000.0f;
    float sky_ = 20.0f;
    float optics_[3] = {0.4f, 0.4f, 0.5f};
};

TEST_F(TurbidLeafLaunch, RefusesWhatTheBindingShadowsBeforeLaunching) {
    // One value short of the 1 * 16 * 32 = 512 that one band needs. The shape below states the
    // real length.
    const std::vector<float> table(511, 1.0f);
    TurbidLeafRrtRequest sky = request({1.0f});
    sky.sky_directional_table = table.data();
    sky.shapes.sky_directional_table = orvik::ArrayShape{511};
    // The request() calls in this test use one sample at the same height, so refilling the shared
    // vectors leaves the pointers and values of earlier requests intact.
    TurbidLeafRrtRequest optics = request({1.0f});
    optics.medium_transmittance = nullptr;
    TurbidLeafRrtRequest samples = request({1.0f});
    samples.normals = nullptr;
    // Past 2^31 - 1 sample x band values: refused before anything is read or allocated.
    TurbidLeafRrtRequest wide = request({1.0f});
    // 65536 * 32768 = 2147483648, one more than a signed 32-bit integer holds. The positions
    // behind this request cover one sample, so the check has to come before any loop over n.
    wide.n = 1 << 16;
    wide.n_bands = 1 << 15;
    // A sample address with no owner offsets. The value 64 points at no allocation and the call is
    // refused without following it. The expected text is the one for absent sample arrays, even
    // though the request has them.
    TurbidLeafRrtDeviceInputs resident;
    resident.resident_samples = 64;
    resident.owner_count = 1;
    // Owner arrays and offsets without the samples themselves.
    const std::int32_t owner_values[2] = {0, 0};
    TurbidLeafRrtDeviceInputs no_samples;
    no_samples.resident_owner_offsets = 128;
    no_samples.owner_count = 1;
    no_samples.owner_transport_media = owner_values;
    no_samples.owner_transport_instances = owner_values;
    no_samples.owner_active_offsets = owner_values;
    // The calls run while this list is being built, ahead of the counter reset below, so the
    // counts at the end cover just the wide and primitives requests.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {refusal(sky), "run_turbid_leaf_rrt: directional sky must have n_bands * 16 * 32 values"},
        {refusal(optics),
         "run_turbid_leaf_rrt: per-medium front reflectance, back reflectance, and transmittance are required"},
        {refusal(samples), "run_turbid_leaf_rrt: positions, normals, and medium_ids are required"},
        {refusal(request({1.0f}), &resident), "run_turbid_leaf_rrt: positions, normals, and medium_ids are required"},
        {refusal(request({1.0f}), &no_samples), "invalid resident OptiX Turbid radiation sample mapping"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
    emu::reset();
    EXPECT_EQ(refusal(wide), "run_turbid_leaf_rrt: n * n_bands of 2147483648 values exceeds native device indexing");
    // The CPU's request primitive tables: the programs read the scene's.
    const float temperature = 300.0f;
    // A count of 1 with both pointers set makes the tables present, so the launcher has to refuse
    // them and not pass over them silently.
    TurbidLeafRrtRequest primitives = request({1.0f});
    primitives.primitive_temperatures = &temperature;
    primitives.primitive_emissivities = &temperature;
    primitives.primitive_count = 1;
    EXPECT_EQ(refusal(primitives),
              "run_turbid_leaf_rrt: per-primitive temperatures and emissivities of a request are not available in "
              "this build");
    // A kind that was not called may be missing from the counters, so the loop checks the entries
    // it finds. A zero for module creation shows that these refusals come before any program
    // setup.
    for (const auto& [kind, calls] : emu::counters()) {
        if (kind == "cudaMalloc" || kind == "optixLaunch" || kind == "optixModuleCreate") {
            EXPECT_EQ(calls, 0u) << kind;
        }
    }
}

TEST_F(TurbidLeafLaunch, InputsLeftOutAreUploadedAsDefaults) {
    // request() sets no instance ids, so with sun and sky also null this launch leaves three
    // inputs out.
    TurbidLeafRrtRequest r = request({0.5f, 1.5f});
    r.sun_irradiance = nullptr;
    r.sky_diffuse_radiance = nullptr;
    r.seed = 0x1234567812345678ULL;  // equal halves
    const TurbidLeafRrtDeviceResult result = simulator_->run_turbid_leaf_rrt_device(*scene_, r);
    ASSERT_EQ(result.samples, 2);
    ASSERT_EQ(result.bands, 1);
    const auto& buffers = simulator_->tvl_buffers();
    // Missing instance ids arrive as -1 for both samples, and the missing sun and sky as one zero
    // each for the single band, so the programs read defined values.
    for (const std::int32_t id : download<std::int32_t>(buffers[kInstanceIdsSlot], 2)) EXPECT_EQ(id, -1);
    EXPECT_EQ(download(buffers[kSunSlot], 1)[0], 0.0f);
    EXPECT_EQ(download(buffers[kSkySlot], 1)[0], 0.0f);
    // Nothing lights the leaves.
    for (const CUdeviceptr output : {result.top, result.bottom, result.direct_top, result.direct_bottom}) {
        for (const float v : download(output, 2)) EXPECT_EQ(v, 0.0f);
    }
    // The parameter block is read back as bytes because the seed is picked out by its offset: the
    // 32-bit word at byte 1024.
    const std::vector<std::uint8_t> block =
        download<std::uint8_t>(simulator_->params(), sizeof(orvik::optix::LaunchParams));
    // Starts at a value other than the expected 0, so the check cannot pass on an untouched
    // variable.
    std::uint32_t seed = 1;
    std::memcpy(&seed, block.data() + 1024, sizeof seed);
    EXPECT_EQ(seed, 0u);
    // Bit 31 of the folded seed is cleared.
    r.seed = 0x80000001ULL;
    simulator_->run_turbid_leaf_rrt_device(*scene_, r);
    // 1028 bytes reach just past the seed word: 1024 before it and 4 of its own.
    std::memcpy(&seed, download<std::uint8_t>(simulator_->params(), 1028).data() + 1024, sizeof seed);
    EXPECT_EQ(seed, 1u);
}

// The per-medium optics are checked after the samples are uploaded: the
// refused call's samples stay in the buffers, and the next launch writes its
// own over them before it runs.
TEST_F(TurbidLeafLaunch, ARefusedCallLeavesNothingTheNextLaunchReads) {
    const TurbidLeafRrtRequest kept = request({0.5f, 1.5f});
    const std::vector<float> kept_positions = positions_;
    std::vector<float> expected_top;
    {
        const TurbidLeafRrtDeviceResult first = simulator_->run_turbid_leaf_rrt_device(*scene_, kept);
        // Copied to the host at once, before another launch can write the device buffers.
        expected_top = download(first.top, 2);
    }
    // This refills the vectors that kept points into, so kept is not used again and the last
    // launch builds its request anew.
    TurbidLeafRrtRequest other = request({1.9f, 0.1f});
    other.medium_reflectance = nullptr;
    EXPECT_EQ(refusal(other),
              "run_turbid_leaf_rrt: per-medium front reflectance, back reflectance, and transmittance are required");
    // positions_ now holds the six floats of the refused request: 1, 1, 1.9 and 1, 1, 0.1. Finding
    // them on the device proves that the upload took place, so the next launch really has leftover
    // values to overwrite.
    EXPECT_EQ(download(simulator_->tvl_buffers()[0], 6), positions_);  // the refused call's samples
    positions_ = kept_positions;
    const TurbidLeafRrtDeviceResult again = simulator_->run_turbid_leaf_rrt_device(*scene_, request({0.5f, 1.5f}));
    const std::vector<float> top = download(again.top, 2);
    // With four rays per sample the atomic adds may land in a different order and round
    // differently, so the match is to a relative 1e-5 and not to the bit. An expected value of 0
    // would demand exact equality.
    for (size_t s = 0; s < 2; ++s) EXPECT_NEAR(top[s], expected_top[s], 1e-5f * expected_top[s]) << s;
}

// A resident set of two owners in the box's medium: owner 0 (two samples)
// with the box instance and its medium active, owner 1 (three samples)
// without an instance or active media.
class ResidentLeafLaunch : public TurbidLeafLaunch {
protected:
    void SetUp() override {
        TurbidLeafLaunch::SetUp();
        // Heights inside the box. With x running 0.4, 0.7, 1.0, 1.3, 1.6 the samples stay within
        // [0, 2]^3 and no two coincide.
        const float z[5] = {0.3f, 1.7f, 0.6f, 1.1f, 1.9f};
        for (int s = 0; s < 5; ++s) {
            TurbidLeafAreaSample sample{};
            sample.position[0] = 0.4f + 0.3f * float(s);
            sample.position[1] = 1.0f;
            sample.position[2] = z[s];
            // Even samples lean towards x with a unit normal (0.36 + 0.64 = 1) and odd ones face
            // straight down, so neighbouring samples that trade places show up in the comparison.
            sample.normal[0] = s % 2 == 0 ? 0.6f : 0.0f;
            sample.normal[2] = s % 2 == 0 ? 0.8f : -1.0f;
            sample.weight = 1.0f + float(s);
            samples_.push_back(sample);
        }
        device_samples_ = resident_copy(samples_);
        device_offsets_ = resident_copy(offsets_);
        // One row per owner: owner 1 shares the medium but has instance -1. The active lists hold
        // one entry, which the offsets {0, 1, 1} give to owner 0 and not to owner 1.
        owner_medium_ = {0, 0};
        owner_instance_ = {instance_, -1};
        active_media_ = {0};
        active_instances_ = {instance_};
        // Only addresses are stored here, so device_samples_ and device_offsets_ must stay alive
        // through each launch.
        inputs_.resident_samples = device_samples_.get();
        inputs_.resident_owner_offsets = device_offsets_.get();
        inputs_.owner_count = 2;
        inputs_.owner_active_count = 1;
        point_at_owner_arrays();
    }

    void point_at_owner_arrays() {
        // Has to run again after any of these vectors is assigned, because assignment can move the
        // storage and leave the old pointers dangling.
        inputs_.owner_transport_media = owner_medium_.data();
        inputs_.owner_transport_instances = owner_instance_.data();
        inputs_.owner_active_offsets = owner_active_offsets_.data();
        inputs_.owner_active_media = active_media_.data();
        inputs_.owner_active_instances = active_instances_.data();
    }

    // The lit request of the resident samples: n 5, two expanded entries.
    // One ray per sample and band: the outputs take one atomic add each, so
    // equal inputs give equal bits.
    TurbidLeafRrtRequest resident_request() {
        // Called with no heights for the light and optics pointers alone; the sample pointers are
        // cleared and the counts set below.
        TurbidLeafRrtRequest r = request({});
        r.positions = nullptr;
        r.normals = nullptr;
        r.medium_ids = nullptr;
        r.n = 5;
        // Two samples of owner 0 with one active entry each, plus three of owner 1 with none: 2 *
        // 1 + 3 * 0 = 2. The launcher refuses a different total.
        r.n_active = 2;
        r.rays_per_sample = 1;
        r.max_depth = 8;
        r.sun_dir[0] = 0.3f;
        r.sun_dir[1] = -0.2f;
        r.sun_dir[2] = 0.93f;
        r.seed = 0x9E3779B97F4A7C15ULL;
        return r;
    }

    // The five outputs of a launch, as downloaded.
    static std::vector<std::vector<float>> outputs_of(const TurbidLeafRrtDeviceResult& result) {
        // The order fixes the output index in failure messages: 0 top, 1 bottom, 2 and 3 the
        // direct parts, 4 the sunlit probability.
        std::vector<std::vector<float>> out;
        for (const CUdeviceptr a : {result.top, result.bottom, result.direct_top, result.direct_bottom}) {
            out.push_back(download(a, static_cast<size_t>(result.samples * result.bands)));
        }
        // One value per sample, whatever the band count.
        out.push_back(download(result.sunlit_probability, static_cast<size_t>(result.samples)));
        return out;
    }

    std::vector<TurbidLeafAreaSample> samples_;
    // Samples 0 and 1 belong to owner 0, samples 2 to 4 to owner 1. The last entry must equal n.
    std::vector<std::uint64_t> offsets_{0, 2, 5};
    OwnedDeviceBuffer device_samples_, device_offsets_;
    std::vector<std::int32_t> owner_medium_, owner_instance_, active_media_, active_instances_;
    std::vector<std::int32_t> owner_active_offsets_{0, 1, 1};
    TurbidLeafRrtDeviceInputs inputs_;
};

TEST_F(ResidentLeafLaunch, ResidentSamplesEqualTheirUnpackedArraysAsCallerSamples) {
    const std::vector<std::vector<float>> resident =
        outputs_of(simulator_->run_turbid_leaf_rrt_device(*scene_, resident_request(), nullptr, &inputs_));
    const auto& buffers = simulator_->tvl_buffers();
    // Read before the second launch, which fills the same slots. Sizes follow from n = 5: three
    // floats per sample, n + 1 starts, and n_active = 2 list entries.
    std::vector<float> positions = download(buffers[0], 15);
    std::vector<float> normals = download(buffers[1], 15);
    const std::vector<std::int32_t> media = download<std::int32_t>(buffers[2], 5);
    const std::vector<std::int32_t> instances = download<std::int32_t>(buffers[3], 5);
    const std::vector<std::int32_t> starts = download<std::int32_t>(buffers[4], 6);
    const std::vector<std::int32_t> list_media = download<std::int32_t>(buffers[6], 2);
    const std::vector<std::int32_t> list_instances = download<std::int32_t>(buffers[7], 2);
    for (size_t s = 0; s < 5; ++s) {
        // 12 bytes are the three floats of a vector, compared as bits because the unpacking copies
        // them and computes nothing.
        EXPECT_EQ(std::memcmp(&positions[3 * s], samples_[s].position, 12), 0) << s;
        EXPECT_EQ(std::memcmp(&normals[3 * s], samples_[s].normal, 12), 0) << s;
    }
    EXPECT_EQ(media, std::vector<std::int32_t>({0, 0, 0, 0, 0}));
    EXPECT_EQ(instances, std::vector<std::int32_t>({instance_, instance_, -1, -1, -1}));
    // Samples 0 and 1 each get their own copy of owner 0's entry, at 0 and 1. Samples 2 to 4 start
    // and end at 2, which gives them empty lists.
    EXPECT_EQ(starts, std::vector<std::int32_t>({0, 1, 2, 2, 2, 2}));  // owner 1 repeats its start
    EXPECT_EQ(list_media, std::vector<std::int32_t>({0, 0}));
    EXPECT_EQ(list_instances, std::vector<std::int32_t>({instance_, instance_}));

    // Same seed, sun, counts and rays as the resident launch; only the source of the sample arrays
    // differs, so a differing bit points to the unpacking path.
    TurbidLeafRrtRequest host = resident_request();
    host.positions = positions.data();
    host.normals = normals.data();
    host.medium_ids = media.data();
    host.instance_ids = instances.data();
    host.active_medium_offsets = starts.data();
    host.active_medium_ids = list_media.data();
    host.active_instance_ids = list_instances.data();
    const std::vector<std::vector<float>> caller = outputs_of(simulator_->run_turbid_leaf_rrt_device(*scene_, host));
    // Guards against a comparison of nothing but zeros: at least one output value has to be
    // positive.
    bool lit = false;
    for (size_t k = 0; k < resident.size(); ++k) {
        ASSERT_EQ(resident[k].size(), caller[k].size()) << k;
        for (size_t s = 0; s < resident[k].size(); ++s) {
            EXPECT_EQ(std::memcmp(&resident[k][s], &caller[k][s], sizeof(float)), 0)
                << "output " << k << " sample " << s << ": " << resident[k][s] << " vs " << caller[k][s];
            lit = lit || resident[k][s] > 0.0f;
        }
    }
    EXPECT_TRUE(lit);
}

// Mappings the unpacking would follow outside the resident samples, the
// active lists or the scene's tables: refused before any device allocation.
TEST_F(ResidentLeafLaunch, MappingsThatDoNotFitAreRefusedBeforeDeviceWork) {
    const std::string mapping = "invalid resident OptiX Turbid radiation sample mapping";
    // Each case departs from the valid mapping in one field, with n fixed at 5. In the falling
    // offsets {0, 6, 5} the end is right and the middle is out of range, so a check of the last
    // entry alone would miss it.
    struct Case {
        const char* what;
        std::vector<std::uint64_t> offsets;
        std::int32_t n_active;
        std::vector<std::int32_t> owner_medium, owner_active_offsets;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"offsets end short of n", {0, 2, 4}, 2, {0, 0}, {0, 1, 1}, mapping},
        {"offsets past n", {0, 2, 6}, 2, {0, 0}, {0, 1, 1}, mapping},
        {"falling offsets", {0, 6, 5}, 2, {0, 0}, {0, 1, 1}, mapping},
        {"expanded length other than n_active", {0, 2, 5}, 3, {0, 0}, {0, 1, 1}, mapping},
        {"active rows not from 0", {0, 2, 5}, 2, {0, 0}, {1, 1, 1}, mapping},
        {"owner medium outside the scene",
         {0, 2, 5},
         2,
         {0, 1},
         {0, 1, 1},
         "medium_ids must be -1 or an optical turbid medium of the scene"},
        {"falling active rows",
         {0, 2, 5},
         2,
         {0, 0},
         {0, 1, 0},
         "active_medium_offsets must not decrease and must lie within [0, n_active]"},
    };
    for (const Case& c : cases) {
        offsets_ = c.offsets;
        // The upload comes before emu::reset(), so its own allocation is not counted against the
        // launcher. The address is then taken again, since the buffer is a new one.
        device_offsets_ = resident_copy(offsets_);
        inputs_.resident_owner_offsets = device_offsets_.get();
        owner_medium_ = c.owner_medium;
        owner_active_offsets_ = c.owner_active_offsets;
        point_at_owner_arrays();
        TurbidLeafRrtRequest r = resident_request();
        r.n_active = c.n_active;
        emu::reset();
        EXPECT_EQ(refusal(r, &inputs_), c.want) << c.what;
        EXPECT_EQ(emu::call_count("cudaMalloc"), 0u) << c.what;
        EXPECT_EQ(emu::call_count("optixLaunch"), 0u) << c.what;
    }
}

// A refused allocation inside the unpacking: its text, the unpacking's
// temporaries freed, and the next launch as the first.
TEST_F(ResidentLeafLaunch, AFailedUnpackingLeavesTheNextLaunchAsTheFirst) {
    // This launch also leaves the simulator's lasting buffers in place, so the live count taken
    // next is the level a failed launch has to return to.
    const std::vector<std::vector<float>> first =
        outputs_of(simulator_->run_turbid_leaf_rrt_device(*scene_, resident_request(), nullptr, &inputs_));
    const auto live = emu::live_allocations();
    std::string text;
    // The binding table's records are allocated again before the unpacking:
    // move the failure on until it reaches the unpacking's first temporary.
    for (int after = 0; after < 12 && text.rfind("CUDA Turbid state reduction: ", 0) != 0; ++after) {
        emu::reset();
        emu::fail_next("cudaMalloc", after);
        text = refusal(resident_request(), &inputs_);
    }
    EXPECT_EQ(text.rfind("CUDA Turbid state reduction: cudaMalloc failed: ", 0), 0u) << text;
    EXPECT_EQ(emu::live_allocations(), live);
    // Starts from a clean emulator state, so no injected failure carries over into the launch that
    // is compared with the first.
    emu::reset();
    const std::vector<std::vector<float>> again =
        outputs_of(simulator_->run_turbid_leaf_rrt_device(*scene_, resident_request(), nullptr, &inputs_));
    for (size_t k = 0; k < first.size(); ++k) {
        EXPECT_EQ(std::memcmp(first[k].data(), again[k].data(), first[k].size() * sizeof(float)), 0) << k;
    }
}

}  // namespace
