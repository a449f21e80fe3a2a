// The closure drivers of the energy-balance and dynamic photosynthesis
// processes: leaf temperatures iterated against the longwave that the scene's
// primitives exchange, written once over a backend's hooks.
//
// Each iteration exchanges longwave at the current temperatures and takes one
// damped step towards the solved ones; a step whose change falls below the
// tolerance is confirmed by a second exchange and solve at the new
// temperatures. The loop stops on a confirmed change at or below the
// tolerance, or at the iteration limit; a final pass then always runs at the
// closure temperatures, which it never changes. Non-convergence is reported
// through the result's flags, never thrown.
//
// The hooks are a compile-time set (PlantProcessHooks, refined by
// EnergyBalanceHooks and PhotosynthesisHooks); each driver uses what it needs:
//   MultibandEnergyBalanceResult shortwave_radiation(const EnergyBalanceRequest&)
//       irradiance (W m-2) on the top and bottom face of every element;
//       energy balance without precomputed shortwave only.
//   void set_element_temperatures(std::span<const float>)
//       the scene's primitive temperatures (K), at which the longwave
//       transport lets the primitives emit.
//   void exchange_longwave(LongwaveExchange&)
//       longwave transport at the state's temperatures, turned into absorbed
//       values by absorb_longwave.
//   FixedEnergyResult solve_fixed_energy(temperature, absorbed shortwave,
//       absorbed longwave, bool solve)   energy balance only.
//   PhysiologyResult solve_physiology(const PhysiologyRequest&)
//       dynamic photosynthesis only.
// The scene keeps the temperatures set last, after a failure too; undoing
// that is the executor's business.
#pragma once

#include "core/energy_balance_records.h"
#include "core/requests/energy_balance.h"
#include "physiology/plant_requests.h"
#include "physiology/plant_results.h"

#include <concepts>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvik::physiology {

// One fixed-energy solve per element. With the solve flag the temperature is
// solved by Newton iteration; without it the fluxes (W m-2) are evaluated at
// the given temperatures, which come back unchanged.
struct FixedEnergyResult {
    std::vector<float> temperature;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    std::vector<float> emitted_longwave;
    std::vector<std::uint8_t> converged;
};

// One closure step or closure-change evaluation: the largest temperature
// change (K) over the active elements and whether all of them converged.
struct ClosureStepResult {
    float max_temperature_change = 0.0f;
    std::uint8_t converged = 0;
};

struct ClosureIterationResult {
    std::vector<float> history;  // max_temperature_change of each step
    std::int32_t iterations = 0;
    std::uint8_t converged = 0;  // the loop stopped on a confirmed change
};

// The closure temperatures (K) and the longwave (W m-2) the elements absorb
// at them, as the last exchange left it.
struct LongwaveExchange {
    std::vector<float> temperature;
    std::vector<float> absorbed_longwave_top;
    std::vector<float> absorbed_longwave_bottom;
    std::vector<float> absorbed_longwave;
};

// A closure in progress; Solve is FixedEnergyResult or PhysiologyResult.
template <class Solve>
struct ClosureState : LongwaveExchange {
    std::vector<std::uint8_t> element_converged;
    Solve last;  // the last solve; after the final pass its evaluation
    ClosureStepResult final_change;
};

// The hooks of both drivers; each driver adds its solves.
template <class H>
concept PlantProcessHooks = requires(H& hooks, std::span<const float> temperature, LongwaveExchange& state) {
    hooks.set_element_temperatures(temperature);
    hooks.exchange_longwave(state);
};

template <class H>
concept EnergyBalanceHooks =
    PlantProcessHooks<H> && requires(H& hooks, const EnergyBalanceRequest& transport, std::span<const float> values) {
        { hooks.shortwave_radiation(transport) } -> std::convertible_to<MultibandEnergyBalanceResult>;
        { hooks.solve_fixed_energy(values, values, values, true) } -> std::convertible_to<FixedEnergyResult>;
    };

template <class H>
concept PhotosynthesisHooks = PlantProcessHooks<H> && requires(H& hooks, const PhysiologyRequest& request) {
    { hooks.solve_physiology(request) } -> std::convertible_to<PhysiologyResult>;
};

struct ClosureControls {
    U8Span active;  // only active elements move and count
    std::int32_t max_iterations = 0;
    float tolerance = 0.0f;  // K
    float damping = 1.0f;  // share of the solved step taken, (0, 1]
};

