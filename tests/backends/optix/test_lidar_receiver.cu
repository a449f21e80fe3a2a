// The LiDAR receiver products on the build's device (the emulated one, or a
// GPU; without a GPU the device build skips): spikes whose convolution and
// returns are known, the limits of the peak search, the CPU post-processing
// on the same raw waveforms, and the launchers' error codes.
#include "backends/optix/runtime/device_array.h"
#include "backends/optix/transport/lidar_receiver.h"
#include "models/lidar_waveform.h"
#include "tests/backends/optix/cuda_device.h"

#if defined(ORVIK_NV_EMULATION)
#include "backends/optix/emulation/seam.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using orvik::LidarReturnPoint;
using orvik::optix::DeviceArray;

using orvik::test::have_cuda_device;

// 4-byte device words other than floats (ranges, counts), held as floats.
template <typename T>
T* words(const DeviceArray<float>& array) {
    static_assert(sizeof(T) % sizeof(float) == 0);
    return reinterpret_cast<T*>(array.data);
}

struct Shape {
    int pulses, bins, wavelengths, half_width, max_returns;
    float min_range = 0.0f, resolution = 1.0f, threshold = 0.0f;
};

struct Products {
    std::vector<float> convolved;
    std::vector<std::int32_t> ranges, counts;
    std::vector<LidarReturnPoint> slots;
};

// Runs both launchers on raw (origins (0, 0, 0), directions (0, 0, 1) unless
// given) and downloads every product.
Products receive(const Shape& s, const std::vector<float>& raw, const std::vector<float>& taps,
                 std::vector<float> origins = {}, std::vector<float> directions = {}) {
    const std::size_t p = static_cast<std::size_t>(s.pulses);
    if (origins.empty()) origins.assign(3 * p, 0.0f);
    if (directions.empty()) {
        directions.assign(3 * p, 0.0f);
        for (std::size_t i = 0; i < p; ++i) directions[3 * i + 2] = 1.0f;
    }
    DeviceArray<float> d_raw(raw.size()), d_convolved(raw.size()), d_taps(taps.size()), d_ranges(2 * p),
        d_origins(3 * p), d_directions(3 * p), d_slots(p * s.max_returns * 8), d_counts(p);
    d_raw.upload(raw);
    d_taps.upload(taps);
    d_origins.upload(origins);
    d_directions.upload(directions);
    d_convolved.upload(std::vector<float>(raw.size(), 0.0f));
    EXPECT_EQ(
        orvik::optix::simulate_lidar_receiver_response(d_raw.data, d_convolved.data, d_taps.data, words<int>(d_ranges),
                                                       s.pulses, s.bins, s.wavelengths, s.half_width, nullptr),
        cudaSuccess);
    EXPECT_EQ(orvik::optix::extract_lidar_point_cloud(
                  d_convolved.data, words<int>(d_ranges), d_origins.data, d_directions.data,
                  words<LidarReturnPoint>(d_slots), words<int>(d_counts), s.pulses, s.bins, s.wavelengths, s.half_width,
                  s.min_range, s.resolution, s.threshold, s.max_returns, nullptr),
              cudaSuccess);
    Products out;
    out.convolved.resize(raw.size());
    d_convolved.download(out.convolved);
    std::vector<float> ranges(2 * p), counts(p), slots(p * s.max_returns * 8);
    d_ranges.download(ranges);
    d_counts.download(counts);
    d_slots.download(slots);
    out.ranges.resize(2 * p);
    out.counts.resize(p);
    out.slots.resize(p * s.max_returns);
    std::memcpy(out.ranges.data(), ranges.data(), ranges.size() * 4);
    std::memcpy(out.counts.data(), counts.data(), counts.size() * 4);
    std::memcpy(out.slots.data(), slots.data(), slots.size() * 4);
    return out;
}

const std::vector<float> kTaps = {0.1f, 0.2f, 0.4f, 0.2f, 0.1f};  // h = 2

TEST(LidarReceiver, SpikeConvolutionAndItsReturn) {
    if (!have_cuda_device()) GTEST_SKIP() << "no CUDA device";
    const Shape s{1, 20, 2, 2, 3, 5.0f, 0.5f, 0.0f};
    const float v = 2.0f;
    // (spike bin, returns): the edge bins are never returns, bin 1 is.
    for (const auto& [b0, returns] : std::vector<std::pair<int, int>>{{10, 1}, {1, 1}, {0, 0}, {19, 0}}) {
        std::vector<float> raw(20 * 2, 0.0f);
        raw[b0 * 2] = v;
        const Products out = receive(s, raw, kTaps, {1.0f, 2.0f, 3.0f}, {0.0f, 0.6f, 0.8f});
        for (int b = 0; b < 20; ++b) {
            const int k = b - b0;
            const float expected = std::abs(k) <= 2 ? v * kTaps[2 - k] : 0.0f;
            EXPECT_FLOAT_EQ(out.convolved[b * 2], expected) << b0 << " " << b;
            EXPECT_EQ(out.convolved[b * 2 + 1], 0.0f) << b0 << " " << b;
        }
        EXPECT_EQ(out.ranges, (std::vector<std::int32_t>{b0, b0}));
        ASSERT_EQ(out.counts[0], returns) << b0;
        if (returns == 0) continue;
        const LidarReturnPoint& point = out.slots[0];
        const float r = (b0 + 0.5f) * 0.5f + 5.0f;
        EXPECT_FLOAT_EQ(point.range_m, r);
        EXPECT_FLOAT_EQ(point.x, 1.0f);
        EXPECT_FLOAT_EQ(point.y, 2.0f + 0.6f * r);
        EXPECT_FLOAT_EQ(point.z, 3.0f + 0.8f * r);
        EXPECT_FLOAT_EQ(point.intensity, v * 0.4f);
        EXPECT_EQ(point.return_number, 1.0f);
        EXPECT_EQ(point.returns_of_pulse, 1.0f);
        EXPECT_EQ(point.pulse_index, 0.0f);
    }
}

