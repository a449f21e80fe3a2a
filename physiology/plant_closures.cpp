/*
 * Supplies the steps around a plant closure loop: building the transport requests, turning
 * transported radiation into absorbed amounts, damping and measuring the temperature update, and
 * moving the final state into the published result. The two finishing functions empty the closure
 * state they are given, so they belong after the last iteration. The sunlit and shaded blend then
 * works in place on the result that the photosynthesis finish has sized. Inactive elements are
 * left out of the temperature update and finish with zero net radiation, sensible heat and latent
 * heat.
 */
#include "physiology/plant_closures.h"

#include <cmath>
#include <limits>

namespace orvik::physiology {

// Emissivity serves as the longwave absorptance. With emissivity 0.95, 400 on top and 300 below, a
// two-sided element absorbs 380 + 285 = 665; with sidedness 1 the bottom counts as zero and the
// total is 380.
void absorb_longwave(LongwaveExchange& state, std::span<const float> top, std::span<const float> bottom,
                     F32Span emissivity, F32Span sidedness) {
    const std::size_t n = state.temperature.size();
    // Checked before the resizes, so a mismatch leaves the state as it was. Emissivity and
    // sidedness must also hold one entry per temperature; that is up to the caller.
    if (top.size() != n || bottom.size() != n) {
        throw std::runtime_error("native longwave result length does not match elements");
    }
    state.absorbed_longwave_top.resize(n);
    state.absorbed_longwave_bottom.resize(n);
    state.absorbed_longwave.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float t = top[i] * emissivity[i];
        const float b = sidedness[i] > 1.0f ? bottom[i] * emissivity[i] : 0.0f;
        state.absorbed_longwave_top[i] = t;
        state.absorbed_longwave_bottom[i] = b;
        state.absorbed_longwave[i] = t + b;
    }
}

// The result holds the addresses of the two shortwave irradiance fields and of the albedo data, so
// `request` must stay alive and its albedo array unchanged in size until the transport has run.
// Sky longwave is set to zero to keep thermal radiation out of this band.
EnergyBalanceRequest shortwave_transport_request(const EnergyBalanceProcessRequest& request) {
    EnergyBalanceRequest q;
    q.n_samples = request.n_samples;
    q.band_type = 0;
    q.sun_irradiance = &request.sw_direct;
    q.sky_diffuse_radiance = &request.sw_diffuse_radiance;
    q.sky_lw_radiance = 0.0f;
    for (int k = 0; k < 3; ++k) q.sun_dir[k] = request.sun_dir[k];
    q.two_sided = true;
    q.sw_albedos.values = request.sw_albedo.data();
    q.sw_albedos.shape = ArrayShape{static_cast<std::int64_t>(request.sw_albedo.size())};
    return q;
}

// Band type 1 marks longwave, against 0 in the shortwave request. Sun and albedo fields keep their
// defaults, as only the sky radiance is supplied here.
EnergyBalanceRequest longwave_transport_request(std::int32_t n_samples, float sky_lw_radiance) {
    EnergyBalanceRequest q;
    q.n_samples = n_samples;
    q.band_type = 1;
    q.sky_lw_radiance = sky_lw_radiance;
    q.two_sided = true;
    return q;
}

// Relaxes each active temperature towards its solved value in place and returns the largest move.
// With damping 0.25, an element at 300 solved as 304 goes to 301 and counts as a move of 1.
// Inactive elements neither move nor count.
float damped_update(std::vector<float>& temperature, const std::vector<float>& solved, const ClosureControls& c) {
    float m = 0.0f;
    for (std::size_t i = 0; i < temperature.size(); ++i) {
        if (c.active[i] == 0) continue;
        const float old = temperature[i];
        temperature[i] = c.damping * solved[i] + (1.0f - c.damping) * old;
        const float move = std::fabs(temperature[i] - old);
        if (move > m) m = move;
    }
    return m;
}