// Absorbed longwave per element: top x emissivity, and bottom x emissivity
// where sidedness > 1. Throws std::runtime_error "native longwave result
// length does not match elements" unless both faces have one value per
// element.
void absorb_longwave(LongwaveExchange& state, std::span<const float> top, std::span<const float> bottom,
                     F32Span emissivity, F32Span sidedness);

// The transport requests of the drivers: the shortwave with the request's
// sun, sky and albedos, and the longwave from the sky (radiance W m-2 sr-1)
// and the primitives alone. Both two-sided; both point into their arguments.
EnergyBalanceRequest shortwave_transport_request(const EnergyBalanceProcessRequest& request);
EnergyBalanceRequest longwave_transport_request(std::int32_t n_samples, float sky_lw_radiance);

// Moves every active element to d x solved + (1 - d) x current; returns the
// largest move (K). A NaN move is not counted.
float damped_update(std::vector<float>& temperature, const std::vector<float>& solved, const ClosureControls& controls);

// The move a further damped update would make: max |solved - current| x
// damping over the active elements, NaN when any of them is NaN, and whether
// every active element converged; {0, 1} without active elements.
ClosureStepResult closure_change(const std::vector<float>& solved, const std::vector<std::uint8_t>& converged,
                                 const std::vector<float>& temperature, const ClosureControls& controls);

// Throws std::runtime_error `message` unless every vector has n entries.
template <class... Vectors>
void require_element_lengths(std::size_t n, const char* message, const Vectors&... vectors) {
    if (((vectors.size() != n) || ...)) throw std::runtime_error(message);
}

inline constexpr char kClosureResultLength[] = "native closure result length does not match elements";
inline constexpr char kClosureDiagnosticLength[] = "native closure diagnostic length does not match elements";

// The closure loop, shared with every closure over a longwave exchange:
// iteration i runs exchange() then step(); it stops after a step that
// converged with a change <= tolerance (never on NaN) or after
// max_iterations steps; final_pass() then runs once, also when
// max_iterations <= 0 lets no step run.
template <class Exchange, class Step, class FinalPass>
ClosureIterationResult iterate_energy_balance_closure(std::int32_t max_iterations, float tolerance, Exchange&& exchange,
                                                      Step&& step, FinalPass&& final_pass) {
    ClosureIterationResult out;
    for (std::int32_t i = 1; i <= max_iterations; ++i) {
        exchange();
        const ClosureStepResult r = step();
        out.iterations = i;
        out.history.push_back(r.max_temperature_change);
        if (r.converged != 0 && r.max_temperature_change <= tolerance) {
            out.converged = 1;
            break;
        }
    }
    final_pass();
    return out;
}

// Runs a closure from `initial` (K): solve(state) moves or confirms the
// temperatures (its temperature and converged vectors are read), evaluate(state)
// gives the terms at the closure temperatures (checked by check_evaluation).
// Returns the state; `iteration` receives the loop's history, whose last
// entry becomes the final pass's change.
template <class Solve, PlantProcessHooks Hooks, class SolveFn, class EvaluateFn, class CheckEvaluation>
ClosureState<Solve> run_closure(Hooks& hooks, F32Span initial, const ClosureControls& controls, SolveFn&& solve,
                                EvaluateFn&& evaluate, CheckEvaluation&& check_evaluation,
                                ClosureIterationResult& iteration) {
    const std::size_t n = initial.size();
    ClosureState<Solve> s;
    s.temperature.assign(initial.begin(), initial.end());
    s.absorbed_longwave_top.assign(n, 0.0f);
    s.absorbed_longwave_bottom.assign(n, 0.0f);
    s.absorbed_longwave.assign(n, 0.0f);
    s.element_converged.assign(n, 0);
    hooks.set_element_temperatures(s.temperature);

    const auto solved = [&] {
        Solve f = solve(s);
        require_element_lengths(n, kClosureResultLength, f.temperature, f.converged);
        return f;
    };
    const auto step = [&] {
        Solve f = solved();
        const float m = damped_update(s.temperature, f.temperature, controls);
        s.last = std::move(f);
        hooks.set_element_temperatures(s.temperature);
        if (m >= controls.tolerance) return ClosureStepResult{m, 0};
        // Confirm at the new temperatures, whose longwave differs.
        hooks.exchange_longwave(s);
        Solve confirm = solved();
        const ClosureStepResult r = closure_change(confirm.temperature, confirm.converged, s.temperature, controls);
        s.element_converged = confirm.converged;
        s.last = std::move(confirm);
        return r;
    };
    const auto final_pass = [&] {
        hooks.exchange_longwave(s);
        Solve f = solved();
        s.final_change = closure_change(f.temperature, f.converged, s.temperature, controls);
        s.element_converged = std::move(f.converged);
        Solve g = evaluate(s);
        check_evaluation(g, n);
        s.last = std::move(g);
    };
    iteration = iterate_energy_balance_closure(
        controls.max_iterations, controls.tolerance, [&] { hooks.exchange_longwave(s); }, step, final_pass);
    if (!iteration.history.empty()) iteration.history.back() = s.final_change.max_temperature_change;
    return s;
}

