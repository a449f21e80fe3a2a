// A TurbidField: one published TurbidState aggregated over space and leaf
// orientation. Each sample owner of the domain gets an octree over its
// authoritative bounds; every cell holds 32 orientation bins (4 zenith x 8
// azimuth over the folded normal) of leaf-area-weighted sums of three state
// channels, so that the state can be looked up at any point and normal.
#pragma once

#include "turbid/sample_pool.h"
#include "turbid/state_token.h"
#include "turbid/workflow_words.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvik::turbid {

struct TurbidDomain;
struct TurbidSceneRelations;
struct TurbidState;

inline constexpr std::uint32_t kTurbidFieldZenithBins = 4;
inline constexpr std::uint32_t kTurbidFieldAzimuthBins = 8;
inline constexpr std::uint32_t kTurbidFieldBinCount = kTurbidFieldZenithBins * kTurbidFieldAzimuthBins;
// Ten Morton digits per axis: 1024 cells across an owner at the deepest level.
inline constexpr std::uint32_t kTurbidFieldMaxDepth = 10;
inline constexpr std::uint32_t kTurbidFieldNoParent = 0xFFFFFFFFu;

// Sums over the samples of one orientation bin of one cell; readers divide
// by weight.
struct TurbidFieldBin {
    double weight = 0.0;  // leaf area
    double source = 0.0;
    double direct = 0.0;
    double diffuse = 0.0;
    double source_second_moment = 0.0;
    std::uint64_t count = 0;

    friend bool operator==(const TurbidFieldBin&, const TurbidFieldBin&) = default;
};

struct TurbidFieldCell {
    std::uint64_t key = 0;   // path left-aligned on twelve levels, depth in the low four bits; 0 for a root
    std::uint64_t path = 0;  // octant digits from the root, three bits each, top level most significant
    std::uint32_t parent = kTurbidFieldNoParent;
    std::uint32_t owner = 0;
    std::uint32_t depth = 0;
    std::uint32_t sample_count = 0;
    std::uint8_t leaf = 1;  // 0 once split
    std::array<TurbidFieldBin, kTurbidFieldBinCount> bins{};  // zenith_bin x 8 + azimuth_bin
};
// The resident-byte formula counts a cell at exactly this size.
static_assert(sizeof(TurbidFieldCell) == 1576);

struct TurbidFieldBounds {
    float min[3] = {0.0f, 0.0f, 0.0f};
    float max[3] = {0.0f, 0.0f, 0.0f};
};

// TurbidStateField codes of the three aggregated quantities.
struct TurbidFieldChannels {
    std::uint8_t source = static_cast<std::uint8_t>(TurbidStateField::emitted_longwave);
    std::uint8_t direct = static_cast<std::uint8_t>(TurbidStateField::absorbed_sw_direct);
    std::uint8_t diffuse = static_cast<std::uint8_t>(TurbidStateField::apar);

    friend bool operator==(const TurbidFieldChannels&, const TurbidFieldChannels&) = default;
};

struct TurbidField {
    std::uint64_t field_id = 0;
    std::uint64_t domain_id = 0;
    TurbidStateToken state;
    std::uint64_t field_revision = 0;  // 1 when new, +1 at every rebuild or source attachment
    TurbidFieldChannels channels;
    std::uint64_t memory_budget = 0;  // resident bytes, hard
    std::vector<TurbidSampleOwner> owners;          // the pool's, in pool order
    std::vector<TurbidFieldBounds> owner_bounds;    // one per owner
    std::vector<std::uint64_t> owner_cell_offsets;  // owners + 1; an owner's first cell is its root
    std::vector<TurbidFieldCell> cells;             // owner after owner, each tree in pre-order
    double integrated_source = 0.0;                 // source sums of every root's bins; 0 without host values
    std::uint64_t resident_bytes = 0;
    std::uint64_t minimum_resident_bytes = 0;
    std::uint32_t max_leaf_samples = 0;
    std::uint32_t ancestor_fallback_count = 0;  // (leaf, empty bin) pairs populated in some ancestor
    std::array<float, 3> fallback_probe_position{0.0f, 0.0f, 0.0f};
    std::array<float, 3> fallback_probe_normal{0.0f, 0.0f, 1.0f};
    std::uint8_t device_topology_pending = 0;
    std::uint64_t host_plan_cell_count = 0;
    std::uint64_t device_key_generation_count = 0;
    std::uint64_t device_sort_count = 0;
    std::uint64_t device_split_count = 0;
    std::uint64_t device_classify_invocation_count = 0;
    std::uint64_t device_scan_invocation_count = 0;
    std::uint64_t device_fill_invocation_count = 0;
    std::string topology_source = "native.host";
    std::uint8_t spectral_source_kind = 0;  // 0 none, 1 thermal, 2 SIF
    std::vector<float> wavelengths;
    std::vector<float> emissivity;
    std::vector<float> excitation_wavelengths;
    std::vector<float> forward_sif_matrix;
    std::vector<float> backward_sif_matrix;
    float static_yield_override = -1.0f;
    std::vector<float> spectral_source_front;
    std::vector<float> spectral_source_back;
    std::uint8_t device_spectral_source_required = 0;

    // Fills owner_bounds from the relation parts of each owner (aliases
    // included). std::invalid_argument "Turbid field owner has no
    // authoritative scene relation" or "... geometry part".
    void bind_owner_geometry(const TurbidDomain& domain, const TurbidSceneRelations& relations);
};

// The Morton code of levels digits (each 4z + 2y + x, top level first) of
// the position on a 1024-cell grid over the bounds. Positions outside fall
// into the border cells; a zero-extent axis and a non-finite coordinate
// take cell 0 on that axis.
std::uint64_t morton_code_in_bounds(const float position[3], const TurbidFieldBounds& bounds, std::uint32_t levels);

// A cell's key: the path left-aligned on twelve levels with the depth in
// the low four bits; 0 for a root.
inline std::uint64_t turbid_field_cell_key(std::uint64_t path, std::uint32_t depth) {
    return depth == 0 ? 0 : (path << (36 - 3 * depth)) | depth;
}

// The bin 0 to 31 of a normal folded into the upper hemisphere.
// std::invalid_argument "Turbid field lookup normal is zero" for a zero or
// non-finite normal.
std::uint32_t turbid_field_orientation_bin(const float normal[3]);

// Adds the samples (pool indices) to the cell's bins: leaf-area weights,
// channel values blended by p_sun, in double.
void accumulate_field_bins(TurbidFieldCell& cell, std::span<const std::uint64_t> samples, const TurbidDomain& domain,
                           const TurbidState& state, const TurbidFieldChannels& channels);

// Counts the (leaf, empty bin) pairs whose bin has weight in some ancestor
// into ancestor_fallback_count; the first sets the fallback probe: the
// leaf's centre in its owner's bounds and the bin's central direction.
void count_ancestor_fallbacks(TurbidField& field);

// Resident bytes of a field: cells x 1576 + owners x 48 + (owners + 1) x 8.
// std::overflow_error "<term> byte overflow".
std::uint64_t turbid_field_resident_bytes(std::uint64_t cells, std::uint64_t owners);

// Builds cells, owner offsets and statistics of a field whose identity,
// owners, owner bounds, channels and budget are set, never past its budget;
// with host_values the bins are filled too. std::invalid_argument for the
// layout, budget and depth errors, std::logic_error when the finished tree
// exceeds the budget.
void plan_turbid_field_topology(TurbidField& field, const TurbidDomain& domain, const TurbidState& state,
                                bool host_values);

}  // namespace orvik::turbid