// Measures a step without applying it: the solved difference times the damping is the move
// damped_update would make, so 304 against 300 at damping 0.25 gives 1. It must therefore see the
// temperatures from before the update. One unconverged active element clears the flag; with no
// active elements the answer is a change of 0 and converged.
ClosureStepResult closure_change(const std::vector<float>& solved, const std::vector<std::uint8_t>& converged,
                                 const std::vector<float>& temperature, const ClosureControls& c) {
    require_element_lengths(temperature.size(), kClosureResultLength, solved, converged);
    ClosureStepResult r{0.0f, 1};
    for (std::size_t i = 0; i < temperature.size(); ++i) {
        if (c.active[i] == 0) continue;
        const float change = std::fabs(solved[i] - temperature[i]) * c.damping;
        // A NaN change must never pass for a small one.
        if (std::isnan(change) || std::isnan(r.max_temperature_change)) {
            // Comparisons with NaN are false, so the greater-than test alone would skip a NaN
            // change. Once stored, NaN stays the maximum for the rest of the loop.
            r.max_temperature_change = std::numeric_limits<float>::quiet_NaN();
        } else if (change > r.max_temperature_change) {
            r.max_temperature_change = change;
        }
        if (converged[i] == 0) r.converged = 0;
    }
    return r;
}

// Takes incident radiation from `transported` and scales it by one minus the albedo, so 500 at
// albedo 0.2 absorbs 400. A null `transported` selects the request's arrays, which already hold
// absorbed amounts and get no albedo factor; pass null only when the request supplies them.
void absorb_shortwave(const EnergyBalanceProcessRequest& request, const MultibandEnergyBalanceResult* transported,
                      EnergyBalanceProcessResult& result) {
    const std::size_t n = static_cast<std::size_t>(request.n_elements);
    result.absorbed_shortwave_top.assign(n, 0.0f);
    result.absorbed_shortwave_bottom.assign(n, 0.0f);
    result.absorbed_shortwave.assign(n, 0.0f);
    if (transported != nullptr) {
        require_element_lengths(n, "native shortwave result length does not match elements", transported->top,
                                transported->bottom);
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Without the precomputed flag the request's arrays are unchecked: never read them.
        float top, bottom;
        if (transported != nullptr) {
            const float absorptance = 1.0f - request.sw_albedo[i];
            top = absorptance * transported->top[i];
            bottom = absorptance * transported->bottom[i];
        } else {
            top = request.absorbed_shortwave_top[i];
            bottom = request.absorbed_shortwave_bottom[i];
        }
        // Applies to both sources, so a precomputed bottom value is dropped for a one-sided
        // element too, and the total stays the sum of the published sides.
        if (request.sidedness[i] <= 1.0f) bottom = 0.0f;
        result.absorbed_shortwave_top[i] = top;
        result.absorbed_shortwave_bottom[i] = bottom;
        result.absorbed_shortwave[i] = top + bottom;
    }
}

// Moves the vectors out of `state` and the history out of `iteration`, so neither can feed another
// iteration. The element loop must follow the moves, because it edits the vectors in their new
// place.
void finish_energy_balance_result(const EnergyBalanceProcessRequest& request, ClosureState<FixedEnergyResult>& state,
                                  ClosureIterationResult& iteration, EnergyBalanceProcessResult& result) {
    const std::size_t n = static_cast<std::size_t>(request.n_elements);
    FixedEnergyResult& terms = state.last;
    result.temperature = std::move(state.temperature);
    result.absorbed_longwave_top = std::move(state.absorbed_longwave_top);
    result.absorbed_longwave_bottom = std::move(state.absorbed_longwave_bottom);
    result.absorbed_longwave = std::move(state.absorbed_longwave);
    result.emitted_longwave = std::move(terms.emitted_longwave);
    result.net_radiation = std::move(terms.net_radiation);
    result.sensible_heat = std::move(terms.sensible_heat);
    result.latent_heat = std::move(terms.latent_heat);
    // Ground heat is copied from the request, not taken from the solved terms; the loop below
    // clears it for inactive elements.
    result.ground_heat.assign(request.ground_heat.begin(), request.ground_heat.end());
    result.history = std::move(iteration.history);
    result.active_mask.assign(request.active.begin(), request.active.end());
    result.element_converged = std::move(state.element_converged);
    result.iterations = iteration.iterations;
    result.final_max_temperature_change = state.final_change.max_temperature_change;
    // This verdict rests on the last change and the tolerance. The loop below can only withdraw
    // it, when an active element has not converged.
    result.converged = closure_converged(state.final_change, request.convergence_tolerance);
    for (std::size_t i = 0; i < n; ++i) {
        // An inactive element reports itself unconverged without affecting the overall verdict.
        // Its temperature and its absorbed and emitted longwave stay as the closure left them.
        if (request.active[i] == 0) {
            result.net_radiation[i] = 0.0f;
            result.sensible_heat[i] = 0.0f;
            result.latent_heat[i] = 0.0f;
            result.ground_heat[i] = 0.0f;
            result.element_converged[i] = 0;
        } else if (result.element_converged[i] == 0) {
            result.converged = 0;
        }
    }
}