// Reported convergence: strictly below the tolerance, every active element
// converged in the final pass.
inline std::uint8_t closure_converged(const ClosureStepResult& final_change, float tolerance) {
    return tolerance > final_change.max_temperature_change && final_change.converged != 0 ? 1 : 0;
}

// --- energy balance ------------------------------------------------------------

// Absorbed shortwave (W m-2) of both faces and their total: the request's own
// values (transported null: precomputed shortwave), or (1 - albedo) x the
// transported irradiance; the bottom counts only where sidedness > 1. Throws std::runtime_error "native shortwave
// result length does not match elements" for a transport of the wrong length.
void absorb_shortwave(const EnergyBalanceProcessRequest& request, const MultibandEnergyBalanceResult* transported,
                      EnergyBalanceProcessResult& result);

// Copies the closure into the result, zeroes the fluxes and flags of the
// inactive elements and decides convergence.
void finish_energy_balance_result(const EnergyBalanceProcessRequest& request, ClosureState<FixedEnergyResult>& state,
                                  ClosureIterationResult& iteration, EnergyBalanceProcessResult& result);

// The energy-balance process: one shortwave transport (none with precomputed
// shortwave), then the closure with fixed-energy solves. Throws the
// validation errors of the request, std::invalid_argument "energy balance
// n_elements must be positive", the length errors above and whatever a hook
// throws.
template <EnergyBalanceHooks Hooks>
EnergyBalanceProcessResult solve_energy_balance_process(const EnergyBalanceProcessRequest& request, Hooks& hooks,
                                                        NativeBackend backend, std::string executor) {
    request.validate();
    if (request.n_elements <= 0) throw std::invalid_argument("energy balance n_elements must be positive");
    EnergyBalanceProcessResult result;
    if (request.precomputed_shortwave != 0) {
        absorb_shortwave(request, nullptr, result);
    } else {
        const MultibandEnergyBalanceResult transported =
            hooks.shortwave_radiation(shortwave_transport_request(request));
        absorb_shortwave(request, &transported, result);
    }

    const ClosureControls controls{request.active, request.max_iterations, request.convergence_tolerance,
                                   request.damping};
    ClosureIterationResult iteration;
    ClosureState<FixedEnergyResult> state = run_closure<FixedEnergyResult>(
        hooks, request.initial_temperature, controls,
        [&](const LongwaveExchange& s) {
            return hooks.solve_fixed_energy(s.temperature, result.absorbed_shortwave, s.absorbed_longwave, true);
        },
        [&](const LongwaveExchange& s) {
            return hooks.solve_fixed_energy(s.temperature, result.absorbed_shortwave, s.absorbed_longwave, false);
        },
        [](const FixedEnergyResult& g, std::size_t n) {
            require_element_lengths(n, kClosureDiagnosticLength, g.temperature, g.net_radiation, g.sensible_heat,
                                    g.latent_heat, g.emitted_longwave);
        },
        iteration);
    finish_energy_balance_result(request, state, iteration, result);
    result.execution = native_execution_record(backend, kNativeWorkflowEnergyBalanceProcess, std::move(executor));
    return result;
}

// --- dynamic photosynthesis ------------------------------------------------------

// The per-element arrays that the closure's physiology requests share: the
// request's scalars broadcast, a zero vapour-pressure deficit and the
// quantum yield, zeroed where an element is inactive or not fluorescent.
struct ClosureEnvironment {
    std::vector<float> co2, relative_humidity, pressure, wind, air_temperature, vapor_pressure, zero, quantum_yield;
    explicit ClosureEnvironment(const DynamicPhotosynthesisRequest& request);
};

