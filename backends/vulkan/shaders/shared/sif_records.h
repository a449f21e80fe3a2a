// The push blocks and bindings of the three SIF programs:
// mesh_sif_source_assembly.spv, sif_source_assembly.spv and sif_process.spv.
// Read by C++ and GLSL alike (core/device/shared_record.h).
//
// Every program runs workgroups of SIF_GROUP invocations over a linear
// range of items and strides by the whole dispatch, so a range wider than
// the device's workgroup limit along x is still covered.
#ifndef ORVIK_SHADERS_SHARED_SIF_RECORDS_H
#define ORVIK_SHADERS_SHARED_SIF_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan {
using glsl::uint;
#endif

#define SIF_GROUP 128

#define MESH_SIF_BINDING_COUNT 8
#define MESH_SIF_BINDING_MATERIAL_SLOTS 0
#define MESH_SIF_BINDING_PHI_F 1
#define MESH_SIF_BINDING_APAR_TOP 2
#define MESH_SIF_BINDING_APAR_BOTTOM 3
#define MESH_SIF_BINDING_FORWARD 4
#define MESH_SIF_BINDING_BACKWARD 5
#define MESH_SIF_BINDING_NORMAL_SOURCE 6
#define MESH_SIF_BINDING_REVERSE_SOURCE 7

#define SIF_ASSEMBLY_BINDING_COUNT 18
#define SIF_ASSEMBLY_BINDING_POSITIONS 0
#define SIF_ASSEMBLY_BINDING_NORMALS 1
#define SIF_ASSEMBLY_BINDING_INSTANCE_IDS 2
#define SIF_ASSEMBLY_BINDING_GRID_DIMS 3
#define SIF_ASSEMBLY_BINDING_SOURCE 4
#define SIF_ASSEMBLY_BINDING_DIRECT_SOURCE 5
#define SIF_ASSEMBLY_BINDING_BOUNDS_MIN 6
#define SIF_ASSEMBLY_BINDING_BOUNDS_MAX 7
#define SIF_ASSEMBLY_BINDING_SPATIAL 8
#define SIF_ASSEMBLY_BINDING_ORIENTATION 9
#define SIF_ASSEMBLY_BINDING_JOINT 10
#define SIF_ASSEMBLY_BINDING_DIRECT_JOINT 11
// Device-only working arrays (sif_source_assembly.comp tells their layout).
#define SIF_ASSEMBLY_BINDING_MEAN 12
#define SIF_ASSEMBLY_BINDING_SORTED 13
#define SIF_ASSEMBLY_BINDING_SPATIAL_COUNTS 14
#define SIF_ASSEMBLY_BINDING_ORIENTATION_COUNTS 15
#define SIF_ASSEMBLY_BINDING_JOINT_COUNTS 16
#define SIF_ASSEMBLY_BINDING_ACCEPTED 17

// The four stages of the source assembly, each dispatched over its own
// item count (samples; instance x cell x band; instance x bin x band;
// instance x cell x bin x band) and striding over the work it does: the
// counts, the sort of the samples by bucket, the sums of the non-empty
// entries, the fallbacks of the empty ones.
#define SIF_STAGE_COUNT 0
#define SIF_STAGE_SORT 1
#define SIF_STAGE_SUM 2
#define SIF_STAGE_FILL 3

#define SIF_PROCESS_BINDING_COUNT 13
#define SIF_PROCESS_BINDING_ABSORBED_TOP 0
#define SIF_PROCESS_BINDING_ABSORBED_BOTTOM 1
#define SIF_PROCESS_BINDING_SELECTED_TOP 2
#define SIF_PROCESS_BINDING_SELECTED_BOTTOM 3
#define SIF_PROCESS_BINDING_PARTITION_VALID 4
#define SIF_PROCESS_BINDING_MATERIAL_IDS 5
#define SIF_PROCESS_BINDING_MATERIAL_PHI_F 6
#define SIF_PROCESS_BINDING_SELECTED_BANDS 7
#define SIF_PROCESS_BINDING_ELEMENT_PHI_F 8
#define SIF_PROCESS_BINDING_PHI_F 9
#define SIF_PROCESS_BINDING_OUT_TOP 10
#define SIF_PROCESS_BINDING_OUT_BOTTOM 11
#define SIF_PROCESS_BINDING_PARTITION 12

struct MeshSifAssemblyPushConstants {
    int n_elements;
    int n_materials;
    int n_excitation_bands;
    int n_emission_bands;
};

struct SifAssemblyPushConstants {
    uint stage;
    int n_instances;
    int n_samples;
    int n_bands;
    int cell_stride;
    int theta_bins;
    int phi_bins;
};

struct SifProcessPushConstants {
    int n_elements;
    int n_bands;
    int selected_band_count;
    uint has_element_phi_f;
    uint has_selection;
};

#ifdef __cplusplus
static_assert(sizeof(MeshSifAssemblyPushConstants) == 16);
static_assert(sizeof(SifAssemblyPushConstants) == 28);
static_assert(sizeof(SifProcessPushConstants) == 20);
}  // namespace orvik::vulkan
#endif

#endif
