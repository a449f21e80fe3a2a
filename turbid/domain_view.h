// The placed components of one Turbid domain as the registry, the sampler
// and the processes borrow them, and the checks every one of them runs
// before use: offset arrays, stable ids, medium relationships.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace orvik {

// Checks a compressed-row offset array of expected_count entries over a
// buffer of referenced_size elements; throws std::invalid_argument what +
// " buffer length mismatch", " offsets must span the referenced buffer" or
// " offsets are non-monotonic or out of range". Empty rows are allowed.
void validate_csr_offsets(const std::uint64_t* offsets, std::uint64_t offset_count, std::uint64_t expected_count,
                          std::uint64_t referenced_size, std::string_view what);

}  // namespace orvik

namespace orvik::turbid {

// Stable instance, model, medium, geometry and sample ids use all-ones for
// "missing"; revisions and handles use 0 for "none".
inline constexpr std::uint64_t kMissingStableId = std::numeric_limits<std::uint64_t>::max();

// A borrowed array: data may be null only when count is 0.
template <class T>
struct TurbidBuffer {
    const T* data = nullptr;
    std::uint64_t count = 0;
};

// A view of v's elements taken per_element at a time; null when v is empty.
template <class T>
TurbidBuffer<T> buffer_of(const std::vector<T>& v, std::uint64_t per_element = 1) {
    if (v.empty()) return {};
    return {v.data(), v.size() / per_element};
}

// Each must be non-zero in a valid view.
struct TurbidDomainRevisions {
    std::uint64_t domain = 0;
    std::uint64_t geometry = 0;
    std::uint64_t transport = 0;
    std::uint64_t property = 0;
    std::uint64_t illumination = 0;
    std::uint64_t microclimate = 0;
};

// One placed vegetation component (host record, never uploaded).
struct TurbidComponent {
    std::uint64_t instance_id = kMissingStableId;
    std::uint64_t model_id = kMissingStableId;
    std::uint64_t medium_id = kMissingStableId;
    std::array<float, 12> object_to_world{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};  // row-major 3x4
    std::array<float, 3> bounds_min{};
    std::array<float, 3> bounds_max{};
    float leaf_area_density = 0.0f;
    float leaf_length = 0.0f;
    float leaf_width = 0.0f;
    std::uint8_t sidedness = 2;
    std::uint8_t leaf_angle_distribution = 0;  // LeafAngleDistribution
    std::uint8_t boundary_geometry_kind = 0;
    std::uint64_t geometry_id = kMissingStableId;
    std::int8_t closed_orientation = 1;
    std::uint64_t parent_medium_id = kMissingStableId;
    std::uint64_t alias_medium_id = kMissingStableId;
    std::array<std::uint64_t, 4> property_ids{};
};

inline constexpr std::uint32_t kTurbidDomainContractRevision = 1;

struct TurbidDomainView {
    std::uint32_t contract_revision = kTurbidDomainContractRevision;
    std::uint8_t continuity = 0;  // 0: a continuous statistical medium, the only kind
    TurbidDomainRevisions revisions;
    TurbidBuffer<TurbidComponent> components;
    // One row per component into overlap_medium_ids: the media each overlaps.
    TurbidBuffer<std::uint64_t> overlap_offsets;
    TurbidBuffer<std::uint64_t> overlap_medium_ids;

    // Throws std::invalid_argument at the first broken rule; linear in
    // components plus overlap ids.
    void validate() const;
};

// Hash of an (instance id, model id) pair: the FNV-1a hashes of both halves
// folded with the 32-bit golden-ratio step. Not symmetric.
std::uint64_t hash_u64_pair(std::uint64_t first, std::uint64_t second);

}  // namespace orvik::turbid