// Repeats the scalar weather values once per element, because the physiology request takes them as
// per-element arrays. Quantum yield is a masked copy, with zero for each element that is inactive
// or not fluorescent.
ClosureEnvironment::ClosureEnvironment(const DynamicPhotosynthesisRequest& request) {
    const std::size_t n = static_cast<std::size_t>(request.n_elements);
    co2.assign(n, request.co2);
    relative_humidity.assign(n, request.relative_humidity);
    pressure.assign(n, request.pressure);
    wind.assign(n, request.wind);
    air_temperature.assign(n, request.air_temperature);
    vapor_pressure.assign(n, request.vapor_pressure);
    zero.assign(n, 0.0f);
    quantum_yield.assign(request.quantum_yield.begin(), request.quantum_yield.end());
    for (std::size_t i = 0; i < n; ++i) {
        if (request.active[i] == 0 || request.fluorescent[i] == 0) quantum_yield[i] = 0.0f;
    }
}

// Combines the per-element environment with the request's leaf parameters. Moisture is passed as
// relative humidity, with the vpd array set to zeros, and the quantum yield is the masked copy
// from the environment, not the request's own.
PhysiologyRequest make_closure_physiology_request(const DynamicPhotosynthesisRequest& request,
                                                  const ClosureEnvironment& environment, F32Span apar,
                                                  F32Span shortwave, F32Span temperature, F32Span longwave,
                                                  std::uint8_t dynamic_energy_balance, std::uint8_t solve,
                                                  std::uint8_t output) {
    PhysiologyRequest q;
    q.n_elements = request.n_elements;
    q.n_bands = 1;
    q.apar = apar;
    q.temperature = temperature;
    q.co2 = environment.co2;
    q.relative_humidity = environment.relative_humidity;
    q.vpd = environment.zero;
    q.pressure = environment.pressure;
    q.wind = environment.wind;
    q.vcmax25 = request.vcmax25;
    q.jmax25 = request.jmax25;
    q.rd25 = request.rd25;
    q.ball_berry_slope = request.ball_berry_slope;
    q.ball_berry_intercept = request.ball_berry_intercept;
    q.quantum_yield = environment.quantum_yield;
    q.dynamic_energy_balance = dynamic_energy_balance;
    q.solve_leaf_temperature = solve;
    q.return_photosynthesis = output;
    // Without the dynamic energy balance these fields keep their defaults, and the `shortwave` and
    // `longwave` arguments are ignored.
    if (dynamic_energy_balance != 0) {
        q.absorbed_shortwave = shortwave;
        q.absorbed_longwave = longwave;
        q.air_temperature = environment.air_temperature;
        q.vapor_pressure = environment.vapor_pressure;
        q.emissivity = request.emissivity;
        q.sidedness = request.sidedness;
        q.leaf_width = request.leaf_width;
        q.stomata_sides = request.stomata_sides;
    }
    q.max_iterations = request.physiology_max_iterations;
    q.tolerance = request.physiology_tolerance;
    return q;
}

// Covers the physiology fields that the finishing and blending functions below read. Those loops
// index without checks, so each result needs this test against the element count first.
void require_physiology_lengths(const PhysiologyResult& p, std::size_t n, const char* message) {
    require_element_lengths(n, message, p.temperature, p.converged, p.an, p.gs, p.ci, p.phi_f, p.net_radiation,
                            p.sensible_heat, p.latent_heat);
}

