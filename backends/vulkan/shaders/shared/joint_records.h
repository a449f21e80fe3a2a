// The records, push block and bindings of joint_thermo_physiology.spv, the
// joint thermo-physiology solve of mesh, terrain and Turbid-owner elements.
// Read by C++ and GLSL alike (core/device/shared_record.h).
//
// One program, four phases: publish the current temperatures as the
// transport's longwave sources, solve the elements against the transported
// longwave (update), evaluate them for the convergence check (verify), and
// write the per-sample records of the new Turbid state.
#ifndef ORVIK_SHADERS_SHARED_JOINT_RECORDS_H
#define ORVIK_SHADERS_SHARED_JOINT_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan {
using glsl::uint;
#endif

#define JOINT_GROUP 128

// JointPhase, push word 0.
#define JOINT_PHASE_PUBLISH_SOURCES 0u
#define JOINT_PHASE_SOLVE_ELEMENTS 1u
#define JOINT_PHASE_VERIFY_ELEMENTS 2u
#define JOINT_PHASE_ASSEMBLE_TURBID_STATE 3u

// Representation codes of JointElementRecord.
#define JOINT_REPRESENTATION_MESH 0u
#define JOINT_REPRESENTATION_TURBID_OWNER 1u
#define JOINT_REPRESENTATION_TERRAIN 2u

// Mode code of an element whose sides solve the coupled Farquhar
// physiology, and the formulation reported for any other.
#define JOINT_MODE_FARQUHAR 3u
#define JOINT_NO_FORMULATION 255u

// One element, in request order.
struct JointElementRecord {
    uint representation;
    uint mode;
    uint local_index;  // primitive (mesh), owner (Turbid) or 0 (terrain)
    uint dynamic;  // 1 when the element is solved, else 0
};

// JointElementState: a structure of arrays, array k of n elements at
// [k n, (k + 1) n).
#define JOINT_STATE_TEMPERATURE 0
#define JOINT_STATE_AN 1
#define JOINT_STATE_GS 2
#define JOINT_STATE_ABSORBED_LONGWAVE 3
#define JOINT_STATE_NET_RADIATION 4
#define JOINT_STATE_SENSIBLE_HEAT 5
#define JOINT_STATE_LATENT_HEAT 6
#define JOINT_STATE_SUNLIT_FRACTION 7
#define JOINT_STATE_TEMPERATURE_SUNLIT 8
#define JOINT_STATE_TEMPERATURE_SHADED 9
#define JOINT_STATE_AN_SUNLIT 10
#define JOINT_STATE_AN_SHADED 11
#define JOINT_STATE_GS_SUNLIT 12
#define JOINT_STATE_GS_SHADED 13
#define JOINT_STATE_NET_RADIATION_SUNLIT 14
#define JOINT_STATE_NET_RADIATION_SHADED 15
#define JOINT_STATE_SENSIBLE_HEAT_SUNLIT 16
#define JOINT_STATE_SENSIBLE_HEAT_SHADED 17
#define JOINT_STATE_LATENT_HEAT_SUNLIT 18
#define JOINT_STATE_LATENT_HEAT_SHADED 19
#define JOINT_STATE_PHI_F 20
#define JOINT_STATE_PHI_F_SUNLIT 21
#define JOINT_STATE_PHI_F_SHADED 22
#define JOINT_STATE_ABSORBED_SHORTWAVE 23
#define JOINT_STATE_EMITTED_LONGWAVE 24
#define JOINT_STATE_FORMULATION 25  // a float; the host truncates it to its low byte
#define JOINT_STATE_ARRAYS 26

// The maxima of one solve pass, reset by the host to {0, 0, 0, 1} before
// it; the program raises the maxima and lowers the flag.
struct JointIterationStatus {
    float max_temperature_change ORVIK_INIT(0.0f);
    float max_energy_residual ORVIK_INIT(0.0f);
    float max_physiology_change ORVIK_INIT(0.0f);
    uint converged ORVIK_INIT(1u);  // non-zero: every element converged
};

