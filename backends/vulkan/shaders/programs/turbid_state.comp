// The per-group moments of selected fields of a resident Turbid state: one
// invocation per (group, field) record walks the group's samples in order,
// as the host group reduction does (turbid/state_reduction.cpp),
// with compensated float sums in place of its doubles, over weights and
// values scaled by powers of two to at most 1 (exactly, but where a value
// is so much smaller than the group's largest that it underflows), so that
// no square or sum leaves the float range; the host scales back in double.
#version 460
#extension GL_GOOGLE_include_directive : require

#include "shared/turbid_kernel_records.h"

layout(local_size_x = TURBID_KERNEL_GROUP) in;

layout(std430, binding = 0) readonly buffer Values { float values[]; };
layout(std430, binding = 1) readonly buffer Convergence { uint convergence[]; };
layout(std430, binding = 2) readonly buffer Offsets { uvec2 group_offsets[]; };  // u64 as (low, high)
layout(std430, binding = 3) readonly buffer Fields { uint field_codes[]; };
layout(std430, binding = 4) writeonly buffer Results { TurbidStateResultRecord results[]; };
layout(push_constant) uniform Push { TurbidStatePushConstants push; };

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

// The exponent e of the power of two 2^e at or above |x|, 0 for 0.
int scale_exponent(float x) {
    int e;
    frexp(abs(x), e);
    return x == 0.0 ? 0 : e;
}

void main() {
    uint group_index = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    uint record = group_index * TURBID_KERNEL_GROUP + gl_LocalInvocationID.x;
    uint fields = push.field_count;
    if (fields == 0u || record / fields >= push.group_count) return;
    uint g = record / fields;
    uint field = field_codes[record % fields];
    uint n = push.sample_count;
    // Offsets past 2^32 samples cannot be addressed here: clamp to the state.
    uint begin = group_offsets[g].y != 0u ? n : min(group_offsets[g].x, n);
    uint end = group_offsets[g + 1u].y != 0u ? n : min(group_offsets[g + 1u].x, n);
    end = max(begin, end);

    TurbidStateResultRecord r;
    r.leaf_area = 0.0;
    r.mean = 0.0;
    r.sunlit_mean = 0.0;
    r.shaded_mean = 0.0;
    r.second_moment = 0.0;
    r.support = end - begin;
    r.converged = 0u;
    r.p_sun = 0.0;
    r.weight_exponent = 0;
    r.value_exponent = 0;
    if (begin < end && field < 15u) {
        float largest_weight = 0.0;
        float largest_value = 0.0;
        for (uint s = begin; s < end; ++s) {
            largest_weight = max(largest_weight, abs(values[TURBID_STATE_PLANE_WEIGHT * n + s]));
            largest_value = max(largest_value, abs(values[(TURBID_STATE_PLANE_SUNLIT + field) * n + s]));
            largest_value = max(largest_value, abs(values[(TURBID_STATE_PLANE_SHADED + field) * n + s]));
        }
        int we = scale_exponent(largest_weight);
        int ve = scale_exponent(largest_value);
        r.weight_exponent = we;
        r.value_exponent = ve;
        CompensatedSum area = CompensatedSum(0.0, 0.0);
        for (uint s = begin; s < end; ++s) {
            add_to(area, ldexp(values[TURBID_STATE_PLANE_WEIGHT * n + s], -we));
            if ((convergence[s] & TURBID_STATE_CONVERGED_BOTH) == TURBID_STATE_CONVERGED_BOTH) r.converged += 1u;
        }
        float a = total(area);
        // A group whose samples weigh nothing has nothing to weight by: its
        // record stays 0 rather than being divided by that area.
        if (a <= 0.0) {
            results[record] = r;
            return;
        }
        CompensatedSum p_mean = CompensatedSum(0.0, 0.0);
        CompensatedSum mean = CompensatedSum(0.0, 0.0);
        CompensatedSum sunlit = CompensatedSum(0.0, 0.0);
        CompensatedSum shaded = CompensatedSum(0.0, 0.0);
        CompensatedSum second = CompensatedSum(0.0, 0.0);
        for (uint s = begin; s < end; ++s) {
            precise float t = ldexp(values[TURBID_STATE_PLANE_WEIGHT * n + s], -we) / a;
            precise float p = values[TURBID_STATE_PLANE_P_SUN * n + s];
            precise float x_sun = ldexp(values[(TURBID_STATE_PLANE_SUNLIT + field) * n + s], -ve);
            precise float x_shade = ldexp(values[(TURBID_STATE_PLANE_SHADED + field) * n + s], -ve);
            add_to(p_mean, t * p);
            add_to(mean, (x_sun * p + x_shade * (1.0 - p)) * t);
            add_to(sunlit, t * p * x_sun);
            add_to(shaded, t * (1.0 - p) * x_shade);
            add_to(second, (x_shade * (x_shade * (1.0 - p)) + x_sun * (x_sun * p)) * t);
        }
        float pm = total(p_mean);
        r.leaf_area = a;
        r.p_sun = pm;
        r.mean = total(mean);
        // A group wholly on one side has no other side to condition on.
        r.sunlit_mean = pm > 0.0 ? total(sunlit) / pm : total(sunlit);
        r.shaded_mean = pm < 1.0 ? total(shaded) / (1.0 - pm) : total(shaded);
        r.second_moment = total(second);
    }
    results[record] = r;
}