TEST(LidarReceiver, PeakSearchKeepsTheNearestStrictMaxima) {
    if (!have_cuda_device()) GTEST_SKIP() << "no CUDA device";
    // One wavelength, no smoothing (h = 0), four pulses of 16 bins:
    // 0: spikes at 4 and 9 with M = 1; 1: three spikes, M = 2 wanted of them
    // below; 2: a plateau of two equal bins; 3: nothing at all.
    const Shape s{4, 16, 1, 0, 2, 0.0f, 1.0f, 0.5f};
    std::vector<float> raw(4 * 16, 0.0f);
    raw[4] = 3.0f;
    raw[9] = 5.0f;
    raw[16 + 3] = 1.0f;
    raw[16 + 7] = 2.0f;
    raw[16 + 11] = 4.0f;
    raw[32 + 5] = 2.0f;
    raw[32 + 6] = 2.0f;
    const Products out = receive(s, raw, {1.0f});
    EXPECT_EQ(out.counts, (std::vector<std::int32_t>{2, 2, 0, 0}));
    EXPECT_EQ(out.slots[0].range_m, 4.5f);
    EXPECT_EQ(out.slots[1].range_m, 9.5f);
    EXPECT_EQ(out.slots[2].range_m, 3.5f);
    EXPECT_EQ(out.slots[3].range_m, 7.5f);
    for (int k : {0, 1, 2, 3}) EXPECT_EQ(out.slots[k].returns_of_pulse, 2.0f);
    EXPECT_EQ(out.slots[3].return_number, 2.0f);
    EXPECT_EQ(out.slots[3].pulse_index, 1.0f);
    EXPECT_EQ((std::vector<std::int32_t>(out.ranges.begin() + 6, out.ranges.end())),
              (std::vector<std::int32_t>{16, -1}));
    EXPECT_TRUE(std::all_of(out.convolved.begin() + 48, out.convolved.end(), [](float x) { return x == 0.0f; }));

    // The same first pulse with M = 1 keeps the nearer spike only.
    const Products one =
        receive(Shape{1, 16, 1, 0, 1, 0.0f, 1.0f, 0.5f}, std::vector<float>(raw.begin(), raw.begin() + 16), {1.0f});
    EXPECT_EQ(one.counts[0], 1);
    EXPECT_EQ(one.slots[0].range_m, 4.5f);
    EXPECT_EQ(one.slots[0].returns_of_pulse, 1.0f);
}

TEST(LidarReceiver, SameProductsAsTheCpuPostProcessing) {
    if (!have_cuda_device()) GTEST_SKIP() << "no CUDA device";
    const orvik::LidarPulseKernel kernel = orvik::make_lidar_pulse_kernel(2.0f, 0.1f);
    ASSERT_EQ(kernel.half_width, 4);
    const Shape s{64, 300, 2, 4, 3, 10.0f, 0.1f, 1e-3f};
    std::mt19937 random(80);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> raw(64 * 300 * 2, 0.0f);
    std::vector<float> origins(64 * 3), directions(64 * 3);
    for (int p = 0; p < 64; ++p) {
        // A few echoes per pulse, some pulses none.
        const int echoes = p % 7 == 0 ? 0 : 1 + p % 5;
        for (int e = 0; e < echoes; ++e) {
            const int b = static_cast<int>(unit(random) * 300) % 300;
            raw[(p * 300 + b) * 2 + (e % 2)] += unit(random);
        }
        for (int k = 0; k < 3; ++k) {
            origins[3 * p + k] = unit(random) * 10.0f;
            directions[3 * p + k] = unit(random) - 0.5f;
        }
    }
    const Products out = receive(s, raw, kernel.taps, origins, directions);

    orvik::LidarResult cpu;
    cpu.waveform.assign(raw.begin(), raw.end());
    orvik::convolve_lidar_waveform(cpu.waveform, 64, 300, 2, kernel);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const float a = out.convolved[i];
        const float b = cpu.waveform[i];
        ASSERT_LE(std::abs(a - b), 1e-6f * std::max(std::abs(a), std::abs(b))) << i;
    }
    std::vector<float> points;
    orvik::extract_lidar_points(cpu, origins.data(), directions.data(), 64, 300, 2, s.min_range, s.resolution,
                                s.threshold, s.max_returns, points);
    std::size_t row = 0;
    int total = 0;
    for (int p = 0; p < 64; ++p) {
        for (int k = 0; k < out.counts[p]; ++k, ++row) {
            ASSERT_LT(row * 8, points.size());
            const LidarReturnPoint& point = out.slots[p * s.max_returns + k];
            const float* expected = points.data() + row * 8;
            // The same bin; the device's fused range may differ in the last place.
            const auto bin = [&](float range) { return std::lround((range - s.min_range) / s.resolution - 0.5f); };
            EXPECT_EQ(bin(point.range_m), bin(expected[6])) << p << " " << k;
            EXPECT_FLOAT_EQ(point.range_m, expected[6]);
            EXPECT_EQ(point.return_number, expected[4]);
            EXPECT_EQ(point.returns_of_pulse, expected[5]);
            EXPECT_EQ(point.pulse_index, expected[7]);
            EXPECT_NEAR(point.intensity, expected[3], 1e-6f * std::abs(expected[3]));
            EXPECT_NEAR(point.x, expected[0], 1e-5f);
            EXPECT_NEAR(point.y, expected[1], 1e-5f);
            EXPECT_NEAR(point.z, expected[2], 1e-5f);
        }
        total += out.counts[p];
    }
    EXPECT_EQ(row * 8, points.size());
    EXPECT_GT(total, 64);  // enough returns for the comparison to mean something
}

