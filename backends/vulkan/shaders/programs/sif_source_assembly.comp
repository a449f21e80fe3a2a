// SIF source assembly: per-sample source spectra reduced into per-instance
// spatial, orientation and joint fields, in four stages (shared/sif_records.h).
//
// Stage 0 counts the used samples with atomic additions, so the counts are
// exact. The later stages give each output entry to one invocation, which
// walks its instance's samples in index order and sums the matching ones
// with a compensated sum: the order and nearly the precision of the CPU
// executor's double sums, without double-precision support on the device.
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
layout(std430, binding = SIF_ASSEMBLY_BINDING_JOINT) writeonly buffer Joint { float joint_field[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_DIRECT_JOINT) writeonly buffer DirectJoint {
    float direct_joint_field[];
};
layout(std430, binding = SIF_ASSEMBLY_BINDING_MEAN) buffer Mean { float mean[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_DIRECT_MEAN) buffer DirectMean { float direct_mean[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_SPATIAL_COUNTS) buffer SpatialCounts { uint spatial_counts[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_ORIENTATION_COUNTS) buffer OrientationCounts {
    uint orientation_counts[];
};
layout(std430, binding = SIF_ASSEMBLY_BINDING_JOINT_COUNTS) buffer JointCounts { uint joint_counts[]; };
layout(std430, binding = SIF_ASSEMBLY_BINDING_ACCEPTED) buffer Accepted { uint accepted[]; };

layout(push_constant) uniform Push { SifAssemblyPushConstants pc; };

// Cell and orientation bin of a sample; both -1 when it is not used.
struct SampleBin {
    int cell;
    int bin;
};

SampleBin sample_bin(int u, int s) {
    SampleBin none = SampleBin(-1, -1);
    int index[3];
    for (int a = 0; a < 3; ++a) {
        float lo = bounds_min[3 * u + a];
        precise float offset = positions[3 * s + a] - lo;
        precise float range = bounds_max[3 * u + a] - lo;
        index[a] = uniform_bin_index(offset, range, grid_dims[3 * u + a]);
        if (index[a] < 0) return none;
    }
    int gx = grid_dims[3 * u];
    int gy = grid_dims[3 * u + 1];
    int cell = index[0] + gx * (index[1] + gy * index[2]);
    vec3 n = vec3(normals[3 * s], normals[3 * s + 1], normals[3 * s + 2]);
    precise float length2 = n.x * n.x + n.y * n.y + n.z * n.z;
    float length = sqrt(length2);
    if (!(length > 0.0)) return none;
    precise vec3 unit = vec3(n.x / length, n.y / length, n.z / length);
    return SampleBin(cell, sif_orientation_bin(unit, pc.theta_bins, pc.phi_bins));
}

// A compensated (Neumaier) running sum.
struct Sum {
    float value;
    float error;
};

Sum sum_add(Sum sum, float v) {
    precise float t = sum.value + v;
    precise float lost = abs(sum.value) >= abs(v) ? (sum.value - t) + v : (v - t) + sum.value;
    precise float error = sum.error + lost;
    return Sum(t, error);
}

float sum_mean(Sum sum, uint count) {
    precise float total = sum.value + sum.error;
    return total / float(count);
}

// What one item of a stage reads: instance u's used samples in [first,
// last) that fall into `cell` and `bin` (-1: any), band b, and how many
// there are.
struct Walk {
    int u;
    int first;
    int last;
    int cell;
    int bin;
    int b;
    uint count;
};

// Walks the samples in index order: stage 0 counts each used sample, the
// other stages sum the source and the direct source of the matching ones.
// The only site of the binning, which the device compiler inlines.
void walk_samples(Walk w, out Sum value, out Sum direct) {
    value = Sum(0.0, 0.0);
    direct = Sum(0.0, 0.0);
    uint bins = uint(pc.theta_bins * pc.phi_bins);
    int cells = grid_dims[3 * w.u] * grid_dims[3 * w.u + 1] * grid_dims[3 * w.u + 2];
    for (int s = w.first; s < w.last; ++s) {
        if (instance_ids[s] != w.u) continue;
        SampleBin at = sample_bin(w.u, s);
        if (at.cell < 0 || at.cell >= cells || at.bin < 0) continue;
        if (pc.stage == SIF_STAGE_COUNT) {
            uint spatial = uint(w.u) * uint(pc.cell_stride) + uint(at.cell);
            atomicAdd(spatial_counts[spatial], 1u);
            atomicAdd(orientation_counts[uint(w.u) * bins + uint(at.bin)], 1u);
            atomicAdd(joint_counts[spatial * bins + uint(at.bin)], 1u);
            atomicAdd(accepted[w.u], 1u);
            continue;
        }
        if ((w.cell >= 0 && at.cell != w.cell) || (w.bin >= 0 && at.bin != w.bin)) continue;
        uint k = uint(w.b) * uint(pc.n_samples) + uint(s);
        value = sum_add(value, source[k]);
        direct = sum_add(direct, direct_source[k]);
    }
}

void main() {
    uint bands = uint(pc.n_bands);
    uint bins = uint(pc.theta_bins * pc.phi_bins);
    uint cells = uint(pc.n_instances) * uint(pc.cell_stride);
    uint items = uint(pc.n_samples);
    if (pc.stage == SIF_STAGE_SPATIAL) items = cells * bands;
    if (pc.stage == SIF_STAGE_ORIENTATION) items = uint(pc.n_instances) * bins * bands;
    if (pc.stage == SIF_STAGE_JOINT) items = cells * bins * bands;
    uint stride = gl_NumWorkGroups.x * SIF_GROUP;
    for (uint item = gl_GlobalInvocationID.x; item < items; item += stride) {
        // Item coordinates: stage 1 (u, r, b), stage 2 (u, o, b), stage 3
        // (u, r, o, b); stage 0 the sample alone.
        Walk w = Walk(0, 0, pc.n_samples, -1, -1, int(item % bands), 0u);
        uint entry = item / bands;
        uint cell_index = entry;
        uint bin_index = 0u;
        if (pc.stage == SIF_STAGE_COUNT) {
            w = Walk(instance_ids[item], int(item), int(item) + 1, -1, -1, 0, 1u);
        } else if (pc.stage == SIF_STAGE_SPATIAL) {
            w.cell = int(entry % uint(pc.cell_stride));
            w.u = int(entry / uint(pc.cell_stride));
            w.count = spatial_counts[entry];
        } else if (pc.stage == SIF_STAGE_ORIENTATION) {
            bin_index = entry;
            w.bin = int(entry % bins);
            w.u = int(entry / bins);
            w.count = orientation_counts[entry];
        } else {
            cell_index = entry / bins;
            w.bin = int(entry % bins);
            w.cell = int(cell_index % uint(pc.cell_stride));
            w.u = int(cell_index / uint(pc.cell_stride));
            bin_index = uint(w.u) * bins + uint(w.bin);
            w.count = joint_counts[entry];
        }
        uint at_mean = uint(w.u) * bands + uint(w.b);
        // Cell 0 of stage 1 first sums the whole instance: the instance
        // means are the fallback of every empty entry of the later stages.
        bool means = pc.stage == SIF_STAGE_SPATIAL && w.cell == 0;
        for (int pass = means ? 0 : 1; pass < 2; ++pass) {
            Walk walk = w;
            if (pass == 0) {
                walk.cell = -1;
                walk.count = accepted[w.u];
            }
            if (walk.count == 0u) continue;
            Sum value;
            Sum direct;
            walk_samples(walk, value, direct);
            if (pc.stage == SIF_STAGE_COUNT) continue;
            if (pass == 0) {
                mean[at_mean] = sum_mean(value, walk.count);
                direct_mean[at_mean] = sum_mean(direct, walk.count);
            } else if (pc.stage == SIF_STAGE_SPATIAL) {
                spatial_field[item] = sum_mean(value, walk.count);
            } else if (pc.stage == SIF_STAGE_ORIENTATION) {
                orientation_field[item] = sum_mean(value, walk.count);
            } else {
                joint_field[item] = sum_mean(value, walk.count);
                direct_joint_field[item] = sum_mean(direct, walk.count);
            }
        }
        // Empty entries take the instance means, which stage 1 wrote (0
        // for an instance without used samples).
        if (pc.stage == SIF_STAGE_ORIENTATION) {
            if (w.count == 0u) orientation_field[item] = mean[at_mean];
            // The empty cells o, o + bins, ... of the instance.
            for (uint r = uint(w.bin); r < uint(pc.cell_stride); r += bins) {
                uint c = uint(w.u) * uint(pc.cell_stride) + r;
                if (spatial_counts[c] == 0u) spatial_field[c * bands + uint(w.b)] = mean[at_mean];
            }
        } else if (pc.stage == SIF_STAGE_JOINT && w.count == 0u) {
            joint_field[item] = sif_separable_joint(orientation_field[bin_index * bands + uint(w.b)],
                                                    spatial_field[cell_index * bands + uint(w.b)], mean[at_mean]);
            direct_joint_field[item] = direct_mean[at_mean];
        }
    }
}
