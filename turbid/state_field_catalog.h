// The StateField publications of the states in a scene's TurbidStateStore,
// rebuilt from the store at every domain and state commit: each selected
// field of each state, sunlit and shaded, as a natively resident StateField.
#pragma once

#include "turbid/state_field_registry.h"
#include "turbid/state_token.h"

#include <cstdint>
#include <vector>

namespace orvik::turbid {

// Native backend codes of the three modules.
inline constexpr std::uint8_t kTurbidNativeBackendOptix = 1;
inline constexpr std::uint8_t kTurbidNativeBackendVulkan = 2;
inline constexpr std::uint8_t kTurbidNativeBackendEmbree = 3;

// Maps (state, field, side) to a resource of the catalogue's registry.
struct TurbidStateFieldPublication {
    std::uint64_t state_id = 0;
    std::uint64_t field_identity = 0;
    std::uint8_t side = 0;  // 0 sunlit, 1 shaded
    std::int32_t code = 0;  // field + 1 sunlit, field + 16 shaded
    std::int32_t resource = 0;
};

// One state's publication request.
struct TurbidStateCatalogEntry {
    std::uint32_t catalog_revision = 1;
    TurbidStateToken token;
    std::int32_t sample_count = 0;
    std::uint64_t sample_coordinate_hash = 0;
    std::uint8_t native_backend = 0;
    std::uint64_t native_identity[2] = {0, 0};  // state id, state revision
};

class StateFieldCatalog {
public:
    // Registers the fields of the token's stage, sunlit then shaded, in
    // field order. std::invalid_argument for an incomplete entry, a state
    // already published here or a derived state at revision 1.
    void publish_turbid_state(const TurbidStateCatalogEntry& entry);

    // Folds every row with its descriptor's content hash; residency stays
    // out, so equal states hash alike in every module. std::out_of_range
    // for a row whose resource the registry lacks.
    std::uint64_t snapshot_hash() const;

    const std::vector<TurbidStateFieldPublication>& turbid_publications() const { return publications_; }
    const StateFieldRegistry& registry() const { return registry_; }

private:
    StateFieldRegistry registry_;
    std::vector<TurbidStateFieldPublication> publications_;
};

// The identity of a state's ordered sample ids. std::invalid_argument
// "Turbid sample coordinate set is empty" for none.
std::uint64_t turbid_sample_coordinate_hash(const std::uint64_t* ids, std::uint64_t count);

}  // namespace orvik::turbid
