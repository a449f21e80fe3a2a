// The LiDAR launch's words around the scene part of the launch block (block
// offsets); the host writes them with write_lidar_launch, the ray generation
// reads them back with lidar_launch. Addresses are device addresses, 0 for a
// buffer the mode does not use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/launch_params.h"
#include "core/device/host_device.h"

namespace orvik::optix::programs {

// Carries one LiDAR launch's counts, beam and range settings and buffer addresses through fixed
// byte offsets in the tail of the launch block. The host fills this struct, write_lidar_launch
// copies each field to its offset, and lidar_launch rebuilds the struct from the same offsets. The
// two directions agree only through the offset constants and the field types, so a new field needs
// a member, an offset, a put and a matching block_value. A field without its read comes back as
// its default, 0.
struct LidarLaunch {
    std::uint64_t hits = 0;  // PathHit per path
    std::int32_t paths = 0;
    std::int32_t bands = 0;
    std::uint64_t pulse_origins = 0;     // f32, 3 per pulse
    std::uint64_t pulse_directions = 0;  // f32, 3 per pulse
    std::int32_t num_pulses = 0;
    // Sample s takes floats 2s and 2s + 1 here but float s of beam_weights, so sample 3 has its
    // pair at 6 and 7 and its weight at 3.
    std::uint64_t beam_xy = 0;       // f32, 2 per beam sample
    std::uint64_t beam_weights = 0;  // f32 per beam sample
    std::int32_t beam_samples = 0;
    float beam_half_angle_rad = 0.0f;
    float pulse_energy = 0.0f;
    float sensor_area = 0.0f;
    float range_resolution = 0.0f;
    float min_range = 0.0f;
    float max_range = 0.0f;
    std::int32_t num_bins = 0;
    std::int32_t num_wavelengths = 0;
    // The three extents are 32-bit but their product may not be: 100000 pulses x 5000 bins x 8
    // wavelengths is 4e9 floats, so sizes and indices need 64-bit arithmetic.
    std::uint64_t raw_waveform = 0;        // f32, pulses x bins x wavelengths
    std::uint64_t convolved_waveform = 0;  // f32, same
    std::uint64_t return_slots = 0;
    std::int32_t return_slot_count = 0;
    std::uint64_t kernel_taps = 0;
    std::int32_t kernel_taps_count = 0;
    std::int32_t kernel_half_width = 0;
    float peak_threshold = 0.0f;
    std::int32_t max_returns_per_pulse = 0;
    std::uint8_t direct_mode = 0;
    std::uint64_t direct_points = 0;  // LidarDirectHit per pulse
    // Holds the device address of a counter, not the count itself, unlike the 32-bit count fields
    // around it.
    std::uint64_t direct_count = 0;   // i32
    std::int32_t direct_pulses = 0;
    std::uint64_t media_scratch = 0;        // f32 rows of media_scratch_floats per path (waveform mode in media)
    // 64 bits wide, so that multiplying it by a path index to find a row does not overflow 32
    // bits.
    std::int64_t media_scratch_floats = 0;  // floats of one row
    std::uint64_t media_status = 0;         // u32 failure bits of the media walks
    // With first_beam_sample 4 and pass_beam_samples 3 the pass covers samples 4, 5 and 6, while
    // beam_samples is a separate word.
    std::int32_t first_beam_sample = 0;     // the beam samples run in passes: the pass's first
    std::int32_t pass_beam_samples = 0;     // the pass's beam samples, from first_beam_sample
    // Doubles, unlike the f32 pulse arrays: pulse 5 starts at byte 40 here and at byte 60 of
    // pulse_origins.
    std::uint64_t pulse_times = 0;          // f64 emission time per pulse, s
};

// First byte of the tail, right after the scene part. Every offset from here on is a multiple of
// its field's size, and the ranges do not overlap; keep both true when adding a word.
inline constexpr size_t kLidarHits = 928;
inline constexpr size_t kLidarPaths = 944;
inline constexpr size_t kLidarBands = 948;
inline constexpr size_t kLidarMaxDepth = 992;
inline constexpr size_t kLidarRrDepth = 996;
inline constexpr size_t kLidarOne = 1024;
inline constexpr size_t kLidarPulseOrigins = 1192;
inline constexpr size_t kLidarPulseDirections = 1200;
inline constexpr size_t kLidarNumPulses = 1208;
inline constexpr size_t kLidarBeamXy = 1216;
inline constexpr size_t kLidarBeamWeights = 1224;
inline constexpr size_t kLidarBeamSamples = 1232;
inline constexpr size_t kLidarBeamHalfAngle = 1236;
inline constexpr size_t kLidarPulseEnergy = 1240;
inline constexpr size_t kLidarSensorArea = 1244;
inline constexpr size_t kLidarRangeResolution = 1248;
inline constexpr size_t kLidarMinRange = 1252;
inline constexpr size_t kLidarMaxRange = 1256;
inline constexpr size_t kLidarNumBins = 1260;
inline constexpr size_t kLidarNumWavelengths = 1264;
inline constexpr size_t kLidarOneAgain = 1268;
inline constexpr size_t kLidarRawWaveform = 1272;
inline constexpr size_t kLidarConvolvedWaveform = 1280;
// The address ends at 1296 and the next word starts at 1304, so the eight bytes between are not
// written and keep the block's zeros.
inline constexpr size_t kLidarReturnSlots = 1288;
inline constexpr size_t kLidarReturnSlotCount = 1304;
inline constexpr size_t kLidarKernelTaps = 1312;
inline constexpr size_t kLidarKernelTapCount = 1320;
inline constexpr size_t kLidarKernelHalfWidth = 1324;
inline constexpr size_t kLidarPeakThreshold = 1328;
inline constexpr size_t kLidarMaxReturns = 1332;
inline constexpr size_t kLidarDirectMode = 1336;
// Lies in the gap between the one-byte direct mode at 1336 and the address at 1344, which is why
// it is apart from its companion at 1392. Widening the direct mode to eight bytes would overlap
// it.
inline constexpr size_t kLidarFirstBeamSample = 1340;
inline constexpr size_t kLidarDirectPoints = 1344;
inline constexpr size_t kLidarDirectCount = 1352;
inline constexpr size_t kLidarDirectPulses = 1360;
inline constexpr size_t kLidarMediaScratch = 1368;
inline constexpr size_t kLidarMediaScratchFloats = 1376;
inline constexpr size_t kLidarMediaStatus = 1384;
inline constexpr size_t kLidarPassBeamSamples = 1392;
inline constexpr size_t kLidarPulseTimes = 1400;
// Covers the whole set only because the pulse times have the highest offset: 1400 + 8 = 1408 of
// 1824 bytes. A word placed higher must take over this check.
static_assert(kLidarPulseTimes + 8 <= sizeof(LaunchParams), "the LiDAR words fit the block");

namespace lidar_launch_detail {

// The number of bytes written follows from the deduced type of the value, so changing a field's
// type changes its footprint in the block. The offset is not checked here; memcpy keeps the access
// free of alignment and aliasing rules.
template <typename T>
inline void put(LaunchParams& block, size_t offset, const T& value) {
    std::memcpy(reinterpret_cast<unsigned char*>(&block) + offset, &value, sizeof value);
}

}  // namespace lidar_launch_detail

// Writes the launch's words into a block whose scene part is filled and
// whose other bytes are zero.
inline void write_lidar_launch(LaunchParams& block, const LidarLaunch& l) {
    using lidar_launch_detail::put;
    put(block, kLidarHits, l.hits);
    put(block, kLidarPaths, l.paths);
    put(block, kLidarBands, l.bands);
    // Fixed words, not fields of LidarLaunch, so lidar_launch does not return them. The explicit
    // int32_t pins the width to four bytes; an eight-byte value at 992 would spill into the word
    // at 996.
    put(block, kLidarMaxDepth, std::int32_t{1});
    put(block, kLidarRrDepth, std::int32_t{999});
    put(block, kLidarOne, std::int32_t{1});
    put(block, kLidarPulseOrigins, l.pulse_origins);
    put(block, kLidarPulseDirections, l.pulse_directions);
    put(block, kLidarNumPulses, l.num_pulses);
    put(block, kLidarBeamXy, l.beam_xy);
    put(block, kLidarBeamWeights, l.beam_weights);
    put(block, kLidarBeamSamples, l.beam_samples);
    put(block, kLidarBeamHalfAngle, l.beam_half_angle_rad);
    put(block, kLidarPulseEnergy, l.pulse_energy);
    put(block, kLidarSensorArea, l.sensor_area);
    put(block, kLidarRangeResolution, l.range_resolution);
    put(block, kLidarMinRange, l.min_range);
    put(block, kLidarMaxRange, l.max_range);
    put(block, kLidarNumBins, l.num_bins);
    put(block, kLidarNumWavelengths, l.num_wavelengths);
    put(block, kLidarOneAgain, std::int32_t{1});
    put(block, kLidarRawWaveform, l.raw_waveform);
    put(block, kLidarConvolvedWaveform, l.convolved_waveform);
    put(block, kLidarReturnSlots, l.return_slots);
    put(block, kLidarReturnSlotCount, l.return_slot_count);
    put(block, kLidarKernelTaps, l.kernel_taps);
    put(block, kLidarKernelTapCount, l.kernel_taps_count);
    put(block, kLidarKernelHalfWidth, l.kernel_half_width);
    put(block, kLidarPeakThreshold, l.peak_threshold);
    put(block, kLidarMaxReturns, l.max_returns_per_pulse);
    // Writes a single byte; 1337 to 1339 stay as they were, which is one reason the block has to
    // start zeroed.
    put(block, kLidarDirectMode, l.direct_mode);
    put(block, kLidarDirectPoints, l.direct_points);
    put(block, kLidarDirectCount, l.direct_count);
    put(block, kLidarDirectPulses, l.direct_pulses);
    put(block, kLidarMediaScratch, l.media_scratch);
    put(block, kLidarMediaScratchFloats, l.media_scratch_floats);
    put(block, kLidarMediaStatus, l.media_status);
    put(block, kLidarFirstBeamSample, l.first_beam_sample);
    put(block, kLidarPassBeamSamples, l.pass_beam_samples);
    put(block, kLidarPulseTimes, l.pulse_times);
}

// Copies the words out by value, so later changes to the returned struct do not reach the block.
// Addresses come back as plain integers that the caller must cast to the element type noted at the
// field, after checking for 0 where the buffer is optional. The four fixed words are left out.
ORVIK_HD inline LidarLaunch lidar_launch(const LaunchBlock& block) {
    LidarLaunch l;
    l.hits = block_value<std::uint64_t>(block, kLidarHits);
    l.paths = block_value<std::int32_t>(block, kLidarPaths);
    l.bands = block_value<std::int32_t>(block, kLidarBands);
    l.pulse_origins = block_value<std::uint64_t>(block, kLidarPulseOrigins);
    l.pulse_directions = block_value<std::uint64_t>(block, kLidarPulseDirections);
    l.num_pulses = block_value<std::int32_t>(block, kLidarNumPulses);
    l.beam_xy = block_value<std::uint64_t>(block, kLidarBeamXy);
    l.beam_weights = block_value<std::uint64_t>(block, kLidarBeamWeights);
    l.beam_samples = block_value<std::int32_t>(block, kLidarBeamSamples);
    l.beam_half_angle_rad = block_value<float>(block, kLidarBeamHalfAngle);
    l.pulse_energy = block_value<float>(block, kLidarPulseEnergy);
    l.sensor_area = block_value<float>(block, kLidarSensorArea);
    l.range_resolution = block_value<float>(block, kLidarRangeResolution);
    l.min_range = block_value<float>(block, kLidarMinRange);
    l.max_range = block_value<float>(block, kLidarMaxRange);
    l.num_bins = block_value<std::int32_t>(block, kLidarNumBins);
    l.num_wavelengths = block_value<std::int32_t>(block, kLidarNumWavelengths);
    l.raw_waveform = block_value<std::uint64_t>(block, kLidarRawWaveform);
    l.convolved_waveform = block_value<std::uint64_t>(block, kLidarConvolvedWaveform);
    l.return_slots = block_value<std::uint64_t>(block, kLidarReturnSlots);
    l.return_slot_count = block_value<std::int32_t>(block, kLidarReturnSlotCount);
    l.kernel_taps = block_value<std::uint64_t>(block, kLidarKernelTaps);
    l.kernel_taps_count = block_value<std::int32_t>(block, kLidarKernelTapCount);
    l.kernel_half_width = block_value<std::int32_t>(block, kLidarKernelHalfWidth);
    l.peak_threshold = block_value<float>(block, kLidarPeakThreshold);
    l.max_returns_per_pulse = block_value<std::int32_t>(block, kLidarMaxReturns);
    // Read with the same one-byte type as it was written; a wider read would also take in the
    // neighbouring bytes.
    l.direct_mode = block_value<std::uint8_t>(block, kLidarDirectMode);
    l.direct_points = block_value<std::uint64_t>(block, kLidarDirectPoints);
    l.direct_count = block_value<std::uint64_t>(block, kLidarDirectCount);
    l.direct_pulses = block_value<std::int32_t>(block, kLidarDirectPulses);
    l.media_scratch = block_value<std::uint64_t>(block, kLidarMediaScratch);
    // The template argument must match the member's type, since a 32-bit read would compile and
    // quietly drop the upper half.
    l.media_scratch_floats = block_value<std::int64_t>(block, kLidarMediaScratchFloats);
    l.media_status = block_value<std::uint64_t>(block, kLidarMediaStatus);
    l.first_beam_sample = block_value<std::int32_t>(block, kLidarFirstBeamSample);
    l.pass_beam_samples = block_value<std::int32_t>(block, kLidarPassBeamSamples);
    l.pulse_times = block_value<std::uint64_t>(block, kLidarPulseTimes);
    return l;
}

}  // namespace orvik::optix::programs
