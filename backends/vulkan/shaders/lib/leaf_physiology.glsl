// Leaf temperature and photosynthesis solved together, the twin of
// physiology/device/leaf_physiology.h: a Newton iteration on the leaf energy
// balance whose latent heat goes through the stomatal conductance of the
// photosynthesis at each iterate.
#ifndef ORVIK_LIB_LEAF_PHYSIOLOGY_GLSL
#define ORVIK_LIB_LEAF_PHYSIOLOGY_GLSL

#include "lib/constants.glsl"
#include "lib/leaf_constants.glsl"
#include "lib/leaf_photosynthesis.glsl"

// The radiation, microclimate and geometry of one leaf.
struct LeafEnergyExchangeInput {
    float absorbed_shortwave;  // W m-2
    float absorbed_longwave;  // W m-2
    float air_temperature;  // K
    float vapor_pressure;  // Pa
    float pressure;  // Pa
    float wind;  // m s-1
    float emissivity;
    float sidedness;
    float leaf_width;  // m
    float stomata_sides;
    float aerodynamic_resistance;  // s m-1; 0 or below: computed from width and wind
};

struct LeafPhysiologyResult {
    LeafPhotosynthesisResult photosynthesis;
    float temperature;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
};

// Heat-transfer conductances of a leaf at temperature t with stomatal
// conductance gs, W m-2 K-1 (sensible) and W m-2 Pa-1 (latent).
struct LeafConductances {
    float sensible;
    float latent;
};

LeafConductances leaf_conductances(LeafEnergyExchangeInput x, float t, float gs) {
    // A computed resistance is one face's, and sensible heat then leaves
    // through every radiating face; a given one is taken as the leaf's own.
    float ra = x.aerodynamic_resistance;
    float faces = 1.0;
    if (!(ra > 0.0)) {
        ra = 200.0 * sqrt(x.leaf_width / host_fmax(x.wind, 0.1));
        faces = x.sidedness;
    }
    float rs = x.pressure / (kGasConstant * t) / host_fmax(gs, 1e-12);
    return LeafConductances(faces * kAirDensity * kAirHeatCapacity / ra,
                            x.stomata_sides * kAirDensity * kAirHeatCapacity / kPsychrometricConstant / (rs + ra));
}

// Photosynthesis and the energy terms at the input's temperature.
LeafPhysiologyResult evaluate_leaf_physiology(LeafPhotosynthesisInput leaf, LeafEnergyExchangeInput x) {
    float t = leaf.temperature;
    LeafPhysiologyResult r;
    r.photosynthesis = leaf_photosynthesis(leaf);
    LeafConductances c = leaf_conductances(x, t, r.photosynthesis.gs);
    float t2 = t * t;
    r.temperature = t;
    r.net_radiation = x.absorbed_shortwave + x.absorbed_longwave - x.emissivity * x.sidedness * kStefanBoltzmann * t2 * t2;
    r.sensible_heat = (t - x.air_temperature) * c.sensible;
    r.latent_heat = (saturation_vapor_pressure(t) - x.vapor_pressure) * c.latent;
    return r;
}

// Starts at leaf.temperature and moves at most 10 K per iteration inside
// [200, 350] K; max_iterations and tolerance of the leaf govern both this
// loop and the photosynthesis. Converged only when both are.
LeafPhysiologyResult solve_coupled_leaf_physiology(LeafPhotosynthesisInput leaf, LeafEnergyExchangeInput x) {
    LeafPhotosynthesisInput at = leaf;
    bool converged = false;
    if (leaf.max_iterations > 0) {
        float absorbed = x.absorbed_shortwave + x.absorbed_longwave;
        float radiating = x.emissivity * x.sidedness * kStefanBoltzmann;
        int count = 0;
        for (;;) {
            float t = at.temperature;
            LeafConductances c = leaf_conductances(x, t, leaf_photosynthesis(at).gs);
            float t3 = t * t * t;
            float f = absorbed - radiating * t3 * t - (t - x.air_temperature) * c.sensible -
                      (saturation_vapor_pressure(t) - x.vapor_pressure) * c.latent;
            float df = -4.0 * radiating * t3 - c.sensible - c.latent * saturation_vapor_pressure_slope(t);
            LeafTemperatureStep step = newton_temperature_step(t, f, df, 10.0, leaf.tolerance);
            at.temperature = step.temperature;
            if (step.converged) {
                converged = true;
                break;
            }
            if (++count >= leaf.max_iterations) break;
        }
    }
    LeafPhysiologyResult r = evaluate_leaf_physiology(at, x);
    r.photosynthesis.converged = converged && r.photosynthesis.converged != 0u ? 1u : 0u;
    return r;
}

#endif
