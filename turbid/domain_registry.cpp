/*
 * Keeps one sampled domain per domain key, with a second map from domain id to key, so a lookup by
 * id passes through both. A request for a known key either extends the pool, updates the domain
 * without sampling, or samples it afresh, depending on the fingerprint, the seed and the budget.
 * New pools come from the sampler the caller passes in and are installed only after it has
 * returned. Revisions and counters move with these changes, and the summary reports them.
 */
#include "turbid/domain_registry.h"

#include "turbid/identifiers.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace orvik::turbid {

namespace {

// The revisions of the conditions a domain is used under (transport,
// property, illumination, microclimate) never fall back: a caller that
// repeats an older value keeps the stored one.
void keep_larger_condition_revisions(TurbidDomainRevisions& given, const TurbidDomainRevisions& stored) {
    given.transport = std::max(given.transport, stored.transport);
    given.property = std::max(given.property, stored.property);
    given.illumination = std::max(given.illumination, stored.illumination);
    given.microclimate = std::max(given.microclimate, stored.microclimate);
}

// Floats are compared by their bytes, so 0.0 and -0.0 count as different. Property ids are left
// out, because apply_turbid_property_ids may rewrite them in samples already accepted.
bool same_accepted_sample(const TurbidLeafAreaSample& a, const TurbidLeafAreaSample& b) {
    return a.sample_id == b.sample_id && std::memcmp(a.position, b.position, sizeof a.position) == 0 &&
           std::memcmp(a.normal, b.normal, sizeof a.normal) == 0 && a.instance_id == b.instance_id &&
           a.model_id == b.model_id && a.medium_id == b.medium_id;
}

// The offsets need one entry more than there are owners: with {0, 3, 5}, owner 1 holds 5 - 3 = 2
// samples.
std::uint64_t owner_sample_count(const TurbidSamplePool& pool, std::size_t owner) {
    return pool.owner_offsets[owner + 1] - pool.owner_offsets[owner];
}

}  // namespace

// The fingerprint and seed decide whether the accepted samples can stay, and the budget then
// decides whether more are needed. With 1000 samples budgeted in the pool, the same request at
// 4000 extends it, at 400 updates in place, and with another seed resamples.
TurbidDomainSummary TurbidDomainRegistry::build_or_update(const TurbidDomainRequestView& view,
                                                          const TurbidSampler& sampler) {
    TurbidDomainRequest request(view);
    const std::uint64_t fingerprint = request.fingerprint();
    const auto found = domains_.find(view.domain_key);
    if (found == domains_.end()) {
        TurbidDomain domain;
        domain.domain_id = allocate_turbid_domain_id();
        domain.request = std::move(request);
        // The sampler reads the request from its place in the domain, as the local one has been
        // moved from. Neither map has been touched yet, so a throw leaves no entry behind.
        domain.pool = sampler(domain.request.view());
        domain.request_fingerprint = fingerprint;
        domain.build_count = 1;
        domain.resident_revision = 1;
        domain.requested_sample_budget = view.descriptor.sample_budget;
        // Copied out because the domain is moved into the map before the id is needed again.
        const std::uint64_t id = domain.domain_id;
        domains_.emplace(view.domain_key, std::move(domain));
        ids_.emplace(id, view.domain_key);
        return summary(id);
    }

    TurbidDomain& domain = found->second;
    const bool same_samples_asked =
        fingerprint == domain.request_fingerprint && view.descriptor.seed == domain.request.view().descriptor.seed;
    if (same_samples_asked && domain.pool.descriptor.sample_budget < view.descriptor.sample_budget) {
        // Only the descriptor reaches the domain here; new revisions and
        // property ids wait for the next identical call.
        return extend(domain.domain_id, view.descriptor, sampler);
    }
    if (same_samples_asked) {
        update_in_place(domain, std::move(request));
    } else {
        resample(domain, std::move(request), fingerprint, sampler);
    }
    domain.requested_sample_budget = view.descriptor.sample_budget;
    return summary(domain.domain_id);
}

