/*
 * Balances the energy of a sunlit and a shaded leaf at each sample of a turbid domain by coupling
 * longwave transport to a leaf temperature solver. The exchange turns current temperatures into
 * instance radiances, runs the transport and leaves absorbed longwave in the sample records; the
 * closure step reads that, moves the temperatures and stores matching fluxes. Both work on one
 * context, which points to the domain, request, source state and longwave inputs without owning
 * them. A final pass brings longwave and fluxes in line with the last temperatures, after which
 * the records become a state input that staging publishes and reduces to groups.
 */
#include "backends/cpu/processes/turbid_energy_balance.h"

#include "backends/cpu/runtime/run_frame.h"
#include "backends/cpu/transport/turbid_leaf_rrt.h"
#include "core/checked_size.h"
#include "core/optical_backward_result.h"
#include "physiology/device/leaf_energy_balance.h"
#include "physiology/turbid_produced_state.h"
#include "turbid/contract_checks.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace orvik::embree {

namespace {

using turbid::TurbidStateField;

// Stefan-Boltzmann constant in W m^-2 K^-4, so temperatures have to be in kelvin.
constexpr double kStefanBoltzmannExact = 5.670374419e-8;
// This is 1/pi rounded to single precision and held in a double; more digits would shift the
// radiances slightly. It converts the flux of a diffuse emitter into radiance.
constexpr double kInversePi = 0.31830987334251404;

// Fields copied unchanged from the source state. The new state starts at zero, so a field neither
// listed here nor written from the records comes out as 0.
constexpr TurbidStateField kCarriedFields[] = {TurbidStateField::absorbed_sw_top, TurbidStateField::absorbed_sw_bottom,
                                               TurbidStateField::absorbed_sw_direct, TurbidStateField::apar,
                                               TurbidStateField::apar_total};
// These are the fields that the assembly writes from the records, and they must stay in step with
// its write lambda for the group values to cover the new results.
constexpr TurbidStateField kGroupFields[] = {TurbidStateField::temperature, TurbidStateField::absorbed_lw_top,
                                             TurbidStateField::sensible_heat, TurbidStateField::latent_heat,
                                             TurbidStateField::emitted_longwave};

// The range is half open, so -1 and an id equal to the count both fail, and an empty table accepts
// nothing.
bool in_table(std::int32_t id, std::int32_t count) { return id >= 0 && id < count; }

const turbid::TurbidEnergyBalanceOwnerParameters& owner_of(const TurbidEnergyBalanceContext& c, std::uint64_t s) {
    // Owner parameters are parallel to the pool's owners, so the owner number found for a sample
    // indexes both.
    return c.request->owner_view.data[c.owner_of_sample[s]];
}

physiology::LeafEnergyBalanceInput leaf_input(const TurbidEnergyBalanceContext& c, std::uint64_t s, float temperature,
                                              float shortwave) {
    const turbid::TurbidEnergyBalanceRequest& q = *c.request;
    // Longwave comes from the sample's record, not from an argument, so an exchange must have run
    // before. Both leaves of a sample share that one value and differ in temperature and
    // shortwave.
    return physiology::owner_leaf_energy_balance_input(owner_of(c, s), temperature, shortwave,
                                                       c.records[s].absorbed_longwave, q.air_temperature,
                                                       q.vapor_pressure, q.newton_max_iterations, q.newton_tolerance);
}

// Sensible, latent and emitted fluxes of both leaves at the given temperatures.
void store_fluxes(const TurbidEnergyBalanceContext& c, std::uint64_t s, float sunlit, float shaded,
                  TurbidEnergyBalanceSampleRecord& r) {
    const physiology::LeafEnergyBalanceResult lit =
        physiology::leaf_energy_balance_terms(leaf_input(c, s, sunlit, c.shortwave_sunlit[s]), sunlit, 0);
    const physiology::LeafEnergyBalanceResult shade =
        physiology::leaf_energy_balance_terms(leaf_input(c, s, shaded, c.shortwave_shaded[s]), shaded, 0);
    r.sensible_sunlit = lit.sensible_heat;
    r.latent_sunlit = lit.latent_heat;
    r.emitted_sunlit = lit.emitted_longwave;
    r.sensible_shaded = shade.sensible_heat;
    r.latent_shaded = shade.latent_heat;
    r.emitted_shaded = shade.emitted_longwave;
}

TurbidLongwaveTransport scene_transport(const EmbreeSceneManager& scene) {
    // The scene is captured by reference and must outlive the returned function.
    return [&scene](const TurbidLeafRrtRequest& request) {
        TurbidLeafRrtResult r;
        {
            // The inner scope limits the pin to the transport run; it is released before the error
            // flags are examined.
            const SceneDescription::QueryPin pin(scene);
            r = run_turbid_leaf_rrt(request, scene.tables(), scene.tracer());
        }
        // Any flag discards the whole result, so the balance never continues on partly failed
        // transport.
        if (r.native_error_flags != 0) throw std::runtime_error(native_transport_error_message(r.native_error_flags));
        return r;
    };
}

}  // namespace

