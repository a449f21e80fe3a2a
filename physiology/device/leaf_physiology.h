// Leaf temperature and photosynthesis solved together: a Newton iteration on
// the leaf energy balance whose latent heat goes through the stomatal
// conductance of the photosynthesis at each iterate.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "physiology/device/leaf_constants.h"
#include "physiology/device/leaf_photosynthesis.h"

namespace orvik::physiology {

// The radiation, microclimate and geometry of one leaf.
struct LeafEnergyExchangeInput {
    float absorbed_shortwave = 0.0f;  // W m-2
    float absorbed_longwave = 0.0f;  // W m-2
    float air_temperature = 0.0f;  // K
    float vapor_pressure = 0.0f;  // Pa
    float pressure = 0.0f;  // Pa
    float wind = 0.0f;  // m s-1
    float emissivity = 0.0f;
    float sidedness = 0.0f;
    float leaf_width = 0.0f;  // m
    float stomata_sides = 0.0f;
    float aerodynamic_resistance = 0.0f;  // s m-1; 0 or below: computed from width and wind
};

struct LeafPhysiologyResult {
    LeafPhotosynthesisResult photosynthesis;
    float temperature = 0.0f;
    float net_radiation = 0.0f;
    float sensible_heat = 0.0f;
    float latent_heat = 0.0f;
};

// Heat-transfer conductances of a leaf at temperature t with stomatal
// conductance gs, W m-2 K-1 (sensible) and W m-2 Pa-1 (latent).
struct LeafConductances {
    float sensible;
    float latent;
};

ORVIK_HD inline LeafConductances leaf_conductances(const LeafEnergyExchangeInput& x, float t, float gs) {
    // A computed resistance is one face's, and sensible heat then leaves
    // through every radiating face; a given one is taken as the leaf's own.
    float ra = x.aerodynamic_resistance;
    float faces = 1.0f;
    if (!(ra > 0.0f)) {
        ra = 200.0f * sqrtf(x.leaf_width / fmaxf(x.wind, 0.1f));
        faces = x.sidedness;
    }
    const float rs = x.pressure / (kGasConstant * t) / fmaxf(gs, 1e-12f);
    LeafConductances c;
    c.sensible = faces * kAirDensity * kAirHeatCapacity / ra;
    c.latent = x.stomata_sides * kAirDensity * kAirHeatCapacity / kPsychrometricConstant / (rs + ra);
    return c;
}

// Photosynthesis and the energy terms at the input's temperature.
ORVIK_HD inline LeafPhysiologyResult evaluate_leaf_physiology(const LeafPhotosynthesisInput& leaf,
                                                              const LeafEnergyExchangeInput& x) {
    const float t = leaf.temperature;
    LeafPhysiologyResult r;
    r.photosynthesis = leaf_photosynthesis(leaf);
    const LeafConductances c = leaf_conductances(x, t, r.photosynthesis.gs);
    const float t2 = t * t;
    r.temperature = t;
    r.net_radiation =
        x.absorbed_shortwave + x.absorbed_longwave - x.emissivity * x.sidedness * kStefanBoltzmann * t2 * t2;
    r.sensible_heat = (t - x.air_temperature) * c.sensible;
    r.latent_heat = (saturation_vapor_pressure(t) - x.vapor_pressure) * c.latent;
    return r;
}

// Starts at leaf.temperature and moves at most 10 K per iteration inside
// [200, 350] K; max_iterations and tolerance of the leaf govern both this
// loop and the photosynthesis. Converged only when both are.
ORVIK_HD inline LeafPhysiologyResult solve_coupled_leaf_physiology(const LeafPhotosynthesisInput& leaf,
                                                                   const LeafEnergyExchangeInput& x) {
    LeafPhotosynthesisInput at = leaf;
    bool converged = false;
    if (leaf.max_iterations > 0) {
        const float absorbed = x.absorbed_shortwave + x.absorbed_longwave;
        const float radiating = x.emissivity * x.sidedness * kStefanBoltzmann;
        for (int32_t count = 0;;) {
            const float t = at.temperature;
            const LeafConductances c = leaf_conductances(x, t, leaf_photosynthesis(at).gs);
            const float t3 = t * t * t;
            const float f = absorbed - radiating * t3 * t - (t - x.air_temperature) * c.sensible -
                            (saturation_vapor_pressure(t) - x.vapor_pressure) * c.latent;
            const float df = -4.0f * radiating * t3 - c.sensible - c.latent * saturation_vapor_pressure_slope(t);
            const LeafTemperatureStep step = newton_temperature_step(t, f, df, 10.0f, leaf.tolerance);
            at.temperature = step.temperature;
            if (step.converged) {
                converged = true;
                break;
            }
            if (++count >= leaf.max_iterations) break;
        }
    }
    LeafPhysiologyResult r = evaluate_leaf_physiology(at, x);
    r.photosynthesis.converged = converged && r.photosynthesis.converged ? 1 : 0;
    return r;
}

}  // namespace orvik::physiology
