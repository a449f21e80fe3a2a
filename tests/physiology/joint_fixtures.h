// Valid joint thermo-physiology requests and a converged result that
// satisfies every identity the pre-commit validation derives; each test
// breaks one rule of a copy.
#pragma once

#include "core/device/constants.h"
#include "physiology/joint_request.h"
#include "physiology/joint_result.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace orvik::test {

using physiology::JointElement;
using physiology::JointElementRepresentation;
using physiology::JointThermalPublication;
using physiology::JointThermoPhysiologyRequest;

inline constexpr auto kMesh = JointElementRepresentation::mesh;
inline constexpr auto kTurbid = JointElementRepresentation::turbid;
inline constexpr auto kTerrain = JointElementRepresentation::terrain;

// Mode 3 gets model row 0; every mode but 0 is dynamic.
inline JointElement joint_element(std::uint64_t stable_id, JointElementRepresentation representation, std::uint8_t mode,
                                  std::uint32_t local_index = 0) {
    JointElement e;
    e.stable_id = stable_id;
    e.representation_code = static_cast<std::uint8_t>(representation);
    e.mode_code = mode;
    e.local_index = local_index;
    e.farquhar_index = mode == physiology::kJointModeFarquhar ? 0 : physiology::kJointNoModelRow;
    e.area = 1.0f;
    e.dynamic = mode == physiology::kJointModePrescribed ? 0 : 1;
    return e;
}

inline void refingerprint(JointThermoPhysiologyRequest& q) {
    q.environment_fingerprint = JointThermoPhysiologyRequest::compute_environment_fingerprint(
        q.air_temperature, q.relative_humidity, q.wind_speed, q.pressure, q.co2, q.oxygen, q.vapor_pressure,
        q.formulation, q.elements);
}

// Farquhar code 1 everywhere, no ground heat, a sunlit fraction of 0.4 and
// every other column inside its domain; the fingerprint matches.
inline JointThermoPhysiologyRequest joint_request(std::vector<JointElement> elements) {
    JointThermoPhysiologyRequest q;
    const std::size_t n = elements.size();
    q.elements = std::move(elements);
    q.max_iterations = 8;
    q.convergence_tolerance = 0.01f;
    q.energy_tolerance = 0.5f;
    q.physiology_tolerance = 0.01f;
    q.damping = 0.5f;
    q.domain_ids.assign(n, 0);
    q.owner_ids.assign(n, 0);
    q.transport_medium_ids.assign(n, -1);
    q.transport_instance_ids.assign(n, -1);
    const auto column = [&](std::vector<float> JointThermoPhysiologyRequest::* member, float value) {
        (q.*member).assign(n, value);
    };
    using R = JointThermoPhysiologyRequest;
    column(&R::initial_temperature, 298.0f);
    column(&R::initial_temperature_sunlit, 300.0f);
    column(&R::initial_temperature_shaded, 296.0f);
    column(&R::sunlit_fraction, 0.4f);
    column(&R::emissivity, 0.95f);
    column(&R::sidedness, 2.0f);
    column(&R::sensible_derivative, 20.0f);
    column(&R::latent_coefficient, 0.01f);
    column(&R::ground_heat, 0.0f);
    column(&R::ground_heat_fraction, 0.0f);
    column(&R::absorbed_shortwave, 300.0f);
    column(&R::absorbed_shortwave_sunlit, 500.0f);
    column(&R::absorbed_shortwave_shaded, 150.0f);
    column(&R::apar, 800.0f);
    column(&R::apar_sunlit, 1500.0f);
    column(&R::apar_shaded, 300.0f);
    column(&R::leaf_width, 0.05f);
    column(&R::stomata_sides, 1.0f);
    column(&R::aerodynamic_resistance, 50.0f);
    column(&R::vcmax25, 60.0f);
    column(&R::jmax25, 100.0f);
    column(&R::rd25, 1.0f);
    column(&R::ball_berry_slope, 9.0f);
    column(&R::ball_berry_intercept, 0.01f);
    column(&R::quantum_yield, 0.3f);
    q.formulation.assign(n, 1);
    refingerprint(q);
    return q;
}

