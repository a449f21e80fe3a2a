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

    // Stores a checked state under its token's state id as its domain's
    // only state, removing the one it replaces.
    void insert(TurbidState state);

    // The stored state the token names, checked against its domain; any
    // token mismatch is reported only as the stale-token error.
    const TurbidState& resolve(const TurbidStateToken& token, const TurbidDomainRegistry& domains) const;

    // The stored state of that id, or null.
    const TurbidState* find(std::uint64_t state_id) const;

    // Every state id, ascending.
    std::vector<std::uint64_t> state_ids() const;

    // Drops every state whose domain is gone or no longer matches it.
    void prune_stale(const TurbidDomainRegistry& domains);

    // Every stored state as native StateFields of the given backend, in
    // ascending state id order. std::invalid_argument for backend 0.
    std::unique_ptr<StateFieldCatalog> build_state_field_catalog(std::uint8_t native_backend) const;

    std::size_t size() const { return states_.size(); }

private:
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
