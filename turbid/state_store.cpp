/*
 * Stores the published Turbid states, one per domain, in two maps that must stay in step: state id
 * to state, and domain id to state id. The publishing methods check their input, bind the state to
 * the domain's pool, draw the next token, validate the result and only then hand it to insert, so
 * a failed check leaves the stored states alone. A domain's later states keep its state id and
 * raise the revision, which is why readers compare the whole token and not the id alone. Lookups
 * by token or id also test the state against its domain as it is now, except for the plain find.
 */
#include "turbid/state_store.h"

#include "turbid/contract_checks.h"
#include "turbid/domain_registry.h"
#include "turbid/identifiers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace orvik::turbid {

namespace {

void require_workflow_revision(std::uint64_t workflow_revision) {
    if (workflow_revision == 0) refuse("workflow revision must be non-zero");
}

// The domain's id, and the sample ids and weights of its pool in pool order.
void bind_to_domain(const TurbidDomain& domain, TurbidState& state) {
    const TurbidSamplePool& pool = domain.pool;
    state.domain_id = domain.domain_id;
    // Cleared first so that ids and weights already in the state are replaced, not added to.
    state.sample_ids.clear();
    state.sample_weights.clear();
    state.sample_ids.reserve(pool.samples.size());
    state.sample_weights.reserve(pool.samples.size());
    // Entry i of the state is sample i of the pool; the per-sample values of a publication rely on
    // this order.
    for (const TurbidLeafAreaSample& s : pool.samples) {
        state.sample_ids.push_back(s.sample_id);
        state.sample_weights.push_back(s.weight);
    }
}

// The checks of a publication that need no stored state.
void validate_input(const TurbidDomain& domain, const TurbidStateInput& input) {
    const std::uint64_t n = domain.pool.samples.size();
    if (input.p_sun.size() != n) refuse("Turbid p_sun count mismatch");
    input.sunlit.validate(n);
    input.shaded.validate(n);
    input.spectrum.validate(n);
    // The name is dropped, so the call can only serve as a check of the stage byte.
    turbid_workflow_stage_name(input.stage);
    require_workflow_revision(input.workflow_revision);
    if (is_turbid_stage(input.stage, TurbidWorkflowStage::radiation) && input.spectrum.empty()) {
        refuse("radiation-stage TurbidState requires spectral state");
    }
    // The formulation has one entry per pool owner, not per sample: a pool of 3 owners and 500
    // samples needs 3. A fingerprint of 0 counts as missing.
    if (is_turbid_stage(input.stage, TurbidWorkflowStage::static_physiology) &&
        (input.formulation.size() != domain.pool.owners.size() || input.scientific_fingerprint == 0)) {
        refuse("static-physiology TurbidState owner identity mismatch");
    }
    for (const float p : input.p_sun) {
        // The finite test is needed because NaN compares false with both bounds and would pass
        // them. Exactly 0 and exactly 1 are allowed.
        if (!std::isfinite(p) || p < 0.0f || p > 1.0f) refuse("p_sun must be within [0, 1]");
    }
}

// Equal values alone are not enough to keep a state: its token records the domain's revisions, so
// it must also still be valid for the domain as it is now. A failed validation is an answer here,
// not an error, and lets publish store a new revision.
bool current_state_holds(const TurbidState& current, const TurbidDomain& domain, const TurbidStateInput& input) {
    try {
        current.validate_against_domain(domain);
    } catch (const std::exception&) {
        return false;  // no longer valid for the domain: treated as changed
    }
    return current.same_values(input);
}

}  // namespace

TurbidStateToken TurbidStateStore::publish(const TurbidDomain& domain, TurbidStateInput input) {
    validate_input(domain, input);
    const auto indexed = index_.find(domain.domain_id);
    if (indexed != index_.end()) {
        const TurbidState& current = states_.at(indexed->second);
        // Republishing unchanged values returns the stored token, so the revision does not rise
        // and tokens already handed out stay good.
        if (current_state_holds(current, domain, input)) return current.token;
    }

    TurbidState state;
    bind_to_domain(domain, state);
    // The input may be moved from only now, since the comparison with the current state above
    // still reads it.
    state.p_sun = std::move(input.p_sun);
    state.sunlit = std::move(input.sunlit);
    state.shaded = std::move(input.shaded);
    state.spectrum = std::move(input.spectrum);
    state.formulation = std::move(input.formulation);
    // Set before the validation, so that the check sees the finished state, token included.
    state.token = next_state_token(domain, input.stage, input.workflow_revision, input.scientific_fingerprint);
    state.validate_against_domain(domain);

    // Copied out because the state is moved away on the next line.
    const TurbidStateToken token = state.token;
    insert(std::move(state));
    return token;
}