// A converged result of q: sunlit 301 K and shaded 297 K sides for dynamic
// elements (the initial ones for prescribed elements), blends with the
// request's sunlit fraction, Stefan-Boltzmann emission, an absorbed
// longwave of 350 W m-2 and a split of each side's net radiation into
// 60 % sensible and 40 % latent heat, so that every side closes.
inline JointThermalPublication joint_result(const JointThermoPhysiologyRequest& q) {
    JointThermalPublication r;
    const std::size_t n = q.elements.size();
    r.converged = 1;
    r.iterations = 2;
    r.environment_fingerprint = q.environment_fingerprint;
    r.publication_fingerprint = q.environment_fingerprint;
    for (std::size_t i = 0; i < n; ++i) {
        const JointElement& e = q.elements[i];
        const bool dynamic = e.dynamic != 0;
        const float s = q.sunlit_fraction[i];
        const float u = 1.0f - s;
        const auto blend = [&](float sunlit, float shaded) { return u * shaded + s * sunlit; };
        const float tsl = dynamic ? 301.0f : q.initial_temperature_sunlit[i];
        const float tsh = dynamic ? 297.0f : q.initial_temperature_shaded[i];
        r.formulation.push_back(physiology::joint_effective_formulation(q, i));
        r.sunlit_fraction.push_back(s);
        r.temperature_sunlit.push_back(tsl);
        r.temperature_shaded.push_back(tsh);
        r.temperature.push_back(blend(tsl, tsh));
        const bool farquhar = e.farquhar();
        const float an_sl = farquhar ? 12.0f : 0.0f, an_sh = farquhar ? 4.0f : 0.0f;
        const float gs_sl = farquhar ? 0.3f : 0.0f, gs_sh = farquhar ? 0.1f : 0.0f;
        const float pf_sl = farquhar ? 0.02f : 0.0f, pf_sh = farquhar ? 0.03f : 0.0f;
        r.an_sunlit.push_back(an_sl);
        r.an_shaded.push_back(an_sh);
        r.an.push_back(blend(an_sl, an_sh));
        r.gs_sunlit.push_back(gs_sl);
        r.gs_shaded.push_back(gs_sh);
        r.gs.push_back(blend(gs_sl, gs_sh));
        r.phi_f_sunlit.push_back(pf_sl);
        r.phi_f_shaded.push_back(pf_sh);
        r.phi_f.push_back(blend(pf_sl, pf_sh));

        const float sw = blend(q.absorbed_shortwave_sunlit[i], q.absorbed_shortwave_shaded[i]);
        const double t4 = u * std::pow(double(tsh), 4) + s * std::pow(double(tsl), 4);
        const float emitted = float(t4 * q.emissivity[i] * q.sidedness[i] * double(kStefanBoltzmann));
        const float lw = 350.0f;
        const float net = sw + lw - emitted;
        // Sides that blend back to the element's net radiation.
        const float net_sl = net + 10.0f * u, net_sh = net - 10.0f * s;
        r.absorbed_shortwave.push_back(sw);
        r.absorbed_longwave.push_back(lw);
        r.emitted_longwave.push_back(emitted);
        r.net_radiation.push_back(net);
        r.net_radiation_sunlit.push_back(net_sl);
        r.net_radiation_shaded.push_back(net_sh);
        r.sensible_heat_sunlit.push_back(0.6f * net_sl);
        r.sensible_heat_shaded.push_back(0.6f * net_sh);
        r.latent_heat_sunlit.push_back(net_sl - 0.6f * net_sl);
        r.latent_heat_shaded.push_back(net_sh - 0.6f * net_sh);
        r.sensible_heat.push_back(blend(r.sensible_heat_sunlit[i], r.sensible_heat_shaded[i]));
        r.latent_heat.push_back(blend(r.latent_heat_sunlit[i], r.latent_heat_shaded[i]));
    }
    r.ground_heat = q.ground_heat;
    return r;
}

// The radiative temperature of element i of r: the fourth-power mean of its
// sides.
inline float joint_radiative_temperature(const JointThermalPublication& r, std::size_t i) {
    const double s = r.sunlit_fraction[i];
    const double t4 =
        (1.0 - s) * std::pow(double(r.temperature_shaded[i]), 4) + s * std::pow(double(r.temperature_sunlit[i]), 4);
    return float(std::pow(t4, 0.25));
}

// The thermal arrays an executor stages for r: air temperature and the
// default emissivities everywhere, each mesh element's radiative
// temperature at its primitive, the first terrain element's over the
// terrain primitives, and each Turbid element's sides at its instance.
inline physiology::JointStagedThermalArrays joint_staged(const JointThermoPhysiologyRequest& q,
                                                         const JointThermalPublication& r, std::size_t n_primitives,
                                                         std::size_t n_instances) {
    physiology::JointStagedThermalArrays t;
    t.primitive_temperature.assign(n_primitives, q.air_temperature);
    t.primitive_emissivity.assign(n_primitives, 0.96f);
    t.instance_temperature_sunlit.assign(n_instances, q.air_temperature);
    t.instance_temperature_shaded.assign(n_instances, q.air_temperature);
    t.instance_sunlit_fraction.assign(n_instances, 1.0f);
    t.instance_emissivity.assign(n_instances, 0.98f);
    bool terrain_done = false;
    for (std::size_t i = 0; i < q.elements.size(); ++i) {
        const JointElement& e = q.elements[i];
        std::vector<std::uint32_t> primitives;
        if (e.is(JointElementRepresentation::mesh)) primitives = {e.local_index};
        if (e.is(JointElementRepresentation::terrain) && !terrain_done) {
            primitives = q.terrain_primitive_indices;
            terrain_done = true;
        }
        for (const std::uint32_t p : primitives) {
            t.primitive_temperature[p] = test::joint_radiative_temperature(r, i);
            t.primitive_emissivity[p] = q.emissivity[i];
        }
        if (e.is(JointElementRepresentation::turbid)) {
            const auto k = static_cast<std::size_t>(q.transport_instance_ids[i]);
            t.instance_temperature_sunlit[k] = r.temperature_sunlit[i];
            t.instance_temperature_shaded[k] = r.temperature_shaded[i];
            t.instance_sunlit_fraction[k] = r.sunlit_fraction[i];
            t.instance_emissivity[k] = q.emissivity[i];
        }
    }
    return t;
}

}  // namespace orvik::test
