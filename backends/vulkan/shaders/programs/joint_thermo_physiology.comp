// The joint thermo-physiology solve, in four phases (shared/joint_records.h):
// 0 publishes the element temperatures as the longwave sources of the
// primitives and instances, 1 and 2 solve (update) or evaluate (verify)
// both sides of every dynamic element against the transported longwave and
// raise the pass maxima, 3 writes the per-sample records of the new Turbid
// state. The per-side solve is the CPU joint solve's
// (physiology/device/joint_element.h).
#version 460
#extension GL_GOOGLE_include_directive : require

#include "shared/joint_records.h"
#include "shared/turbid_kernel_records.h"
#include "lib/constants.glsl"
#include "lib/joint_element.glsl"

layout(local_size_x = JOINT_GROUP) in;

layout(std430, binding = JOINT_BINDING_ELEMENTS) readonly buffer Elements { JointElementRecord elements[]; };
layout(std430, binding = JOINT_BINDING_EMISSIVITY) readonly buffer Emissivity { float emissivity[]; };
layout(std430, binding = JOINT_BINDING_SIDEDNESS) readonly buffer Sidedness { float sidedness[]; };
layout(std430, binding = JOINT_BINDING_SENSIBLE_DERIVATIVE) readonly buffer SensibleDerivative { float sensible_derivative[]; };
layout(std430, binding = JOINT_BINDING_LATENT_COEFFICIENT) readonly buffer LatentCoefficient { float latent_coefficient[]; };
layout(std430, binding = JOINT_BINDING_GROUND_HEAT) readonly buffer GroundHeat { float ground_heat[]; };
layout(std430, binding = JOINT_BINDING_ABSORBED_SHORTWAVE) readonly buffer AbsorbedShortwave { float absorbed_shortwave[]; };
layout(std430, binding = JOINT_BINDING_APAR) readonly buffer Apar { float apar[]; };
layout(std430, binding = JOINT_BINDING_LEAF_WIDTH) readonly buffer LeafWidth { float leaf_width[]; };
layout(std430, binding = JOINT_BINDING_STOMATA_SIDES) readonly buffer StomataSides { float stomata_sides[]; };
layout(std430, binding = JOINT_BINDING_VCMAX25) readonly buffer Vcmax25 { float vcmax25[]; };
layout(std430, binding = JOINT_BINDING_JMAX25) readonly buffer Jmax25 { float jmax25[]; };
layout(std430, binding = JOINT_BINDING_RD25) readonly buffer Rd25 { float rd25[]; };
layout(std430, binding = JOINT_BINDING_BALL_BERRY_SLOPE) readonly buffer BallBerrySlope { float ball_berry_slope[]; };
layout(std430, binding = JOINT_BINDING_BALL_BERRY_INTERCEPT) readonly buffer BallBerryIntercept { float ball_berry_intercept[]; };
layout(std430, binding = JOINT_BINDING_QUANTUM_YIELD) readonly buffer QuantumYield { float quantum_yield[]; };
layout(std430, binding = JOINT_BINDING_STATE) buffer State { float state[]; };
layout(std430, binding = JOINT_BINDING_LONGWAVE_TOP) readonly buffer LongwaveTop { float longwave_top[]; };
layout(std430, binding = JOINT_BINDING_LONGWAVE_BOTTOM) readonly buffer LongwaveBottom { float longwave_bottom[]; };
layout(std430, binding = JOINT_BINDING_LEAF_SUNLIT) readonly buffer LeafTop { float leaf_top[]; };
layout(std430, binding = JOINT_BINDING_LEAF_SHADED) readonly buffer LeafBottom { float leaf_bottom[]; };
layout(std430, binding = JOINT_BINDING_SAMPLES) readonly buffer Samples { float samples[]; };
layout(std430, binding = JOINT_BINDING_OWNER_TABLE) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, binding = JOINT_BINDING_TERRAIN_PRIMITIVES) readonly buffer TerrainPrimitives { uint terrain_primitives[]; };
layout(std430, binding = JOINT_BINDING_PRIMITIVE_AREAS) readonly buffer PrimitiveAreas { float primitive_areas[]; };
layout(std430, binding = JOINT_BINDING_TRANSPORT_INSTANCES) readonly buffer TransportInstances { int transport_instances[]; };
layout(std430, binding = JOINT_BINDING_PRIMITIVE_TEMPERATURE) buffer PrimitiveTemperature { float primitive_temperature[]; };
layout(std430, binding = JOINT_BINDING_PRIMITIVE_EMISSIVITY) buffer PrimitiveEmissivity { float primitive_emissivity[]; };
layout(std430, binding = JOINT_BINDING_INSTANCE_RADIANCE) buffer InstanceRadiance { float instance_radiance[]; };
layout(std430, binding = JOINT_BINDING_INSTANCE_EMISSIVITY) buffer InstanceEmissivity { float instance_emissivity[]; };
layout(std430, binding = JOINT_BINDING_INSTANCE_TEMPERATURE_SUNLIT) buffer InstanceSunlit { float instance_temperature_sunlit[]; };
layout(std430, binding = JOINT_BINDING_INSTANCE_TEMPERATURE_SHADED) buffer InstanceShaded { float instance_temperature_shaded[]; };
layout(std430, binding = JOINT_BINDING_INSTANCE_SUNLIT_FRACTION) buffer InstanceFraction { float instance_sunlit_fraction[]; };
layout(std430, binding = JOINT_BINDING_STATUS) buffer Status { uint status[]; };
layout(std430, binding = JOINT_BINDING_ABSORBED_SHORTWAVE_SUNLIT) readonly buffer ShortwaveSunlit { float absorbed_shortwave_sunlit[]; };
layout(std430, binding = JOINT_BINDING_ABSORBED_SHORTWAVE_SHADED) readonly buffer ShortwaveShaded { float absorbed_shortwave_shaded[]; };
layout(std430, binding = JOINT_BINDING_APAR_SUNLIT) readonly buffer AparSunlit { float apar_sunlit[]; };
layout(std430, binding = JOINT_BINDING_APAR_SHADED) readonly buffer AparShaded { float apar_shaded[]; };
layout(std430, binding = JOINT_BINDING_RADIATION_VALUES) readonly buffer Radiation { float radiation[]; };
layout(std430, binding = JOINT_BINDING_OWNER_ELEMENTS) readonly buffer OwnerElements { uint owner_elements[]; };
layout(std430, binding = JOINT_BINDING_NEW_STATE_RECORDS) writeonly buffer NewState { float planes[]; };
layout(std430, binding = JOINT_BINDING_NEW_STATE_CONVERGED) writeonly buffer NewConvergence { uint convergence[]; };
layout(std430, binding = JOINT_BINDING_FORMULATION) readonly buffer Formulation { uint formulation[]; };
layout(std430, binding = JOINT_BINDING_GROUND_HEAT_FRACTION) readonly buffer GroundHeatFraction { float ground_heat_fraction[]; };
layout(std430, binding = JOINT_BINDING_AERODYNAMIC_RESISTANCE) readonly buffer AerodynamicResistance { float aerodynamic_resistance[]; };
layout(push_constant) uniform Push { JointThermoPhysiologyPushConstants push; };