// Moves the closure's vectors into the result, which leaves `state` spent, and derives emitted
// longwave from the final temperatures.
void finish_dynamic_photosynthesis_result(const DynamicPhotosynthesisRequest& request,
                                          ClosureState<PhysiologyResult>& state,
                                          const ClosureIterationResult& iteration,
                                          DynamicPhotosynthesisResult& result) {
    const std::size_t n = static_cast<std::size_t>(request.n_elements);
    PhysiologyResult& terms = state.last;
    result.temperature = std::move(state.temperature);
    result.an = std::move(terms.an);
    result.gs = std::move(terms.gs);
    result.ci = std::move(terms.ci);
    result.phi_f = std::move(terms.phi_f);
    result.net_radiation = std::move(terms.net_radiation);
    result.sensible_heat = std::move(terms.sensible_heat);
    result.latent_heat = std::move(terms.latent_heat);
    result.apar.assign(request.apar.begin(), request.apar.end());
    result.active_mask.assign(request.active.begin(), request.active.end());
    result.element_converged = std::move(state.element_converged);
    result.absorbed_longwave_top = std::move(state.absorbed_longwave_top);
    result.absorbed_longwave_bottom = std::move(state.absorbed_longwave_bottom);
    result.absorbed_longwave = std::move(state.absorbed_longwave);
    result.emitted_longwave.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float t = result.temperature[i];
        // Stefan-Boltzmann emission, summed over the sides: sidedness 2, emissivity 0.95 and 300 K
        // give about 873 W/m2. Inactive elements emit as well; only the terms cleared below are
        // zeroed for them.
        result.emitted_longwave[i] = request.sidedness[i] * request.emissivity[i] * 5.6703744e-8f * (t * t) * (t * t);
        if (request.active[i] == 0) {
            result.an[i] = result.gs[i] = result.ci[i] = result.phi_f[i] = 0.0f;
            result.net_radiation[i] = result.sensible_heat[i] = result.latent_heat[i] = 0.0f;
            result.element_converged[i] = 0;
        }
    }
    result.iterations = iteration.iterations;
    result.final_max_temperature_change = state.final_change.max_temperature_change;
}

// Replaces the active entries of the closure's result with the sunlit fraction's linear blend of
// the two sides: fraction 0.25 with 20 sunlit and 8 shaded gives 5 + 6 = 11. The output vectors
// must already have one entry per element, so finish_dynamic_photosynthesis_result comes first.
// Combined temperature and emitted longwave are not blended here.
void blend_sunlit_shaded(const DynamicPhotosynthesisRequest& request, const PhysiologyResult& sunlit,
                         const PhysiologyResult& shaded, DynamicPhotosynthesisResult& result) {
    result.sunlit_fraction.assign(request.sunlit_fraction.begin(), request.sunlit_fraction.end());
    result.apar_sunlit.assign(request.apar_sunlit.begin(), request.apar_sunlit.end());
    result.apar_shaded.assign(request.apar_shaded.begin(), request.apar_shaded.end());
    result.temperature_sunlit = sunlit.temperature;
    result.an_sunlit = sunlit.an;
    result.temperature_shaded = shaded.temperature;
    result.an_shaded = shaded.an;
    // Pairs each output vector with the member read from both sides, so that one loop blends them
    // all alike. A further blended quantity needs a row here.
    const std::pair<std::vector<float>*, const std::vector<float> PhysiologyResult::*> blended[] = {
        {&result.an, &PhysiologyResult::an},
        {&result.gs, &PhysiologyResult::gs},
        {&result.ci, &PhysiologyResult::ci},
        {&result.phi_f, &PhysiologyResult::phi_f},
        {&result.net_radiation, &PhysiologyResult::net_radiation},
        {&result.sensible_heat, &PhysiologyResult::sensible_heat},
        {&result.latent_heat, &PhysiologyResult::latent_heat},
    };
    const std::size_t n = static_cast<std::size_t>(request.n_elements);
    for (std::size_t i = 0; i < n; ++i) {
        // Inactive elements take no part: they keep the zeros of the closure.
        if (request.active[i] == 0) continue;
        const float f = request.sunlit_fraction[i];
        for (const auto& [out, field] : blended) (*out)[i] = f * (sunlit.*field)[i] + (1.0f - f) * (shaded.*field)[i];
        // The flag is only ever cleared: an element stays converged if the closure and both side
        // solutions converged.
        if (sunlit.converged[i] == 0 || shaded.converged[i] == 0) result.element_converged[i] = 0;
    }
}

}  // namespace orvik::physiology
