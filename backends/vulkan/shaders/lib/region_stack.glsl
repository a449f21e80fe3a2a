// The stack of closed medium regions that enclose a point on a path, the
// twin of core/device/region_stack.h: entering pushes, crossing again the
// boundary that entered a region leaves it wherever it sits.
#ifndef ORVIK_LIB_REGION_STACK_GLSL
#define ORVIK_LIB_REGION_STACK_GLSL

const int kRegionStackCapacity = 8;

const int kRegionEntered = 0;
const int kRegionLeft = 1;
const int kRegionOverflow = 2;

struct RegionStack {
    int depth;
    int region_ids[kRegionStackCapacity];
    int keys[kRegionStackCapacity];      // boundary through which each region was entered
    float values[kRegionStackCapacity];  // carried with each region, handed back on leaving
};

struct RegionCrossingResult {
    int status;  // kRegionEntered, kRegionLeft or kRegionOverflow
    int index;   // entry pushed or removed; -1 on overflow
    float value;
};

RegionStack empty_region_stack() {
    RegionStack s;
    s.depth = 0;
    for (int i = 0; i < kRegionStackCapacity; ++i) {
        s.region_ids[i] = 0;
        s.keys[i] = 0;
        s.values[i] = 0.0;
    }
    return s;
}

bool region_present(RegionStack s, int key) {
    for (int i = 0; i < s.depth; ++i) {
        if (s.keys[i] == key) return true;
    }
    return false;
}

// Pushes (region, key, value); false when the stack is full.
bool push_region(inout RegionStack s, int region_id, int key, float value) {
    if (s.depth >= kRegionStackCapacity) return false;
    s.region_ids[s.depth] = region_id;
    s.keys[s.depth] = key;
    s.values[s.depth] = value;
    ++s.depth;
    return true;
}

// Leaves the region entered through `key` when active, else enters
// `region_id`; a full stack is left unchanged and reported as overflow.
RegionCrossingResult apply_crossing(inout RegionStack s, int region_id, int key, float value) {
    for (int i = 0; i < s.depth; ++i) {
        if (s.keys[i] != key) continue;
        RegionCrossingResult left = RegionCrossingResult(kRegionLeft, i, s.values[i]);
        for (int j = i + 1; j < s.depth; ++j) {
            s.region_ids[j - 1] = s.region_ids[j];
            s.keys[j - 1] = s.keys[j];
            s.values[j - 1] = s.values[j];
        }
        --s.depth;
        return left;
    }
    if (s.depth >= kRegionStackCapacity) return RegionCrossingResult(kRegionOverflow, -1, 0.0);
    push_region(s, region_id, key, value);
    return RegionCrossingResult(kRegionEntered, s.depth - 1, value);
}

#endif