// The domain's offsets rise from 0 to n_samples, below 2^31.
#include "lib/turbid_owner_offsets.glsl"

// A resident sample is 24 words; its leaf-area weight is word 8.
const uint kSampleWords = 24u;
const uint kSampleWeight = 8u;
// Field planes within a side of a Turbid state, in TurbidStateField order.
const uint kPlaneTemperature = 6u;
const uint kPlaneAn = 7u;
const uint kPlaneGs = 8u;
const uint kPlanePhiF = 10u;

uint at(uint array, uint i) { return array * push.n_elements + i; }

// (1 - f) T_shaded^4 + f T_sunlit^4.
float sunlit_weighted_fourth_power(float f, float t_sunlit, float t_shaded) {
    return ((1.0 - f) * t_shaded * t_shaded) * t_shaded * t_shaded + (t_sunlit * t_sunlit * f) * t_sunlit * t_sunlit;
}

void publish_primitive(uint i, uint primitive, float temperature) {
    if (primitive >= push.n_primitives) return;
    primitive_temperature[primitive] = temperature;
    primitive_emissivity[primitive] = emissivity[i];
}

void publish_sources(uint i) {
    JointElementRecord e = elements[i];
    float f = state[at(JOINT_STATE_SUNLIT_FRACTION, i)];
    float t_sunlit = state[at(JOINT_STATE_TEMPERATURE_SUNLIT, i)];
    float t_shaded = state[at(JOINT_STATE_TEMPERATURE_SHADED, i)];
    float t4 = sunlit_weighted_fourth_power(f, t_sunlit, t_shaded);
    if (e.representation == JOINT_REPRESENTATION_MESH) {
        publish_primitive(i, e.local_index, pow(t4, 0.25));
    } else if (e.representation == JOINT_REPRESENTATION_TERRAIN) {
        // The first terrain element speaks for the terrain.
        for (uint j = 0u; j < i; ++j) {
            if (elements[j].representation == JOINT_REPRESENTATION_TERRAIN) return;
        }
        float t = pow(t4, 0.25);
        for (uint k = 0u; k < push.n_terrain_primitives; ++k) publish_primitive(i, terrain_primitives[k], t);
    } else if (e.representation == JOINT_REPRESENTATION_TURBID_OWNER) {
        int k = transport_instances[i];
        if (k < 0 || uint(k) >= push.n_instances) return;
        instance_temperature_sunlit[k] = t_sunlit;
        instance_temperature_shaded[k] = t_shaded;
        instance_sunlit_fraction[k] = f;
        instance_emissivity[k] = emissivity[i];
        instance_radiance[k] = t4 * (emissivity[i] * kStefanBoltzmann) / kPiF;
    }
}