// Only works out the token; the maps change in insert. If the validation that follows throws, an
// existing domain's next attempt gets the same revision again, while a fresh state id drawn here
// is not handed back.
TurbidStateToken TurbidStateStore::next_state_token(const TurbidDomain& domain, std::uint8_t stage,
                                                    std::uint64_t workflow_revision,
                                                    std::uint64_t scientific_fingerprint) const {
    TurbidStateToken t;
    const auto indexed = index_.find(domain.domain_id);
    if (indexed == index_.end()) {
        t.state_id = allocate_turbid_state_id();
        t.state_revision = 1;
    } else {
        const TurbidState& current = states_.at(indexed->second);
        // Adding 1 to the largest value would wrap to 0, and revisions already used for this state
        // id would come round again.
        if (current.token.state_revision == std::numeric_limits<std::uint64_t>::max()) {
            throw std::overflow_error("Turbid state revision overflow");
        }
        t.state_id = current.token.state_id;
        t.state_revision = current.token.state_revision + 1;
    }
    // The token keeps the domain's revisions as they are at publication, so that a later change of
    // the domain can be told from it. The sampling revision comes from the pool, the others from
    // the request's view.
    const TurbidDomainRevisions& r = domain.request.view().view.revisions;
    t.domain_id = domain.domain_id;
    t.stage = stage;
    t.workflow_revision = workflow_revision;
    t.domain_revision = r.domain;
    t.transport_revision = r.transport;
    t.geometry_revision = r.geometry;
    t.property_revision = r.property;
    t.illumination_revision = r.illumination;
    t.microclimate_revision = r.microclimate;
    t.sampling_revision = domain.pool.sampling_revision;
    t.scientific_fingerprint = scientific_fingerprint;
    return t;
}

TurbidStateToken TurbidStateStore::publish_device_state(const TurbidDomain& domain, TurbidState state,
                                                        TurbidWorkflowStage stage, std::uint64_t workflow_revision,
                                                        std::uint64_t scientific_fingerprint) {
    // Tells readers that the sample values are not on the host: the three callers set only the
    // bands and the formulation. With no host values to compare, there is no early return as in
    // publish, and a repeated stage run always gets a new token.
    state.device_authoritative = 1;
    bind_to_domain(domain, state);
    state.token = next_state_token(domain, static_cast<std::uint8_t>(stage), workflow_revision, scientific_fingerprint);
    state.validate_against_domain(domain);
    const TurbidStateToken token = state.token;
    insert(std::move(state));
    return token;
}

const TurbidState& TurbidStateStore::stored_source(const TurbidStateToken& source) const {
    // The id finds the domain's latest state and the comparison rejects an older revision: a
    // source at revision 3 is stale once revision 4 is stored under the same id. The reference
    // returned points into states_, so callers must copy what they need before insert runs.
    const TurbidState* state = find(source.state_id);
    // A newer publication for the domain has replaced what the token names:
    // the new state would claim a source it was not computed from.
    if (state == nullptr || !(state->token == source)) throw_stale_turbid_state_token();
    return *state;
}

TurbidStateToken TurbidStateStore::publish_device_radiation_state(const TurbidDomain& domain,
                                                                  std::uint64_t workflow_revision,
                                                                  std::vector<float> wavelengths,
                                                                  std::vector<float> band_widths) {
    require_workflow_revision(workflow_revision);
    TurbidState state;
    state.spectrum.wavelengths = std::move(wavelengths);
    state.spectrum.band_widths = std::move(band_widths);
    // Only the bands are checked, not the per-sample fluxes, because a device state keeps none on
    // the host.
    state.spectrum.validate_bands();
    if (state.spectrum.empty()) refuse("device radiation-stage TurbidState requires spectral bands");
    return publish_device_state(domain, std::move(state), TurbidWorkflowStage::radiation, workflow_revision, 0);
}

