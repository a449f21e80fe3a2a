// The resident Turbid static physiology: one pass over the samples of a
// resident radiation state. Each sample keeps its radiation fields, takes
// its owner's leaf temperatures and, for an active owner, the leaf
// photosynthesis of its sunlit and its shaded leaf, as the CPU stage does
// (backends/cpu/processes/turbid_static_physiology.cpp). The first n_owners
// invocations also report the formulation they apply to their owner.
#version 460
#extension GL_GOOGLE_include_directive : require

#include "shared/turbid_physiology_records.h"
#include "shared/turbid_kernel_records.h"
#include "lib/leaf_photosynthesis.glsl"

layout(local_size_x = TURBID_PHYSIOLOGY_GROUP) in;

layout(std430, binding = TURBID_PHYSIOLOGY_BINDING_RADIATION) readonly buffer Radiation { float radiation[]; };
layout(std430, binding = TURBID_PHYSIOLOGY_BINDING_OWNER_OFFSETS) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, binding = TURBID_PHYSIOLOGY_BINDING_OWNERS) readonly buffer Owners { TurbidPhysiologyOwnerRecord owners[]; };
layout(std430, binding = TURBID_PHYSIOLOGY_BINDING_CO2) readonly buffer Co2 { float co2[]; };
layout(std430, binding = TURBID_PHYSIOLOGY_BINDING_RELATIVE_HUMIDITY) readonly buffer Humidity { float relative_humidity[]; };
layout(std430, binding = TURBID_PHYSIOLOGY_BINDING_PRESSURE) readonly buffer Pressure { float pressure[]; };
layout(std430, binding = TURBID_PHYSIOLOGY_BINDING_OXYGEN) readonly buffer Oxygen { float oxygen[]; };
layout(std430, binding = TURBID_PHYSIOLOGY_BINDING_VAPOR_PRESSURE) readonly buffer VaporPressure { float vapor_pressure[]; };
layout(std430, binding = TURBID_PHYSIOLOGY_BINDING_STATE) buffer State { float planes[]; };
layout(std430, binding = TURBID_PHYSIOLOGY_BINDING_CONVERGENCE) writeonly buffer Convergence { uint convergence[]; };
layout(std430, binding = TURBID_PHYSIOLOGY_BINDING_FORMULATION) writeonly buffer Formulation { int formulation[]; };
layout(push_constant) uniform Push { TurbidPhysiologyPushConstants push; };

// The domain's offsets rise from 0 to n_samples, below 2^31.
#include "lib/turbid_owner_offsets.glsl"

// Field planes within a side, in TurbidStateField order.
const uint kAbsorbedSwTop = 0u;
const uint kAbsorbedSwBottom = 1u;
const uint kAbsorbedSwDirect = 2u;
const uint kApar = 3u;
const uint kTemperature = 6u;
const uint kAn = 7u;
const uint kGs = 8u;
const uint kCi = 9u;
const uint kPhiF = 10u;
const uint kAparTotal = 14u;

uint plane_index(uint plane, uint s) { return plane * push.n_samples + s; }

LeafPhotosynthesisInput leaf_input(uint k, float apar, float temperature) {
    TurbidPhysiologyOwnerRecord o = owners[k];
    // The request's count, held to the range of a signed iteration count.
    int iterations = int(min(push.max_iterations, 0x7FFFFFFFu));
    return LeafPhotosynthesisInput(apar, temperature, co2[k], relative_humidity[k], o.vcmax25, o.jmax25, o.rd25,
                                   o.ball_berry_slope, o.ball_berry_intercept,
                                   o.fluorescent != 0u ? o.quantum_yield : 0.0, iterations, push.tolerance,
                                   o.formulation, pressure[k], oxygen[k], vapor_pressure[k]);
}

// Copies one side's radiation fields, sets its temperature and, for an
// active owner, solves its leaf; returns whether the side converged.
bool solve_side(uint first_plane, uint s, uint k, float temperature) {
    const uint carried[5] = uint[5](kAbsorbedSwTop, kAbsorbedSwBottom, kAbsorbedSwDirect, kApar, kAparTotal);
    for (int i = 0; i < 5; ++i) {
        uint at = plane_index(first_plane + carried[i], s);
        planes[at] = radiation[at];
    }
    planes[plane_index(first_plane + kTemperature, s)] = temperature;
    if (owners[k].active_flag == 0u) return true;
    LeafPhotosynthesisResult r = leaf_photosynthesis(leaf_input(k, radiation[plane_index(first_plane + kApar, s)],
                                                                temperature));
    planes[plane_index(first_plane + kAn, s)] = r.an;
    planes[plane_index(first_plane + kGs, s)] = r.gs;
    planes[plane_index(first_plane + kCi, s)] = r.ci;
    planes[plane_index(first_plane + kPhiF, s)] = r.phi_f;
    return r.converged != 0u;
}

void main() {
    uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    uint i = group * TURBID_PHYSIOLOGY_GROUP + gl_LocalInvocationID.x;
    if (i < push.n_owners) formulation[i] = owners[i].formulation != 0u ? 1 : 0;
    if (i >= push.n_samples) return;
    uint k = owner_of(i, push.n_owners);
    planes[plane_index(TURBID_STATE_PLANE_P_SUN, i)] = radiation[plane_index(TURBID_STATE_PLANE_P_SUN, i)];
    planes[plane_index(TURBID_STATE_PLANE_WEIGHT, i)] = radiation[plane_index(TURBID_STATE_PLANE_WEIGHT, i)];
    bool sunlit = solve_side(TURBID_STATE_PLANE_SUNLIT, i, k, owners[k].temperature_sunlit);
    bool shaded = solve_side(TURBID_STATE_PLANE_SHADED, i, k, owners[k].temperature_shaded);
    convergence[i] = (sunlit ? 1u : 0u) | (shaded ? 2u : 0u);
}
