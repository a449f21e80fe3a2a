// SIF source assembly: per-sample source spectra reduced into per-instance
// spatial, orientation and joint fields, in four stages (shared/sif_records.h):
//
// 0. per sample: its cell and orientation bin (the joint bucket of its
//    instance, or none), and the exact counts by atomic additions;
// 1. per instance, one invocation: the bucket offsets and a stable
//    counting sort of the instance's samples by bucket, so that each bucket
//    lists its samples in index order;
// 2. the sums of every non-empty entry (joint entries, spatial cells,
//    orientation bins, the instance totals) over the buckets they cover,
//    each a compensated sum that comes close to the CPU executor's double
//    sums without double-precision support on the device;
// 3. the fallbacks of the empty entries.
//
// Working arrays: the instance means and direct means (binding 12), the
// samples' buckets and the sorted samples (13), the instances' used-sample
// counts and the bucket cursors (17).
#version 460
#extension GL_GOOGLE_include_directive : require

#include "lib/sif_sources.glsl"
#include "lib/uniform_bins.glsl"
#include "shared/sif_records.h"

layout(local_size_x = SIF_GROUP) in;

layout(std430, binding = SIF_ASSEMBLY_BINDING_POSITIONS) readonly buffer Positions { float positions[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_NORMALS) readonly buffer Normals { float normals[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_INSTANCE_IDS) readonly buffer InstanceIds { int instance_ids[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_GRID_DIMS) readonly buffer GridDims { int grid_dims[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_SOURCE) readonly buffer Source { float source[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_DIRECT_SOURCE) readonly buffer DirectSource { float direct_source[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_BOUNDS_MIN) readonly buffer BoundsMin { float bounds_min[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_BOUNDS_MAX) readonly buffer BoundsMax { float bounds_max[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_SPATIAL) buffer Spatial { float spatial_field[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_ORIENTATION) buffer Orientation { float orientation_field[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_JOINT) buffer Joint { float joint_field[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_DIRECT_JOINT) buffer DirectJoint { float direct_joint_field[]; };
// [mean (instance, band) | direct mean (instance, band)]
layout(std430, binding = SIF_ASSEMBLY_BINDING_MEAN) buffer Means { float means[]; };
// [bucket of each sample | samples sorted by instance bucket]
layout(std430, binding = SIF_ASSEMBLY_BINDING_SORTED) buffer Sorted { int sorted[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_SPATIAL_COUNTS) buffer SpatialCounts { uint spatial_counts[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_ORIENTATION_COUNTS) buffer OrientationCounts {
    uint orientation_counts[];
};
layout(std430, binding = SIF_ASSEMBLY_BINDING_JOINT_COUNTS) buffer JointCounts { uint joint_counts[]; };
// [used samples of each instance | end of each bucket after the sort]
layout(std430, binding = SIF_ASSEMBLY_BINDING_ACCEPTED) buffer Cursors { uint cursors[]; };

layout(push_constant) uniform Push { SifAssemblyPushConstants pc; };

// The bucket cell x bins + bin of sample s in its instance u, or -1 when the
// sample lies outside the box or has no normal.
int sample_bucket(int u, int s, uint bins) {
    int index[3];
    for (int a = 0; a < 3; ++a) {
        float lo = bounds_min[3 * u + a];
        precise float offset = positions[3 * s + a] - lo;
        precise float range = bounds_max[3 * u + a] - lo;
        index[a] = uniform_bin_index(offset, range, grid_dims[3 * u + a]);
        if (index[a] < 0) return -1;
    }
    int cell = index[0] + grid_dims[3 * u] * (index[1] + grid_dims[3 * u + 1] * index[2]);
    vec3 n = vec3(normals[3 * s], normals[3 * s + 1], normals[3 * s + 2]);
    precise float length2 = n.x * n.x + n.y * n.y + n.z * n.z;
    float length = sqrt(length2);
    if (!(length > 0.0)) return -1;
    precise vec3 unit = vec3(n.x / length, n.y / length, n.z / length);
    return cell * int(bins) + sif_orientation_bin(unit, pc.theta_bins, pc.phi_bins);
}

// A compensated (Neumaier) running sum of the source and the direct source.
struct Sums {
    float value;
    float value_error;
    float direct;
    float direct_error;
};

float add_compensated(inout float sum, float v) {
    precise float t = sum + v;
    precise float lost = abs(sum) >= abs(v) ? (sum - t) + v : (v - t) + sum;
    sum = t;
    return lost;
}

// Adds band b of the samples of instance bucket `bucket` (global index), in
// index order.
Sums add_bucket(Sums sums, uint bucket, int b) {
    uint end = cursors[uint(pc.n_instances) + bucket];
    uint start = end - joint_counts[bucket];
    for (uint k = start; k < end; ++k) {
        uint at = uint(b) * uint(pc.n_samples) + uint(sorted[uint(pc.n_samples) + k]);
        precise float value_error = sums.value_error + add_compensated(sums.value, source[at]);
        precise float direct_error = sums.direct_error + add_compensated(sums.direct, direct_source[at]);
        sums.value_error = value_error;
        sums.direct_error = direct_error;
    }
    return sums;
}

float mean_of(float sum, float error, uint count) {
    precise float total = sum + error;
    return total / float(count);
}

void count_samples(uint bins, uint stride) {
    for (uint s = gl_GlobalInvocationID.x; s < uint(pc.n_samples); s += stride) {
        int u = instance_ids[s];
        int bucket = sample_bucket(u, int(s), bins);
        sorted[s] = bucket;
        if (bucket < 0) continue;
        uint cell = uint(u) * uint(pc.cell_stride) + uint(bucket) / bins;
        atomicAdd(spatial_counts[cell], 1u);
        atomicAdd(orientation_counts[uint(u) * bins + uint(bucket) % bins], 1u);
        atomicAdd(joint_counts[uint(u) * uint(pc.cell_stride) * bins + uint(bucket)], 1u);
        atomicAdd(cursors[u], 1u);
    }
}

// The instance's buckets laid out one after another from the instance's
// first sample position, then its samples placed in index order. One
// instance per workgroup, so that the instances' serial walks spread over
// the device's cores.
void sort_samples(uint bins) {
    if (gl_LocalInvocationID.x != 0u) return;
    uint buckets = uint(pc.cell_stride) * bins;
    for (uint u = gl_WorkGroupID.x; u < uint(pc.n_instances); u += gl_NumWorkGroups.x) {
        // Instances before u hold the used samples of lower ids.
        uint offset = 0u;
        for (uint v = 0u; v < u; ++v) offset += cursors[v];
        uint first = uint(pc.n_instances) + u * buckets;
        for (uint j = 0u; j < buckets; ++j) {
            cursors[first + j] = offset;
            offset += joint_counts[u * buckets + j];
        }
        for (int s = 0; s < pc.n_samples; ++s) {
            if (instance_ids[s] != int(u) || sorted[s] < 0) continue;
            uint at = first + uint(sorted[s]);
            sorted[uint(pc.n_samples) + cursors[at]] = s;
            cursors[at] += 1u;
        }
    }
}

void sum_entries(uint bins, uint stride) {
    uint bands = uint(pc.n_bands);
    uint cells = uint(pc.cell_stride);
    uint id = gl_GlobalInvocationID.x;
    Sums zero = Sums(0.0, 0.0, 0.0, 0.0);
    // Joint entries (instance, cell, bin, band).
    for (uint item = id; item < uint(pc.n_instances) * cells * bins * bands; item += stride) {
        uint bucket = item / bands;
        uint n = joint_counts[bucket];
        if (n == 0u) continue;
        Sums sums = add_bucket(zero, bucket, int(item % bands));
        joint_field[item] = mean_of(sums.value, sums.value_error, n);
        direct_joint_field[item] = mean_of(sums.direct, sums.direct_error, n);
    }
    // Spatial cells (instance, cell, band): the cell's buckets.
    for (uint item = id; item < uint(pc.n_instances) * cells * bands; item += stride) {
        uint cell = item / bands;
        uint n = spatial_counts[cell];
        if (n == 0u) continue;
        Sums sums = zero;
        for (uint o = 0u; o < bins; ++o) sums = add_bucket(sums, cell * bins + o, int(item % bands));
        spatial_field[item] = mean_of(sums.value, sums.value_error, n);
    }
    // Orientation bins (instance, bin, band): the bin's bucket in every cell.
    for (uint item = id; item < uint(pc.n_instances) * bins * bands; item += stride) {
        uint entry = item / bands;
        uint n = orientation_counts[entry];
        if (n == 0u) continue;
        uint u = entry / bins;
        Sums sums = zero;
        for (uint r = 0u; r < cells; ++r) sums = add_bucket(sums, (u * cells + r) * bins + entry % bins, int(item % bands));
        orientation_field[item] = mean_of(sums.value, sums.value_error, n);
    }
    // Instance means (instance, band): every bucket.
    for (uint item = id; item < uint(pc.n_instances) * bands; item += stride) {
        uint u = item / bands;
        uint n = cursors[u];
        if (n == 0u) continue;
        Sums sums = zero;
        for (uint j = 0u; j < cells * bins; ++j) sums = add_bucket(sums, u * cells * bins + j, int(item % bands));
        means[item] = mean_of(sums.value, sums.value_error, n);
        means[uint(pc.n_instances) * bands + item] = mean_of(sums.direct, sums.direct_error, n);
    }
}

// Empty entries take the instance means (0 for an instance without used
// samples); an empty joint entry the separable estimate from its cell and
// bin, each of them its mean or, when empty too, the instance mean.
void fill_empty_entries(uint bins, uint stride) {
    uint bands = uint(pc.n_bands);
    uint cells = uint(pc.cell_stride);
    for (uint item = gl_GlobalInvocationID.x; item < uint(pc.n_instances) * cells * bins * bands; item += stride) {
        uint b = item % bands;
        uint bucket = item / bands;
        uint o = bucket % bins;
        uint cell = bucket / bins;
        uint u = cell / cells;
        float mean = means[u * bands + b];
        bool empty_cell = spatial_counts[cell] == 0u;
        bool empty_bin = orientation_counts[u * bins + o] == 0u;
        float spatial = empty_cell ? mean : spatial_field[cell * bands + b];
        float orientation = empty_bin ? mean : orientation_field[(u * bins + o) * bands + b];
        if (joint_counts[bucket] == 0u) {
            joint_field[item] = sif_separable_joint(orientation, spatial, mean);
            direct_joint_field[item] = means[uint(pc.n_instances) * bands + u * bands + b];
        }
        // One writer per empty cell and per empty bin.
        if (empty_cell && o == 0u) spatial_field[cell * bands + b] = mean;
        if (empty_bin && cell % cells == 0u) orientation_field[(u * bins + o) * bands + b] = mean;
    }
}

void main() {
    uint bins = uint(pc.theta_bins * pc.phi_bins);
    uint stride = gl_NumWorkGroups.x * SIF_GROUP;
    if (pc.stage == SIF_STAGE_COUNT) {
        count_samples(bins, stride);
    } else if (pc.stage == SIF_STAGE_SORT) {
        sort_samples(bins);
    } else if (pc.stage == SIF_STAGE_SUM) {
        sum_entries(bins, stride);
    } else {
        fill_empty_entries(bins, stride);
    }
}