TurbidEnergyBalanceLongwaveInputs make_turbid_energy_balance_longwave_inputs(
    const turbid::TurbidDomain& domain, const turbid::TurbidEnergyBalanceRequest& request, std::int32_t n_media,
    std::int32_t n_instances, TurbidLongwaveTransport transport) {
    const turbid::TurbidSamplePool& pool = domain.pool;
    TurbidEnergyBalanceLongwaveInputs in;
    in.n = static_cast<std::int32_t>(pool.samples.size());
    in.request = &request;
    in.transport = std::move(transport);
    // The offsets have one entry more than there are samples; sample s owns the range from entry s
    // to entry s + 1.
    in.active_medium_offsets.push_back(0);
    // Negative counts are raised to zero first, because the cast to unsigned would turn them into
    // enormous table sizes.
    turbid::TurbidEnergyBalanceLongwaveTables tables =
        turbid::make_turbid_energy_balance_longwave_tables(request, static_cast<std::uint64_t>(std::max(n_media, 0)),
                                                           static_cast<std::uint64_t>(std::max(n_instances, 0)));
    in.medium_reflectance = std::move(tables.medium_reflectance);
    // Copied from the destination, as the table was moved from on the line before. Both faces
    // reflect alike, and the zero transmittance below makes the leaves opaque to longwave.
    in.medium_back_reflectance = in.medium_reflectance;
    in.medium_transmittance.assign(in.medium_reflectance.size(), 0.0f);
    for (std::uint64_t k = 0; k < pool.owners.size(); ++k) {
        const turbid::TurbidEnergyBalanceOwnerParameters& o = request.owner_view.data[k];
        const bool medium = in_table(o.transport_medium_id, n_media);
        const bool instance = in_table(o.transport_instance_id, n_instances);
        // Arrays are appended in this order but later indexed by sample number, so the owner
        // ranges have to cover the samples contiguously from zero.
        for (std::uint64_t s = pool.owner_offsets[k]; s < pool.owner_offsets[k + 1]; ++s) {
            const turbid::TurbidLeafAreaSample& sample = pool.samples[s];
            in.positions.insert(in.positions.end(), sample.position, sample.position + 3);
            in.normals.insert(in.normals.end(), sample.normal, sample.normal + 3);
            // The two ids are checked separately, so a sample can keep a valid medium while its
            // instance becomes -1.
            in.medium_ids.push_back(medium ? o.transport_medium_id : -1);
            in.instance_ids.push_back(instance ? o.transport_instance_id : -1);
            // Only a sample with both ids valid gets an active pair.
            if (medium && instance) {
                in.active_medium_ids.push_back(o.transport_medium_id);
                in.active_instance_ids.push_back(o.transport_instance_id);
            }
            // Pushed for inactive samples as well, giving them an empty range. If the second of
            // three samples is inactive, the offsets are 0, 1, 1, 2.
            in.active_medium_offsets.push_back(static_cast<std::int32_t>(in.active_medium_ids.size()));
        }
    }
    in.instance_lw_radiance = std::move(tables.instance_lw_radiance);
    in.instance_emissivity = std::move(tables.instance_emissivity);
    in.lw_top.assign(static_cast<std::size_t>(in.n), 0.0f);
    in.lw_bottom.assign(static_cast<std::size_t>(in.n), 0.0f);
    return in;
}

