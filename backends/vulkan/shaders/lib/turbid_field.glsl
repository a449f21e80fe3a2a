// GLSL twins of the TurbidField cell functions of turbid/turbid_field.h
// (morton_code_in_bounds, turbid_field_orientation_bin), of the source
// lookup of turbid/field_lookup.h (deepest_turbid_field_cell,
// turbid_field_bin_cosine, turbid_field_source_bin) and of the assembly's
// sort pairs (core/device/turbid_field_sort.h). Without doubles,
// the grid coordinate is the host's floor(1024 x offset / extent), exact:
// the float guess is corrected by exact comparisons of q x extent with
// 1024 x offset (extent split in two 12-bit halves, so that every product
// is exact).
#ifndef ORVIK_LIB_TURBID_FIELD_GLSL
#define ORVIK_LIB_TURBID_FIELD_GLSL

#include "lib/inverse_trig.glsl"

const uint kTurbidFieldMaxDepth = 10u;
const uint kTurbidFieldNoParent = 0xFFFFFFFFu;
const uint kTurbidFieldBinCount = 32u;

// Whether q x extent exceeds scaled, exactly, for q below 2^11.
bool morton_product_exceeds(uint q, float extent, float scaled) {
    float high = uintBitsToFloat(floatBitsToUint(extent) & 0xFFFFF000u);
    precise float low = extent - high;
    precise float rest = scaled - float(q) * high;
    precise float low_product = float(q) * low;
    return rest < low_product;
}

// Grid coordinate 0 to 1023 of one axis.
uint morton_axis(float position, float lo, float hi) {
    precise float extent = hi - lo;
    precise float offset = position - lo;
    if (!(extent > 0.0)) return 0u;
    float t = offset / extent;
    if (!(t >= 0.0)) return 0u;
    if (t >= 1.0 || isinf(extent)) return t >= 1.0 ? 1023u : 0u;
    precise float scaled = offset * 1024.0;
    uint q = min(uint(t * 1024.0), 1023u);
    if (isinf(scaled)) return q;
    while (q > 0u && morton_product_exceeds(q, extent, scaled)) --q;
    while (q < 1023u && !morton_product_exceeds(q + 1u, extent, scaled)) ++q;
    return q;
}

// The code of `levels` digits (4z + 2y + x, top level first); 30 bits at
// most.
uint morton_code_in_bounds(vec3 position, vec3 lo, vec3 hi, uint levels) {
    uvec3 q = uvec3(morton_axis(position.x, lo.x, hi.x), morton_axis(position.y, lo.y, hi.y),
                    morton_axis(position.z, lo.z, hi.z));
    uint code = 0u;
    for (uint l = 0u; l < levels; ++l) {
        uint bit = 9u - l;
        code = code * 8u + 4u * ((q.z >> bit) & 1u) + 2u * ((q.y >> bit) & 1u) + ((q.x >> bit) & 1u);
    }
    return code;
}

// The bin of a normal folded into the upper hemisphere; 0xFFFFFFFF for a
// zero or non-finite normal (the host refuses those).
uint turbid_field_orientation_bin(vec3 normal) {
    vec3 n = normal.z < 0.0 ? -normal : normal;
    // -0 becomes +0, as the host's adding of +0 does (a compiler may drop an
    // added 0): the fold of (0, 0, -1) must have azimuth 0, not pi.
    if (n.x == 0.0) n.x = 0.0;
    if (n.y == 0.0) n.y = 0.0;
    float length = sqrt(dot(n, n));
    if (!(length > 0.0) || isinf(length)) return 0xFFFFFFFFu;
    float theta = precise_acos(clamp(n.z / length, 0.0, 1.0));
    float phi = precise_atan2(n.y, n.x);
    if (phi < 0.0) phi += 2.0 * kPiF;
    uint zenith = min(uint(theta / (kPiF / 2.0) * 4.0), 3u);
    uint azimuth = min(uint(phi / (2.0 * kPiF) * 8.0), 7u);
    return zenith * 8u + azimuth;
}

const uint kTurbidFieldNoBin = 0xFFFFFFFFu;
const float kTurbidFieldRingCosines[4] = float[](0.98078525, 0.8314696, 0.55557024, 0.19509032);
const float kTurbidFieldSectorCosines[2] = float[](0.9238795, 0.38268343);

// The cosine between a folded normal and the centre direction of a bin.
float turbid_field_bin_cosine(vec3 folded, uint bin) {
    uint ring = bin / 8u;
    uint sector = bin % 8u;
    float cos_theta = kTurbidFieldRingCosines[ring];
    float sin_theta = kTurbidFieldRingCosines[3u - ring];
    bool steep = sector == 1u || sector == 2u || sector == 5u || sector == 6u;
    float near = kTurbidFieldSectorCosines[0];
    float far = kTurbidFieldSectorCosines[1];
    float cos_phi = (sector >= 2u && sector <= 5u ? -1.0 : 1.0) * (steep ? far : near);
    float sin_phi = (sector >= 4u ? -1.0 : 1.0) * (steep ? near : far);
    precise float x = sin_theta * cos_phi;
    precise float y = sin_theta * sin_phi;
    precise float cosine = (folded.x * x + folded.y * y) + folded.z * cos_theta;
    return cosine;
}