TEST(LidarReceiver, ConvolutionGridBeyondTheLimitIsRefusedNotShortened) {
    if (!have_cuda_device()) GTEST_SKIP() << "no CUDA device";
    // P x B = 2^40 + 2^16 items: 2^32 + 256 blocks, which 32 bits would wrap
    // to a launch of 256. No wavelength, so the range search reads no waveform.
    const int pulses = 1 << 16;
    const int bins = (1 << 24) + 1;
    DeviceArray<float> raw(1), convolved(1), taps(1), ranges(2 * pulses);
    convolved.upload(std::vector<float>{-1.0f});
    EXPECT_EQ(orvik::optix::simulate_lidar_receiver_response(raw.data, convolved.data, taps.data, words<int>(ranges),
                                                             pulses, bins, 0, 0, nullptr),
              cudaErrorInvalidConfiguration);
    std::vector<float> guard(1);
    convolved.download(guard);
    EXPECT_EQ(guard[0], -1.0f);
    std::vector<float> host(2 * pulses);
    ranges.download(host);
    std::int32_t last_range[2];
    std::memcpy(last_range, host.data() + 2 * (pulses - 1), 8);
    EXPECT_EQ(last_range[0], bins);  // the range search ran: nothing received
    EXPECT_EQ(last_range[1], -1);
}

#if defined(ORVIK_NV_EMULATION)
TEST(LidarReceiver, FailedFirstLaunchSkipsTheConvolution) {
    DeviceArray<float> raw(4), convolved(4), taps(1), ranges(2);
    orvik::emulation::reset();
    orvik::emulation::fail_next("cudaLaunchKernel");
    EXPECT_EQ(orvik::optix::simulate_lidar_receiver_response(raw.data, convolved.data, taps.data, words<int>(ranges), 1,
                                                             4, 1, 0, nullptr),
              cudaErrorLaunchFailure);
    EXPECT_EQ(orvik::emulation::call_count("cudaLaunchKernel"), 1u);
    orvik::emulation::reset();
}
#endif

TEST(LidarReceiver, BlockCountsOf256WithoutOverflow) {
    using orvik::optix::lidar_pulse_blocks;
    EXPECT_EQ(lidar_pulse_blocks(1), 1u);
    EXPECT_EQ(lidar_pulse_blocks(256), 1u);
    EXPECT_EQ(lidar_pulse_blocks(257), 2u);
    EXPECT_EQ(lidar_pulse_blocks(2147483647), 8388608u);
    EXPECT_EQ(lidar_pulse_blocks(0), 0u);
    EXPECT_EQ(lidar_pulse_blocks(-300), 0u);
    EXPECT_EQ(orvik::optix::lidar_receiver_blocks((1ull << 40) + (1ull << 16)), (1ull << 32) + 256);
}

TEST(LidarReceiver, DirectRecordsBecomeFirstReturns) {
    const orvik::optix::LidarDirectHit hits[] = {{1, 2, 3, 0.5f, 7, 42}, {4, 5, 6, 0.25f, 8, 9.5f}};
    std::vector<float> points = {-1.0f};
    orvik::optix::append_direct_lidar_points(hits, 2, points);
    EXPECT_EQ(points, (std::vector<float>{-1, 1, 2, 3, 0.5f, 1, 1, 42, 7, 4, 5, 6, 0.25f, 1, 1, 9.5f, 8}));
    orvik::optix::append_direct_lidar_points(hits, 0, points);
    EXPECT_EQ(points.size(), 17u);
}

}  // namespace
