// The TurbidStates published on a scene: states by state id and, per
// domain, the state last published for it (at most one per domain).
// Copied whole to stage a change; the backend's commit swaps the copy in.
#pragma once

#include "turbid/state.h"
#include "turbid/state_field_catalog.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace orvik::turbid {

class TurbidDomainRegistry;

class TurbidStateStore {
public:
    // Checks the input against the domain, then keeps the domain's state
    // when its values are unchanged, or stores a new one under the
    // domain's state id (a fresh one for its first state) at the next
    // state revision. Every check precedes every change. Returns the token.
    TurbidStateToken publish(const TurbidDomain& domain, TurbidStateInput input);

    // Publications of a GPU stage whose values stay in the device buffers
    // of its staged record: the host keeps the identity, the pool's sample
    // ids and weights, and what the stage carries (bands; formulation bytes
    // and fingerprint). Each raises the domain's state revision, unchanged
    // values or not. Every check precedes every change; std::invalid_argument,
    // std::overflow_error at revision or identifier exhaustion.
    //
    // Radiation: the bands must be present, finite, increasing and of
    // positive width; no fluxes are kept and the fingerprint is 0.
    TurbidStateToken publish_device_radiation_state(const TurbidDomain& domain, std::uint64_t workflow_revision,
                                                    std::vector<float> wavelengths, std::vector<float> band_widths);
    // Static physiology from the radiation state that source names, which
    // must still be stored as named; one formulation byte per pool owner
    // and a non-zero fingerprint. The source's bands are copied.
    TurbidStateToken publish_device_static_physiology_state(const TurbidDomain& domain, std::uint64_t workflow_revision,
                                                            const TurbidStateToken& source,
                                                            std::vector<std::uint8_t> formulation,
                                                            std::uint64_t scientific_fingerprint);
    // Energy balance from the radiation or static-physiology state that
    // source names, stored as named and matching its domain; inherits its
    // bands, formulation bytes and fingerprint.
    TurbidStateToken publish_device_energy_balance_state(const TurbidDomain& domain, std::uint64_t workflow_revision,
                                                         const TurbidStateToken& source);

    // Stores a checked state under its token's state id as its domain's
    // only state, removing the one it replaces.
    void insert(TurbidState state);

    // The stored state the token names, checked against its domain; any
    // token mismatch is reported only as the stale-token error.
    const TurbidState& resolve(const TurbidStateToken& token, const TurbidDomainRegistry& domains) const;

    // The stored state of that id, or null.
    const TurbidState* find(std::uint64_t state_id) const;
    // The state id last published for domain_id, or 0 when there is none.
    std::uint64_t indexed_state_id(std::uint64_t domain_id) const;

    // Every state id, ascending.
    std::vector<std::uint64_t> state_ids() const;

    // Drops every state whose domain is gone or no longer matches it.
    void prune_stale(const TurbidDomainRegistry& domains);

    // Every stored state as native StateFields of the given backend, in
    // ascending state id order. std::invalid_argument for backend 0.
    std::unique_ptr<StateFieldCatalog> build_state_field_catalog(std::uint8_t native_backend) const;

    std::size_t size() const { return states_.size(); }

private:
    // The token of the domain's next state: the domain's state id at the
    // next revision, or a fresh id at revision 1.
    TurbidStateToken next_state_token(const TurbidDomain& domain, std::uint8_t stage, std::uint64_t workflow_revision,
                                      std::uint64_t scientific_fingerprint) const;
    // Stamps a device-authoritative state with the domain's pool and the
    // next token, checks it against the domain and stores it.
    TurbidStateToken publish_device_state(const TurbidDomain& domain, TurbidState state, TurbidWorkflowStage stage,
                                          std::uint64_t workflow_revision, std::uint64_t scientific_fingerprint);
    // The stored state source names, equal to it in every field.
    const TurbidState& stored_source(const TurbidStateToken& source) const;

    std::unordered_map<std::uint64_t, TurbidState> states_;  // by state id
    std::unordered_map<std::uint64_t, std::uint64_t> index_;  // domain id to state id
};

// The stored state of that id, checked as resolving its own stored token
// checks it: the stale-token error for an unknown id, then the token's,
// the domain's and the state's own errors (std::invalid_argument).
const TurbidState& resolve_state_source(const TurbidStateStore& store, std::uint64_t state_id,
                                        const TurbidDomainRegistry& domains);

// Whether the token names a stored state, equal in all thirteen fields,
// whose domain is still there and still matches it. Never throws.
bool state_token_is_current(const TurbidStateStore& store, const TurbidStateToken& token,
                            const TurbidDomainRegistry& domains) noexcept;

}  // namespace orvik::turbid
