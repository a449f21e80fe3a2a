/*
 * Extends a radiation state to a static-physiology state by solving leaf photosynthesis twice per
 * sample, for the sunlit and the shaded leaf. Light comes from the radiation state, while
 * temperatures and environment are given per owner and are not solved for.
 * stage_turbid_static_physiology resolves the source token, run_turbid_static_physiology checks
 * the scene, the sample solver fills the new state, and that state is published into a copy of the
 * store, checked and reduced to groups.
 */
#include "backends/cpu/processes/turbid_static_physiology.h"

#include "backends/cpu/runtime/run_frame.h"
#include "physiology/device/turbid_static_physiology_sample.h"
#include "physiology/turbid_produced_state.h"
#include "turbid/contract_checks.h"

#include <stdexcept>

namespace orvik::embree {

namespace {

using turbid::TurbidStateField;

// What the radiation stage computed for each leaf and the new state has to repeat; a field missing
// from this list would read 0 there.
constexpr TurbidStateField kCarriedFields[] = {TurbidStateField::absorbed_sw_top, TurbidStateField::absorbed_sw_bottom,
                                               TurbidStateField::absorbed_sw_direct, TurbidStateField::apar,
                                               TurbidStateField::apar_total};
// The fields reduced to groups, the same four that write_solve fills. A new solver output has to
// be added in both places.
constexpr TurbidStateField kPhysiologyFields[] = {TurbidStateField::an, TurbidStateField::gs, TurbidStateField::ci,
                                                  TurbidStateField::phi_f};

// The environment is shared by both leaves of an owner's samples; apar and temperature are what
// tells them apart. It is initialised by position, so the order of the five values matters.
physiology::LeafPhotosynthesisInput leaf_input(const turbid::StaticPhysiologyRequest& q, std::uint64_t owner,
                                               float apar, float temperature) {
    const physiology::TurbidLeafEnvironment environment{q.co2_view.data[owner], q.relative_humidity_view.data[owner],
                                                        q.pressure_view.data[owner], q.oxygen_view.data[owner],
                                                        q.vapor_pressure_view.data[owner]};
    return physiology::turbid_leaf_photosynthesis_input(q.owner_view.data[owner], environment, apar, temperature,
                                                        q.max_iterations, q.tolerance);
}

// Leaves out r.converged: the caller throws unless it is set, and the side's own flag already
// holds 1.
void write_solve(turbid::TurbidStateSoA& side, std::uint64_t s, const physiology::LeafPhotosynthesisResult& r) {
    side.field(TurbidStateField::an)[s] = r.an;
    side.field(TurbidStateField::gs)[s] = r.gs;
    side.field(TurbidStateField::ci)[s] = r.ci;
    side.field(TurbidStateField::phi_f)[s] = r.phi_f;
}

}  // namespace

turbid::TurbidStateInput solve_turbid_static_physiology_samples(const turbid::TurbidDomain& domain,
                                                                const turbid::StaticPhysiologyRequest& request,
                                                                const turbid::TurbidState& radiation) {
    request.validate(domain.request.view().view);
    if (!turbid::is_turbid_stage(radiation.token.stage, turbid::TurbidWorkflowStage::radiation)) {
        turbid::refuse("StaticPhysiology requires a compatible radiation-state token");
    }
    const turbid::TurbidSamplePool& pool = domain.pool;
    const std::uint64_t n = pool.samples.size();
    // The loops below index the radiation fields by the domain's sample numbers, so the two counts
    // must agree first.
    if (radiation.sample_ids.size() != n) turbid::refuse("StaticPhysiology radiation state sample count mismatch");

    turbid::TurbidStateInput input;
    input.stage = static_cast<std::uint8_t>(turbid::TurbidWorkflowStage::static_physiology);
    input.workflow_revision = request.workflow_revision;
    input.scientific_fingerprint = request.environment_fingerprint;
    for (std::uint64_t k = 0; k < request.owner_view.count; ++k) {
        input.formulation.push_back(request.owner_view.data[k].formulation);
    }
    input.p_sun = radiation.p_sun;
    input.spectrum = radiation.spectrum;
    // These starting values are final for inactive owners: an, gs, ci and phi_f stay 0 and
    // converged stays 1.
    for (turbid::TurbidStateSoA* side : {&input.sunlit, &input.shaded}) {
        for (std::vector<float>& field : side->fields) field.assign(n, 0.0f);
        side->converged.assign(n, 1);
    }
    for (std::uint64_t i = 0; i < pool.owners.size(); ++i) {
        poll_interrupt_between_passes();
        const turbid::StaticPhysiologyOwnerParameters& o = request.owner_view.data[i];
        for (std::uint64_t s = pool.owner_offsets[i]; s < pool.owner_offsets[i + 1]; ++s) {
            for (const TurbidStateField f : kCarriedFields) {
                input.sunlit.field(f)[s] = radiation.sunlit.field(f)[s];
                input.shaded.field(f)[s] = radiation.shaded.field(f)[s];
            }
            input.sunlit.field(TurbidStateField::temperature)[s] = o.temperature_sunlit;
            input.shaded.field(TurbidStateField::temperature)[s] = o.temperature_shaded;
            // Stands after the copies above so that samples of an inactive owner still keep their
            // shortwave, APAR and temperatures.
            if (o.active == 0) continue;
            // Each leaf pairs its own light with its own temperature: APAR 900 and 120 with owner
            // temperatures 303 and 300 solve (900, 303) here and (120, 300) next.
            const physiology::LeafPhotosynthesisResult lit = physiology::leaf_photosynthesis(
                leaf_input(request, i, radiation.sunlit.field(TurbidStateField::apar)[s], o.temperature_sunlit));
            const physiology::LeafPhotosynthesisResult shade = physiology::leaf_photosynthesis(
                leaf_input(request, i, radiation.shaded.field(TurbidStateField::apar)[s], o.temperature_shaded));
            // One leaf that fails to converge ends the whole run. input is local, so no partly
            // solved state gets published.
            if (lit.converged == 0 || shade.converged == 0) {
                throw std::runtime_error("Turbid static physiology did not converge. No fallback was performed.");
            }
            write_solve(input.sunlit, s, lit);
            write_solve(input.shaded, s, shade);
        }
    }
    input.sunlit.validate(n);
    input.shaded.validate(n);
    return input;
}

// The solver takes nothing from the scene, which serves here as a precondition only.
turbid::TurbidStateInput run_turbid_static_physiology(const SceneDescription& scene, const turbid::TurbidDomain& domain,
                                                      const turbid::StaticPhysiologyRequest& request,
                                                      const turbid::TurbidState& radiation) {
    request.validate(domain.request.view().view);
    if (!scene.is_built() || scene.num_optical_turbid_media() <= 0) {
        throw std::runtime_error("Embree StaticPhysiology requires a built optical scene. No fallback was performed.");
    }
    return solve_turbid_static_physiology_samples(domain, request, radiation);
}

turbid::StagedTurbidState stage_turbid_static_physiology(const SceneDescription& scene,
                                                         const turbid::TurbidDomain& domain,
                                                         const turbid::StaticPhysiologyRequest& request,
                                                         const turbid::TurbidStateToken& radiation_token,
                                                         const TurbidStateReduction& reduce) {
    const turbid::TurbidSceneTables& live = scene.turbid_tables();
    // The source is looked up in the live store, while the new state goes into the staged copy, so
    // a later throw leaves the scene's states as they were.
    const turbid::TurbidState radiation =
        turbid::resolve_process_source(live.states, radiation_token, domain, live.domains);
    turbid::TurbidStateInput input = run_turbid_static_physiology(scene, domain, request, radiation);
    turbid::StagedTurbidState staged;
    staged.store = live.states;
    staged.token = staged.store.publish(domain, std::move(input));
    // Comes before the reduction, so that groups are formed from a state that has passed this
    // check.
    turbid::check_produced_static_physiology_state(staged.store, staged.token, live.domains);
    staged.groups = reduce(staged.store, staged.token, live.domains, kPhysiologyFields);
    return staged;
}

}  // namespace orvik::embree
