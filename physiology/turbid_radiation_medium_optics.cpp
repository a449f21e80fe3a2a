/*
 * Turns a radiation request into flat arrays for the leaf transport, in two shapes: one list of
 * active media per owner, or that list repeated for every pool sample. Both assemblers validate
 * the request, derive the owner lists from the domain's overlap tables, flatten them behind
 * running offsets and then fill the media x bands optics. One index k addresses the request's
 * owners, the overlap offsets and the pool's owner offsets, so these must share one order.
 */
#include "physiology/turbid_radiation_medium_optics.h"

#include "core/checked_size.h"
#include "turbid/contract_checks.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace orvik::turbid {

namespace {

// Appends the transport ids of the listed owners; the active vectors index
// with 32-bit signed integers.
void append_active(const TurbidRadiationRequest& request, const std::vector<std::uint64_t>& list,
                   std::vector<std::int32_t>& media, std::vector<std::int32_t>& instances) {
    // Tested before anything is appended, so the size that callers then store as a 32-bit offset
    // always fits. Both vectors grow in step, so one test covers both.
    if (media.size() + list.size() > kNativeDeviceIndexLimit) {
        throw std::overflow_error("Turbid radiation active-medium index overflow");
    }
    // The ids are copied as they stand; medium_rows range-checks the transport media before an
    // assembler returns its result.
    for (const std::uint64_t k : list) {
        media.push_back(request.owners[k].transport_medium_id);
        instances.push_back(request.owners[k].transport_instance_id);
    }
}

// Each table is laid out medium by medium: band b of medium m sits at m * bands + b, so with 4
// bands, band 1 of medium 2 is element 9.
struct MediumRows {
    std::vector<float> reflectance;
    std::vector<float> back_reflectance;
    std::vector<float> transmittance;
};

// Row m holds the optics of the first owner carried by medium m; a later
// owner on the same medium must carry the same values bit for bit.
MediumRows medium_rows(const TurbidRadiationRequest& request, std::uint64_t n_media) {
    const std::uint64_t bands = request.band_count;
    const std::uint64_t size = checked_shape_size({n_media, bands}, "Turbid radiation medium optics");
    MediumRows rows{std::vector<float>(size, 0.0f), std::vector<float>(size, 0.0f), std::vector<float>(size, 0.0f)};
    // Marks the rows already written. The zero fill cannot serve as that mark, because an owner's
    // optics may be 0 themselves.
    std::vector<bool> claimed(n_media, false);
    for (std::uint64_t k = 0; k < request.owner_count; ++k) {
        const std::int32_t m = request.owners[k].transport_medium_id;
        // m indexes claimed and the three tables below without a further check, so this test has
        // to come first.
        if (m < 0 || static_cast<std::uint64_t>(m) >= n_media) {
            refuse("Turbid transport medium ID is not resident in the scene");
        }
        const std::uint64_t row = static_cast<std::uint64_t>(m) * bands;
        const std::pair<const float*, std::vector<float>*> tables[] = {
            {request.reflectance, &rows.reflectance},
            {request.back_reflectance, &rows.back_reflectance},
            {request.transmittance, &rows.transmittance}};
        for (const auto& [source, target] : tables) {
            for (std::uint64_t b = 0; b < bands; ++b) {
                const float v = request.of(source, k, b);
                // The comparison is by value: 0.0 and -0.0 agree, while a NaN equals nothing, so a
                // second owner on a row holding one is refused.
                if (!claimed[m]) {
                    (*target)[row + b] = v;
                } else if (!((*target)[row + b] == v)) {
                    refuse(kConflictingTransportMediumOptics);
                }
            }
        }
        // Set only once all three tables are filled. Set any earlier, the first owner's remaining
        // values would be compared with the zero fill and refused as a conflict.
        claimed[m] = true;
    }
    return rows;
}

// Runs before either assembler indexes an owner or sizes a table. Zero media gets its own message
// here instead of surfacing later as an owner's unresident id.
const TurbidDomainView& checked_view(const TurbidDomain& domain, const TurbidRadiationRequest& request,
                                     std::uint64_t n_media) {
    const TurbidDomainView& view = domain.request.view().view;
    request.validate(view);
    if (n_media == 0) refuse("Turbid radiation requires resident optical media");
    return view;
}

// Pointers do not convert to float, so the braces pick the iterator-range constructor and copy
// band_count values. The result then no longer depends on the request's array.
std::vector<float> sky_of(const TurbidRadiationRequest& request) {
    return {request.sky_radiance, request.sky_radiance + request.band_count};
}

// Needs k + 1 to be a valid offset index. Offsets 0, 5, 8 give owner 1 three samples.
std::uint64_t owner_samples(const TurbidSamplePool& pool, std::uint64_t k) {
    return pool.owner_offsets[k + 1] - pool.owner_offsets[k];
}

// These are the ids that overlaps are matched by, not the transport_medium_id values that index
// the optics tables.
std::vector<std::uint64_t> radiation_owner_media(const TurbidRadiationRequest& request) {
    std::vector<std::uint64_t> media;
    for (std::uint64_t k = 0; k < request.owner_count; ++k) media.push_back(request.owners[k].medium_id);
    return media;
}

constexpr char kRadiationUnknownOverlap[] = "Turbid radiation overlap references an unknown owner";

}  // namespace

