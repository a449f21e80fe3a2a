// The resident Turbid energy balance around the longwave leaf transport, as
// the CPU stage computes it (backends/cpu/processes/turbid_energy_balance.cpp):
// the passes are described in shared/turbid_energy_balance_records.h.
#version 460
#extension GL_GOOGLE_include_directive : require

#include "shared/turbid_energy_balance_records.h"
#include "shared/turbid_kernel_records.h"
#include "lib/leaf_energy_balance.glsl"

layout(local_size_x = TURBID_ENERGY_BALANCE_GROUP) in;

layout(std430, binding = TURBID_ENERGY_BALANCE_BINDING_SOURCE) readonly buffer Source { float source[]; };
layout(std430, binding = TURBID_ENERGY_BALANCE_BINDING_OWNER_OFFSETS) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, binding = TURBID_ENERGY_BALANCE_BINDING_OWNERS) readonly buffer Owners { TurbidEnergyBalanceOwnerRecord owners[]; };
layout(std430, binding = TURBID_ENERGY_BALANCE_BINDING_SOLVED_SUNLIT) buffer SolvedSunlit { float solved_sunlit[]; };
layout(std430, binding = TURBID_ENERGY_BALANCE_BINDING_LW_TOP) readonly buffer LongwaveTop { float lw_top[]; };
layout(std430, binding = TURBID_ENERGY_BALANCE_BINDING_LW_BOTTOM) readonly buffer LongwaveBottom { float lw_bottom[]; };
layout(std430, binding = TURBID_ENERGY_BALANCE_BINDING_CARRIED) readonly buffer Carried { float carried[]; };
layout(std430, binding = TURBID_ENERGY_BALANCE_BINDING_SUNLIT) buffer Sunlit { float sunlit[]; };
layout(std430, binding = TURBID_ENERGY_BALANCE_BINDING_SHADED) buffer Shaded { float shaded[]; };
layout(std430, binding = TURBID_ENERGY_BALANCE_BINDING_INSTANCE_RADIANCE) buffer InstanceRadiance { float instance_radiance[]; };
layout(std430, binding = TURBID_ENERGY_BALANCE_BINDING_STATE) buffer State { float planes[]; };
layout(std430, binding = TURBID_ENERGY_BALANCE_BINDING_CONVERGENCE) buffer Convergence { uint convergence[]; };
layout(std430, binding = TURBID_ENERGY_BALANCE_BINDING_SOLVED_SHADED) buffer SolvedShaded { float solved_shaded[]; };
layout(std430, binding = TURBID_ENERGY_BALANCE_BINDING_MEASURE) buffer Measure { uint measure_bits; };
layout(std430, binding = TURBID_ENERGY_BALANCE_BINDING_FLAG) buffer Flag { uint flag; };
layout(push_constant) uniform Push { TurbidEnergyBalancePushConstants push; };

// The Stefan-Boltzmann constant of the owners' mean emission, and 1 / pi.
const float kStefanBoltzmannExact = 5.670374419e-8;
const float kInversePi = 0.31830987334251404;

// The state fields by code.
const uint kAbsorbedLwTop = 4u;
const uint kTemperature = 6u;
const uint kSensibleHeat = 11u;
const uint kLatentHeat = 12u;
const uint kEmittedLongwave = 13u;

// The host checked that the offsets rise from 0 to n_samples, below 2^31:
// the low words are the offsets.
uint owner_offset(uint k) { return owner_offsets[k].x; }

