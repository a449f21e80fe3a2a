// TurbidFields on the emulated device: the key, sort, gather and rollup of
// the field kernels against sums taken by hand, the field commit against
// the host build of the same field (bins and thermal sources), its
// refusals and injected failures, and the views' failures.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/emulation/seam.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/turbid/turbid_field_kernels.h"
#include "core/device/turbid_field_keys.h"
#include "tests/support/expect_error.h"
#include "tests/turbid/boundary_meshes.h"
#include "tests/turbid/fake_turbid_sampler.h"
#include "tests/turbid/turbid_fixtures.h"
#include "tests/turbid/turbid_state_fixtures.h"
#include "turbid/device_field_records.h"
#include "turbid/field_registry.h"
#include "turbid/field_spectral_sources.h"

namespace {

namespace emu = orvik::emulation;
namespace backend = orvik::backend;
using namespace orvik::turbid;
using backend::DeviceTurbidFieldBounds;
using backend::DeviceTurbidFieldCell;
using backend::TurbidFieldDeviceBin;
using orvik::optix::OptiXContext;
using orvik::optix::SceneManager;

// A device array that frees itself.
class FieldDeviceArray {
public:
    // Allocates room for at least one element, so an empty host vector still gives a real address.
    // For three floats bytes_ is 12, for an empty float vector 4. The element type is not kept, so
    // read must be called with the type that was stored.
    template <class T>
    explicit FieldDeviceArray(const std::vector<T>& host) : bytes_(sizeof(T) * std::max<std::size_t>(host.size(), 1)) {
        EXPECT_EQ(cudaMalloc(&memory_, bytes_), cudaSuccess);
        // The plain memset on a cudaMalloc pointer relies on the emulated device handing out host
        // memory. It gives the spare element of an empty vector a defined value.
        std::memset(memory_, 0, bytes_);
        if (!host.empty()) {
            EXPECT_EQ(cudaMemcpy(memory_, host.data(), sizeof(T) * host.size(), cudaMemcpyHostToDevice), cudaSuccess);
        }
    }
    // The destructor frees memory_, so a copy would free the same allocation twice.
    FieldDeviceArray(const FieldDeviceArray&) = delete;
    FieldDeviceArray& operator=(const FieldDeviceArray&) = delete;
    ~FieldDeviceArray() { cudaFree(memory_); }
    CUdeviceptr address() const { return reinterpret_cast<CUdeviceptr>(memory_); }
    // Nothing checks count against bytes_; the caller must not ask for more elements than were
    // allocated.
    template <class T>
    std::vector<T> read(std::size_t count) const {
        std::vector<T> host(count);
        EXPECT_EQ(cudaMemcpy(host.data(), memory_, sizeof(T) * count, cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }

private:
    void* memory_ = nullptr;
    std::size_t bytes_ = 0;
};

// Index of the temperature in the fields arrays of a state's sunlit and shaded leaves. The commit
// tests write it there and also pass the same number as a field channel.
constexpr std::uint32_t kFieldTemperature = 6;

// One owner over the unit cube: samples with their own p_sun, sides and
// weights, and a tree of cells given as (path, parent, depth).
struct KernelFieldTree {
    // Parallel to p_sun, sunlit and shaded: index s is the same sample in all four, which holds as
    // long as samples are added through add.
    std::vector<TurbidLeafAreaSample> samples;
    std::vector<float> p_sun, sunlit, shaded;  // of every field alike
    // Starts with a zeroed root at index 0, so the first call of cell creates index 1 and the
    // second index 2. Bin b of cell c lies at c * 32 + b in the assembled result.
    std::vector<DeviceTurbidFieldCell> cells{DeviceTurbidFieldCell{}};

    void add(std::array<float, 3> position, std::array<float, 3> normal, float weight, float p, float sun,
             float shade) {
        TurbidLeafAreaSample s{};
        std::copy(position.begin(), position.end(), s.position);
        std::copy(normal.begin(), normal.end(), s.normal);
        s.weight = weight;
        samples.push_back(s);
        p_sun.push_back(p);
        sunlit.push_back(sun);
        shaded.push_back(shade);
    }
    // parent is an index into cells, not a path. Only the low 32 bits of path are stored, which is
    // ample for the octant digits 0 to 7 used here at depth 1.
    void cell(std::uint64_t path, std::uint32_t parent, std::uint32_t depth) {
        DeviceTurbidFieldCell c{};
        c.path_low = static_cast<std::uint32_t>(path);
        c.parent = parent;
        c.depth = depth;
        cells.push_back(c);
    }
    // Plane 0 p_sun, 1 + f sunlit, 16 + f shaded (field f's value plus f),
    // 31 the weight.
    std::vector<float> planes() const {
        // The planes lie one after the other, n values each, so plane k of sample s is at k * n +
        // s. With two samples, the sunlit value of field 10 for sample 1 is at 11 * 2 + 1 = 23.
        const std::size_t n = samples.size();
        std::vector<float> v(32 * n);
        for (std::size_t s = 0; s < n; ++s) {
            v[s] = p_sun[s];
            for (std::size_t f = 0; f < 15; ++f) {
                v[(1 + f) * n + s] = sunlit[s] + float(f);
                v[(16 + f) * n + s] = shaded[s] + float(f);
            }
            v[31 * n + s] = samples[s].weight;
        }
        return v;
    }

    // The bins after one assembly with channels (0, 1, 2); with
    // fail_scratch, its second scratch allocation is refused and the bins
    // are not read.
    std::vector<TurbidFieldDeviceBin> assemble(bool fail_scratch = false) const {
        // The zeroed record with max set to 1 is the unit cube that the sample positions are keyed
        // against.
        DeviceTurbidFieldBounds bounds{};
        std::fill_n(bounds.max, 3, 1.0f);
        // One more entry than owners: the samples of owner o run from offsets[o] up to, not
        // including, offsets[o + 1].
        const std::vector<std::uint64_t> offsets{0, samples.size()};
        FieldDeviceArray device_samples(samples), device_values(planes()), device_offsets(offsets), device_cells(cells),
            device_bounds(std::vector<DeviceTurbidFieldBounds>{bounds}),
            device_bins(std::vector<TurbidFieldDeviceBin>(cells.size() * 32));
        backend::TurbidFieldAssemblyBuffers in;
        in.samples = device_samples.address();
        in.state_values = device_values.address();
        in.owner_offsets = device_offsets.address();
        in.cells = device_cells.address();
        in.bounds = device_bounds.address();
        in.bins = device_bins.address();
        in.sample_count = static_cast<std::uint32_t>(samples.size());
        in.owner_count = 1;
        in.cell_count = static_cast<std::uint32_t>(cells.size());
        if (fail_scratch) {
            // Counted after the input arrays were allocated, so the comparison below sees only
            // what the assembly itself took and must have given back when it threw.
            const std::uint64_t live = emu::live_allocations().first;
            // The 1 lets one cudaMalloc pass before the refusal, so there is already a scratch
            // buffer to free when the failure strikes.
            emu::fail_next("cudaMalloc", 1);
            EXPECT_THROW(backend::assemble_turbid_field_bins(in, {0, 1, 2}), std::runtime_error);
            EXPECT_EQ(emu::live_allocations().first, live);
            return {};
        }
        backend::assemble_turbid_field_bins(in, {0, 1, 2});
        return device_bins.read<TurbidFieldDeviceBin>(cells.size() * 32);
    }
};

// The bin of samples in the given order, as the gather must sum them.
TurbidFieldDeviceBin gathered_reference_bin(const KernelFieldTree& f, const std::vector<std::size_t>& order) {
    // Summed in double and in the order given, because floating-point addition is not associative:
    // another order may round to another float, and the tests compare for equality.
    double w = 0, s0 = 0, s1 = 0, s2 = 0, q = 0;
    for (const std::size_t s : order) {
        const double a = f.samples[s].weight, p = f.p_sun[s];
        // The planes hold each field's value rounded to single precision.
        const auto blend = [&](float k) { return p * double(f.sunlit[s] + k) + (1 - p) * double(f.shaded[s] + k); };
        w += a;
        s0 += a * blend(0);
        s1 += a * blend(1);
        s2 += a * blend(2);
        // The second moment of channel 0 mixes the squares of the sunlit and shaded values, not
        // the square of their blend, so the spread between the two counts as variance. With p 0.5
        // and values 2 and 4, the mean is 3, the second moment 10 and the variance 1.
        q += a * (p * double(f.sunlit[s]) * f.sunlit[s] + (1 - p) * double(f.shaded[s]) * f.shaded[s]);
    }
    // Needs a non-empty order with a positive total weight, as w divides everything. The mean
    // stays in double for the variance; only the returned members are rounded to float. The clamp
    // to 0 catches a difference that rounding pushed just below zero.
    const double mean = s0 / w;
    return {float(w),
            {float(mean), float(s1 / w), float(s2 / w)},
            float(q / w),
            float(std::max(0.0, q / w - mean * mean)),
            static_cast<std::uint32_t>(order.size()),
            0};
}

// Compares exactly, without tolerance. The device bin goes first, since reserved is checked on a
// alone.
void expect_field_bin_eq(const TurbidFieldDeviceBin& a, const TurbidFieldDeviceBin& b, const std::string& what) {
    EXPECT_EQ(a.weight, b.weight) << what;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(a.mean[k], b.mean[k]) << what << " mean " << k;
    EXPECT_EQ(a.second_moment, b.second_moment) << what;
    EXPECT_EQ(a.variance, b.variance) << what;
    EXPECT_EQ(a.count, b.count) << what;
    EXPECT_EQ(a.reserved, 0u) << what;
}

// Brackets each test with a reset of the emulation and a count of live allocations, so a test that
// leaves a device buffer behind fails in TearDown even if its own checks passed.
class EmulatedTurbidFields : public testing::Test {
protected:
    void SetUp() override {
        emu::reset();
        live_before_ = emu::live_allocations().first;
    }
    void TearDown() override {
        EXPECT_EQ(emu::live_allocations().first, live_before_);
        emu::reset();
    }
    std::uint64_t live_before_ = 0;
};

// Checks the host key functions first and then the same rules through an assembly, so a wrong bin
// can be told from a wrong sort or gather.
TEST_F(EmulatedTurbidFields, KeysFoldNormalsAndKeepTheMaximumCornerInTheLastCell) {
    struct Case {
        std::array<float, 3> normal;
        std::uint32_t bin;
    };
    // Opposite directions along z share bin 0, as a leaf normal has no preferred sign here. A zero
    // vector and a NaN component have no direction and must yield the no-bin value instead of some
    // index.
    for (const Case& c : {Case{{0, 0, -1}, 0}, Case{{0, 0, 1}, 0}, Case{{-1, 0.1f, 0}, 27}, Case{{1, 0, 0}, 24},
                          Case{{0, 0, 0}, orvik::kTurbidFieldNoBin}, Case{{NAN, 0, 1}, orvik::kTurbidFieldNoBin}}) {
        EXPECT_EQ(orvik::turbid_field_normal_bin(c.normal.data()), c.bin) << c.normal[0] << " " << c.normal[1];
    }
    // The corner lies on the upper bound of each axis. On x and y it would scale to 1024, one past
    // the last of the 1024 steps, and must be held at 1023; on z the extent is zero, and the
    // result must be 0, not a division by zero.
    const float lo[3] = {-1, 0, 2};
    const float hi[3] = {1, 3, 2};  // z has no extent
    const float corner[3] = {1, 3, 2};
    for (int axis = 0; axis < 2; ++axis)
        EXPECT_EQ(orvik::turbid_field_morton_axis(corner[axis], lo[axis], hi[axis]), 1023u);
    EXPECT_EQ(orvik::turbid_field_morton_axis(corner[2], lo[2], hi[2]), 0u);
    // Ten levels of three bits each. x and y have all their bits set and z has none, so each level
    // reads binary 011, and ten of those in a row make 0x1B6DB6DB.
    EXPECT_EQ(orvik::turbid_field_morton_code(corner, lo, hi, 10), 0x1B6DB6DBull);  // digits 3 at every level

    // On the device: the corner sample falls into the depth-1 cell of octant
    // 7, the other into octant 0, each normal into its bin; the root adds
    // them up.
    KernelFieldTree f;
    f.cell(0, 0, 1);
    f.cell(7, 0, 1);
    // Lands in cell 2, bin 0, so at index 64 of the result. The next sample lands in cell 1, bin
    // 27, at index 32 + 27 = 59.
    f.add({1, 1, 1}, {0, 0, -1}, 1.0f, 0.5f, 2.0f, 4.0f);
    f.add({0.2f, 0.2f, 0.2f}, {-1, 0.1f, 0}, 2.0f, 0.5f, 2.0f, 4.0f);
    // A sample without a direction joins no bin, instead of an index past the bins.
    f.add({0.3f, 0.3f, 0.3f}, {0, 0, 0}, 4.0f, 0.5f, 2.0f, 4.0f);
    const std::vector<TurbidFieldDeviceBin> bins = f.assemble();
    // Each of the two bins has one sample at the root but in only one of the two children, which
    // shows both the placement and the sum.
    for (const std::uint32_t bin : {0u, 27u}) {
        EXPECT_EQ(bins[bin].count, 1u) << bin;
        EXPECT_EQ(bins[32 + bin].count, bin == 27 ? 1u : 0u) << bin;
        EXPECT_EQ(bins[64 + bin].count, bin == 0 ? 1u : 0u) << bin;
    }
    std::uint32_t counted = 0;
    // Starts at 32 to leave out the root, which would count each sample a second time. The total
    // of 2 for three samples shows that the one without a direction was dropped, not put into
    // another bin.
    for (std::size_t i = 32; i < bins.size(); ++i) counted += bins[i].count;
    EXPECT_EQ(counted, 2u);
}

// The leaves are compared with sums over the samples, and the root with a combination of its two
// children, so the gather and the rollup are checked apart.
TEST_F(EmulatedTurbidFields, BinsGatherTheirSamplesInSampleOrderAndParentsWeighTheirChildren) {
    KernelFieldTree f;
    f.cell(0, 0, 1);  // octant 0 of the root
    f.cell(7, 0, 1);  // octant 7
    // Values whose f64 sums depend on their order, spread over both
    // octants and interleaved in sample order.
    const std::array<float, 3> up{0, 0, 1};
    for (int i = 0; i < 12; ++i) {
        // Even samples run from 0.1 to 0.2 and fall into octant 0; odd ones run from 0.89 down to
        // 0.79 and fall into octant 7. The sort therefore has to separate neighbours while keeping
        // the order within each octant.
        const float x = i % 2 == 0 ? 0.1f + 0.01f * i : 0.9f - 0.01f * i;
        // The sunlit values fall from 1e7 while the shaded ones stay small, so low bits are lost
        // in the sums and a changed order can show in the result.
        f.add({x, x, x}, up, 0.1f + 0.37f * float(i % 5), 0.1f * float(i % 10), 1e7f / float(i + 1) + 0.3f * i,
              -3.0f * i + 1.0f / float(i + 3));
    }
    const std::vector<TurbidFieldDeviceBin> bins = f.assemble();
    std::vector<std::size_t> even, odd;
    // Both lists are filled in ascending sample index, which is the order the gather must
    // reproduce after its sort by key.
    for (std::size_t i = 0; i < 12; ++i) (i % 2 == 0 ? even : odd).push_back(i);
    expect_field_bin_eq(bins[32 + 0], gathered_reference_bin(f, even), "octant 0");
    expect_field_bin_eq(bins[64 + 0], gathered_reference_bin(f, odd), "octant 7");
    // A variance clamped to 0 on both sides would make the equality above say little, so this
    // asserts a real spread.
    EXPECT_GT(bins[32].variance, 0.0f);

    // The root: the children's weighted means, their summed counts.
    const TurbidFieldDeviceBin &a = bins[32], &b = bins[64], &root = bins[0];
    // The expected root starts from the children's stored single-precision bins, not from the
    // samples. Summing the twelve samples directly could differ in the last bit and fail the
    // equality.
    const double w = double(a.weight) + b.weight;
    EXPECT_EQ(root.weight, float(w));
    EXPECT_EQ(root.count, 12u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(root.mean[k], float((double(a.weight) * a.mean[k] + double(b.weight) * b.mean[k]) / w)) << k;
    }
    // The variance is rebuilt from the combined second moment and mean. Averaging the children's
    // variances would miss the distance between their means.
    const double mean = (double(a.weight) * a.mean[0] + double(b.weight) * b.mean[0]) / w;
    const double second = (double(a.weight) * a.second_moment + double(b.weight) * b.second_moment) / w;
    EXPECT_EQ(root.second_moment, float(second));
    EXPECT_EQ(root.variance, float(std::max(0.0, second - mean * mean)));
    // Every other bin is empty and zero.
    for (std::size_t i = 0; i < bins.size(); ++i) {
        if (i % 32 != 0) expect_field_bin_eq(bins[i], TurbidFieldDeviceBin{}, "empty bin " + std::to_string(i));
    }

    // A second run is the same bit for bit.
    const std::vector<TurbidFieldDeviceBin> again = f.assemble();
    EXPECT_EQ(std::memcmp(bins.data(), again.data(), sizeof(TurbidFieldDeviceBin) * bins.size()), 0);
}

// Each sample absorbs on its top and bottom face. The expected front and back emission is formed
// by hand from both faces and both matrices, then averaged with the sample weights.
TEST_F(EmulatedTurbidFields, SifSourcesCoupleEachFaceThroughBothMatricesAndWeighTheSamples) {
    // Two samples in one root bin, one excitation band, two emission
    // wavelengths; phi_f (field 10) is 0.1 + 10 sunlit and 0.2 + 10 shaded.
    KernelFieldTree f;
    f.add({0.2f, 0.2f, 0.2f}, {0, 0, 1}, 1.0f, 0.25f, 0.1f, 0.2f);
    f.add({0.7f, 0.7f, 0.7f}, {0, 0, 1}, 3.0f, 0.75f, 0.1f, 0.2f);
    const std::vector<float> planes = f.planes();
    // Three planes of n x A per spectrum: sum, top, bottom.
    const std::vector<float> direct{9, 9, 1.0f, 2.0f, 3.0f, 4.0f};
    const std::vector<float> diffuse{9, 9, 0.5f, 0.25f, 0.125f, 0.0625f};
    const std::vector<float> forward{0.3f, 0.6f};  // W x A
    const std::vector<float> backward{0.1f, 0.2f};
    const std::vector<float> waves{700.0f, 740.0f};
    DeviceTurbidFieldBounds bounds{};
    std::fill_n(bounds.max, 3, 1.0f);
    const std::vector<std::uint64_t> offsets{0, 2};
    // front and back hold 64 values: one cell, 32 bins, two wavelengths, with the wavelength
    // running fastest.
    FieldDeviceArray samples(f.samples), values(planes), owner_offsets(offsets), cells(f.cells),
        device_bounds(std::vector<DeviceTurbidFieldBounds>{bounds}), bins(std::vector<TurbidFieldDeviceBin>(32)),
        direct_spectrum(direct), diffuse_spectrum(diffuse), front(std::vector<float>(64)), back(std::vector<float>(64));
    backend::TurbidFieldAssemblyBuffers in;
    in.samples = samples.address();
    in.state_values = values.address();
    in.owner_offsets = owner_offsets.address();
    in.cells = cells.address();
    in.bounds = device_bounds.address();
    in.bins = bins.address();
    in.sample_count = 2;
    in.owner_count = 1;
    in.cell_count = 1;
    backend::assemble_turbid_field_bins(in, {0, 1, 2});
    backend::TurbidObservationSourceInput sif;
    sif.direct_spectrum = direct_spectrum.address();
    sif.diffuse_spectrum = diffuse_spectrum.address();
    sif.front = front.address();
    sif.back = back.address();
    sif.kind = 2;
    sif.wavelengths = waves;
    sif.band_count = 1;
    sif.forward = forward;
    sif.backward = backward;
    // A negative override takes the yield from the state, here 10.1 sunlit and 10.2 shaded; 0.5
    // replaces both. The two runs share the output buffers, so the second also shows that results
    // are overwritten and not added up.
    for (const float yield : {-1.0f, 0.5f}) {
        sif.yield_override = yield;
        backend::assemble_turbid_observation_source(in, sif);
        const std::vector<float> fr = front.read<float>(64), bk = back.read<float>(64);
        for (std::size_t w = 0; w < 2; ++w) {
            double wf = 0, wb = 0, weight = 0;
            for (std::size_t s = 0; s < 2; ++s) {
                const double p = f.p_sun[s];
                // The direct spectrum is scaled by the sunlit share and the diffuse one by the
                // shaded share. For yield 0.5 and sample 0, ys is 0.125 and yh 0.375, which gives
                // top 0.3125 and bottom 0.421875.
                const double ys = p * (yield >= 0 ? yield : double(f.sunlit[s] + 10.0f));
                const double yh = (1 - p) * (yield >= 0 ? yield : double(f.shaded[s] + 10.0f));
                const double top = ys * direct[2 + s] + yh * diffuse[2 + s];
                const double bottom = ys * direct[4 + s] + yh * diffuse[4 + s];
                const double a = f.samples[s].weight;
                weight += a;
                // Light taken up at the top leaves the front through the backward matrix, light
                // from the bottom through the forward one; the back swaps the two. For yield 0.5
                // at 700 nm the weighted front terms are 0.1578125 and 1.59140625, and their sum
                // over the weight 4 is about 0.4373.
                wf += a * (top * backward[w] + bottom * forward[w]);
                wb += a * (top * forward[w] + bottom * backward[w]);
            }
            // Bin 0 of the root; the other bins are empty and 0.
            EXPECT_FLOAT_EQ(fr[w], float(wf / weight)) << yield << " " << w;
            EXPECT_FLOAT_EQ(bk[w], float(wb / weight)) << yield << " " << w;
            // Index 2 + w is bin 1, which has no samples: it must read 0, not the result of a
            // division by a zero weight.
            EXPECT_EQ(fr[2 + w], 0.0f);
        }
    }
    // A SIF source without spectra, and a thermal one of 2 emissivities for 2 + 1 wavelengths.
    sif.direct_spectrum = 0;
    orvik::test::expect_error<std::invalid_argument>([&] { backend::assemble_turbid_observation_source(in, sif); },
                                                     "invalid OptiX SIF source matrices");
    const std::vector<float> three{8000.0f, 9000.0f, 10000.0f};
    const std::vector<float> two{0.9f, 0.8f};
    // Copied after the direct spectrum was cleared, so the message expected below also shows that
    // a thermal source gets past that missing spectrum. Two emissivities are neither one for all
    // wavelengths nor one for each of the three.
    backend::TurbidObservationSourceInput thermal = sif;
    thermal.kind = 1;
    thermal.wavelengths = three;
    thermal.emissivity = two;
    orvik::test::expect_error<std::invalid_argument>([&] { backend::assemble_turbid_observation_source(in, thermal); },
                                                     "invalid OptiX thermal emissivity");
}

// The refusals come from default-constructed buffers and inputs, so they need no device array. The
// last step goes through assemble, which checks for leaked scratch.
TEST_F(EmulatedTurbidFields, TheAssemblyRefusesBeforeDeviceWorkAndFreesItsScratchOnFailure) {
    KernelFieldTree f;
    f.add({0.5f, 0.5f, 0.5f}, {0, 0, 1}, 1.0f, 0.5f, 1.0f, 2.0f);
    backend::TurbidFieldAssemblyBuffers none;
    orvik::test::expect_error<std::invalid_argument>([&] { backend::assemble_turbid_field_bins(none, {0, 1, 2}); },
                                                     "invalid OptiX Turbid field assembly");
    backend::TurbidObservationSourceInput thermal;
    orvik::test::expect_error<std::invalid_argument>(
        [&] { backend::assemble_turbid_observation_source(none, thermal); }, "invalid OptiX Turbid observation source");
    // A failed scratch allocation: the keys were made, the order was not.
    f.assemble(true);
}

// --- The field commit ---

constexpr std::uint32_t kFieldSamples = 24;
// Ample for the fields built here, so commits under it do not hit the budget; the tests of the
// limit compute their own from resident_bytes.
constexpr std::uint64_t kFieldBudget = 10000000;

// Exposes a scene to the tests through one pattern: copy a registry out of the live tables, change
// the copy, then commit it. A commit that fails must therefore leave the live tables as they were.
struct ResidentFieldScene : SceneManager {
    using SceneManager::mutable_turbid_tables;
    orvik::test::FakeSampler fake;

    explicit ResidentFieldScene(OptiXContext& context) : SceneManager(context) {}

    // The unit-cube domain of key 1 with synthesized relations and a
    // committed host state of varied temperatures; the state's token.
    TurbidStateToken domain_and_state() {
        // A copy, so the domain becomes live only with commit_turbid_domains. That must come
        // before the state is published, because publish looks the domain up in the live tables.
        TurbidDomainRegistry domains = turbid_tables().domains;
        orvik::test::BoundaryRequest r(1, orvik::test::cube());
        r.domain.components[0] = orvik::test::turbid_component(1);
        TurbidDomainRequestView v = r.view();
        v.domain_key = 1;
        v.descriptor = make_turbid_sampling_descriptor(TurbidSamplingQuality::preview, kFieldSamples, 1);
        v.sampling_revision = 1;
        const std::uint64_t id = domains.build_or_update(v, fake.sampler()).domain_id;
        domains.synthesize_relations();
        commit_turbid_domains(domains, domains.domain_ids());
        TurbidStateStore states = turbid_tables().states;
        TurbidStateInput input = orvik::test::turbid_state_input(kFieldSamples, 280.0f);
        // p_sun runs from 0.1 to 0.79, sunlit temperatures from 290 to 313 and shaded ones from
        // 285 to 296.5. No two samples are alike, so one that is misplaced or read twice can
        // change a bin.
        for (std::uint64_t s = 0; s < kFieldSamples; ++s) {
            input.p_sun[s] = 0.1f + 0.03f * float(s);
            input.sunlit.fields[kFieldTemperature][s] = 290.0f + float(s);
            input.shaded.fields[kFieldTemperature][s] = 285.0f + 0.5f * float(s);
        }
        const TurbidStateToken token = states.publish(turbid_tables().domains.find(id), std::move(input));
        commit_turbid_states(states);
        return token;
    }
    // The tests use positions in this list: 0 allocations, 1 uploads, 2 frees, 3 generations, 4
    // commits, 5 assemblies, 6 lookups. Reordering it would break their expected vectors.
    std::vector<std::uint64_t> counters() const {
        const TurbidFieldCounters c = turbid_field_residency().counters;
        return {c.allocation_count, c.upload_count,          c.free_count,         c.generation_count,
                c.commit_count,     c.device_assembly_count, c.device_lookup_count};
    }
    // A thermal source on the state's field, staged.
    TurbidFieldRegistry thermal(const TurbidStateToken& token, const std::vector<float>& wavelengths,
                                const std::vector<float>& emissivity, std::uint64_t budget = kFieldBudget) {
        TurbidFieldRegistry staged = turbid_tables().fields;
        attach_turbid_thermal_source(staged, turbid_tables().domains, turbid_tables().states, token,
                                     {wavelengths, emissivity}, budget);
        return staged;
    }
    // Throws when no field is live. The reference points into the live tables, so the tests fetch
    // it anew after a commit that replaces the field.
    const TurbidField& only_field() const {
        return turbid_tables().fields.find(turbid_tables().fields.field_ids().at(0));
    }
    // Commits staged with stage armed (nothing when empty), which must fail
    // with message and leave no buffer, generation, commit or lookup; the
    // allocations, uploads, frees and assemblies it counted.
    std::vector<std::uint64_t> failed_commit(TurbidFieldRegistry& staged, const std::string& stage,
                                             const std::string& message) {
        const std::uint64_t allocations = emu::live_allocations().first;
        // Armed before the counters are read, so the differences returned cover the commit alone.
        if (!stage.empty()) set_turbid_commit_failure(stage);
        const std::vector<std::uint64_t> at = counters();
        // The catch takes std::exception because callers expect failures of different kinds, told
        // apart by message. A commit that succeeds is reported as a failure here.
        try {
            commit_turbid_fields(staged);
            ADD_FAILURE() << message;
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), message);
        }
        const std::vector<std::uint64_t> now = counters();
        EXPECT_EQ((std::vector<std::uint64_t>{now[3], now[4], now[6]}),
                  (std::vector<std::uint64_t>{at[3], at[4], at[6]}))
            << message;
        EXPECT_EQ(emu::live_allocations().first, allocations) << message;
        // In the order of the delta vectors: allocations, uploads, frees, assemblies. With no live
        // buffer left over, frees are expected to equal allocations.
        return {now[0] - at[0], now[1] - at[1], now[2] - at[2], now[5] - at[5]};
    }
};

// Adds a context to the leak check. The base SetUp runs first, so its count is taken before the
// context exists, and TearDown must release the context before the base compares. The scenes are
// locals of the tests and are gone by then.
class EmulatedTurbidFieldCommit : public EmulatedTurbidFields {
protected:
    void SetUp() override {
        EmulatedTurbidFields::SetUp();
        context_ = std::make_unique<OptiXContext>(0, "");
    }
    void TearDown() override {
        context_.reset();
        EmulatedTurbidFields::TearDown();
    }
    std::unique_ptr<OptiXContext> context_;
};

// Two independent references: the host build of the same field with varied temperatures, and a
// uniform state whose answer is known without any build.
TEST_F(EmulatedTurbidFieldCommit, ThermalSourcesAreTheHostBuildsAndUniformLeavesGiveTheClosedForm) {
    ResidentFieldScene scene(*context_);
    const TurbidStateToken token = scene.domain_and_state();
    TurbidFieldRegistry staged = scene.thermal(token, {8000.0f, 10000.0f, 12000.0f}, {0.96f});
    scene.commit_turbid_fields(staged);
    // Cells, bounds, bins and the two sources; no scene instance, no map.
    EXPECT_EQ(scene.counters(), (std::vector<std::uint64_t>{5, 2, 0, 1, 1, 1, 0}));
    const TurbidField& field = scene.only_field();
    ASSERT_EQ(field.spectral_source_front.size(), field.cells.size() * 32 * 3);
    const auto [front, back] = scene.download_turbid_field_sources(field);
    ASSERT_EQ(front.size(), field.spectral_source_front.size());
    for (std::size_t i = 0; i < front.size(); ++i) {
        const float host = field.spectral_source_front[i];
        // Relative to the host value, as device and host may round differently. The small absolute
        // term leaves room where the host value is 0, as in an empty bin.
        EXPECT_NEAR(front[i], host, 1e-5 * std::fabs(host) + 1e-12) << i;
        EXPECT_EQ(front[i], back[i]) << i;
    }
    double host_sum = 0.0;
    // owner_cell_offsets has one entry more than there are owners, and the first cell of each
    // range is that owner's root. Only roots are summed, because deeper cells hold the same
    // samples again.
    for (std::uint64_t o = 0; o + 1 < field.owner_cell_offsets.size(); ++o) {
        for (const TurbidFieldBin& bin : field.cells[field.owner_cell_offsets[o]].bins) host_sum += bin.source;
    }
    EXPECT_NEAR(scene.download_turbid_field_integrated_source(field), host_sum, 1e-6 * std::fabs(host_sum));

    // Every leaf at 300 K, emissivity 1: each populated bin holds Planck's
    // radiance at 10000 nm on both faces, an empty bin and 0 nm hold 0.
    TurbidStateStore states = scene.turbid_tables().states;
    TurbidStateInput input = orvik::test::turbid_state_input(kFieldSamples, 300.0f);
    // Sunlit and shaded leaves get the same temperature, so p_sun and the sample weights drop out
    // of each average and the bin must hold the leaf value itself.
    input.sunlit.fields[kFieldTemperature].assign(kFieldSamples, 300.0f);
    input.shaded.fields[kFieldTemperature].assign(kFieldSamples, 300.0f);
    const TurbidStateToken uniform = states.publish(scene.turbid_tables().domains.find(token.domain_id), input);
    scene.commit_turbid_states(states);
    TurbidFieldRegistry closed = scene.thermal(uniform, {0.0f, 10000.0f}, {1.0f});
    scene.commit_turbid_fields(closed);
    const TurbidField& flat = scene.only_field();
    const auto [f2, b2] = scene.download_turbid_field_sources(flat);
    std::size_t populated = 0;
    for (std::size_t c = 0; c < flat.cells.size(); ++c) {
        for (std::size_t bin = 0; bin < 32; ++bin) {
            // Two wavelengths per bin: at is the one for 0 nm and at + 1 the one for 10000 nm.
            // Cell 1, bin 3 starts at (32 + 3) * 2 = 70.
            const std::size_t at = (c * 32 + bin) * 2;
            const bool full = flat.cells[c].bins[bin].weight > 0.0;
            populated += full;
            EXPECT_EQ(f2[at], 0.0f);
            // Planck's law at 300 K and 10000 nm gives 9.924e-3 W per square metre, steradian and
            // nanometre.
            EXPECT_NEAR(f2[at + 1], full ? 9.924e-3 : 0.0, 5e-7) << c << " " << bin;
            EXPECT_EQ(f2[at + 1], b2[at + 1]);
        }
    }
    // Without a populated bin the loop would have compared nothing but zeros.
    EXPECT_GT(populated, 0u);
}

// Starts from a live field without a source and tries to attach a thermal one, breaking the commit
// at a later point in most cases. After each failure the token of the first field must still
// resolve.
TEST_F(EmulatedTurbidFieldCommit, RefusalsAndInjectedFailuresLeaveTheLiveFieldAndFreeWhatTheyMade) {
    ResidentFieldScene scene(*context_);
    const TurbidStateToken token = scene.domain_and_state();
    TurbidFieldRegistry first = scene.turbid_tables().fields;
    const TurbidFieldToken plain = first.build_or_reuse(scene.turbid_tables().domains, scene.turbid_tables().states,
                                                        token, TurbidFieldChannels{}, kFieldBudget);
    scene.commit_turbid_fields(first);
    const std::vector<std::uint64_t> live = scene.counters();

    struct Case {
        std::string stage;  // armed, or empty for a refusal of the source itself
        std::vector<float> emissivity;
        std::uint64_t budget;
        std::string message;
        std::vector<std::uint64_t> delta;  // allocations, uploads, frees, assemblies
    };
    const std::string injected = "Injected OptiX Turbid commit failure: ";
    const std::vector<float> waves{8000.0f, 10000.0f, 12000.0f};
    const TurbidField& before = scene.only_field();
    // Resident bytes of the field and 8 bytes per cell, bin and band.
    const std::uint64_t exact = before.resident_bytes + 8 * before.cells.size() * 32 * 3;
    // The deltas trace the order of a commit: three allocations, two uploads, the bins, then the
    // budget check, the two source buffers and the sources. The assembly is counted only after the
    // sources succeed, which is why the two-emissivity case shows five allocations but no
    // assembly.
    for (const Case& c : {
             Case{"field_allocation:2", {0.9f}, kFieldBudget, injected + "field_allocation:2", {1, 0, 1, 0}},
             Case{"field_upload:2", {0.9f}, kFieldBudget, injected + "field_upload:2", {3, 1, 3, 0}},
             Case{"field_assembly", {0.9f}, kFieldBudget, injected + "field_assembly", {3, 2, 3, 0}},
             Case{"field_allocation:5", {0.9f}, kFieldBudget, injected + "field_allocation:5", {4, 2, 4, 0}},
             Case{"field_removal", {0.9f}, kFieldBudget, injected + "field_removal", {5, 2, 5, 1}},
             Case{"", {0.9f, 0.8f}, kFieldBudget, "invalid OptiX thermal emissivity", {5, 2, 5, 0}},
             Case{"",
                  {0.9f},
                  exact - 1,
                  "OptiX Turbid observation field exceeds its hard resident memory budget",
                  {3, 2, 3, 0}},
         }) {
        // A fresh copy of the live registry for each case, so nothing staged by a failed one
        // carries over.
        TurbidFieldRegistry staged = scene.turbid_tables().fields;
        // The emissivity check of the source build comes before the commit:
        // the two-value case is attached past it.
        const std::vector<float> one_value{c.emissivity[0]};
        attach_turbid_thermal_source(staged, scene.turbid_tables().domains, scene.turbid_tables().states, token,
                                     {waves, one_value}, c.budget);
        // Written straight into the staged field, so the mismatch of two emissivities and three
        // wavelengths is met by the commit itself.
        if (c.emissivity.size() != 1) {
            staged.find_mutable(plain.field_id).emissivity = c.emissivity;
        }
        EXPECT_EQ(scene.failed_commit(staged, c.stage, c.message), c.delta) << c.message;
        EXPECT_EQ(scene.turbid_tables()
                      .fields.resolve(plain, scene.turbid_tables().domains, scene.turbid_tables().states)
                      .field_revision,
                  1u);
    }
    // A SIF source over a state that holds no spectra is refused before the
    // kernel could read them.
    {
        TurbidFieldRegistry staged = scene.thermal(token, waves, {0.9f});
        TurbidField& sif = staged.find_mutable(plain.field_id);
        sif.spectral_source_kind = 2;
        sif.excitation_wavelengths = {650.0f, 700.0f};
        // All four differences are 0: this refusal comes before the first allocation.
        EXPECT_EQ(scene.failed_commit(staged, "", "Turbid SIF source requires matching resident radiation bands"),
                  (std::vector<std::uint64_t>{0, 0, 0, 0}));
    }
    // Only the commit count is compared with the start, since the failed attempts did add
    // allocations, uploads and frees.
    EXPECT_EQ(scene.counters()[4], live[4]);

    // The retry commits; the displaced field's three buffers are freed.
    TurbidFieldRegistry retry = scene.thermal(token, waves, {0.9f});
    const std::vector<std::uint64_t> at = scene.counters();
    scene.commit_turbid_fields(retry);
    const std::vector<std::uint64_t> now = scene.counters();
    EXPECT_EQ((std::vector<std::uint64_t>{now[0] - at[0], now[1] - at[1], now[2] - at[2], now[4] - at[4]}),
              (std::vector<std::uint64_t>{5, 2, 3, 1}));
}

// With instances in the scene a commit also makes a map of one 32-bit entry per instance, which
// takes part in the budget and in the cleanup after a failure.
TEST_F(EmulatedTurbidFieldCommit, WithInstancesTheMapFollowsTheAssemblyWithinTheHardBudget) {
    ResidentFieldScene scene(*context_);
    const std::uint32_t mesh = scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0, {});
    // Two instances for a domain that accounts for just one, so the map has to hold an entry with
    // an owner and one without.
    for (int i = 0; i < 2; ++i) scene.add_instance(static_cast<std::int32_t>(mesh), float(i), 0, 0, 1);
    const TurbidStateToken token = scene.domain_and_state();
    // The channel is a parameter because the live field has 6: staging 7 asks for a different
    // field, and its commit has to allocate again instead of reusing what is resident.
    const auto build = [&](std::uint8_t channel, std::uint64_t budget) {
        TurbidFieldRegistry staged = scene.turbid_tables().fields;
        staged.build_or_reuse(scene.turbid_tables().domains, scene.turbid_tables().states, token,
                              TurbidFieldChannels{channel, channel, channel}, budget);
        return staged;
    };
    TurbidFieldRegistry first = build(6, kFieldBudget);
    scene.commit_turbid_fields(first);
    // Cells, bounds, bins and the map; three uploads.
    EXPECT_EQ(scene.counters(), (std::vector<std::uint64_t>{4, 3, 0, 1, 1, 1, 0}));
    const orvik::optix::TurbidFieldDeviceView& view = scene.turbid_field_buffers().begin()->second.view;
    ASSERT_EQ(view.instance_map_length, 2u);
    // Preset to 7, which is neither of the expected entries, so a copy that wrote nothing cannot
    // pass.
    std::int32_t map[2] = {7, 7};
    ASSERT_EQ(cudaMemcpy(map, reinterpret_cast<const void*>(view.instance_map), sizeof map, cudaMemcpyDeviceToHost),
              cudaSuccess);
    // The synthesized relation's one part is backend instance 0.
    EXPECT_EQ((std::vector<std::int32_t>{map[0], map[1]}), (std::vector<std::int32_t>{0, -1}));