std::vector<std::vector<std::uint64_t>> turbid_active_owner_lists(const TurbidDomainView& view,
                                                                  const std::vector<std::uint64_t>& owner_media,
                                                                  const char* unknown) {
    std::unordered_map<std::uint64_t, std::uint64_t> owner_of_medium;
    // emplace keeps the first entry, so if two owners share a medium id, overlaps with it lead to
    // the lower owner index.
    for (std::uint64_t k = 0; k < owner_media.size(); ++k) owner_of_medium.emplace(owner_media[k], k);
    std::vector<std::vector<std::uint64_t>> lists(owner_media.size());
    for (std::uint64_t i = 0; i < owner_media.size(); ++i) {
        std::vector<std::uint64_t>& list = lists[i];
        list.push_back(i);
        // Reads one offset past the owner's own, so the overlap offsets need an entry more than
        // there are owners.
        for (std::uint64_t e = view.overlap_offsets.data[i]; e < view.overlap_offsets.data[i + 1]; ++e) {
            const auto found = owner_of_medium.find(view.overlap_medium_ids.data[e]);
            if (found == owner_of_medium.end()) refuse(unknown);
            // The search drops repeats and the owner itself while keeping the order. With owner
            // media 7, 9, 4 and overlaps 9, 7, 9 for owner 0, its list becomes 0, 1.
            if (std::find(list.begin(), list.end(), found->second) == list.end()) list.push_back(found->second);
        }
    }
    return lists;
}

TurbidRadiationMediumOptics assemble_turbid_radiation_medium_optics(const TurbidDomain& domain,
                                                                    const TurbidRadiationRequest& request,
                                                                    std::uint64_t n_media) {
    const TurbidDomainView& view = checked_view(domain, request, n_media);
    TurbidRadiationMediumOptics out;
    for (std::uint64_t k = 0; k < request.owner_count; ++k) {
        out.owner_transport_media.push_back(request.owners[k].transport_medium_id);
        out.owner_transport_instances.push_back(request.owners[k].transport_instance_id);
    }
    const std::vector<std::vector<std::uint64_t>> lists =
        turbid_active_owner_lists(view, radiation_owner_media(request), kRadiationUnknownOverlap);
    out.active_offsets.push_back(0);
    for (std::uint64_t i = 0; i < lists.size(); ++i) {
        append_active(request, lists[i], out.active_transport_media, out.active_transport_instances);
        // The end of this owner's list is the start of the next: lists of 1, 3 and 2 owners give
        // offsets 0, 1, 4, 6.
        out.active_offsets.push_back(static_cast<std::int32_t>(out.active_transport_media.size()));
        // An owner beyond the pool's owners counts as having no samples, since its offsets must
        // not be read.
        const std::uint64_t samples = i < domain.pool.owners.size() ? owner_samples(domain.pool, i) : 0;
        const std::uint64_t expanded =
            checked_shape_size({samples, lists[i].size()}, "Turbid radiation expanded active media");
        // Subtracting from the limit avoids a sum that could wrap, and the count never passes the
        // limit, so the difference cannot wrap either. An owner with 1000 samples and 3 active
        // media adds 3000, although only its 3 ids are stored here.
        if (expanded > kNativeDeviceIndexLimit - out.expanded_count) {
            throw std::overflow_error("Turbid radiation active-medium index overflow");
        }
        out.expanded_count += expanded;
    }
    MediumRows rows = medium_rows(request, n_media);
    out.reflectance = std::move(rows.reflectance);
    out.back_reflectance = std::move(rows.back_reflectance);
    out.transmittance = std::move(rows.transmittance);
    out.sky_radiance = sky_of(request);
    return out;
}

TurbidRadiationSampleOptics assemble_turbid_radiation_sample_optics(const TurbidDomain& domain,
                                                                    const TurbidRadiationRequest& request,
                                                                    std::uint64_t n_media) {
    const TurbidDomainView& view = checked_view(domain, request, n_media);
    const TurbidSamplePool& pool = domain.pool;
    TurbidRadiationSampleOptics out;
    const std::size_t n = pool.samples.size();
    out.positions.reserve(3 * n);
    out.normals.reserve(3 * n);
    out.medium_ids.reserve(n);
    out.instance_ids.reserve(n);
    out.active_offsets.reserve(n + 1);
    out.active_offsets.push_back(0);
    const std::vector<std::vector<std::uint64_t>> lists =
        turbid_active_owner_lists(view, radiation_owner_media(request), kRadiationUnknownOverlap);
    // Stops at the shorter of pool and request owners, so both k lookups stay in range. With owner
    // offsets that run from 0 without gaps, row s of the per-sample arrays is pool sample s.
    for (std::uint64_t k = 0; k < pool.owners.size() && k < lists.size(); ++k) {
        const TurbidRadiationOwner& owner = request.owners[k];
        for (std::uint64_t s = pool.owner_offsets[k]; s < pool.owner_offsets[k + 1]; ++s) {
            const TurbidLeafAreaSample& sample = pool.samples[s];
            out.positions.insert(out.positions.end(), sample.position, sample.position + 3);
            out.normals.insert(out.normals.end(), sample.normal, sample.normal + 3);
            out.medium_ids.push_back(owner.transport_medium_id);
            out.instance_ids.push_back(owner.transport_instance_id);
            // The owner's whole list is appended again for each sample: two samples with 3 active
            // media add 6 ids and the offsets 3 and 6. The limit in append_active therefore bounds
            // the expanded total here.
            append_active(request, lists[k], out.active_medium_ids, out.active_instance_ids);
            out.active_offsets.push_back(static_cast<std::int32_t>(out.active_medium_ids.size()));
        }
    }
    MediumRows rows = medium_rows(request, n_media);
    out.reflectance = std::move(rows.reflectance);
    out.back_reflectance = std::move(rows.back_reflectance);
    out.transmittance = std::move(rows.transmittance);
    out.sky_radiance = sky_of(request);
    return out;
}

}  // namespace orvik::turbid
