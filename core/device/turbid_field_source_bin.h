// Where a leaf collision reads its resident TurbidField source, on the
// device records of a field (or of several merged into one table): the
// choice of turbid_field_source_bin in turbid/field_lookup.h, made on the
// same Morton codes and orientation bins, so that a device image reads the
// cell and bin the CPU image reads. Where the host throws, the choice has no
// bin.
#pragma once

#include <cstdint>

#include "core/device/host_device.h"
#include "core/device/turbid_field_keys.h"
#include "core/device/turbid_field_records.h"

namespace orvik {

// The device tables of a field; every cell index and owner is checked
// against the counts before it is read.
struct TurbidFieldTablesView {
    const backend::DeviceTurbidFieldCell* cells = nullptr;
    const backend::DeviceTurbidFieldBounds* bounds = nullptr;  // one per owner
    const backend::DeviceTurbidFieldBin* bins = nullptr;       // 32 per cell
    std::uint32_t cell_count = 0;
    std::uint32_t owner_count = 0;
};

struct TurbidFieldSourceChoice {
    std::uint32_t cell = 0;
    std::uint32_t bin = kTurbidFieldNoBin;  // none: the host refuses the collision
};

namespace turbid_field_device {

inline constexpr std::uint32_t kMaxDepth = 10;
inline constexpr std::uint32_t kBinCount = 32;
inline constexpr std::uint32_t kNoCell = 0xFFFFFFFFu;

// Products and sums rounded one by one, as the host's single-precision
// arithmetic does: a fused product could tip a tie between two bins.
ORVIK_HD inline float mul(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __fmul_rn(a, b);
#else
    return a * b;
#endif
}
ORVIK_HD inline float add(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __fadd_rn(a, b);
#else
    return a + b;
#endif
}

ORVIK_HD inline std::uint64_t cell_path(const backend::DeviceTurbidFieldCell& c) {
    return std::uint64_t{c.path_low} | (std::uint64_t{c.path_high} << 32);
}

// The host tree's key: the path left-aligned on twelve levels, the depth
// in the low four bits, 0 for a root; past every point for a depth the
// tree cannot hold.
ORVIK_HD inline std::uint64_t cell_key(const backend::DeviceTurbidFieldCell& c) {
    if (c.depth == 0) return 0;
    if (c.depth > kMaxDepth) return ~std::uint64_t{0};
    return (cell_path(c) << (36 - 3 * c.depth)) | c.depth;
}

ORVIK_HD inline bool populated(const TurbidFieldTablesView& field, std::uint32_t cell, std::uint32_t bin) {
    // Zero, negative or NaN leaf area has no samples.
    return field.bins[static_cast<std::uint64_t>(cell) * kBinCount + bin].values[0] > 0.0f;
}

}  // namespace turbid_field_device

// The cosine between a normal folded into the upper hemisphere and the
// centre direction of a bin (turbid::turbid_field_bin_cosine).
ORVIK_HD inline float turbid_field_bin_centre_cosine(const float folded[3], std::uint32_t bin) {
    using turbid_field_device::add;
    using turbid_field_device::mul;
    // Cosines of the ring centres pi/16 .. 7 pi/16 and of the sector centres pi/8, 3 pi/8.
    const float rings[4] = {0.98078525f, 0.8314696f, 0.55557024f, 0.19509032f};
    const float near = 0.9238795f;
    const float far = 0.38268343f;
    const std::uint32_t ring = bin / 8;
    const std::uint32_t sector = bin % 8;
    const float cos_theta = rings[ring];
    const float sin_theta = rings[3 - ring];
    const bool steep = sector == 1 || sector == 2 || sector == 5 || sector == 6;
    const float cos_phi = (sector >= 2 && sector <= 5 ? -1.0f : 1.0f) * (steep ? far : near);
    const float sin_phi = (sector >= 4 ? -1.0f : 1.0f) * (steep ? near : far);
    const float x = mul(sin_theta, cos_phi);
    const float y = mul(sin_theta, sin_phi);
    return add(add(mul(folded[0], x), mul(folded[1], y)), mul(folded[2], cos_theta));
}

// The deepest cell of the owner's cells first .. end - 1 (pre-order, first
// the root) whose path is the point's code at its depth: the last cell
// whose key is not past the point's, walked up to the first ancestor that
// holds the point (turbid::deepest_turbid_field_cell).
ORVIK_HD inline std::uint32_t deepest_turbid_field_cell(const TurbidFieldTablesView& field, std::uint32_t first,
                                                        std::uint32_t end, std::uint64_t code) {
    using namespace turbid_field_device;
    const std::uint64_t point_key = (code << (36 - 3 * kMaxDepth)) | 0xF;
    std::uint32_t lo = first + 1;
    std::uint32_t hi = end;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (point_key < cell_key(field.cells[mid])) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    std::uint32_t cell = lo - 1;
    while (cell != first) {
        const backend::DeviceTurbidFieldCell& c = field.cells[cell];
        if (c.depth <= kMaxDepth && cell_path(c) == code >> (3 * (kMaxDepth - c.depth))) break;
        // A parent lies before its child; anything else is no tree.
        cell = c.parent >= first && c.parent < cell ? c.parent : first;
    }
    return cell;
}

// The populated bin of the cell whose centre lies nearest the normal, the
// first on ties; kTurbidFieldNoBin for none.
ORVIK_HD inline std::uint32_t nearest_populated_turbid_field_bin(const TurbidFieldTablesView& field, std::uint32_t cell,
                                                                 const float normal[3]) {
    const float sign = normal[2] < 0.0f ? -1.0f : 1.0f;
    const float folded[3] = {sign * normal[0], sign * normal[1], sign * normal[2]};
    std::uint32_t best = kTurbidFieldNoBin;
    float best_cosine = 0.0f;
    for (std::uint32_t b = 0; b < turbid_field_device::kBinCount; ++b) {
        if (!turbid_field_device::populated(field, cell, b)) continue;
        const float cosine = turbid_field_bin_centre_cosine(folded, b);
        if (best == kTurbidFieldNoBin || cosine > best_cosine) {
            best = b;
            best_cosine = cosine;
        }
    }
    return best;
}

// The cell and bin whose source a leaf collision of the owner at the point
// reads: the normal's bin in the owner's deepest cell around the point or
// in its nearest ancestor with leaf area there, else the root's populated
// bin nearest in direction. No bin where the host throws (a zero or
// non-finite normal, an owner without leaf area) and for an owner or cell
// range the tables do not hold.
ORVIK_HD inline TurbidFieldSourceChoice turbid_field_source_bin(const TurbidFieldTablesView& field, std::uint32_t owner,
                                                                const float point[3], const float normal[3]) {
    using namespace turbid_field_device;
    TurbidFieldSourceChoice choice;
    if (field.cells == nullptr || field.bounds == nullptr || field.bins == nullptr || owner >= field.owner_count) {
        return choice;
    }
    const backend::DeviceTurbidFieldBounds& box = field.bounds[owner];
    // The range is exact in f32 up to 2^24 cells; anything else is no range.
    constexpr float kLimit = 16777216.0f;
    if (!(box.first_cell >= 0.0f && box.first_cell < box.end_cell && box.end_cell <= kLimit)) return choice;
    const auto first = static_cast<std::uint32_t>(box.first_cell);
    const auto end = static_cast<std::uint32_t>(box.end_cell);
    if (end > field.cell_count) return choice;
    const std::uint64_t code = turbid_field_morton_code(point, box.min, box.max, kMaxDepth);
    std::uint32_t cell = deepest_turbid_field_cell(field, first, end, code);
    std::uint32_t bin = turbid_field_normal_bin(normal);
    if (bin == kTurbidFieldNoBin) return choice;
    while (cell != kNoCell && !populated(field, cell, bin)) {
        const std::uint32_t parent = field.cells[cell].parent;
        cell = parent < cell ? parent : kNoCell;
    }
    if (cell == kNoCell) {
        cell = first;
        bin = nearest_populated_turbid_field_bin(field, first, normal);
    }
    choice.cell = cell;
    choice.bin = bin;
    return choice;
}

}  // namespace orvik
