/*
 * Keeps one field per domain in two maps, one from field id to field and one from domain id to
 * field id, which build and prune_stale change together. Both build entries end in build, which
 * returns the registered field's token when its inputs match, or else assembles a replacement
 * apart from the maps and swaps it in at the end. A field built for the device is stored pending
 * and gets its cells later through adopt_device_topology. Readers go through resolve, which
 * compares a token with the stored field and then checks its state against the state store.
 */
#include "turbid/field_registry.h"

#include "turbid/domain_registry.h"
#include "turbid/identifiers.h"
#include "turbid/state_store.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace orvik::turbid {

// The initializer is positional, so its order has to follow the members of TurbidFieldToken. The
// token is a snapshot: once the field's revision rises from 4 to 5, a token taken at 4 no longer
// resolves.
TurbidFieldToken turbid_field_token_of(const TurbidField& field) {
    return {field.field_id, field.domain_id, field.state, field.field_revision};
}

// The host or device choice takes no part in the reuse test, so a field stored through either
// entry is returned unchanged by both when state, channels and budget match.
TurbidFieldToken TurbidFieldRegistry::build_or_reuse(const TurbidDomainRegistry& domains,
                                                     const TurbidStateStore& states, const TurbidStateToken& token,
                                                     const TurbidFieldChannels& channels, std::uint64_t memory_budget) {
    return build(domains, states, token, channels, memory_budget, false);
}

TurbidFieldToken TurbidFieldRegistry::build_or_reuse_vulkan(const TurbidDomainRegistry& domains,
                                                            const TurbidStateStore& states,
                                                            const TurbidStateToken& token,
                                                            const TurbidFieldChannels& channels,
                                                            std::uint64_t memory_budget) {
    return build(domains, states, token, channels, memory_budget, true);
}

TurbidFieldToken TurbidFieldRegistry::build(const TurbidDomainRegistry& domains, const TurbidStateStore& states,
                                            const TurbidStateToken& token, const TurbidFieldChannels& channels,
                                            std::uint64_t memory_budget, bool device_topology) {
    if (memory_budget == 0) throw std::invalid_argument("Turbid field memory budget must be positive");
    // Both lookups run before the reuse test, so a stale state is refused even when a field built
    // from it is still registered.
    const TurbidState& state = states.resolve(token, domains);
    const TurbidDomain& domain = domains.find(state.domain_id);

    // Points into fields_, so it is valid only until the erase near the end; the id and revision
    // are read from it before that.
    const TurbidField* previous = nullptr;
    if (const auto built = by_domain_.find(state.domain_id); built != by_domain_.end()) {
        previous = &fields_.at(built->second);
        // All three must match. The same state and channels with a budget of 2000 instead of 1000
        // still lead to a rebuild under the next revision.
        if (previous->state.same_identity(token) && previous->channels == channels &&
            previous->memory_budget == memory_budget) {
            return turbid_field_token_of(*previous);
        }
    }

    // The new field is filled as a local object, so an error from the geometry, the revision or
    // the plan leaves the old field registered and its tokens usable.
    TurbidField field;
    field.domain_id = state.domain_id;
    field.state = token;
    field.channels = channels;
    field.memory_budget = memory_budget;
    field.owners = domain.pool.owners;
    field.bind_owner_geometry(domain, domains.relations());
    if (previous == nullptr) {
        field.field_id = allocate_turbid_field_id();
        field.field_revision = 1;
    } else {
        // Wrapping past the maximum would give revision 0, which resolve treats as an unset token.
        if (previous->field_revision == std::numeric_limits<std::uint64_t>::max()) {
            throw std::overflow_error("Turbid field revision overflow");
        }
        field.field_id = previous->field_id;
        field.field_revision = previous->field_revision + 1;
    }
    if (!device_topology) {
        plan_turbid_field_topology(field, domain, state, state.device_authoritative == 0);
    } else {
        // Checked here on the device path only. A refusal leaves both maps as they were, though a
        // first build has already taken its new field id by then.
        const TurbidDomainDescriptor& descriptor = domain.pool.descriptor;
        if (descriptor.orientation_theta_bins != kTurbidFieldZenithBins ||
            descriptor.orientation_phi_bins != kTurbidFieldAzimuthBins) {
            throw std::invalid_argument("Task 7 TurbidField requires the default 4 x 8 orientation layout");
        }
        // This flag is what lets adopt_device_topology accept the field later; without it the call
        // is refused as an attempt to replace a host field.
        field.device_topology_pending = 1;
        field.topology_source = "vulkan.slang.pending";
    }

    // The token has to be taken before the move below empties the local field.
    const TurbidFieldToken built = turbid_field_token_of(field);
    // Ends the life of previous and of references handed out to the old field. The id is reused,
    // so by_domain_ keeps its value on a rebuild and gains an entry on a first build.
    if (previous != nullptr) fields_.erase(previous->field_id);
    by_domain_[built.domain_id] = built.field_id;
    fields_.insert_or_assign(built.field_id, std::move(field));
    return built;
}

