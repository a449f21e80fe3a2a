// The push block, bindings and owner record of turbid_physiology_assemble.spv,
// the one pass that solves the sunlit and shaded leaf of every sample of a
// resident radiation state into a static-physiology state. Read by C++ and
// GLSL alike (core/device/shared_record.h).
//
// 128 invocations per workgroup, one per sample (and per owner, for the
// formulation words); the linear workgroup is id.y * num_workgroups.x + id.x.
#ifndef ORVIK_SHADERS_SHARED_TURBID_PHYSIOLOGY_RECORDS_H
#define ORVIK_SHADERS_SHARED_TURBID_PHYSIOLOGY_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
#include <cstddef>

namespace orvik::vulkan {
using glsl::uint;
#endif

#define TURBID_PHYSIOLOGY_GROUP 128
#define TURBID_PHYSIOLOGY_BINDING_COUNT 11

#define TURBID_PHYSIOLOGY_BINDING_RADIATION 0
#define TURBID_PHYSIOLOGY_BINDING_OWNER_OFFSETS 1
#define TURBID_PHYSIOLOGY_BINDING_OWNERS 2
#define TURBID_PHYSIOLOGY_BINDING_CO2 3
#define TURBID_PHYSIOLOGY_BINDING_RELATIVE_HUMIDITY 4
#define TURBID_PHYSIOLOGY_BINDING_PRESSURE 5
#define TURBID_PHYSIOLOGY_BINDING_OXYGEN 6
#define TURBID_PHYSIOLOGY_BINDING_VAPOR_PRESSURE 7
#define TURBID_PHYSIOLOGY_BINDING_STATE 8
#define TURBID_PHYSIOLOGY_BINDING_CONVERGENCE 9
#define TURBID_PHYSIOLOGY_BINDING_FORMULATION 10

// The formulation word of an owner the program has not reached.
#define TURBID_PHYSIOLOGY_FORMULATION_UNSET (-1)

struct TurbidPhysiologyPushConstants {
    uint n_samples;
    uint n_owners;
    uint max_iterations;
    float tolerance;
};

// One request owner: its flags and formulation are 1 or 0.
struct TurbidPhysiologyOwnerRecord {
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
    uint active_flag;  // "active" is a word GLSL reserves
    uint fluorescent;
    float temperature_sunlit;
    float temperature_shaded;
    uint formulation;
};

#ifdef __cplusplus
static_assert(sizeof(TurbidPhysiologyPushConstants) == 16 && sizeof(TurbidPhysiologyOwnerRecord) == 44);
static_assert(offsetof(TurbidPhysiologyOwnerRecord, active_flag) == 24);
static_assert(offsetof(TurbidPhysiologyOwnerRecord, temperature_sunlit) == 32);
static_assert(offsetof(TurbidPhysiologyOwnerRecord, formulation) == 40);
}  // namespace orvik::vulkan
#endif

#endif