    // Does not include the map: the same field with two map entries of 4 bytes needs resident + 8,
    // so resident + 7 is refused and resident + 8 is accepted.
    const std::uint64_t resident = scene.only_field().resident_bytes;
    struct Case {
        std::string stage;
        std::uint64_t budget;
        std::string message;
        std::vector<std::uint64_t> delta;  // allocations, uploads, frees, assemblies
    };
    // The failing third upload is the map's; its allocation is the fourth, and the assembly is not
    // yet counted at that point. The budget case stops at three allocations, before the map gets a
    // buffer.
    for (const Case& c :
         {Case{"field_upload:3", kFieldBudget, "Injected OptiX Turbid commit failure: field_upload:3", {4, 2, 4, 0}},
                          // The map's 8 bytes do not fit.
          Case{"",
               resident + 7,
               "OptiX Turbid observation field exceeds its hard resident memory budget",
               {3, 2, 3, 0}}}) {
        TurbidFieldRegistry staged = build(7, c.budget);
        EXPECT_EQ(scene.failed_commit(staged, c.stage, c.message), c.delta) << c.message;
    }
    // The retry with room for the map commits.
    TurbidFieldRegistry retry = build(7, resident + 8);
    scene.commit_turbid_fields(retry);
    // One for the first field and one for the retry; the two failed commits in between are not
    // counted.
    EXPECT_EQ(scene.counters()[4], 2u);
}

