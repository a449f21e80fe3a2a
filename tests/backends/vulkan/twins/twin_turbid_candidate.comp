#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "turbid_twin_records.h"

TWIN_TABLES(TurbidCandidateCase, TurbidCandidateResult)
layout(std430, binding = 2) readonly buffer Boundary { vec4 boundary_vertices[]; };

#define CLOSED_BOUNDARY_VERTEX(k, j) boundary_vertices[3u * (k) + (j)].xyz
#include "lib/closed_boundary.glsl"
#include "lib/turbid_candidate.glsl"

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    TurbidCandidateCase c = cases[i];
    for (uint d = 0u; d < 5u; ++d) {
        uint x = sobol_coordinate(d, c.index);
        uint s = scramble_sobol_coordinate(x, c.key, d == kTurbidSobolAzimuth ? kTurbidScrambleAzimuth : d);
        results[i].sobol[d] = x;
        results[i].scrambled[d] = s;
        results[i].unit[d] = turbid_unit_value(s);
    }
    results[i].cdf = leaf_angle_cdf_q32(c.distribution, c.angle);
    results[i].sine = cordic_sin_q30(int(c.angle >> 2));
    results[i].hash = lowbias32(c.key ^ c.index);
    results[i].inside = closed_boundary_contains(c.triangle_count, c.point.xyz, c.orientation) ? 1u : 0u;
    results[i].normal = vec4(sample_candidate_leaf_normal(c.distribution, c.index, c.key), 0.0);
    TurbidCandidateStream stream;
    stream.triangle_count = c.triangle_count;
    stream.closed_orientation = c.orientation;
    stream.bounds_min = c.bounds_min.xyz;
    stream.bounds_max = c.bounds_max.xyz;
    stream.leaf_angle_distribution = c.distribution;
    stream.stream_key = c.key;
    TurbidSamplingCandidate candidate = turbid_sampling_candidates(stream, c.index, 0u);
    results[i].status = candidate.status;
    results[i].candidate_index = candidate.candidate_index;
    results[i].position = vec4(candidate.position, 0.0);
    results[i].candidate_normal = vec4(candidate.normal, 0.0);
}
