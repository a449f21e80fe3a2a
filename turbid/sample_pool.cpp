/*
 * Checks a borrowed pool of leaf-area samples and throws at the first broken rule. The pool check
 * works from the outside in: revisions and descriptor, then counts and buffers, then owners and
 * offsets, and last the samples, each against the owner whose offset row holds it. The check
 * against a domain runs the domain's and the pool's own checks first, then compares the two by
 * position, owner i with component i. No state is kept between calls.
 */
#include "turbid/sample_pool.h"

#include "core/checked_size.h"
#include "turbid/contract_checks.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace orvik::turbid {

namespace {

void check_sample_values(const TurbidLeafAreaSample& s) {
    for (int axis = 0; axis < 3; ++axis) {
        require_finite(s.position[axis], "sample position");
        require_finite(s.normal[axis], "sample normal");
    }
    require_finite(s.weight, "sample leaf-area weight");
    if (!(s.weight > 0.0f)) refuse("sample leaf-area weight must be positive");
    // The limit applies to the squared length, so the length itself may be off by about 5e-5: a
    // normal of length 1.0001 squares to about 1.0002 and is refused. Finite components whose
    // squares overflow give infinity and are refused too.
    const float length_squared = s.normal[0] * s.normal[0] + s.normal[1] * s.normal[1] + s.normal[2] * s.normal[2];
    if (std::fabs(length_squared - 1.0f) > 1.0e-4f) refuse("sample leaf normal must be normalized");
}

}  // namespace

void validate_turbid_sample_owners(const TurbidSampleOwner* owners, std::uint64_t count) {
    // The count is tested before the pointer, so a null buffer with count 0 is reported as empty,
    // not as a length mismatch.
    if (count == 0) refuse("Turbid sample owners cannot be empty");
    check_native_device_indexing(count, "Turbid sample owner");
    if (owners == nullptr) refuse("sample owners buffer length mismatch");
    // Every owner before the current one is unique in pair and medium (else
    // the check would have stopped there), so the first earlier owner that
    // repeats either is the lower of the two indices found; on a tie the
    // pair is named, as a pairwise scan over earlier owners would.
    const std::size_t n = static_cast<std::size_t>(count);
    std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::size_t, IdPairHash> pair_index;
    std::unordered_map<std::uint64_t, std::size_t> medium_index;
    pair_index.reserve(n);
    medium_index.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        const TurbidSampleOwner& o = owners[j];
        if (o.instance_id == kMissingStableId || o.model_id == kMissingStableId || o.medium_id == kMissingStableId) {
            refuse("Turbid sample owner stable identifiers are missing");
        }
        // emplace leaves an existing entry alone, so on a repeat the iterator leads to the first
        // owner that had the key.
        const auto [pair_it, new_pair] = pair_index.emplace(std::make_pair(o.instance_id, o.model_id), j);
        const auto [medium_it, new_medium] = medium_index.emplace(o.medium_id, j);
        // Indices stay below n, so n can stand for "no repeat" and loses the comparison below.
        // With owners (1, 1, 10), (2, 2, 20) and (2, 2, 10), the third finds its pair at 1 and its
        // medium at 0, so the medium is named.
        const std::size_t pair_at = new_pair ? n : pair_it->second;
        const std::size_t medium_at = new_medium ? n : medium_it->second;
        if (pair_at == n && medium_at == n) continue;
        refuse(pair_at <= medium_at ? "duplicate Turbid sample owner" : "duplicate Turbid sample owner medium id");
    }
}

std::uint64_t checked_turbid_accepted_sample_count(std::uint64_t owners, std::uint32_t sample_budget) {
    // The multiply is checked before the index limit is tested, because a wrapped product could
    // look small enough to pass. 3 owners with a budget of 4096 give 12288.
    const std::uint64_t count = checked_shape_size({owners, sample_budget}, "Turbid accepted samples");
    check_native_device_indexing(count, "Turbid accepted samples");
    return count;
}

void TurbidSamplePoolView::validate() const {
    if (contract_revision != kTurbidSamplePoolContractRevision) refuse("incompatible Turbid contract revision");
    if (sample_kind != 0) refuse("Turbid samples must be scientific leaf-area integration points");
    if (domain_revision == 0) refuse("domain revision must be non-zero");
    if (geometry_revision == 0) refuse("geometry revision must be non-zero");
    if (sampling_revision == 0) refuse("sampling revision must be non-zero");
    descriptor.validate();
    if (owners.count == 0 || samples.count == 0) refuse("Turbid sample pool must contain owners and accepted samples");
    const std::uint64_t expected = checked_turbid_accepted_sample_count(owners.count, descriptor.sample_budget);
    if (expected != samples.count) refuse("Turbid sample count must equal the accepted budget per owner");
    if (samples.data == nullptr) refuse("samples buffer length mismatch");
    validate_turbid_sample_owners(owners.data, owners.count);
    // This must come before the loop, which reads offsets i and i + 1 and the samples between them
    // with no range tests of its own.
    validate_csr_offsets(owner_offsets.data, owner_offsets.count,
                         checked_count_plus_one(owners.count, "sample owner offsets"), samples.count, "sample owner");

    // One set serves the whole pool, so a sample id may not return under another owner either.
    std::unordered_set<std::uint64_t> seen_ids;
    seen_ids.reserve(static_cast<std::size_t>(samples.count));
    for (std::uint64_t i = 0; i < owners.count; ++i) {
        const std::uint64_t begin = owner_offsets.data[i];
        const std::uint64_t end = owner_offsets.data[i + 1];
        // A matching total is not enough: for two owners and a budget of 4096, offsets 0, 4000,
        // 8192 add up but fail here.
        if (end - begin != descriptor.sample_budget) {
            refuse("each Turbid owner must contain its accepted sample budget");
        }
        const TurbidSampleOwner& owner = owners.data[i];
        for (std::uint64_t k = begin; k < end; ++k) {
            const TurbidLeafAreaSample& s = samples.data[k];
            if (s.sample_id == kMissingStableId || !seen_ids.insert(s.sample_id).second) {
                refuse("duplicate or missing stable sample id");
            }
            if (s.instance_id != owner.instance_id || s.model_id != owner.model_id || s.medium_id != owner.medium_id) {
                refuse("Turbid sample does not match its stable owner");
            }
            check_sample_values(s);
        }
    }
}

void TurbidSamplePoolView::validate_against(const TurbidDomainView& domain) const {
    // Both sides must pass alone first, so that the loops below can index components, owners and
    // offsets directly.
    domain.validate();
    validate();
    if (domain_revision != domain.revisions.domain) refuse("domain revision mismatch");
    if (geometry_revision != domain.revisions.geometry) refuse("geometry revision mismatch");
    // With equal counts, comparing by position covers both tables in full. Owners listed in
    // another order than the components are refused.
    if (owners.count != domain.components.count) refuse("Turbid sample owners must match domain components");
    for (std::uint64_t i = 0; i < owners.count; ++i) {
        const TurbidSampleOwner& o = owners.data[i];
        const TurbidComponent& c = domain.components.data[i];
        if (o.instance_id != c.instance_id || o.model_id != c.model_id || o.medium_id != c.medium_id) {
            refuse("Turbid sample owner is incompatible with domain descriptor");
        }
        for (std::uint64_t k = owner_offsets.data[i]; k < owner_offsets.data[i + 1]; ++k) {
            for (int p = 0; p < 4; ++p) {
                if (samples.data[k].property_ids[p] != c.property_ids[p]) {
                    refuse("Turbid sample property ids do not match domain component");
                }
            }
        }
    }
}

}  // namespace orvik::turbid