// What the element's faces absorb of the transported longwave: the bottom
// face only on a two-sided element.
float faces(uint i, float top, float bottom) { return sidedness[i] > 1.0 ? top + bottom : top; }

float absorbed_longwave(uint i) {
    JointElementRecord e = elements[i];
    float eps = emissivity[i];
    if (e.representation == JOINT_REPRESENTATION_MESH) {
        uint k = e.local_index;
        return k < push.n_primitives ? eps * faces(i, longwave_top[k], longwave_bottom[k]) : 0.0;
    }
    if (e.representation == JOINT_REPRESENTATION_TERRAIN) {
        float absorbed = 0.0;
        float area = 0.0;
        for (uint j = 0u; j < push.n_terrain_primitives; ++j) {
            uint k = terrain_primitives[j];
            if (k >= push.n_primitives) continue;
            absorbed += primitive_areas[k] * eps * faces(i, longwave_top[k], longwave_bottom[k]);
            area += primitive_areas[k];
        }
        return area > 0.0 ? absorbed / area : 0.0;
    }
    uint o = e.local_index;
    if (o >= push.n_owners) return 0.0;
    float absorbed = 0.0;
    float weight = 0.0;
    for (uint s = owner_offset(o); s < owner_offset(o + 1u); ++s) {
        float w = samples[s * kSampleWords + kSampleWeight];
        absorbed += w * faces(i, leaf_top[s], leaf_bottom[s]) * eps;
        weight += w;
    }
    return weight > 0.0 ? absorbed / weight : 0.0;
}