const TurbidField& TurbidFieldRegistry::resolve(const TurbidFieldToken& token, const TurbidDomainRegistry& domains,
                                                const TurbidStateStore& states) const {
    // Zero is the default of these members, so a token that was never filled in is refused before
    // the lookup.
    if (token.field_id == 0 || token.domain_id == 0 || token.field_revision == 0) throw_stale_turbid_field_token();
    const auto found = fields_.find(token.field_id);
    if (found == fields_.end()) throw_stale_turbid_field_token();
    const TurbidField& field = found->second;
    if (field.domain_id != token.domain_id || field.field_revision != token.field_revision ||
        !field.state.same_identity(token.state)) {
        throw_stale_turbid_field_token();
    }
    // A matching token is not enough, because the state may have changed since the field was
    // built. The state store raises its own error for that; the comparison here covers a state
    // that resolves but sits in another domain.
    if (states.resolve(token.state, domains).domain_id != token.domain_id) throw_stale_turbid_field_token();
    return field;
}

// Leaves the revision alone, so tokens handed out while the field was pending go on naming it once
// the tree arrives.
void TurbidFieldRegistry::adopt_device_topology(std::uint64_t field_id, DeviceTopology topology) {
    TurbidField& field = find_mutable(field_id);
    if (field.device_topology_pending == 0) {
        throw std::logic_error("device topology cannot replace an authoritative host field");
    }
    // Comes before the first move, so a refused topology leaves the field pending with its old
    // contents. The limit is inclusive: with a budget of 1000, 1000 resident bytes pass and 1001
    // are refused.
    if (field.memory_budget < topology.resident_bytes) {
        throw std::invalid_argument("Vulkan Turbid field resident buffers exceed the hard budget");
    }
    field.cells = std::move(topology.cells);
    field.owner_cell_offsets = std::move(topology.owner_cell_offsets);
    field.resident_bytes = topology.resident_bytes;
    field.minimum_resident_bytes = topology.minimum_resident_bytes;
    field.max_leaf_samples = topology.max_leaf_samples;
    field.ancestor_fallback_count = topology.ancestor_fallback_count;
    field.fallback_probe_position = topology.fallback_probe_position;
    field.fallback_probe_normal = topology.fallback_probe_normal;
    field.device_classify_invocation_count = topology.classify_invocation_count;
    field.device_scan_invocation_count = topology.scan_invocation_count;
    field.device_fill_invocation_count = topology.fill_invocation_count;
    // These three are set to 1 on each adoption rather than added up or taken from the topology.
    field.device_key_generation_count = 1;
    field.device_sort_count = 1;
    field.device_split_count = 1;
    field.device_topology_pending = 0;
    field.topology_source = "vulkan.slang.device";
}

void TurbidFieldRegistry::await_device_topology(std::uint64_t field_id) {
    TurbidField& field = find_mutable(field_id);
    // Changes only the flag and the label. Cells from an earlier assembly stay in the field until
    // the next adoption overwrites them, so a pending field is not necessarily empty.
    field.device_topology_pending = 1;
    field.topology_source = "vulkan.slang.pending";
}

const TurbidField& TurbidFieldRegistry::resolve_by_id(std::uint64_t field_id, const TurbidDomainRegistry& domains,
                                                      const TurbidStateStore& states) const {
    // The token is made from the stored field, so its id, domain and revision agree by
    // construction; what this really tests is whether the field's state is still current.
    return resolve(turbid_field_token_of(find(field_id)), domains, states);
}

const TurbidField& TurbidFieldRegistry::find(std::uint64_t field_id) const {
    const auto found = fields_.find(field_id);
    if (found == fields_.end()) throw_stale_turbid_field_token();
    return found->second;
}

void TurbidFieldRegistry::prune_stale(const TurbidDomainRegistry& domains, const TurbidStateStore& states) {
    for (auto it = fields_.begin(); it != fields_.end();) {
        const TurbidField& field = it->second;
        // The domain is tested first, so the state is looked up only for a domain that still
        // exists.
        if (domains.contains(field.domain_id) && state_token_is_current(states, field.state, domains)) {
            ++it;
            continue;
        }
        // Must precede the erase from fields_, since field refers to the element that erase
        // destroys. The iterator it returns keeps the loop valid.
        by_domain_.erase(field.domain_id);
        it = fields_.erase(it);
    }
}

const TurbidField* TurbidFieldRegistry::find_for_domain(std::uint64_t domain_id) const {
    const auto found = by_domain_.find(domain_id);
    // at() relies on the two maps agreeing; an entry here without its field would throw
    // std::out_of_range instead of returning null.
    return found == by_domain_.end() ? nullptr : &fields_.at(found->second);
}

std::vector<std::uint64_t> TurbidFieldRegistry::field_ids() const {
    std::vector<std::uint64_t> ids;
    ids.reserve(fields_.size());
    for (const auto& [id, field] : fields_) ids.push_back(id);
    // An unordered_map gives no stable order, so the sort is what makes the result repeatable.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Shared by find and resolve, so an unknown id and a mismatched token give the same error. Being
// noreturn, it lets callers use the iterator right after the check without a return of their own.
void throw_stale_turbid_field_token() {
    throw std::invalid_argument(
        "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed.");
}

}  // namespace orvik::turbid
