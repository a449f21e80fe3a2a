// A stand-in for turbid_physiology_assemble.spv that solves nothing and
// reports what specialization constant 0 asks for, so that the host's
// checks of the convergence and formulation words can be seen to act.
#version 460
#extension GL_GOOGLE_include_directive : require

#include "shared/turbid_physiology_records.h"

layout(local_size_x = TURBID_PHYSIOLOGY_GROUP) in;

layout(std430, binding = TURBID_PHYSIOLOGY_BINDING_OWNERS) readonly buffer Owners { TurbidPhysiologyOwnerRecord owners[]; };
layout(std430, binding = TURBID_PHYSIOLOGY_BINDING_CONVERGENCE) writeonly buffer Convergence { uint convergence[]; };
layout(std430, binding = TURBID_PHYSIOLOGY_BINDING_FORMULATION) writeonly buffer Formulation { int formulation[]; };
layout(push_constant) uniform Push { TurbidPhysiologyPushConstants push; };

// 0: every sample converged, each owner's formulation as requested;
// 1: the last sample's shaded leaf not converged; 2: no sample converged;
// 3: the other formulation reported; 4: no formulation reported.
layout(constant_id = 0) const uint kMode = 0u;

void main() {
    uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    uint i = group * TURBID_PHYSIOLOGY_GROUP + gl_LocalInvocationID.x;
    if (i < push.n_owners && kMode != 4u) {
        int requested = int(owners[i].formulation);
        formulation[i] = kMode == 3u ? 1 - requested : requested;
    }
    if (i >= push.n_samples) return;
    uint word = 3u;
    if (kMode == 2u || (kMode == 1u && i == push.n_samples - 1u)) word = kMode == 1u ? 1u : 0u;
    convergence[i] = word;
}