// Takes over a request that asks for the samples already held. Domain and geometry revisions stay
// as stored, since no sample is redrawn.
void TurbidDomainRegistry::update_in_place(TurbidDomain& domain, TurbidDomainRequest request) {
    const TurbidDomainRevisions& stored = domain.request.view().view.revisions;
    TurbidDomainRevisions revisions = request.view().view.revisions;
    revisions.domain = stored.domain;
    revisions.geometry = stored.geometry;
    keep_larger_condition_revisions(revisions, stored);

    const TurbidDomainDescriptor& resident = domain.pool.descriptor;
    // The budget and seed keep describing the resident pool, even when the caller asked for a
    // smaller budget; the other settings come from the new request.
    TurbidDomainDescriptor merged = request.view().descriptor;
    merged.sample_budget = resident.sample_budget;
    merged.seed = resident.seed;
    const bool same_cells = merged.orientation_theta_bins == resident.orientation_theta_bins &&
                            merged.orientation_phi_bins == resident.orientation_phi_bins &&
                            merged.max_samples_per_leaf_cell == resident.max_samples_per_leaf_cell;
    // Changed orientation bins or a changed cell limit advance the sampling revision although the
    // samples stay the same.
    const std::uint64_t sampling_revision =
        same_cells ? domain.pool.sampling_revision
                   : next_turbid_domain_revision(domain.pool.sampling_revision, request.view().sampling_revision);

    request.set_revisions(revisions);
    request.set_descriptor(merged);
    request.set_sampling_revision(sampling_revision);
    // Checks the request with its merged revisions before the domain is changed, so a throw here
    // leaves the domain as it was.
    request.view().view.validate();
    // Only a real difference rewrites the samples and advances the resident revision; repeating an
    // identical request leaves both alone.
    if (!turbid_property_ids_equal(request.components(), domain.request.components())) {
        apply_turbid_property_ids(request.components(), domain.pool);
        domain.resident_revision = next_turbid_domain_revision(domain.resident_revision, domain.resident_revision);
    }
    domain.pool.descriptor = merged;
    domain.pool.sampling_revision = sampling_revision;
    domain.request = std::move(request);
}

// Replaces the whole pool after a changed fingerprint or seed. The new revisions are set on the
// request first, so the sampler sees them.
void TurbidDomainRegistry::resample(TurbidDomain& domain, TurbidDomainRequest request, std::uint64_t fingerprint,
                                    const TurbidSampler& sampler) {
    const TurbidDomainRevisions& stored = domain.request.view().view.revisions;
    TurbidDomainRevisions revisions = request.view().view.revisions;
    revisions.domain = next_turbid_domain_revision(stored.domain, revisions.domain);
    // A new seed alone leaves the geometry as it was.
    revisions.geometry = fingerprint == domain.request_fingerprint
                             ? std::max(stored.geometry, revisions.geometry)
                             : next_turbid_domain_revision(stored.geometry, revisions.geometry);
    const std::uint64_t sampling_revision =
        next_turbid_domain_revision(domain.pool.sampling_revision, request.view().sampling_revision);
    keep_larger_condition_revisions(revisions, stored);
    request.set_revisions(revisions);
    request.set_sampling_revision(sampling_revision);

    // The stored request, pool and counters are still untouched here, so the old domain stands if
    // the sampler throws. The next resident revision is also worked out before the first
    // assignment.
    TurbidSamplePool pool = sampler(request.view());
    const std::uint64_t resident_revision =
        next_turbid_domain_revision(domain.resident_revision, domain.resident_revision);
    // From here on the stored revisions referenced above are overwritten, so they must not be read
    // again.
    domain.request = std::move(request);
    domain.pool = std::move(pool);
    domain.request_fingerprint = fingerprint;
    ++domain.build_count;
    domain.resident_revision = resident_revision;
}

