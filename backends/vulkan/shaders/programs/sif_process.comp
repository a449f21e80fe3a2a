// SIF process finalisation: one item per element, its fluorescence yield
// and, per selected band, the absorption that excites fluorescence and its
// share of the element's total absorption.
#version 460
#extension GL_GOOGLE_include_directive : require

#include "lib/sif_sources.glsl"
#include "shared/sif_records.h"

layout(local_size_x = SIF_GROUP) in;

layout(std430, binding = SIF_PROCESS_BINDING_ABSORBED_TOP) readonly buffer AbsorbedTop { float absorbed_top[]; };
layout(std430, binding = SIF_PROCESS_BINDING_ABSORBED_BOTTOM) readonly buffer AbsorbedBottom {
    float absorbed_bottom[];
};
layout(std430, binding = SIF_PROCESS_BINDING_SELECTED_TOP) readonly buffer SelectedTop { float selected_top[]; };
layout(std430, binding = SIF_PROCESS_BINDING_SELECTED_BOTTOM) readonly buffer SelectedBottom {
    float selected_bottom[];
};
layout(std430, binding = SIF_PROCESS_BINDING_PARTITION_VALID) readonly buffer PartitionValid {
    uint partition_valid[];
};
layout(std430, binding = SIF_PROCESS_BINDING_MATERIAL_IDS) readonly buffer MaterialIds { int material_ids[]; };
layout(std430, binding = SIF_PROCESS_BINDING_MATERIAL_PHI_F) readonly buffer MaterialPhiF { float material_phi_f[]; };
layout(std430, binding = SIF_PROCESS_BINDING_SELECTED_BANDS) readonly buffer SelectedBands { int selected_bands[]; };
layout(std430, binding = SIF_PROCESS_BINDING_ELEMENT_PHI_F) readonly buffer ElementPhiF { float element_phi_f[]; };
layout(std430, binding = SIF_PROCESS_BINDING_PHI_F) writeonly buffer PhiF { float phi_f[]; };
layout(std430, binding = SIF_PROCESS_BINDING_OUT_TOP) writeonly buffer OutTop { float out_top[]; };
layout(std430, binding = SIF_PROCESS_BINDING_OUT_BOTTOM) writeonly buffer OutBottom { float out_bottom[]; };
layout(std430, binding = SIF_PROCESS_BINDING_PARTITION) writeonly buffer Partition { float absorption_partition[]; };

layout(push_constant) uniform Push { SifProcessPushConstants pc; };

void main() {
    uint stride = gl_NumWorkGroups.x * SIF_GROUP;
    for (uint e = gl_GlobalInvocationID.x; e < uint(pc.n_elements); e += stride) {
        int i = int(e);
        int material = material_ids[i];
        if (pc.has_element_phi_f != 0u) {
            phi_f[i] = element_phi_f[i];
        } else {
            phi_f[i] = material < 0 ? 0.0 : material_phi_f[material];
        }
        bool selected = pc.has_selection != 0u && partition_valid[i] != 0u;
        for (int j = 0; j < pc.selected_band_count; ++j) {
            int k = i * pc.n_bands + selected_bands[j];
            int o = i * pc.selected_band_count + j;
            float top = selected ? selected_top[k] : absorbed_top[k];
            float bottom = selected ? selected_bottom[k] : absorbed_bottom[k];
            out_top[o] = top;
            out_bottom[o] = bottom;
            precise float total = absorbed_bottom[k] + absorbed_top[k];
            absorption_partition[o] = sif_absorption_partition(top, bottom, total, selected);
        }
    }
}
