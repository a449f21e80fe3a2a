// The device assembly of a TurbidField: every owner's octree over its
// leaf-area samples, cut where a cell holds at most the leaf cap, cells in
// the host build's pre-order (turbid/turbid_field.cpp), and the 32
// orientation bins of every cell.
//
// Sorting an owner's samples by their 10-level Morton code makes every cell
// a run of samples sharing a code prefix. A sample starts the cells of the
// depths from the first where its prefix differs from its predecessor's down
// to its leaf; an inclusive scan of those counts gives each cell its index,
// which is pre-order (by first sample, then depth).
//
// Passes (push word 0): 0 clear cells and bins, 1 Morton keys, 2 one bitonic
// step of one owner, 3 cells started per sample, 4 one doubling-scan step,
// 5 owner ranges (and the roots of empty owners), 6 cell records, 7 bins.
#version 460
#extension GL_GOOGLE_include_directive : require

#include "shared/turbid_field_records.h"
#include "shared/turbid_kernel_records.h"
#include "lib/turbid_field.glsl"

layout(local_size_x = TURBID_KERNEL_GROUP) in;

layout(std430, binding = 0) readonly buffer Samples { float sample_words[]; };  // 24 words each
layout(std430, binding = 1) readonly buffer Values { float values[]; };
layout(std430, binding = 2) readonly buffer Offsets { uvec2 owner_offsets[]; };  // u64 as (low, high)
layout(std430, binding = 3) buffer Cells { uint cell_words[]; };  // 6 words each
layout(std430, binding = 4) readonly buffer Bounds { vec4 bounds[]; };  // min|first, max|end
layout(std430, binding = 5) buffer Bins { float bin_words[]; };  // 8 words each
layout(std430, binding = 6) buffer ScratchA { uint keys[]; };
layout(std430, binding = 7) buffer ScratchB { uint order[]; };
layout(std430, binding = 8) buffer Ranges { TurbidFieldOwnerRange ranges[]; };
layout(std430, binding = 9) buffer Status { uint status_words[5]; };
layout(std430, binding = 10) buffer ScratchC { uint scan[]; };  // scan word 0, scan word 1, starts
layout(push_constant) uniform Push { TurbidFieldAssemblePushConstants push; };

const uint kSampleWords = 24u;