#ifdef ORVIK_TURBID_FIELD_TABLES
// The includer declares the field's device records: `turbid_field_cells`
// (uint, six words a cell: path low, path high, parent, owner, depth,
// samples), `turbid_field_bounds` (vec4, two an owner: min and first cell,
// max and end cell) and `turbid_field_bins` (float, eight words a bin, the
// leaf area first). Cells of an owner lie in pre-order, paths ascending.

// A cell's path left-aligned on ten levels; above every code for a depth
// the tree cannot hold.
uint turbid_field_aligned_path(uint cell) {
    uint depth = turbid_field_cells[6u * cell + 4u];
    if (depth > kTurbidFieldMaxDepth) return 0xFFFFFFFFu;
    return turbid_field_cells[6u * cell] << (3u * (kTurbidFieldMaxDepth - depth));
}

// The deepest cell of the owner cells first .. end - 1 whose path is the
// code at its depth: the last cell not past the code, walked up to the first
// ancestor that holds the point.
uint deepest_turbid_field_cell(uint first, uint end, uint code) {
    uint lo = first + 1u;
    uint hi = end;
    while (lo < hi) {
        uint mid = lo + (hi - lo) / 2u;
        if (code < turbid_field_aligned_path(mid)) {
            hi = mid;
        } else {
            lo = mid + 1u;
        }
    }
    uint cell = lo - 1u;
    while (cell != first) {
        uint depth = turbid_field_cells[6u * cell + 4u];
        if (depth <= kTurbidFieldMaxDepth &&
            turbid_field_cells[6u * cell] == code >> (3u * (kTurbidFieldMaxDepth - depth))) {
            break;
        }
        // A parent lies before its child; anything else is no tree.
        uint parent = turbid_field_cells[6u * cell + 2u];
        cell = parent >= first && parent < cell ? parent : first;
    }
    return cell;
}

// Whether the bin of the cell holds leaf area (zero, negative or NaN does
// not).
bool turbid_field_bin_populated(uint cell, uint bin) {
    return turbid_field_bins[8u * (cell * kTurbidFieldBinCount + bin)] > 0.0;
}

// The populated bin of the cell whose centre lies nearest the normal, the
// first on ties; kTurbidFieldNoBin for none or a zero normal.
uint nearest_populated_turbid_field_bin(uint cell, vec3 normal) {
    if (!(dot(normal, normal) > 0.0)) return kTurbidFieldNoBin;
    vec3 folded = normal.z < 0.0 ? -normal : normal;
    uint best = kTurbidFieldNoBin;
    float best_cosine = 0.0;
    for (uint b = 0u; b < kTurbidFieldBinCount; ++b) {
        if (!turbid_field_bin_populated(cell, b)) continue;
        float cosine = turbid_field_bin_cosine(folded, b);
        if (best == kTurbidFieldNoBin || cosine > best_cosine) {
            best = b;
            best_cosine = cosine;
        }
    }
    return best;
}

// The cell and bin whose source a leaf collision of the owner reads (cells
// below cell_count): the normal's bin in the deepest cell around the point
// or in its nearest ancestor with leaf area there, else the root's
// populated bin nearest in direction. Bin kTurbidFieldNoBin where the host
// refuses: a zero normal, an owner without cells or without leaf area.
uvec2 turbid_field_source_bin(uint owner, vec3 position, vec3 normal, uint cell_count) {
    vec4 lo = turbid_field_bounds[2u * owner];
    vec4 hi = turbid_field_bounds[2u * owner + 1u];
    uint first = uint(lo.w);
    uint end = min(uint(hi.w), cell_count);
    if (first >= end) return uvec2(0u, kTurbidFieldNoBin);
    uint code = morton_code_in_bounds(position, lo.xyz, hi.xyz, kTurbidFieldMaxDepth);
    uint cell = deepest_turbid_field_cell(first, end, code);
    uint bin = turbid_field_orientation_bin(normal);
    if (bin >= kTurbidFieldBinCount) return uvec2(cell, kTurbidFieldNoBin);
    while (cell < cell_count && !turbid_field_bin_populated(cell, bin)) {
        uint parent = turbid_field_cells[6u * cell + 2u];
        cell = parent < cell ? parent : kTurbidFieldNoParent;
    }
    if (cell >= cell_count) {
        cell = first;
        bin = nearest_populated_turbid_field_bin(first, normal);
    }
    return uvec2(cell, bin);
}
#endif

// The positions compared by pair p of a sort step, low before high.
uvec2 turbid_field_sort_pair(uint pair, uint step) {
    uint block_log2 = step >> 8;
    uint distance_log2 = step & 0xFFu;
    if (distance_log2 + 1u == block_log2) {
        uint half_block = 1u << distance_log2;
        uint base = (pair >> distance_log2) << block_log2;
        uint offset = pair & (half_block - 1u);
        return uvec2(base + offset, base + (2u * half_block - 1u - offset));
    }
    uint distance = 1u << distance_log2;
    uint low = ((pair >> distance_log2) << (distance_log2 + 1u)) + (pair & (distance - 1u));
    return uvec2(low, low + distance);
}

#endif