TurbidEnergyBalanceContext prepare_turbid_energy_balance_context(const turbid::TurbidDomain& domain,
                                                                 const turbid::TurbidEnergyBalanceRequest& request,
                                                                 const turbid::TurbidState& source,
                                                                 TurbidEnergyBalanceLongwaveInputs& longwave) {
    if (source.device_authoritative != 0) {
        throw std::runtime_error(
            "Device-authoritative TurbidState requires a backend-resident energy-balance driver. No host sample "
            "download or fallback was performed.");
    }
    const std::uint64_t n = domain.pool.samples.size();
    // Everything below indexes the source arrays by the domain's sample number, so the two sizes
    // must agree.
    if (source.sample_ids.size() != n) turbid::refuse("Turbid energy-balance state shape mismatch");
    TurbidEnergyBalanceContext c;
    // The context keeps plain pointers, so all four objects must outlive it.
    c.domain = &domain;
    c.request = &request;
    c.source = &source;
    c.longwave = &longwave;
    // A radiation state holds no temperatures (all 0): starting there would
    // publish inactive leaves at 0 K and let them absorb as 0 K bodies.
    const bool has_temperatures = !turbid::is_turbid_stage(source.token.stage, turbid::TurbidWorkflowStage::radiation);
    if (has_temperatures) {
        // A state that already has temperatures serves as the starting point, so the iteration
        // resumes from them.
        c.temperature_sunlit = source.sunlit.field(TurbidStateField::temperature);
        c.temperature_shaded = source.shaded.field(TurbidStateField::temperature);
    } else {
        c.temperature_sunlit.assign(n, request.air_temperature);
        c.temperature_shaded.assign(n, request.air_temperature);
    }
    c.p_sun = source.p_sun;
    // The shortwave load of each leaf is taken once here and stays fixed while the temperatures
    // iterate.
    c.shortwave_sunlit = source.sunlit.field(TurbidStateField::absorbed_sw_direct);
    c.shortwave_shaded = source.shaded.field(TurbidStateField::absorbed_sw_direct);
    c.records.assign(n, {});
    c.owner_of_sample.assign(n, 0);
    const turbid::TurbidSamplePool& pool = domain.pool;
    // Inverts the owner ranges so that later loops find a sample's owner directly: offsets 0, 2, 5
    // give owners 0, 0, 1, 1, 1.
    for (std::uint64_t k = 0; k < pool.owners.size(); ++k) {
        for (std::uint64_t s = pool.owner_offsets[k]; s < pool.owner_offsets[k + 1]; ++s) c.owner_of_sample[s] = k;
    }
    return c;
}

