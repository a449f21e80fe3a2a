// Where a point of a TurbidField lies and what the field holds there: the
// field owner whose authoritative closed parts contain the point (chosen
// alone or through a stable owner/medium selector), the deepest cell of
// that owner's tree around the point, and the value of an orientation bin,
// taken from the nearest ancestor that has leaf area in it. Every backend's
// resident lookup answers with these rules.
#pragma once

#include "turbid/turbid_field.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvik::turbid {

class TurbidDomainRegistry;
struct TurbidRelationPart;
struct TurbidSceneRelations;

inline constexpr std::uint64_t kTurbidNoAlias = ~std::uint64_t(0);

struct TurbidFieldOwnerSelector {
    std::uint64_t owner_id = 0;  // a relation owner id
    std::uint64_t medium_id = 0;
    std::uint64_t resolved_alias_medium_id = kTurbidNoAlias;
};

enum class TurbidFieldChannel : std::uint8_t { source = 0, direct = 1, diffuse = 2 };

// "source", "direct" or "diffuse"; std::invalid_argument "unknown Turbid
// field source kind: " + kind otherwise.
TurbidFieldChannel parse_turbid_field_channel(std::string_view kind);

struct TurbidFieldLookupResult {
    float value = 0.0f;
    std::uint32_t matched_depth = 0;   // of the deepest cell that contains the point
    std::uint32_t fallback_depth = 0;  // of the cell whose bin gave the value
};

// Whether the part's closed triangle surface encloses the point, by the
// summed solid angle of its triangles (either orientation); a point within
// 1e-6 of a vertex is inside. std::out_of_range "invalid vector subscript"
// for a triangle or vertex outside the table.
bool closed_surface_contains_point(const TurbidSceneRelations& relations, const TurbidRelationPart& part,
                                   const float point[3]);

// The index of the field owner that contains the point. Without a selector
// exactly one owner's parts may contain it; with one, the point must lie in
// the selected owner's parts of the selected alias. std::invalid_argument
// for every refusal.
std::uint32_t select_turbid_field_owner(const TurbidField& field, const TurbidDomainRegistry& domains,
                                        const float point[3], const TurbidFieldOwnerSelector* selector);

// The index of the deepest cell of the owner whose path is the point's
// Morton code at its depth; the owner's root when no deeper cell holds it.
// Ties keep the earlier cell.
std::uint32_t deepest_turbid_field_cell(const TurbidField& field, std::uint32_t owner, const float point[3]);

// Where a leaf collision reads its source: the cell and the orientation bin.
struct TurbidFieldSourceBin {
    std::uint32_t cell = 0;
    std::uint32_t bin = 0;
};

// Cosines of the centres of the four zenith rings (pi/16, 3 pi/16, 5 pi/16,
// 7 pi/16) and of the sector centres pi/8 and 3 pi/8, in single precision:
// the device programs choose bins from the same numbers.
inline constexpr float kTurbidFieldRingCosines[4] = {0.98078525f, 0.8314696f, 0.55557024f, 0.19509032f};
inline constexpr float kTurbidFieldSectorCosines[2] = {0.9238795f, 0.38268343f};

// The cosine between a normal folded into the upper hemisphere and the
// centre direction of a bin, in single precision without fused products.
float turbid_field_bin_cosine(const float folded[3], std::uint32_t bin);

// The bin of the cell holding leaf area whose centre direction lies nearest
// the normal folded into the upper hemisphere; the first on ties.
// std::invalid_argument "Turbid spectral lookup normal must be non-zero",
// "Turbid spectral field has no populated orientation".
std::uint32_t nearest_populated_turbid_field_bin(const TurbidFieldCell& cell, const float normal[3]);

// The cell and bin whose source a leaf collision at the point reads: the
// normal's bin in the owner's deepest cell around the point or in its
// nearest ancestor with leaf area there, else the root's populated bin
// nearest in direction. Errors of turbid_field_orientation_bin and
// nearest_populated_turbid_field_bin.
TurbidFieldSourceBin turbid_field_source_bin(const TurbidField& field, std::uint32_t owner, const float point[3],
                                             const float normal[3]);

// The channel's leaf-area-weighted mean in the normal's bin, from the owner's
// deepest cell around the point or its nearest ancestor with weight in that
// bin. std::invalid_argument "Turbid field orientation has no populated
// ancestor" when even the root's bin is empty.
TurbidFieldLookupResult lookup_turbid_field_cells(const TurbidField& field, std::uint32_t owner,
                                                  const float position[3], const float normal[3],
                                                  TurbidFieldChannel channel);

}  // namespace orvik::turbid
