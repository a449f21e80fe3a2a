// The emission of a Turbid leaf collision read from the resident
// TurbidField source of its owner: which owners of a scene carry a thermal
// or fluorescence source (found once per run), and the source radiance of
// one band at a collision's cell and orientation bin.
#pragma once

#include "turbid/scene_tables.h"

#include <cstdint>
#include <vector>

namespace orvik::embree {

inline constexpr std::uint8_t kTurbidThermalSource = 1;
inline constexpr std::uint8_t kTurbidSifSource = 2;

// The resident source of one owner key and kind. Errors that only a
// collision may raise are kept until one happens.
struct TurbidOwnerSource {
    const turbid::TurbidField* field = nullptr;
    std::uint32_t owner = 0;        // the field owner of the collision's part
    const char* error = nullptr;    // std::invalid_argument text for every collision, or null
};

// The resident field of an owner key (the boundary instance of a Turbid
// region) and source kind, or null: the first relation part of that
// instance names, by its domain key, the domain whose field it is; a field
// of the other kind does not count. std::invalid_argument for a domain id
// that no longer resolves.
const turbid::TurbidField* find_resident_turbid_field(const turbid::TurbidSceneTables& tables, std::int32_t owner_key,
                                                      std::uint8_t kind);

// The source of each owner key 0 .. keys - 1 for both kinds, looked up once.
class TurbidResidentSources {
public:
    TurbidResidentSources() = default;
    TurbidResidentSources(const turbid::TurbidSceneTables& tables, std::int32_t keys);
    // Null when the owner has no resident source of that kind.
    const TurbidOwnerSource* find(std::int32_t key, std::uint8_t kind) const;

private:
    std::vector<TurbidOwnerSource> sources_;  // key x 2 + kind - 1
};

// The source radiance of the band at the collision point and leaf normal:
// the deepest cell of the owner around the point, the normal's bin there or
// in the nearest ancestor with leaf area, else the root's populated bin
// nearest in direction; the front array for an unflipped leaf, the back
// one for a flipped leaf. std::invalid_argument "Turbid collision has no
// compatible resident spectral source" (no source, or the band beyond its
// wavelengths), the source's own error, "Turbid spectral lookup normal must
// be non-zero", "Turbid spectral field has no populated orientation";
// std::runtime_error "Turbid resident spectral source is unavailable" for
// a value the arrays do not hold or that is not finite.
float resolve_turbid_spectral_collision(const TurbidOwnerSource* source, const float point[3], const float normal[3],
                                        std::int32_t band, bool flipped);

}  // namespace orvik::embree