JointElementSideInput side_input(uint i) {
    bool farquhar = elements[i].mode == JOINT_MODE_FARQUHAR;
    LeafPhotosynthesisInput leaf = LeafPhotosynthesisInput(
        0.0, 0.0, push.co2, push.relative_humidity, vcmax25[i], jmax25[i], rd25[i], ball_berry_slope[i],
        ball_berry_intercept[i], quantum_yield[i], int(push.leaf_iterations), kJointLeafTolerance, formulation[i],
        push.pressure, push.oxygen, push.vapor_pressure);
    LeafEnergyExchangeInput x = LeafEnergyExchangeInput(
        0.0, 0.0, push.air_temperature, push.vapor_pressure, push.pressure, push.wind_speed, emissivity[i],
        sidedness[i], leaf_width[i], stomata_sides[i], aerodynamic_resistance[i]);
    return JointElementSideInput(leaf, x, sensible_derivative[i], latent_coefficient[i], ground_heat[i],
                                 ground_heat_fraction[i], push.damping, farquhar ? 1u : 0u);
}

// Raises a pass maximum: measures are never negative, so their bits order
// as the floats do, and a NaN (whose bits lie above every number) stays.
void raise_maximum(uint word, float sunlit, float shaded) {
    atomicMax(status[word], floatBitsToUint(sunlit));
    atomicMax(status[word], floatBitsToUint(shaded));
}

void solve_elements(uint i, bool update) {
    JointElementRecord e = elements[i];
    bool farquhar = e.mode == JOINT_MODE_FARQUHAR;
    state[at(JOINT_STATE_FORMULATION, i)] = float(farquhar ? formulation[i] : JOINT_NO_FORMULATION);
    float lw = absorbed_longwave(i);
    state[at(JOINT_STATE_ABSORBED_LONGWAVE, i)] = lw;
    if (e.dynamic == 0u) return;
    JointElementSideInput in_ = side_input(i);
    float an_sunlit = state[at(JOINT_STATE_AN_SUNLIT, i)];
    float gs_sunlit = state[at(JOINT_STATE_GS_SUNLIT, i)];
    float an_shaded = state[at(JOINT_STATE_AN_SHADED, i)];
    float gs_shaded = state[at(JOINT_STATE_GS_SHADED, i)];
    JointElementSideResult sl =
        solve_joint_element_side(in_, state[at(JOINT_STATE_TEMPERATURE_SUNLIT, i)], absorbed_shortwave_sunlit[i],
                                 apar_sunlit[i], lw, an_sunlit, gs_sunlit, update);
    JointElementSideResult sh =
        solve_joint_element_side(in_, state[at(JOINT_STATE_TEMPERATURE_SHADED, i)], absorbed_shortwave_shaded[i],
                                 apar_shaded[i], lw, an_shaded, gs_shaded, update);
    state[at(JOINT_STATE_TEMPERATURE_SUNLIT, i)] = sl.temperature;
    state[at(JOINT_STATE_TEMPERATURE_SHADED, i)] = sh.temperature;
    state[at(JOINT_STATE_AN_SUNLIT, i)] = sl.an;
    state[at(JOINT_STATE_AN_SHADED, i)] = sh.an;
    state[at(JOINT_STATE_GS_SUNLIT, i)] = sl.gs;
    state[at(JOINT_STATE_GS_SHADED, i)] = sh.gs;
    state[at(JOINT_STATE_PHI_F_SUNLIT, i)] = sl.phi_f;
    state[at(JOINT_STATE_PHI_F_SHADED, i)] = sh.phi_f;
    state[at(JOINT_STATE_NET_RADIATION_SUNLIT, i)] = sl.net_radiation;
    state[at(JOINT_STATE_NET_RADIATION_SHADED, i)] = sh.net_radiation;
    state[at(JOINT_STATE_SENSIBLE_HEAT_SUNLIT, i)] = sl.sensible_heat;
    state[at(JOINT_STATE_SENSIBLE_HEAT_SHADED, i)] = sh.sensible_heat;
    state[at(JOINT_STATE_LATENT_HEAT_SUNLIT, i)] = sl.latent_heat;
    state[at(JOINT_STATE_LATENT_HEAT_SHADED, i)] = sh.latent_heat;

    float f = state[at(JOINT_STATE_SUNLIT_FRACTION, i)];
    state[at(JOINT_STATE_TEMPERATURE, i)] = f * sl.temperature + (1.0 - f) * sh.temperature;
    state[at(JOINT_STATE_AN, i)] = f * sl.an + (1.0 - f) * sh.an;
    state[at(JOINT_STATE_GS, i)] = f * sl.gs + (1.0 - f) * sh.gs;
    state[at(JOINT_STATE_PHI_F, i)] = f * sl.phi_f + (1.0 - f) * sh.phi_f;
    state[at(JOINT_STATE_ABSORBED_SHORTWAVE, i)] = f * sl.absorbed_shortwave + (1.0 - f) * sh.absorbed_shortwave;
    state[at(JOINT_STATE_EMITTED_LONGWAVE, i)] = f * sl.emitted_longwave + (1.0 - f) * sh.emitted_longwave;
    state[at(JOINT_STATE_NET_RADIATION, i)] = f * sl.net_radiation + (1.0 - f) * sh.net_radiation;
    state[at(JOINT_STATE_SENSIBLE_HEAT, i)] = f * sl.sensible_heat + (1.0 - f) * sh.sensible_heat;
    state[at(JOINT_STATE_LATENT_HEAT, i)] = f * sl.latent_heat + (1.0 - f) * sh.latent_heat;

    raise_maximum(0u, sl.temperature_change, sh.temperature_change);
    raise_maximum(1u, sl.energy_residual, sh.energy_residual);
    raise_maximum(2u, sl.physiology_change, sh.physiology_change);
    if (sl.converged == 0u || sh.converged == 0u) atomicMin(status[3], 0u);
}