// Averages each owner's thermal emission into its instance radiance, runs the transport on it, and
// stores the longwave each sample absorbs. It changes no temperatures.
void exchange_turbid_energy_balance_longwave(TurbidEnergyBalanceContext& c) {
    poll_interrupt_between_passes();
    TurbidEnergyBalanceLongwaveInputs& in = *c.longwave;
    const turbid::TurbidEnergyBalanceRequest& q = *c.request;
    const turbid::TurbidSamplePool& pool = c.domain->pool;
    const auto n_instances = static_cast<std::int32_t>(in.instance_lw_radiance.size());
    for (std::uint64_t k = 0; k < pool.owners.size(); ++k) {
        const turbid::TurbidEnergyBalanceOwnerParameters& o = q.owner_view.data[k];
        double sum = 0.0;
        double total = 0.0;
        for (std::uint64_t s = pool.owner_offsets[k]; s < pool.owner_offsets[k + 1]; ++s) {
            const double sun = c.temperature_sunlit[s];
            const double shade = c.temperature_shaded[s];
            const double p = c.p_sun[s];
            const double w = pool.samples[s].weight;
            // The two leaves are mixed by the sunlit fraction after the fourth power, since
            // emission is not linear in temperature. With both at 300 K and emissivity 1 the flux
            // is about 459.3, which gives a radiance near 146.2.
            sum += (shade * shade * shade * shade * (1.0 - p) + sun * sun * sun * sun * p) * o.emissivity *
                   kStefanBoltzmannExact * w;
            total += w;
        }
        // An owner whose samples have no weight emits nothing, which also avoids dividing by zero.
        const float radiance = total > 0.0 ? static_cast<float>(sum / total * kInversePi) : 0.0f;
        // Instances that no owner refers to keep the radiance set when the inputs were built.
        if (in_table(o.transport_instance_id, n_instances)) in.instance_lw_radiance[o.transport_instance_id] = radiance;
    }

    TurbidLeafRrtRequest r;
    r.positions = in.positions.data();
    r.normals = in.normals.data();
    r.medium_ids = in.medium_ids.data();
    r.instance_ids = in.instance_ids.data();
    r.active_medium_offsets = in.active_medium_offsets.data();
    r.active_medium_ids = in.active_medium_ids.data();
    r.active_instance_ids = in.active_instance_ids.data();
    r.n = in.n;
    r.n_active = static_cast<std::int32_t>(in.active_medium_ids.size());
    r.n_bands = 1;
    // Unsigned settings above the signed maximum would turn negative when narrowed, so they are
    // capped.
    r.rays_per_sample = static_cast<std::int32_t>(std::min<std::uint32_t>(q.rays_per_sample, INT32_MAX));
    r.max_depth = static_cast<std::int32_t>(std::min<std::uint32_t>(q.max_depth, INT32_MAX));
    // With a constant seed, the instance radiances are the only part of the request that differs
    // from one pass to the next.
    r.seed = 0;
    // Points at a single value, which is enough only because the request has one band.
    r.sky_diffuse_radiance = &q.sky_lw_radiance;
    r.medium_reflectance = in.medium_reflectance.data();
    r.medium_back_reflectance = in.medium_back_reflectance.data();
    r.medium_transmittance = in.medium_transmittance.data();
    r.thermal_mode = true;
    r.instance_lw_radiance = in.instance_lw_radiance.data();
    r.instance_emissivity = in.instance_emissivity.data();
    const TurbidLeafRrtResult result = in.transport(r);
    const auto n = static_cast<std::size_t>(in.n);
    // The transport is supplied by the caller, so its lengths are checked before the loop below
    // indexes them by sample.
    if (result.top.size() != n || result.bottom.size() != n) {
        throw std::runtime_error("native longwave result length does not match elements");
    }
    in.lw_top = result.top;
    in.lw_bottom = result.bottom;
    for (std::size_t s = 0; s < n; ++s) {
        const turbid::TurbidEnergyBalanceOwnerParameters& o = owner_of(c, s);
        // The bottom face absorbs only where it also emits, as in the plant closures.
        const float bottom = o.sidedness > 1.0f ? in.lw_bottom[s] : 0.0f;
        // With 300 on top, 280 below and emissivity 0.95, a two-sided leaf absorbs 551 and a
        // one-sided leaf 285.
        c.records[s].absorbed_longwave = (bottom + in.lw_top[s]) * o.emissivity;
    }
}

// Solves both leaves of each active sample against the longwave of the last exchange and moves
// their temperatures part of the way. The result holds the largest move and whether every sample
// converged.
physiology::ClosureStepResult turbid_energy_balance_closure_step(TurbidEnergyBalanceContext& c) {
    poll_interrupt_between_passes();
    // Starts as converged with no change and is only ever worsened by a sample, so a domain
    // without active samples reports convergence at once.
    physiology::ClosureStepResult out{0.0f, 1};
    const float damping = c.request->damping;
    for (std::size_t s = 0; s < c.records.size(); ++s) {
        TurbidEnergyBalanceSampleRecord& r = c.records[s];
        // Inactive samples keep their starting temperatures and get no fluxes. Counting them as
        // converged keeps them from holding up the iteration.
        if (owner_of(c, s).active == 0) {
            r.converged = 1;
            r.temperature_sunlit = c.temperature_sunlit[s];
            r.temperature_shaded = c.temperature_shaded[s];
            continue;
        }
        const float sun = c.temperature_sunlit[s];
        const float shade = c.temperature_shaded[s];
        const physiology::LeafEnergyBalanceResult lit =
            physiology::solve_leaf_energy_balance(leaf_input(c, s, sun, c.shortwave_sunlit[s]));
        const physiology::LeafEnergyBalanceResult dark =
            physiology::solve_leaf_energy_balance(leaf_input(c, s, shade, c.shortwave_shaded[s]));
        // With damping 0.5, a leaf at 300 K whose solution is 310 K moves to 305 K; damping 1
        // takes the solution outright.
        const float new_sun = (1.0f - damping) * sun + damping * lit.temperature;
        const float new_shade = (1.0f - damping) * shade + damping * dark.temperature;
        // The context copy feeds the next exchange and the record copy ends up in the published
        // state, so both must change together.
        c.temperature_sunlit[s] = r.temperature_sunlit = new_sun;
        c.temperature_shaded[s] = r.temperature_shaded = new_shade;
        // The change is measured after damping, so the 10 K correction above counts as 5 K against
        // the tolerance.
        const float change = std::max(std::fabs(new_shade - shade), std::fabs(new_sun - sun));
        out.max_temperature_change = std::max(out.max_temperature_change, change);
        // The solver's own fluxes belong to the undamped temperatures, so they are evaluated again
        // at the temperatures actually kept.
        store_fluxes(c, s, new_sun, new_shade, r);
        // Both solves must converge and the change must lie strictly below the tolerance; a change
        // equal to it does not count.
        r.converged = lit.converged != 0 && dark.converged != 0 && c.request->convergence_tolerance > change ? 1 : 0;
        // A single unconverged sample marks the whole step as unconverged.
        if (r.converged == 0) out.converged = 0;
    }
    return out;
}

