// The leaf projection (G) table of the six leaf angle types, computed once
// per module from the functions of core/device/leaf_projection.h, and the
// vegetation medium record built from it.
#pragma once

#include <array>
#include <cstdint>

#include "core/device/leaf_projection.h"
#include "core/device/optical_turbid_medium.h"

namespace orvik {

using ProjectionRow = std::array<float, kProjectionTableSize>;
using LeafProjectionTable = std::array<ProjectionRow, kLeafAngleTypeCount>;

// Returns the 6 x 91 G table (row = leaf angle type, column j = view zenith j
// degrees), computed in double precision and stored as f32.
LeafProjectionTable compute_g_function_table();

// Returns the module-wide G table, computed on first use (safe when several
// threads arrive together) and shared by every scene manager.
const LeafProjectionTable& leaf_projection_table();

// Returns a vegetation record with the given leaf parameters, material id -1
// and the G row of its leaf angle type from `table` (zero row for a type
// outside 0 to 5; callers validate the type first).
inline OpticalTurbidMediumRecord make_vegetation_medium(float leaf_area_density, int32_t leaf_angle_type,
                                                        int32_t orientation, float leaf_characteristic_length,
                                                        const LeafProjectionTable& table) {
    OpticalTurbidMediumRecord record;
    record.leaf_area_density = leaf_area_density;
    record.leaf_characteristic_length = leaf_characteristic_length;
    record.leaf_angle_type = leaf_angle_type;
    record.orientation = orientation;
    if (leaf_angle_type >= 0 && leaf_angle_type < kLeafAngleTypeCount) {
        for (int32_t j = 0; j < kProjectionTableSize; ++j) {
            record.projection_g[j] = table[leaf_angle_type][j];
        }
    }
    return record;
}

}  // namespace orvik
