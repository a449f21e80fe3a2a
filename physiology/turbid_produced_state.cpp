/*
 * Checks at the two ends of a process run: one resolves the stored state a run reads and ties it
 * to the run's domain, the other vets a staged static-physiology product. Both only read the
 * stores and registries they are given and report a failure by throwing.
 */
#include "physiology/turbid_produced_state.h"

#include "turbid/contract_checks.h"

#include <algorithm>

namespace orvik::turbid {

const TurbidState& resolve_process_source(const TurbidStateStore& store, const TurbidStateToken& token,
                                          const TurbidDomain& domain, const TurbidDomainRegistry& domains) {
    const TurbidState& state = store.resolve(token, domains);
    if (state.domain_id != domain.domain_id) throw_stale_turbid_state_token();
    return state;
}

void check_produced_static_physiology_state(const TurbidStateStore& staged, const TurbidStateToken& token,
                                            const TurbidDomainRegistry& domains) {
    token.validate();
    const TurbidState* state = staged.find(token.state_id);
    if (state == nullptr) throw_stale_turbid_state_token();
    // The lookup above went by state id alone, so the stored token is compared in full as well.
    state->token.require_equal(token);
    const TurbidDomain& domain = domains.find(state->domain_id);
    // The count must match too: all_of is true for an empty range, so an absent formulation table
    // would otherwise pass.
    const bool formulation_ok =
        state->formulation.size() == domain.request.view().view.components.count &&
        std::all_of(state->formulation.begin(), state->formulation.end(), [](std::uint8_t f) { return f <= 1; });
    if (!is_turbid_stage(state->token.stage, TurbidWorkflowStage::static_physiology) ||
        state->token.scientific_fingerprint == 0 || !formulation_ok || !state->matches_domain(domain)) {
        refuse("StaticPhysiology native scientific identity mismatch");
    }
}

}  // namespace orvik::turbid