// One sample of the new static-physiology state: the radiation state's
// planes with the owner element's sunlit fraction and sides.
void assemble_turbid_state(uint s) {
    uint n = push.n_samples;
    for (uint plane = 0u; plane < 32u; ++plane) planes[plane * n + s] = radiation[plane * n + s];
    uint i = owner_elements[owner_of(s, push.n_owners)];
    if (i >= push.n_elements) return;
    planes[TURBID_STATE_PLANE_P_SUN * n + s] = state[at(JOINT_STATE_SUNLIT_FRACTION, i)];
    const uint sides[2] = uint[2](TURBID_STATE_PLANE_SUNLIT, TURBID_STATE_PLANE_SHADED);
    const uint temperature[2] = uint[2](JOINT_STATE_TEMPERATURE_SUNLIT, JOINT_STATE_TEMPERATURE_SHADED);
    const uint an[2] = uint[2](JOINT_STATE_AN_SUNLIT, JOINT_STATE_AN_SHADED);
    const uint gs[2] = uint[2](JOINT_STATE_GS_SUNLIT, JOINT_STATE_GS_SHADED);
    const uint phi_f[2] = uint[2](JOINT_STATE_PHI_F_SUNLIT, JOINT_STATE_PHI_F_SHADED);
    for (int side = 0; side < 2; ++side) {
        planes[(sides[side] + kPlaneTemperature) * n + s] = state[at(temperature[side], i)];
        planes[(sides[side] + kPlaneAn) * n + s] = state[at(an[side], i)];
        planes[(sides[side] + kPlaneGs) * n + s] = state[at(gs[side], i)];
        planes[(sides[side] + kPlanePhiF) * n + s] = state[at(phi_f[side], i)];
    }
    convergence[s] = 3u;
}

void main() {
    // Large counts fold into y (dispatch_grid): x workgroups per row.
    uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    uint i = group * JOINT_GROUP + gl_LocalInvocationID.x;
    if (push.phase == JOINT_PHASE_ASSEMBLE_TURBID_STATE) {
        if (i < push.n_samples) assemble_turbid_state(i);
        return;
    }
    if (i >= push.n_elements) return;
    if (push.phase == JOINT_PHASE_PUBLISH_SOURCES) {
        publish_sources(i);
    } else {
        solve_elements(i, push.phase == JOINT_PHASE_SOLVE_ELEMENTS);
    }
}
