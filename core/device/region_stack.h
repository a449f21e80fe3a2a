// The stack of closed medium regions that enclose a point on a path.
//
// Entering a region pushes it; crossing again the boundary that entered it
// leaves it, wherever it sits in the stack, so overlapping (not only nested)
// regions are tracked correctly. Capacity is fixed so that every path can keep
// one on its own stack without heap use.
#pragma once

#include <cstdint>

#include "core/device/host_device.h"

namespace orvik::medium {

inline constexpr int32_t kRegionStackCapacity = 8;

// Outcome of one boundary crossing.
enum class RegionCrossingStatus : int32_t { entered = 0, left = 1, overflow = 2 };

struct RegionCrossingResult {
    RegionCrossingStatus status = RegionCrossingStatus::overflow;
    int32_t index = -1;  // entry pushed or removed, 0-based from the bottom; -1 on overflow
    float value = 0.0f;  // crossing's value on entry, stored value on leaving, 0 on overflow
};

struct RegionStack {
    int32_t depth = 0;
    int32_t region_ids[kRegionStackCapacity] = {};
    int32_t keys[kRegionStackCapacity] = {};  // boundary through which each region was entered
    float values[kRegionStackCapacity] = {};  // carried with each region, handed back on leaving

    // Returns true when a region entered through `key` is active.
    ORVIK_HD bool holds(int32_t key) const {
        for (int32_t i = 0; i < depth; ++i) {
            if (keys[i] == key) return true;
        }
        return false;
    }

    // Pushes (region_id, key, 0) on top; false, unchanged, when full.
    ORVIK_HD bool push(int32_t region_id, int32_t key) {
        if (depth >= kRegionStackCapacity) return false;
        region_ids[depth] = region_id;
        keys[depth] = key;
        values[depth] = 0.0f;
        ++depth;
        return true;
    }

    // Pushes every region of `found` whose key is not active; false when
    // the stack fills up before the last of them.
    ORVIK_HD bool track(const RegionStack& found) {
        for (int32_t i = 0; i < found.depth; ++i) {
            if (!holds(found.keys[i]) && !push(found.region_ids[i], found.keys[i])) return false;
        }
        return true;
    }

    // Applies one boundary crossing: leaves the active region entered through
    // `key` if there is one, else enters `region_id`. A full stack is left
    // unchanged and reported as overflow. Returns the status, the index
    // touched and the value that goes with it.
    ORVIK_HD RegionCrossingResult apply_crossing(int32_t region_id, int32_t key, float value) {
        RegionCrossingResult result;
        for (int32_t i = 0; i < depth; ++i) {
            if (keys[i] != key) {
                continue;
            }
            result.status = RegionCrossingStatus::left;
            result.index = i;
            result.value = values[i];
            // Entries above keep their relative order.
            for (int32_t j = i + 1; j < depth; ++j) {
                region_ids[j - 1] = region_ids[j];
                keys[j - 1] = keys[j];
                values[j - 1] = values[j];
            }
            --depth;
            return result;
        }
        if (depth >= kRegionStackCapacity) {
            return result;
        }
        region_ids[depth] = region_id;
        keys[depth] = key;
        values[depth] = value;
        result.status = RegionCrossingStatus::entered;
        result.index = depth;
        result.value = value;
        ++depth;
        return result;
    }
};

}  // namespace orvik::medium
