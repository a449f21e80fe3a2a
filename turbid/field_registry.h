// The TurbidFields built on a scene's published states: at most one per
// domain, named by a process-wide field id and a revision that every
// rebuild raises. Copied whole (every field deep) to stage a change; the
// backend's commit swaps the copy in.
#pragma once

#include "turbid/turbid_field.h"

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace orvik::turbid {

class TurbidDomainRegistry;
class TurbidStateStore;

// What Python holds to name a field: the first four members of the field.
struct TurbidFieldToken {
    std::uint64_t field_id = 0;
    std::uint64_t domain_id = 0;
    TurbidStateToken state;
    std::uint64_t field_revision = 0;
};

class TurbidFieldRegistry {
public:
    // The token of the field now registered for the state's domain: the
    // domain's field unchanged when it was built from the same state
    // identity, channels and budget, otherwise a new field under the
    // domain's field id at the next revision (a fresh id for its first).
    // std::invalid_argument "Turbid field memory budget must be positive",
    // the stale-state and stale-domain errors, and the plan's errors;
    // std::overflow_error "Turbid field revision overflow".
    TurbidFieldToken build_or_reuse(const TurbidDomainRegistry& domains, const TurbidStateStore& states,
                                    const TurbidStateToken& token, const TurbidFieldChannels& channels,
                                    std::uint64_t memory_budget);

    // The same identity and reuse rules without a host tree, for a backend
    // that assembles the tree on its device: the field is stored pending
    // ("vulkan.slang.pending") with no cells. std::invalid_argument "Task 7
    // TurbidField requires the default 4 x 8 orientation layout" after the
    // identity is chosen.
    TurbidFieldToken build_or_reuse_vulkan(const TurbidDomainRegistry& domains, const TurbidStateStore& states,
                                           const TurbidStateToken& token, const TurbidFieldChannels& channels,
                                           std::uint64_t memory_budget);

    // The device-built tree of a pending field: cells, owner offsets and the
    // statistics of its assembly; topology_source becomes
    // "vulkan.slang.device". The stale-field error for an unknown id;
    // std::logic_error "device topology cannot replace an authoritative host
    // field" for a field that is not pending; std::invalid_argument "Vulkan
    // Turbid field resident buffers exceed the hard budget".
    struct DeviceTopology {
        std::vector<TurbidFieldCell> cells;
        std::vector<std::uint64_t> owner_cell_offsets;
        std::uint64_t resident_bytes = 0;
        std::uint64_t minimum_resident_bytes = 0;
        std::uint32_t max_leaf_samples = 0;
        std::uint32_t ancestor_fallback_count = 0;
        std::array<float, 3> fallback_probe_position{0.0f, 0.0f, 0.0f};
        std::array<float, 3> fallback_probe_normal{0.0f, 0.0f, 1.0f};
        std::uint64_t classify_invocation_count = 0;
        std::uint64_t scan_invocation_count = 0;
        std::uint64_t fill_invocation_count = 0;
    };
    void adopt_device_topology(std::uint64_t field_id, DeviceTopology topology);

    // Marks a device-built field pending again, for a source attached to a
    // reused field: the commit then assembles the new revision on the
    // device like a new field. The stale-field error for an unknown id.
    void await_device_topology(std::uint64_t field_id);

    // The field of that id resolved as resolve does; the stale-field error
    // for an id not registered.
    const TurbidField& resolve_by_id(std::uint64_t field_id, const TurbidDomainRegistry& domains,
                                     const TurbidStateStore& states) const;

    // The field the token names, whose state still resolves in its domain.
    // The stale-field error for any mismatch; the stale-state error when
    // the state is gone or changed.
    const TurbidField& resolve(const TurbidFieldToken& token, const TurbidDomainRegistry& domains,
                               const TurbidStateStore& states) const;

    // The field of that id, or the stale-field error.
    const TurbidField& find(std::uint64_t field_id) const;
    // The same, to attach sources to a field of a staged copy.
    TurbidField& find_mutable(std::uint64_t field_id) { return const_cast<TurbidField&>(find(field_id)); }

    // Drops every field whose domain is gone or whose state is no longer
    // the one stored for it, unchanged and matching its domain.
    void prune_stale(const TurbidDomainRegistry& domains, const TurbidStateStore& states);

    // The field registered for the domain, or null.
    const TurbidField* find_for_domain(std::uint64_t domain_id) const;
    bool contains(std::uint64_t field_id) const { return fields_.count(field_id) != 0; }
    std::size_t size() const { return fields_.size(); }
    // Every field id, ascending.
    std::vector<std::uint64_t> field_ids() const;

private:
    TurbidFieldToken build(const TurbidDomainRegistry& domains, const TurbidStateStore& states,
                           const TurbidStateToken& token, const TurbidFieldChannels& channels,
                           std::uint64_t memory_budget, bool device_topology);

    std::unordered_map<std::uint64_t, TurbidField> fields_;        // by field id
    std::unordered_map<std::uint64_t, std::uint64_t> by_domain_;  // domain id to field id
};

// The token that names the field as it is.
TurbidFieldToken turbid_field_token_of(const TurbidField& field);

// Throws std::invalid_argument "Stale TurbidField token belongs to another
// scene/domain/state. No fallback was performed.".
[[noreturn]] void throw_stale_turbid_field_token();

}  // namespace orvik::turbid