TurbidStateToken TurbidStateStore::publish_device_static_physiology_state(const TurbidDomain& domain,
                                                                          std::uint64_t workflow_revision,
                                                                          const TurbidStateToken& source,
                                                                          std::vector<std::uint8_t> formulation,
                                                                          std::uint64_t scientific_fingerprint) {
    require_workflow_revision(workflow_revision);
    // The stage is read from the caller's token before any lookup, so a token of the wrong stage
    // gets this message even when it is stale as well.
    if (!is_turbid_stage(source.stage, TurbidWorkflowStage::radiation)) {
        refuse("StaticPhysiology requires a radiation-stage token");
    }
    const TurbidState& radiation = stored_source(source);
    if (formulation.size() != domain.pool.owners.size() || scientific_fingerprint == 0) {
        refuse("StaticPhysiology native owner identity is incomplete");
    }
    TurbidState state;
    // A copy, not a move: the source stays stored until insert, and a failure before then must
    // leave it whole. When it is this domain's own state, insert then overwrites the object that
    // radiation refers to.
    state.spectrum = radiation.spectrum;
    state.formulation = std::move(formulation);
    return publish_device_state(domain, std::move(state), TurbidWorkflowStage::static_physiology, workflow_revision,
                                scientific_fingerprint);
}

TurbidStateToken TurbidStateStore::publish_device_energy_balance_state(const TurbidDomain& domain,
                                                                       std::uint64_t workflow_revision,
                                                                       const TurbidStateToken& source) {
    require_workflow_revision(workflow_revision);
    if (!is_turbid_stage(source.stage, TurbidWorkflowStage::radiation) &&
        !is_turbid_stage(source.stage, TurbidWorkflowStage::static_physiology)) {
        refuse("EnergyBalance requires a static-physiology- or radiation-stage token");
    }
    const TurbidState& origin = stored_source(source);
    // The formulation inherited below is per pool owner, so the source has to fit this very
    // domain, not merely be stored as named.
    origin.validate_against_domain(domain);
    TurbidState state;
    state.spectrum = origin.spectrum;
    state.formulation = origin.formulation;
    // The fingerprint may come from the caller's token because stored_source has found that token
    // equal to the stored one.
    return publish_device_state(domain, std::move(state), TurbidWorkflowStage::energy_balance, workflow_revision,
                                source.scientific_fingerprint);
}

void TurbidStateStore::insert(TurbidState state) {
    // Both ids are read first because the state is moved from at the end.
    const std::uint64_t domain_id = state.domain_id;
    const std::uint64_t state_id = state.token.state_id;
    // Both entries exist before anything is removed, so that a failed
    // allocation leaves the store as it was.
    const auto [slot, fresh] = states_.try_emplace(state_id);
    std::unordered_map<std::uint64_t, std::uint64_t>::iterator indexed;
    try {
        // try_emplace leaves an existing entry as it is, so indexed may still name the domain's
        // former state id; that case is settled below.
        indexed = index_.try_emplace(domain_id, state_id).first;
    } catch (...) {
        // Only a slot made by this call is removed. One that was there before holds the domain's
        // current state and must survive the failure.
        if (fresh) states_.erase(slot);
        throw;
    }
    // Reached when the new state has another id than the domain's former one. If domain 5 pointed
    // to state 8 and state 9 arrives, 8 is erased first, while the index still names it, and then
    // the index is set to 9. Erasing one entry leaves slot valid.
    if (indexed->second != state_id) {
        states_.erase(indexed->second);
        indexed->second = state_id;
    }
    // For an id already stored this overwrites the former revision in place, so pointers and
    // references to it now show the new state.
    slot->second = std::move(state);
}