// Recomputes longwave from the last temperatures and then the fluxes from that longwave, leaving
// the temperatures untouched so that the published values belong together.
void turbid_energy_balance_final_pass(TurbidEnergyBalanceContext& c) {
    exchange_turbid_energy_balance_longwave(c);
    for (std::size_t s = 0; s < c.records.size(); ++s) {
        // Inactive samples keep the temperatures and flag written by an earlier closure step, so
        // at least one step must have run before this pass.
        if (owner_of(c, s).active == 0) continue;
        TurbidEnergyBalanceSampleRecord& r = c.records[s];
        const float sun = c.temperature_sunlit[s];
        const float shade = c.temperature_shaded[s];
        // Solved only for the convergence flags. Taking the solved temperature would move the leaf
        // away from the one its longwave was computed with.
        const physiology::LeafEnergyBalanceResult lit =
            physiology::solve_leaf_energy_balance(leaf_input(c, s, sun, c.shortwave_sunlit[s]));
        const physiology::LeafEnergyBalanceResult dark =
            physiology::solve_leaf_energy_balance(leaf_input(c, s, shade, c.shortwave_shaded[s]));
        // No temperature moves in this pass, so the change tolerance plays no part and this flag
        // replaces the one from the last step.
        r.converged = lit.converged != 0 && dark.converged != 0 ? 1 : 0;
        r.temperature_sunlit = sun;
        r.temperature_shaded = shade;
        store_fluxes(c, s, sun, shade, r);
    }
}

turbid::TurbidStateInput assemble_turbid_energy_balance_state(
    const turbid::TurbidDomain& domain, const turbid::TurbidEnergyBalanceRequest& request,
    const turbid::TurbidState& source, const std::vector<std::uint64_t>& owner_of_sample,
    const std::vector<TurbidEnergyBalanceSampleRecord>& records) {
    // The request is validated here as well because this function can be called without the
    // solver, with records from elsewhere.
    request.validate(domain.request.view().view);
    const std::uint64_t n = domain.pool.samples.size();
    if (source.sample_ids.size() != n || owner_of_sample.size() != n || records.size() != n) {
        turbid::refuse("Turbid energy-balance state shape mismatch");
    }
    turbid::TurbidStateInput input;
    input.stage = static_cast<std::uint8_t>(turbid::TurbidWorkflowStage::energy_balance);
    input.workflow_revision = request.workflow_revision;
    // Fingerprint, formulation and sunlit fractions pass through from the source, while the
    // revision comes from the request.
    input.scientific_fingerprint = source.token.scientific_fingerprint;
    input.formulation = source.formulation;
    input.p_sun = source.p_sun;
    for (turbid::TurbidStateSoA* side : {&input.sunlit, &input.shaded}) {
        for (std::vector<float>& field : side->fields) field.assign(n, 0.0f);
        side->converged.assign(n, 1);
    }
    for (std::uint64_t s = 0; s < n; ++s) {
        const TurbidEnergyBalanceSampleRecord& r = records[s];
        for (const TurbidStateField f : kCarriedFields) {
            input.sunlit.field(f)[s] = source.sunlit.field(f)[s];
            input.shaded.field(f)[s] = source.shaded.field(f)[s];
        }
        const auto write = [&](turbid::TurbidStateSoA& side, float temperature, float sensible, float latent,
                               float emitted) {
            side.field(TurbidStateField::temperature)[s] = temperature;
            // For owners that absorb on both faces this value already contains the bottom face,
            // and both leaves receive the same number.
            side.field(TurbidStateField::absorbed_lw_top)[s] = r.absorbed_longwave;
            side.field(TurbidStateField::sensible_heat)[s] = sensible;
            side.field(TurbidStateField::latent_heat)[s] = latent;
            side.field(TurbidStateField::emitted_longwave)[s] = emitted;
            // The record has one flag for the pair, so a failure of either leaf marks both sides
            // as unconverged.
            side.converged[s] = r.converged;
        };
        write(input.sunlit, r.temperature_sunlit, r.sensible_sunlit, r.latent_sunlit, r.emitted_sunlit);
        write(input.shaded, r.temperature_shaded, r.sensible_shaded, r.latent_shaded, r.emitted_shaded);
    }
    input.sunlit.validate(n);
    input.shaded.validate(n);
    return input;
}