uint invocation() {
    return (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * TURBID_KERNEL_GROUP + gl_LocalInvocationID.x;
}

uint offset_of(uint owner) { return owner_offsets[owner].x; }

// The owner whose samples include position i (the last of equal offsets).
uint owner_of(uint i) {
    uint lo = 0u;
    uint hi = push.owner_count;
    while (hi - lo > 1u) {
        uint mid = (lo + hi) / 2u;
        if (offset_of(mid) <= i) lo = mid; else hi = mid;
    }
    return lo;
}

uint prefix_shift(uint depth) { return 3u * (kTurbidFieldMaxDepth - depth); }

// The first sorted position in [first, end) whose prefix at depth is not
// below (or, with after, not at or below) the given prefix.
uint prefix_bound(uint first, uint end, uint prefix, uint depth, bool after) {
    uint shift = prefix_shift(depth);
    while (first < end) {
        uint mid = (first + end) / 2u;
        uint p = keys[mid] >> shift;
        if (p < prefix || (after && p == prefix)) first = mid + 1u; else end = mid;
    }
    return first;
}

uvec2 group_of(uint first, uint end, uint key, uint depth) {
    uint prefix = key >> prefix_shift(depth);
    return uvec2(prefix_bound(first, end, prefix, depth, false), prefix_bound(first, end, prefix, depth, true));
}

// Depth of the first cell a sorted position starts (11: none) and its leaf depth.
uint starts_word(uint depth_first, uint leaf) { return depth_first | (leaf << 8); }
uint cells_started(uint word) {
    uint d = word & 0xFFu;
    uint leaf = word >> 8;
    return d <= leaf ? leaf - d + 1u : 0u;
}

uint scanned(uint i) { return scan[3u * i + push.owner_or_ping_pong]; }
// Cells of an owner's samples before its first sample.
uint scanned_before(uint first) { return first > 0u ? scanned(first - 1u) : 0u; }

vec3 sample_position(uint s) {
    return vec3(sample_words[kSampleWords * s + 2u], sample_words[kSampleWords * s + 3u],
                sample_words[kSampleWords * s + 4u]);
}
vec3 sample_normal(uint s) {
    return vec3(sample_words[kSampleWords * s + 5u], sample_words[kSampleWords * s + 6u],
                sample_words[kSampleWords * s + 7u]);
}

float blended(uint field, uint s, float p) {
    uint n = push.sample_count;
    return p * values[(TURBID_STATE_PLANE_SUNLIT + field) * n + s] +
           (1.0 - p) * values[(TURBID_STATE_PLANE_SHADED + field) * n + s];
}

// A float sum with its running compensation (Neumaier).
struct CompensatedSum {
    float sum;
    float carry;
};

void add_to(inout CompensatedSum s, float x) {
    precise float t = s.sum + x;
    if (abs(s.sum) >= abs(x)) {
        s.carry += (s.sum - t) + x;
    } else {
        s.carry += (x - t) + s.sum;
    }
    s.sum = t;
}

float total(CompensatedSum s) { return s.sum + s.carry; }

void clear_pass(uint i) {
    if (i >= push.cell_capacity * kTurbidFieldBinCount) return;
    for (uint w = 0u; w < 8u; ++w) bin_words[8u * i + w] = 0.0;
    if (i % kTurbidFieldBinCount != 0u) return;
    uint cell = i / kTurbidFieldBinCount;
    cell_words[6u * cell + 0u] = 0u;
    cell_words[6u * cell + 1u] = 0u;
    cell_words[6u * cell + 2u] = kTurbidFieldNoParent;
    cell_words[6u * cell + 3u] = 0xFFFFFFFFu;
    cell_words[6u * cell + 4u] = 0u;
    cell_words[6u * cell + 5u] = 0xFFFFFFFFu;
}

void key_pass(uint s) {
    if (s >= push.sample_count) return;
    uint owner = owner_of(s);
    keys[s] = morton_code_in_bounds(sample_position(s), bounds[2u * owner].xyz, bounds[2u * owner + 1u].xyz,
                                    kTurbidFieldMaxDepth);
    order[s] = s;
}

void sort_pass(uint pair) {
    uvec2 at = turbid_field_sort_pair(pair, push.step_or_distance);
    if (at.y >= push.owner_sample_count) return;
    uint i = push.owner_first_sample + at.x;
    uint j = push.owner_first_sample + at.y;
    uint ki = keys[i];
    uint kj = keys[j];
    if (ki > kj || (ki == kj && order[i] > order[j])) {
        keys[i] = kj;
        keys[j] = ki;
        uint o = order[i];
        order[i] = order[j];
        order[j] = o;
    }
}

void classify_pass(uint i) {
    if (i >= push.sample_count) return;
    uint owner = owner_of(i);
    uint first = offset_of(owner);
    uint end = offset_of(owner + 1u);
    uint key = keys[i];
    uint depth_first = 0u;
    if (i > first) {
        depth_first = kTurbidFieldMaxDepth + 1u;
        for (uint d = 1u; d <= kTurbidFieldMaxDepth; ++d) {
            if ((key >> prefix_shift(d)) != (keys[i - 1u] >> prefix_shift(d))) {
                depth_first = d;
                break;
            }
        }
    }
    uint leaf = kTurbidFieldMaxDepth + 1u;
    for (uint d = 0u; d <= kTurbidFieldMaxDepth; ++d) {
        uvec2 group = group_of(first, end, key, d);
        if (group.y - group.x <= push.max_samples_per_leaf) {
            leaf = d;
            break;
        }
    }
    if (leaf > kTurbidFieldMaxDepth) {
        atomicCompSwap(status_words[0], TURBID_FIELD_STATUS_OK, TURBID_FIELD_STATUS_LEAF_CAP);
        leaf = kTurbidFieldMaxDepth;
    }
    uint word = starts_word(depth_first, leaf);
    scan[3u * i + 2u] = word;
    scan[3u * i] = cells_started(word);
    atomicAdd(status_words[1], 1u);
}

void scan_pass(uint i) {
    if (i >= push.sample_count) return;
    uint from = push.owner_or_ping_pong;
    uint distance = push.step_or_distance;
    uint value = scan[3u * i + from];
    if (i >= distance) value += scan[3u * (i - distance) + from];
    scan[3u * i + (1u - from)] = value;
    atomicAdd(status_words[2], 1u);
}

void write_cell(uint index, uint path, uint parent, uint owner, uint depth, uint count) {
    if (index >= push.cell_capacity) return;
    cell_words[6u * index + 0u] = path;
    cell_words[6u * index + 1u] = 0u;
    cell_words[6u * index + 2u] = parent;
    cell_words[6u * index + 3u] = owner;
    cell_words[6u * index + 4u] = depth;
    cell_words[6u * index + 5u] = count;
}

void owner_pass(uint owner) {
    if (owner >= push.owner_count) return;
    uint first = offset_of(owner);
    uint end = offset_of(owner + 1u);
    uint empty_before = 0u;
    for (uint o = 0u; o < owner; ++o) {
        if (offset_of(o + 1u) == offset_of(o)) ++empty_before;
    }
    uint before = scanned_before(first);
    uint first_cell = before + empty_before;
    // An owner without samples still has its root.
    uint used = end > first ? scanned(end - 1u) - before : 1u;
    ranges[owner] = TurbidFieldOwnerRange(first_cell, used, used, 0u);
    if (end == first) write_cell(first_cell, 0u, kTurbidFieldNoParent, owner, 0u, 0u);
    if (owner + 1u == push.owner_count) {
        status_words[4] = first_cell + used;
        if (first_cell + used > push.cell_capacity) {
            atomicCompSwap(status_words[0], TURBID_FIELD_STATUS_OK, TURBID_FIELD_STATUS_BUDGET);
        }
    }
}

// The index of the cell that sorted position i starts at depth.
uint started_cell(uint i, uint depth, uint first_cell, uint before) {
    uint word = scan[3u * i + 2u];
    return first_cell + scanned(i) - cells_started(word) - before + (depth - (word & 0xFFu));
}

void cell_pass(uint i) {
    if (i >= push.sample_count) return;
    uint word = scan[3u * i + 2u];
    uint count = cells_started(word);
    if (count == 0u) return;
    uint owner = owner_of(i);
    uint first = offset_of(owner);
    uint end = offset_of(owner + 1u);
    uint first_cell = ranges[owner].first_cell;
    uint before = scanned_before(first);
    uint key = keys[i];
    uint depth_first = word & 0xFFu;
    for (uint d = depth_first; d < depth_first + count; ++d) {
        uint index = started_cell(i, d, first_cell, before);
        uint parent = kTurbidFieldNoParent;
        if (d > depth_first) {
            parent = index - 1u;
        } else if (d > 0u) {
            uint j = group_of(first, end, key, d - 1u).x;
            parent = started_cell(j, d - 1u, first_cell, before);
        }
        uvec2 group = group_of(first, end, key, d);
        write_cell(index, key >> prefix_shift(d), parent, owner, d, group.y - group.x);
    }
    atomicAdd(status_words[3], 1u);
}

void bin_pass(uint i) {
    uint cell = i / kTurbidFieldBinCount;
    uint bin = i % kTurbidFieldBinCount;
    if (cell >= min(status_words[4], push.cell_capacity)) return;
    uint owner = cell_words[6u * cell + 3u];
    uint count = cell_words[6u * cell + 5u];
    if (owner >= push.owner_count || count == 0u || count == 0xFFFFFFFFu) return;
    uint depth = cell_words[6u * cell + 4u];
    uint path = cell_words[6u * cell + 0u];
    uint first = offset_of(owner);
    uint end = offset_of(owner + 1u);
    uint lo = prefix_bound(first, end, path, depth, false);
    uint hi = prefix_bound(first, end, path, depth, true);
    CompensatedSum weight = CompensatedSum(0.0, 0.0);
    CompensatedSum source = CompensatedSum(0.0, 0.0);
    CompensatedSum direct = CompensatedSum(0.0, 0.0);
    CompensatedSum diffuse = CompensatedSum(0.0, 0.0);
    CompensatedSum second = CompensatedSum(0.0, 0.0);
    uint samples = 0u;
    uint n = push.sample_count;
    for (uint k = lo; k < hi; ++k) {
        uint s = order[k];
        if (turbid_field_orientation_bin(sample_normal(s)) != bin) continue;
        precise float a = sample_words[kSampleWords * s + 8u];
        precise float p = values[TURBID_STATE_PLANE_P_SUN * n + s];
        precise float sun = values[(TURBID_STATE_PLANE_SUNLIT + push.selector[0]) * n + s];
        precise float shade = values[(TURBID_STATE_PLANE_SHADED + push.selector[0]) * n + s];
        add_to(weight, a);
        add_to(source, a * blended(push.selector[0], s, p));
        add_to(direct, a * blended(push.selector[1], s, p));
        add_to(diffuse, a * blended(push.selector[2], s, p));
        add_to(second, a * (p * sun * sun + (1.0 - p) * shade * shade));
        ++samples;
    }
    float w = total(weight);
    uint at = 8u * i;
    bin_words[at + TURBID_FIELD_BIN_WEIGHT] = w;
    if (w > 0.0) {
        bin_words[at + 1u] = total(source) / w;
        bin_words[at + 2u] = total(direct) / w;
        bin_words[at + 3u] = total(diffuse) / w;
        bin_words[at + 4u] = total(second) / w;
    }
    bin_words[at + TURBID_FIELD_BIN_COUNT] = float(samples);
    atomicAdd(status_words[3], 1u);
}

void main() {
    uint i = invocation();
    switch (push.pass) {
        case TURBID_FIELD_PASS_CLEAR: clear_pass(i); break;
        case TURBID_FIELD_PASS_KEYS: key_pass(i); break;
        case TURBID_FIELD_PASS_SORT: sort_pass(i); break;
        case TURBID_FIELD_PASS_CLASSIFY: classify_pass(i); break;
        case TURBID_FIELD_PASS_SCAN: scan_pass(i); break;
        case TURBID_FIELD_PASS_OWNERS: owner_pass(i); break;
        case TURBID_FIELD_PASS_CELLS: cell_pass(i); break;
        case TURBID_FIELD_PASS_BINS: bin_pass(i); break;
        default: break;
    }
}