const TurbidState& TurbidStateStore::resolve(const TurbidStateToken& token, const TurbidDomainRegistry& domains) const {
    token.validate();
    const auto found = states_.find(token.state_id);
    if (found == states_.end()) throw_stale_turbid_state_token();
    const TurbidState& state = found->second;
    // The id was found, but the stored state may be a later revision than the token names, so the
    // whole token is compared before the domain is looked at.
    state.token.require_equal(token);
    state.validate_against_domain(domains.find(state.domain_id));
    return state;
}

std::uint64_t TurbidStateStore::indexed_state_id(std::uint64_t domain_id) const {
    const auto found = index_.find(domain_id);
    return found == index_.end() ? 0 : found->second;
}

// No check of revision or domain is made. The pointer lasts until the state is erased, and its
// contents change when a new revision is inserted under the same id.
const TurbidState* TurbidStateStore::find(std::uint64_t state_id) const {
    const auto found = states_.find(state_id);
    return found == states_.end() ? nullptr : &found->second;
}

std::vector<std::uint64_t> TurbidStateStore::state_ids() const {
    std::vector<std::uint64_t> ids;
    ids.reserve(states_.size());
    for (const auto& entry : states_) ids.push_back(entry.first);
    // The hash map has no fixed order; sorting makes the result, and the catalogue built from it,
    // independent of it.
    std::sort(ids.begin(), ids.end());
    return ids;
}

void TurbidStateStore::prune_stale(const TurbidDomainRegistry& domains) {
    for (auto it = states_.begin(); it != states_.end();) {
        const TurbidState& state = it->second;
        // contains comes first, so the registry is not asked for a domain it no longer has.
        if (domains.contains(state.domain_id) && state.matches_domain(domains.find(state.domain_id))) {
            ++it;
            continue;
        }
        // The index entry goes first: state refers into the element that the next line destroys,
        // and its domain_id is the key needed here.
        index_.erase(state.domain_id);
        // erase returns the next element, so the loop must not step on as well.
        it = states_.erase(it);
    }
}

std::unique_ptr<StateFieldCatalog> TurbidStateStore::build_state_field_catalog(std::uint8_t native_backend) const {
    if (native_backend == 0) refuse("Turbid native state catalog requires a native backend");
    // Built apart from the store and owned here, so an exception on the way frees the partial
    // catalogue and changes no state.
    auto catalog = std::make_unique<StateFieldCatalog>();
    for (const std::uint64_t id : state_ids()) {
        const TurbidState& state = states_.at(id);
        TurbidStateCatalogEntry entry;
        entry.token = state.token;
        entry.sample_count = static_cast<std::int32_t>(state.sample_ids.size());
        entry.sample_coordinate_hash = turbid_sample_coordinate_hash(state.sample_ids.data(), state.sample_ids.size());
        entry.native_backend = native_backend;
        // The id stays the same over a domain's revisions, so the revision goes in beside it:
        // state 4 at revisions 1 and 2 gives (4, 1) and (4, 2).
        entry.native_identity[0] = state.token.state_id;
        entry.native_identity[1] = state.token.state_revision;
        catalog->publish_turbid_state(entry);
    }
    return catalog;
}

const TurbidState& resolve_state_source(const TurbidStateStore& store, std::uint64_t state_id,
                                        const TurbidDomainRegistry& domains) {
    const TurbidState* state = store.find(state_id);
    if (state == nullptr) throw_stale_turbid_state_token();
    // Passing the state's own token makes the token comparison succeed, so what resolve really
    // tests is the token's validity and the domain. The caller gets whichever revision is stored
    // now.
    return store.resolve(state->token, domains);
}

bool state_token_is_current(const TurbidStateStore& store, const TurbidStateToken& token,
                            const TurbidDomainRegistry& domains) noexcept {
    const TurbidState* state = store.find(token.state_id);
    // The null test must come first, since the other two read the state.
    if (state == nullptr || !domains.contains(state->domain_id) || !(state->token == token)) return false;
    // The registry's id index names a key without a domain only when the
    // registry is corrupt; that is not current either.
    try {
        // matches_domain is also the test prune_stale uses, so a token that is current here names
        // a state that pruning against the same registry would keep.
        return state->matches_domain(domains.find(state->domain_id));
    } catch (...) {
        return false;
    }
}

}  // namespace orvik::turbid
