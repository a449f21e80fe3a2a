// The Turbid domains of one scene: each domain's request as last applied
// and its resident leaf-area samples, found by domain key and by the
// domain id Python holds. A change is made on a copy of the registry, which
// the backend's commit swaps in whole; the registry itself is never locked.
#pragma once

#include "turbid/domain_request.h"
#include "turbid/leaf_area_sampling.h"
#include "turbid/scene_relations.h"

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvik::turbid {

struct TurbidDomain {
    std::uint64_t domain_id = 0;  // never 0 or all-ones once built
    TurbidDomainRequest request;
    TurbidSamplePool pool;                  // its descriptor's sample_budget is the resident budget
    std::uint64_t request_fingerprint = 0;  // of the request that last caused a sampling run
    std::uint64_t build_count = 0;          // sampling runs from scratch
    std::uint64_t extension_count = 0;
    std::uint64_t resident_revision = 0;  // advances whenever the resident samples change
    std::uint32_t requested_sample_budget = 0;
};

// What builds, extensions and revision queries report of one domain.
struct TurbidDomainSummary {
    std::uint64_t domain_key = 0;
    std::uint64_t domain_id = 0;
    TurbidDomainRevisions revisions;  // of the stored request
    std::uint64_t sampling_revision = 0;
    std::uint32_t requested_sample_budget = 0;
    std::uint32_t resident_sample_budget = 0;
    std::uint64_t owner_count = 0;
    std::uint64_t sample_count = 0;
    std::uint64_t build_count = 0;
    std::uint64_t extension_count = 0;
    std::uint64_t resident_revision = 0;
    std::string executor;  // of the sampling run that made the pool
    bool native = false;
};

class TurbidDomainRegistry {
public:
    // Validates and copies the request, then by its key and content: a new
    // domain is sampled; the same content and seed with a larger budget is
    // extended; the same content and seed otherwise takes the new revisions,
    // descriptor words and property ids without sampling; anything else is
    // resampled. Returns the domain's summary. std::overflow_error
    // "TurbidDomain revision overflow" or "TurbidDomain identifier space is
    // permanently exhausted"; the sampler's errors pass through.
    TurbidDomainSummary build_or_update(const TurbidDomainRequestView& view, const TurbidSampler& sampler);

    // Grows the domain's budget to the descriptor's with the accepted samples
    // kept as each owner's prefix; a budget not above the resident one only
    // records the request. std::invalid_argument for a stale id, a bad
    // descriptor or "Changing the Turbid seed requires a domain rebuild".
    TurbidDomainSummary extend(std::uint64_t domain_id, const TurbidDomainDescriptor& descriptor,
                               const TurbidSampler& sampler);

    // Every domain id, ascending.
    std::vector<std::uint64_t> domain_ids() const;
    // Removes every domain whose id is not listed; unknown ids are ignored.
    void retain_domain_ids(std::span<const std::uint64_t> domain_ids);

    // The domain of a handle Python holds. std::invalid_argument "Stale
    // TurbidDomain handle belongs to another scene/domain. No fallback was
    // performed." for an unknown id; std::out_of_range when the id index
    // names a key without a domain.
    const TurbidDomain& find(std::uint64_t domain_id) const;
    bool contains(std::uint64_t domain_id) const { return ids_.count(domain_id) != 0; }
    TurbidDomainSummary summary(std::uint64_t domain_id) const;

    std::size_t size() const { return domains_.size(); }

    // The installed scene relations (no owners until a table is installed).
    const TurbidSceneRelations& relations() const { return relations_; }

    // Validates and fingerprints table, then replaces the installed one. Over
    // a table with owners, the same content keeps the installed relation
    // revision and new content gets the larger of the next revision and its
    // own; std::overflow_error "TurbidDomain revision overflow".
    void install_relations(TurbidSceneRelations table);

    // While no table with owners is installed and some domain is: installs a
    // table with one owner and one part per component, visiting domains by
    // ascending key, at the largest geometry revision of the domains.
    void synthesize_relations();

    // Throws std::invalid_argument unless every component of every domain has
    // exactly one owner whose parts repeat its geometry, and every owner
    // belongs to a component.
    void check_relation_coverage() const;

    // Exchanges the contents of two registries; cannot fail.
    void swap(TurbidDomainRegistry& other) noexcept {
        domains_.swap(other.domains_);
        ids_.swap(other.ids_);
        std::swap(relations_, other.relations_);
    }

private:
    TurbidDomain& find_mutable(std::uint64_t domain_id);
    // Content or seed changed: sample the domain from scratch.
    void resample(TurbidDomain& domain, TurbidDomainRequest request, std::uint64_t fingerprint,
                  const TurbidSampler& sampler);
    // Same content and seed: take revisions, descriptor words and property
    // ids without sampling.
    void update_in_place(TurbidDomain& domain, TurbidDomainRequest request);

    std::unordered_map<std::uint64_t, TurbidDomain> domains_;  // by domain key
    std::unordered_map<std::uint64_t, std::uint64_t> ids_;     // domain id to domain key
    TurbidSceneRelations relations_;
};

// The staged domain of every id a commit lists, in list order, before the
// commit makes anything. std::invalid_argument: the stale-handle text of
// find for an id the registry lacks (wherever it stands, even repeated),
// then "duplicate TurbidDomain in atomic commit" for an id listed twice.
std::vector<const TurbidDomain*> resolve_turbid_commit_domains(const TurbidDomainRegistry& staged,
                                                               std::span<const std::uint64_t> domain_ids);

// Throws std::runtime_error unless every owner of the new pool starts with
// the old pool's samples of that owner, equal bit for bit in sample id,
// position, normal and instance, model and medium ids (weights and property
// ids may differ): "Turbid owner set changed during extension", "Turbid
// accepted prefix shrank", or "Native Turbid extension changed an accepted
// sample prefix. No fallback was performed.".
void check_turbid_extension_prefix(const TurbidSamplePool& old_pool, const TurbidSamplePool& new_pool);

// Writes each component's property ids into its owner's samples; throws
// std::invalid_argument "Turbid property owner count changed" when the
// counts differ.
void apply_turbid_property_ids(std::span<const TurbidComponent> components, TurbidSamplePool& pool);

// Whether both lists have the same length and the same four property ids
// component by component.
bool turbid_property_ids_equal(std::span<const TurbidComponent> a, std::span<const TurbidComponent> b);

}  // namespace orvik::turbid