turbid::TurbidStateInput solve_turbid_energy_balance(const turbid::TurbidDomain& domain,
                                                     const turbid::TurbidEnergyBalanceRequest& request,
                                                     const turbid::TurbidState& source,
                                                     TurbidEnergyBalanceLongwaveInputs& longwave) {
    TurbidEnergyBalanceContext c = prepare_turbid_energy_balance_context(domain, request, source, longwave);
    // The callbacks share the context: the exchange supplies the absorbed longwave the step needs,
    // and the step supplies the temperatures for the next exchange. The records are read only
    // after the driver returns.
    physiology::iterate_energy_balance_closure(
        static_cast<std::int32_t>(request.max_iterations), request.convergence_tolerance,
        [&] { exchange_turbid_energy_balance_longwave(c); }, [&] { return turbid_energy_balance_closure_step(c); },
        [&] { turbid_energy_balance_final_pass(c); });
    return assemble_turbid_energy_balance_state(domain, request, source, c.owner_of_sample, c.records);
}

turbid::TurbidStateInput run_turbid_energy_balance(const EmbreeSceneManager& scene, const turbid::TurbidDomain& domain,
                                                   const turbid::TurbidEnergyBalanceRequest& request,
                                                   const turbid::TurbidState& source) {
    request.validate(domain.request.view().view);
    if (!scene.is_built() || scene.num_optical_turbid_media() <= 0) {
        throw std::runtime_error(
            "Embree Turbid energy balance requires a built optical scene. No fallback was performed.");
    }
    // These checks come before the inputs are built, where the sample count is narrowed to 32
    // bits.
    check_native_device_indexing(domain.pool.samples.size(), "Turbid energy-balance sample");
    check_native_device_indexing(domain.pool.owners.size(), "Turbid energy-balance owner");
    // Held in a local because the solver's context points to it until the solve is done.
    TurbidEnergyBalanceLongwaveInputs longwave = make_turbid_energy_balance_longwave_inputs(
        domain, request, scene.num_optical_turbid_media(), scene.num_instances(), scene_transport(scene));
    return solve_turbid_energy_balance(domain, request, source, longwave);
}

turbid::StagedTurbidState stage_turbid_energy_balance(const EmbreeSceneManager& scene,
                                                      const turbid::TurbidDomain& domain,
                                                      const turbid::TurbidEnergyBalanceRequest& request,
                                                      const turbid::TurbidStateToken& source_token) {
    const turbid::TurbidSceneTables& live = scene.turbid_tables();
    // The token is resolved against the live tables first, so a failure there stops the call
    // before any transport is run.
    const turbid::TurbidState source = turbid::resolve_process_source(live.states, source_token, domain, live.domains);
    turbid::TurbidStateInput input = run_turbid_energy_balance(scene, domain, request, source);
    turbid::StagedTurbidState staged;
    staged.store = live.states;
    // Publishing consumes the input and yields the token that the group reduction below needs, so
    // the order is fixed.
    staged.token = staged.store.publish(domain, std::move(input));
    // Reduces from the staged store, where the new token was published, and only the fields this
    // process computed.
    staged.groups = scene.reduce_resident_turbid_state(staged.store, staged.token, live.domains, kGroupFields);
    return staged;
}

}  // namespace orvik::embree
