// The flat records into which a device backend copies a TurbidField: one
// per cell (bins apart), one per owner with its bounds and cell range, and
// 32 bins per cell. Little-endian, fixed sizes; the device programs read
// them by offset.
#pragma once

#include <cstdint>

namespace orvik::backend {

struct DeviceTurbidFieldCell {
    std::uint32_t path_low = 0;
    std::uint32_t path_high = 0;
    std::uint32_t parent = 0xFFFFFFFFu;  // none
    std::uint32_t owner = 0;
    std::uint32_t depth = 0;
    std::uint32_t sample_count = 0;
};
static_assert(sizeof(DeviceTurbidFieldCell) == 24);

// The cell range travels as f32 beside the bounds: exact up to
// kDeviceTurbidFieldCellLimit cells.
struct DeviceTurbidFieldBounds {
    float min[3] = {0.0f, 0.0f, 0.0f};
    float first_cell = 0.0f;
    float max[3] = {0.0f, 0.0f, 0.0f};
    float end_cell = 0.0f;
};
static_assert(sizeof(DeviceTurbidFieldBounds) == 32);

// Eight floats whose first two multiply to the bin's source sum (the first
// is the bin's leaf area); the rest belong to the backend that assembles
// them.
struct DeviceTurbidFieldBin {
    float values[8] = {};
};
static_assert(sizeof(DeviceTurbidFieldBin) == 32);

// 2^24: the largest count below which every integer is a float.
inline constexpr std::uint64_t kDeviceTurbidFieldCellLimit = std::uint64_t(1) << 24;

}  // namespace orvik::backend