struct JointThermoPhysiologyPushConstants {
    uint phase;
    uint n_elements;
    uint n_owners;  // of the resident Turbid domain; 0 without Turbid owners
    uint n_terrain_primitives;
    uint n_primitives;
    uint n_instances;
    uint leaf_iterations;  // of every side solve
    uint n_samples;  // leaf-area samples of the resident domain; 0 without Turbid owners
    float air_temperature;
    float co2;
    float relative_humidity;
    float vapor_pressure;
    float pressure;
    float wind_speed;
    float damping;
    float oxygen;
};

#define JOINT_BINDING_COUNT 45
#define JOINT_BINDING_ELEMENTS 0
#define JOINT_BINDING_EMISSIVITY 1  // the fifteen request arrays, to 15
#define JOINT_BINDING_SIDEDNESS 2
#define JOINT_BINDING_SENSIBLE_DERIVATIVE 3
#define JOINT_BINDING_LATENT_COEFFICIENT 4
#define JOINT_BINDING_GROUND_HEAT 5
#define JOINT_BINDING_ABSORBED_SHORTWAVE 6
#define JOINT_BINDING_APAR 7
#define JOINT_BINDING_LEAF_WIDTH 8
#define JOINT_BINDING_STOMATA_SIDES 9
#define JOINT_BINDING_VCMAX25 10
#define JOINT_BINDING_JMAX25 11
#define JOINT_BINDING_RD25 12
#define JOINT_BINDING_BALL_BERRY_SLOPE 13
#define JOINT_BINDING_BALL_BERRY_INTERCEPT 14
#define JOINT_BINDING_QUANTUM_YIELD 15
#define JOINT_BINDING_STATE 16
#define JOINT_BINDING_LONGWAVE_TOP 17  // per primitive, from the energy-balance transport
#define JOINT_BINDING_LONGWAVE_BOTTOM 18
#define JOINT_BINDING_LEAF_SUNLIT 19  // per owner, from the resident leaf transport
#define JOINT_BINDING_LEAF_SHADED 20
#define JOINT_BINDING_SAMPLES 21  // leaf-area samples of the domain
#define JOINT_BINDING_OWNER_TABLE 22
#define JOINT_BINDING_TERRAIN_PRIMITIVES 23
#define JOINT_BINDING_PRIMITIVE_AREAS 24
#define JOINT_BINDING_TRANSPORT_INSTANCES 25
#define JOINT_BINDING_PRIMITIVE_TEMPERATURE 26
#define JOINT_BINDING_PRIMITIVE_EMISSIVITY 27
#define JOINT_BINDING_INSTANCE_RADIANCE 28
#define JOINT_BINDING_INSTANCE_EMISSIVITY 29
#define JOINT_BINDING_INSTANCE_TEMPERATURE_SUNLIT 30
#define JOINT_BINDING_INSTANCE_TEMPERATURE_SHADED 31
#define JOINT_BINDING_INSTANCE_SUNLIT_FRACTION 32
#define JOINT_BINDING_STATUS 33
#define JOINT_BINDING_ABSORBED_SHORTWAVE_SUNLIT 34
#define JOINT_BINDING_ABSORBED_SHORTWAVE_SHADED 35
#define JOINT_BINDING_APAR_SUNLIT 36
#define JOINT_BINDING_APAR_SHADED 37
#define JOINT_BINDING_RADIATION_VALUES 38  // per sample, of the domain's radiation state
#define JOINT_BINDING_OWNER_ELEMENTS 39  // element of each owner
#define JOINT_BINDING_NEW_STATE_RECORDS 40  // per sample, of the new Turbid state
#define JOINT_BINDING_NEW_STATE_CONVERGED 41
#define JOINT_BINDING_FORMULATION 42  // one uint per element
#define JOINT_BINDING_GROUND_HEAT_FRACTION 43
#define JOINT_BINDING_AERODYNAMIC_RESISTANCE 44

#ifdef __cplusplus
static_assert(sizeof(JointElementRecord) == 16);
static_assert(sizeof(JointIterationStatus) == 16);
static_assert(sizeof(JointThermoPhysiologyPushConstants) == 64);
}  // namespace orvik::vulkan
#endif

#endif