// The owner whose sample range holds s (the last owner with offset <= s).
uint owner_of(uint s) {
    uint lo = 0u;
    uint hi = push.n_owners;
    while (hi - lo > 1u) {
        uint mid = (lo + hi) / 2u;
        if (owner_offset(mid) <= s) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

uint plane_index(uint plane, uint s) { return plane * push.n_samples + s; }
uint sunlit_plane(uint field) { return TURBID_STATE_PLANE_SUNLIT + field; }
uint shaded_plane(uint field) { return TURBID_STATE_PLANE_SHADED + field; }

LeafEnergyBalanceInput leaf_input(TurbidEnergyBalanceOwnerRecord o, float temperature, float shortwave,
                                   float longwave) {
    LeafEnergyBalanceInput in_;
    in_.temperature = temperature;
    in_.absorbed_shortwave = shortwave;
    in_.absorbed_longwave = longwave;
    in_.air_temperature = push.air_temperature;
    in_.vapor_pressure = push.vapor_pressure;
    in_.emissivity = o.emissivity;
    in_.sidedness = o.sidedness;
    in_.sensible_coefficient = o.sensible_derivative;
    in_.latent_coefficient = o.latent_coefficient;
    in_.ground_heat = o.ground_heat;
    in_.max_iterations = push.newton_max_iterations;
    in_.tolerance = push.newton_tolerance;
    in_.ground_heat_fraction = o.ground_heat_fraction;
    return in_;
}

// Pass 1: the owner's leaf-area-weighted grey-body radiance at the current
// temperatures becomes its instance's source; an owner whose instance a
// later owner also names leaves it to that one.
void owner_emission(uint k) {
    uint instance = owners[k].transport_instance;
    if (instance == TURBID_ENERGY_BALANCE_NO_INDEX) return;
    for (uint j = k + 1u; j < push.n_owners; ++j) {
        if (owners[j].transport_instance == instance) return;
    }
    float e = owners[k].emissivity;
    float sum = 0.0;
    float total = 0.0;
    for (uint s = owner_offset(k); s < owner_offset(k + 1u); ++s) {
        float sun = sunlit[s];
        float shade = shaded[s];
        float p = source[plane_index(TURBID_STATE_PLANE_P_SUN, s)];
        float w = source[plane_index(TURBID_STATE_PLANE_WEIGHT, s)];
        float sun2 = sun * sun;
        float shade2 = shade * shade;
        sum += (shade2 * shade2 * (1.0 - p) + sun2 * sun2 * p) * e * kStefanBoltzmannExact * w;
        total += w;
    }
    instance_radiance[instance] = total > 0.0 ? sum / total * kInversePi : 0.0;
}

void store_side(uint first, uint s, float temperature, float longwave, LeafEnergyBalanceResult terms) {
    planes[plane_index(first + kTemperature, s)] = temperature;
    planes[plane_index(first + kAbsorbedLwTop, s)] = longwave;
    planes[plane_index(first + kSensibleHeat, s)] = terms.sensible_heat;
    planes[plane_index(first + kLatentHeat, s)] = terms.latent_heat;
    planes[plane_index(first + kEmittedLongwave, s)] = terms.emitted_longwave;
}

// Pass 2: both leaves of the sample against the last transport. The planes
// hold the balance at the current temperatures; the solved temperatures
// wait in the scratch arrays for pass 3.
void solve_sample(uint s) {
    TurbidEnergyBalanceOwnerRecord o = owners[owner_of(s)];
    // The bottom face absorbs only where it also emits.
    float bottom = o.sidedness > 1.0 ? lw_bottom[s] : 0.0;
    float longwave = (bottom + lw_top[s]) * o.emissivity;
    float sun = sunlit[s];
    float shade = shaded[s];
    LeafEnergyBalanceResult idle;
    idle.sensible_heat = 0.0;
    idle.latent_heat = 0.0;
    idle.emitted_longwave = 0.0;
    if (o.is_active == 0u) {
        store_side(TURBID_STATE_PLANE_SUNLIT, s, sun, longwave, idle);
        store_side(TURBID_STATE_PLANE_SHADED, s, shade, longwave, idle);
        solved_sunlit[s] = sun;
        solved_shaded[s] = shade;
        convergence[s] = TURBID_STATE_CONVERGED_BOTH;
        return;
    }
    LeafEnergyBalanceInput lit_in = leaf_input(o, sun, source[plane_index(sunlit_plane(2u), s)], longwave);
    LeafEnergyBalanceInput dark_in = leaf_input(o, shade, source[plane_index(shaded_plane(2u), s)], longwave);
    LeafEnergyBalanceResult lit = solve_leaf_energy_balance(lit_in);
    LeafEnergyBalanceResult dark = solve_leaf_energy_balance(dark_in);
    solved_sunlit[s] = lit.temperature;
    solved_shaded[s] = dark.temperature;
    convergence[s] = lit.converged != 0u && dark.converged != 0u ? TURBID_STATE_CONVERGED_BOTH : 0u;
    store_side(TURBID_STATE_PLANE_SUNLIT, s, sun, longwave, leaf_energy_balance_terms(lit_in, sun, 0u));
    store_side(TURBID_STATE_PLANE_SHADED, s, shade, longwave, leaf_energy_balance_terms(dark_in, shade, 0u));
}

// Pass 0: p_sun, the leaf-area weight and the shortwave fields of the source.
void carry_sample(uint s) {
    planes[plane_index(TURBID_STATE_PLANE_P_SUN, s)] = carried[plane_index(TURBID_STATE_PLANE_P_SUN, s)];
    planes[plane_index(TURBID_STATE_PLANE_WEIGHT, s)] = carried[plane_index(TURBID_STATE_PLANE_WEIGHT, s)];
    const uint fields[5] = uint[5](0u, 1u, 2u, 3u, 14u);
    for (int i = 0; i < 5; ++i) {
        uint a = plane_index(sunlit_plane(fields[i]), s);
        uint b = plane_index(shaded_plane(fields[i]), s);
        planes[a] = carried[a];
        planes[b] = carried[b];
    }
}

// Pass 3: the damped move towards the solved temperatures. A non-negative
// float orders as its bits, and a NaN's bits lie above every number's, so
// the maximum over the bits is the largest change or a NaN.
void test_sample(uint s) {
    if (owners[owner_of(s)].is_active == 0u) return;
    float d = push.damping;
    float sun = sunlit[s];
    float shade = shaded[s];
    float new_sun = (1.0 - d) * sun + d * solved_sunlit[s];
    float new_shade = (1.0 - d) * shade + d * solved_shaded[s];
    sunlit[s] = new_sun;
    shaded[s] = new_shade;
    float change = max(abs(new_shade - shade), abs(new_sun - sun));
    if (isnan(new_sun - sun) || isnan(new_shade - shade)) change = uintBitsToFloat(0x7fc00000u);
    atomicMax(measure_bits, floatBitsToUint(change));
    bool settled = convergence[s] == TURBID_STATE_CONVERGED_BOTH && push.convergence_tolerance > change;
    if (!settled) atomicAnd(flag, 0u);
}

void main() {
    uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    uint index = group * TURBID_ENERGY_BALANCE_GROUP + gl_LocalInvocationID.x;
    if (push.pass == TURBID_ENERGY_BALANCE_PASS_EMISSION) {
        if (index < push.n_owners) owner_emission(index);
        return;
    }
    if (index >= push.n_samples) return;
    if (push.pass == TURBID_ENERGY_BALANCE_PASS_SOLVE) {
        solve_sample(index);
    } else if (push.pass == TURBID_ENERGY_BALANCE_PASS_CARRY) {
        carry_sample(index);
    } else {
        test_sample(index);
    }
}