// Samples the request again with the larger budget and accepts the result only if each owner's run
// begins with the samples it already had. It adds to extension_count, not build_count.
TurbidDomainSummary TurbidDomainRegistry::extend(std::uint64_t domain_id, const TurbidDomainDescriptor& descriptor,
                                                 const TurbidSampler& sampler) {
    TurbidDomain& domain = find_mutable(domain_id);
    descriptor.validate();
    domain.requested_sample_budget = descriptor.sample_budget;
    // An extension has to keep the accepted samples, so a new seed is refused here;
    // build_or_update sends it to resample instead.
    if (descriptor.seed != domain.request.view().descriptor.seed) {
        throw std::invalid_argument("Changing the Turbid seed requires a domain rebuild");
    }
    // The pool never shrinks: at a resident budget of 1000, asking for 600 records 600 as
    // requested and samples nothing.
    if (domain.pool.descriptor.sample_budget >= descriptor.sample_budget) return summary(domain_id);

    // A copy, so the stored request and pool stand if the sampler or the prefix check throws.
    TurbidDomainRequest request = domain.request;
    request.set_descriptor(descriptor);
    // The candidates grow with the budget as a new domain's would; with the
    // first budget's limit no extension past 1024 times it could succeed.
    request.set_candidate_limit(
        std::max(request.view().candidate_limit, default_turbid_candidate_limit(descriptor.sample_budget)));
    request.set_sampling_revision(
        next_turbid_domain_revision(domain.pool.sampling_revision, request.view().sampling_revision));
    TurbidSamplePool pool = sampler(request.view());
    // Has to run before the moves below, while the old pool is still there to compare against.
    check_turbid_extension_prefix(domain.pool, pool);
    const std::uint64_t resident_revision =
        next_turbid_domain_revision(domain.resident_revision, domain.resident_revision);
    domain.request = std::move(request);
    domain.pool = std::move(pool);
    ++domain.extension_count;
    domain.resident_revision = resident_revision;
    return summary(domain_id);
}

