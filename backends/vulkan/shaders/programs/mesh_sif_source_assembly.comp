// Mesh SIF source assembly: one item per (element, emission band), the
// fluorescence leaving both faces from the absorbed PAR of each excitation
// band and the element's material matrices, summed in band order.
#version 460
#extension GL_GOOGLE_include_directive : require

#include "lib/sif_sources.glsl"
#include "shared/sif_records.h"

layout(local_size_x = SIF_GROUP) in;

layout(std430, binding = MESH_SIF_BINDING_MATERIAL_SLOTS) readonly buffer Slots { int material_slots[]; };
layout(std430, binding = MESH_SIF_BINDING_PHI_F) readonly buffer PhiF { float phi_f[]; };
layout(std430, binding = MESH_SIF_BINDING_APAR_TOP) readonly buffer AparTop { float apar_top[]; };
layout(std430, binding = MESH_SIF_BINDING_APAR_BOTTOM) readonly buffer AparBottom { float apar_bottom[]; };
layout(std430, binding = MESH_SIF_BINDING_FORWARD) readonly buffer Forward { float forward_matrices[]; };
layout(std430, binding = MESH_SIF_BINDING_BACKWARD) readonly buffer Backward { float backward_matrices[]; };
layout(std430, binding = MESH_SIF_BINDING_NORMAL_SOURCE) writeonly buffer NormalSource { float normal_source[]; };
layout(std430, binding = MESH_SIF_BINDING_REVERSE_SOURCE) writeonly buffer ReverseSource { float reverse_source[]; };

layout(push_constant) uniform Push { MeshSifAssemblyPushConstants pc; };

void main() {
    uint items = uint(pc.n_elements) * uint(pc.n_emission_bands);
    uint stride = gl_NumWorkGroups.x * SIF_GROUP;
    for (uint item = gl_GlobalInvocationID.x; item < items; item += stride) {
        int i = int(item / uint(pc.n_emission_bands));
        int j = int(item % uint(pc.n_emission_bands));
        int m = material_slots[i];
        // A non-fluorescent element keeps the zeros it was given.
        if (m < 0) continue;
        int x = pc.n_excitation_bands;
        int base = (m * pc.n_emission_bands + j) * x;
        int a = i * x;
        SifSidedSource sum = SifSidedSource(0.0, 0.0);
        for (int k = 0; k < x; ++k) {
            sum = sif_sided_source_add(sum, forward_matrices[base + k], backward_matrices[base + k], apar_top[a + k],
                                       apar_bottom[a + k]);
        }
        precise float normal = sum.normal * phi_f[i];
        precise float reverse = sum.reverse * phi_f[i];
        normal_source[item] = normal;
        reverse_source[item] = reverse;
    }
}