// Each view has to fail with a clear message, without falling back to host data and without
// changing the counters or leaving memory behind.
TEST_F(EmulatedTurbidFieldCommit, ViewsRefuseMissingRootsSourcesAndFailedDownloads) {
    ResidentFieldScene scene(*context_);
    const TurbidStateToken token = scene.domain_and_state();
    TurbidFieldRegistry staged = scene.turbid_tables().fields;
    const TurbidFieldToken built = staged.build_or_reuse(scene.turbid_tables().domains, scene.turbid_tables().states,
                                                         token, TurbidFieldChannels{6, 6, 6}, kFieldBudget);
    scene.commit_turbid_fields(staged);
    const TurbidField& field = scene.only_field();
    orvik::test::expect_error<std::runtime_error>(
        [&] { scene.download_turbid_field_sources(field); },
        "Resident OptiX TurbidField has no spectral source buffers. No fallback was performed.");

    // A tree that lost its owner's root names the field and the owner.
    TurbidField rootless = field;
    // Two equal offsets give owner 0 an empty range of cells, so there is no first cell to take as
    // the root.
    rootless.owner_cell_offsets = {0, 0};
    const std::vector<std::uint64_t> before = scene.counters();
    orvik::test::expect_error<std::runtime_error>([&] { scene.download_turbid_field_integrated_source(rootless); },
                                                  "Resident OptiX TurbidField " + std::to_string(built.field_id) +
                                                      " has no root cell for owner 0. No fallback was performed.");
    EXPECT_EQ(scene.counters(), before);

    // A refused lookup download: the scratch result is freed, nothing counted.
    const std::uint64_t allocations = emu::live_allocations().first;
    // Refuses the next cudaMemcpy. The message expected below shows that, in a lookup, this is the
    // download of the result, by which time the scratch buffer exists.
    emu::fail_next("cudaMemcpy");
    const float position[3] = {0.5f, 0.5f, 0.5f};
    const float normal[3] = {0.0f, 0.0f, 1.0f};
    try {
        scene.lookup_resident_turbid_field(built, position, normal, 1, TurbidFieldChannel::source, nullptr);
        ADD_FAILURE() << "the download was refused";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 tests for a prefix; what follows is the runtime's own error text,
        // which is left open.
        EXPECT_EQ(std::string(e.what()).rfind("CUDA Turbid field: field lookup download failed: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(scene.counters(), before);
    EXPECT_EQ(emu::live_allocations().first, allocations);
}

}  // namespace