// Sorted, so the result does not depend on the iteration order of the map.
std::vector<std::uint64_t> TurbidDomainRegistry::domain_ids() const {
    std::vector<std::uint64_t> ids;
    ids.reserve(ids_.size());
    for (const auto& [id, key] : ids_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Ids the registry does not hold are ignored: from 3, 5 and 8, the list {5, 9} leaves only 5. An
// empty list removes every domain.
void TurbidDomainRegistry::retain_domain_ids(std::span<const std::uint64_t> domain_ids) {
    for (auto it = ids_.begin(); it != ids_.end();) {
        if (std::find(domain_ids.begin(), domain_ids.end(), it->first) != domain_ids.end()) {
            ++it;
            continue;
        }
        // The domain goes first, because its key is read from the id entry erased next.
        domains_.erase(it->second);
        it = ids_.erase(it);
    }
}

const TurbidDomain& TurbidDomainRegistry::find(std::uint64_t domain_id) const {
    const auto id = ids_.find(domain_id);
    if (id == ids_.end()) {
        throw std::invalid_argument(
            "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
    }
    // Both maps gain and lose entries together, so a known id has its key in domains_.
    return domains_.at(id->second);
}

// Returns the domains in the order of the ids. The pointers refer into the staged registry, so
// they last only as long as its entries do.
std::vector<const TurbidDomain*> resolve_turbid_commit_domains(const TurbidDomainRegistry& staged,
                                                               std::span<const std::uint64_t> domain_ids) {
    std::vector<const TurbidDomain*> domains;
    domains.reserve(domain_ids.size());
    // All ids are resolved before duplicates are looked for, so an unknown id given twice is
    // reported as stale, not as a duplicate.
    for (const std::uint64_t id : domain_ids) domains.push_back(&staged.find(id));
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(domain_ids.size());
    for (const std::uint64_t id : domain_ids) {
        if (!seen.insert(id).second) throw std::invalid_argument("duplicate TurbidDomain in atomic commit");
    }
    return domains;
}

TurbidDomain& TurbidDomainRegistry::find_mutable(std::uint64_t domain_id) {
    // Casting const away is allowed because this method is itself not const, so the domain found
    // is a mutable object. The lookup and its refusal stay in one place.
    return const_cast<TurbidDomain&>(std::as_const(*this).find(domain_id));
}

// The resident budget and sampling revision are read from the pool, the other revisions from the
// request. The two budgets can differ: a domain built at 1000 and then asked for 400 reports 400
// requested and 1000 resident.
TurbidDomainSummary TurbidDomainRegistry::summary(std::uint64_t domain_id) const {
    const TurbidDomain& d = find(domain_id);
    const TurbidDomainRequestView& request = d.request.view();
    TurbidDomainSummary s;
    s.domain_key = request.domain_key;
    s.domain_id = d.domain_id;
    s.revisions = request.view.revisions;
    s.sampling_revision = d.pool.sampling_revision;
    s.requested_sample_budget = d.requested_sample_budget;
    s.resident_sample_budget = d.pool.descriptor.sample_budget;
    s.owner_count = d.pool.owners.size();
    s.sample_count = d.pool.samples.size();
    s.build_count = d.build_count;
    s.extension_count = d.extension_count;
    s.resident_revision = d.resident_revision;
    s.executor = d.pool.executor;
    s.native = d.pool.native != 0;
    return s;
}

void check_turbid_extension_prefix(const TurbidSamplePool& old_pool, const TurbidSamplePool& new_pool) {
    const std::size_t owners = old_pool.owners.size();
    if (new_pool.owners.size() != owners) throw std::runtime_error("Turbid owner set changed during extension");
    // The counts of all owners are checked first, so the comparison below cannot run past the end
    // of a shorter new run.
    for (std::size_t o = 0; o < owners; ++o) {
        if (owner_sample_count(new_pool, o) < owner_sample_count(old_pool, o)) {
            throw std::runtime_error("Turbid accepted prefix shrank");
        }
    }
    for (std::size_t o = 0; o < owners; ++o) {
        // Each pool is indexed by its own offsets, since growth shifts later owners. With old
        // offsets {0, 3, 5} and new {0, 6, 10}, owner 1's old samples 3 and 4 are compared with
        // new samples 6 and 7.
        const TurbidLeafAreaSample* old_samples = old_pool.samples.data() + old_pool.owner_offsets[o];
        const TurbidLeafAreaSample* new_samples = new_pool.samples.data() + new_pool.owner_offsets[o];
        for (std::uint64_t k = 0; k < owner_sample_count(old_pool, o); ++k) {
            if (!same_accepted_sample(old_samples[k], new_samples[k])) {
                throw std::runtime_error(
                    "Native Turbid extension changed an accepted sample prefix. No fallback was performed.");
            }
        }
    }
}

// Components and owners are matched by position, so their counts must agree before anything is
// written. With offsets {0, 3, 5}, component 1 writes to samples 3 and 4.
void apply_turbid_property_ids(std::span<const TurbidComponent> components, TurbidSamplePool& pool) {
    if (components.size() != pool.owners.size()) throw std::invalid_argument("Turbid property owner count changed");
    for (std::size_t i = 0; i < components.size(); ++i) {
        for (std::uint64_t k = pool.owner_offsets[i]; k < pool.owner_offsets[i + 1]; ++k) {
            std::copy(components[i].property_ids.begin(), components[i].property_ids.end(),
                      pool.samples[k].property_ids);
        }
    }
}

bool turbid_property_ids_equal(std::span<const TurbidComponent> a, std::span<const TurbidComponent> b) {
    // Given both ends, lists of different length compare unequal instead of being read past the
    // shorter one. Order matters too, as components are matched by position.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const TurbidComponent& x, const TurbidComponent& y) {
        return x.property_ids == y.property_ids;
    });
}

}  // namespace orvik::turbid