// A physiology request over n elements of one band, pointing into the given
// arrays, the request's leaf arrays and `environment`; the three flags are
// dynamic_energy_balance, solve_leaf_temperature and return_photosynthesis.
PhysiologyRequest make_closure_physiology_request(const DynamicPhotosynthesisRequest& request,
                                                  const ClosureEnvironment& environment, F32Span apar,
                                                  F32Span shortwave, F32Span temperature, F32Span longwave,
                                                  std::uint8_t dynamic_energy_balance, std::uint8_t solve,
                                                  std::uint8_t output);

// Throws `message` unless every vector of a physiology result that the
// driver reads has n entries.
void require_physiology_lengths(const PhysiologyResult& p, std::size_t n, const char* message);

// Copies the closure into the result; zeroes the outputs of the inactive
// elements.
void finish_dynamic_photosynthesis_result(const DynamicPhotosynthesisRequest& request,
                                          ClosureState<PhysiologyResult>& state,
                                          const ClosureIterationResult& iteration, DynamicPhotosynthesisResult& result);

// The sunlit/shaded split at the closure's temperatures: sunlit, shaded and
// the blend f x sunlit + (1 - f) x shaded of the active elements (inactive
// ones keep 0); an active element stays converged only when both parts did.
void blend_sunlit_shaded(const DynamicPhotosynthesisRequest& request, const PhysiologyResult& sunlit,
                         const PhysiologyResult& shaded, DynamicPhotosynthesisResult& result);

// Dynamic photosynthesis: the closure with physiology solves, then, with the
// request's conditional flag, the sunlit/shaded split. Throws the validation
// errors, std::invalid_argument "dynamic photosynthesis n_elements must be
// positive", the length errors and whatever a hook throws.
template <PhotosynthesisHooks Hooks>
DynamicPhotosynthesisResult solve_dynamic_photosynthesis_process(const DynamicPhotosynthesisRequest& request,
                                                                 Hooks& hooks, NativeBackend backend,
                                                                 std::string executor) {
    request.validate();
    if (request.n_elements < 1) throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    const std::size_t n = static_cast<std::size_t>(request.n_elements);
    const ClosureEnvironment environment(request);
    const auto physiology = [&](F32Span apar, F32Span shortwave, const LongwaveExchange& s, std::uint8_t solve,
                                std::uint8_t output) {
        return hooks.solve_physiology(make_closure_physiology_request(
            request, environment, apar, shortwave, s.temperature, s.absorbed_longwave, 1, solve, output));
    };

    const ClosureControls controls{request.active, request.max_iterations, request.convergence_tolerance,
                                   request.damping};
    ClosureIterationResult iteration;
    ClosureState<PhysiologyResult> state = run_closure<PhysiologyResult>(
        hooks, request.initial_temperature, controls,
        [&](const LongwaveExchange& s) { return physiology(request.apar, request.absorbed_shortwave, s, 1, 0); },
        [&](const LongwaveExchange& s) { return physiology(request.apar, request.absorbed_shortwave, s, 0, 1); },
        [](const PhysiologyResult& q, std::size_t count) {
            require_physiology_lengths(q, count, kClosureDiagnosticLength);
        },
        iteration);

    // The split evaluates both parts at the closure's temperatures and longwave.
    PhysiologyResult sunlit, shaded;
    if (request.conditional != 0) {
        sunlit = physiology(request.apar_sunlit, request.shortwave_sunlit, state, 0, 1);
        shaded = physiology(request.apar_shaded, request.shortwave_shaded, state, 0, 1);
        require_physiology_lengths(sunlit, n, kClosureDiagnosticLength);
        require_physiology_lengths(shaded, n, kClosureDiagnosticLength);
    }
    DynamicPhotosynthesisResult result;
    finish_dynamic_photosynthesis_result(request, state, iteration, result);
    if (request.conditional != 0) blend_sunlit_shaded(request, sunlit, shaded, result);
    result.converged = closure_converged(state.final_change, request.convergence_tolerance);
    for (std::size_t i = 0; i < n; ++i) {
        if (request.active[i] != 0 && result.element_converged[i] == 0) result.converged = 0;
    }
    result.execution =
        native_execution_record(backend, kNativeWorkflowPhotosynthesisProcessDynamic, std::move(executor));
    return result;
}

}  // namespace orvik::physiology
