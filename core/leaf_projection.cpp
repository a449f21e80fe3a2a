#include "core/leaf_projection.h"

namespace orvik {

LeafProjectionTable compute_g_function_table() {
    LeafProjectionTable table{};
    for (int32_t type = 0; type < kLeafAngleTypeCount; ++type) {
        for (int32_t j = 0; j < kProjectionTableSize; ++j) {
            const double v = j * kPi / 180.0;
            table[type][j] = static_cast<float>(leaf_projection_g(type, v));
        }
    }
    return table;
}

const LeafProjectionTable& leaf_projection_table() {
    // A function-local static is initialised exactly once, with concurrent
    // first callers waiting for it.
    static const LeafProjectionTable table = compute_g_function_table();
    return table;
}

}  // namespace orvik
