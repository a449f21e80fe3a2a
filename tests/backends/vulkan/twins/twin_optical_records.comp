#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "shared/optical_records.h"

// Each record's fields, written back as words in declaration order.
struct OpticalRecords {
    OpticalMeshRecord mesh;
    OpticalInstanceRecord instance;
    BackwardOpticalMaterialRecord material;
};

struct OpticalRecordWords {
    uint words[36];
};

TWIN_TABLES(OpticalRecords, OpticalRecordWords)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    OpticalRecords r = cases[i];
    uint w[36];
    w[0] = uint(r.mesh.first_vertex);
    w[1] = uint(r.mesh.first_normal);
    w[2] = uint(r.mesh.first_triangle);
    w[3] = uint(r.mesh.material_id);
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 4; ++j) w[4 + 4 * k + j] = floatBitsToUint(r.instance.normal_rows[k][j]);
    }
    w[16] = r.instance.mesh_id;
    for (int k = 0; k < 3; ++k) w[17 + k] = r.instance.unused[k];
    w[20] = uint(r.material.type);
    w[21] = uint(r.material.spectral_offset);
    w[22] = uint(r.material.parameter_slot_count);
    w[23] = uint(r.material.closure_index);
    for (int k = 0; k < 8; ++k) w[24 + k] = floatBitsToUint(r.material.params[k]);
    w[32] = r.material.surface_model_id;
    for (int k = 0; k < 3; ++k) w[33 + k] = r.material.unused[k];
    results[i].words = w;
}
