/*
 * Refuses a malformed domain view before its borrowed arrays are put to use.
 * TurbidDomainView::validate starts with the scalar fields, goes on to the buffer lengths and the
 * overlap offset array, then to each component, and ends with the links between components. The
 * order matters: the later loops index without bounds checks because the earlier steps have proved
 * the pointers, the counts and the offsets. The first broken rule throws, so nothing after it is
 * examined.
 */
#include "turbid/domain_view.h"

#include "core/checked_size.h"
#include "core/fnv1a.h"
#include "turbid/contract_checks.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvik {

// Row i covers the elements from offsets[i] up to offsets[i + 1]. For example, {0, 2, 2, 5} over 5
// elements gives three rows of 2, 0 and 3 elements; the equal neighbours are the empty row.
void validate_csr_offsets(const std::uint64_t* offsets, std::uint64_t offset_count, std::uint64_t expected_count,
                          std::uint64_t referenced_size, std::string_view what) {
    const std::string name(what);
    if (offset_count != expected_count) throw std::invalid_argument(name + " buffer length mismatch");
    // Leaves before the first and last entries are read; offset_count - 1 would wrap around for a
    // count of 0.
    if (expected_count == 0) return;
    if (offsets == nullptr) throw std::invalid_argument(name + " buffer length mismatch");
    if (offsets[0] != 0 || offsets[offset_count - 1] != referenced_size) {
        throw std::invalid_argument(name + " offsets must span the referenced buffer");
    }
    // With {0, 9, 5} over 5 elements both end entries are right, and only this loop finds the 9
    // that would send a row past the buffer.
    for (std::uint64_t i = 1; i < offset_count; ++i) {
        if (offsets[i] < offsets[i - 1] || offsets[i] > referenced_size) {
            throw std::invalid_argument(name + " offsets are non-monotonic or out of range");
        }
    }
}

}  // namespace orvik

namespace orvik::turbid {

namespace {

void check_component_values(const TurbidComponent& c) {
    for (const float v : c.object_to_world) require_finite(v, "component transform");
    for (int axis = 0; axis < 3; ++axis) {
        require_finite(c.bounds_min[axis], "component bounds");
        require_finite(c.bounds_max[axis], "component bounds");
        // A flat box is refused too: a minimum and maximum of 2.0 on one axis leave no volume for
        // the medium.
        if (!(c.bounds_max[axis] > c.bounds_min[axis])) refuse("Turbid component bounds must have positive extent");
    }
    require_finite(c.leaf_area_density, "leaf area density");
    require_finite(c.leaf_length, "leaf length");
    require_finite(c.leaf_width, "leaf width");
    // The negation around the whole conjunction makes one zero, negative or NaN value enough to
    // refuse.
    if (!(c.leaf_area_density > 0.0f && c.leaf_length > 0.0f && c.leaf_width > 0.0f)) {
        refuse("Turbid leaf density and dimensions must be positive");
    }
    if (c.sidedness != 1 && c.sidedness != 2) refuse("Turbid sidedness must be one or two");
    if (c.leaf_angle_distribution > 5) refuse("unknown Turbid leaf-angle distribution");
    if (c.boundary_geometry_kind != 0) refuse("unknown Turbid boundary geometry kind");
    // Only the all-ones id counts as missing here; 0 is accepted as an ordinary geometry id.
    if (c.geometry_id == kMissingStableId) refuse("Turbid boundary sampling geometry id is missing");
    if (c.closed_orientation != -1 && c.closed_orientation != 1) {
        refuse("Turbid closed-boundary orientation must be -1 or +1");
    }
}

}  // namespace

void TurbidDomainView::validate() const {
    if (contract_revision != kTurbidDomainContractRevision) refuse("incompatible Turbid contract revision");
    if (continuity != 0) refuse("Turbid domain must remain a continuous statistical medium");
    const std::pair<std::uint64_t, const char*> named_revisions[] = {
        {revisions.domain, "domain revision"},
        {revisions.geometry, "geometry revision"},
        {revisions.transport, "transport revision"},
        {revisions.property, "property revision"},
        {revisions.illumination, "illumination revision"},
        {revisions.microclimate, "microclimate revision"},
    };
    for (const auto& [value, name] : named_revisions) {
        if (value == 0) refuse(std::string(name) + " must be non-zero");
    }
    if (components.count == 0) refuse("Turbid domain must contain at least one placed component");
    check_native_device_indexing(components.count, "Turbid component");
    check_native_device_indexing(overlap_medium_ids.count, "Turbid overlap");
    if (components.data == nullptr) refuse("components buffer length mismatch");
    if (overlap_medium_ids.count != 0 && overlap_medium_ids.data == nullptr) {
        refuse("overlap_medium_ids buffer length mismatch");
    }
    // Three components need four offsets. Once this passes, offsets[i + 1] exists for each
    // component i and each row lies inside overlap_medium_ids.
    validate_csr_offsets(overlap_offsets.data, overlap_offsets.count,
                         checked_count_plus_one(components.count, "overlap offsets"), overlap_medium_ids.count,
                         "overlap");

    const std::size_t n = static_cast<std::size_t>(components.count);
    // Maps a medium id to the component's position; it answers both whether a related medium
    // exists and where the parent walk goes next.
    std::unordered_map<std::uint64_t, std::size_t> index_of_medium;
    std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, IdPairHash> pairs;
    index_of_medium.reserve(n);
    pairs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const TurbidComponent& c = components.data[i];
        if (c.instance_id == kMissingStableId || c.model_id == kMissingStableId || c.medium_id == kMissingStableId) {
            refuse("Turbid component stable identifiers are missing");
        }
        if (!index_of_medium.emplace(c.medium_id, i).second) refuse("duplicate stable medium id");
        // The instance or the model may repeat as long as the pair is new: (7, 1) and (7, 2) can
        // stand together, a second (7, 1) cannot.
        if (!pairs.emplace(c.instance_id, c.model_id).second) refuse("duplicate stable instance-component id");
        check_component_values(c);
    }

    // A separate pass, since a component may name a medium that is placed later in the array;
    // index_of_medium has to be complete first.
    for (std::size_t i = 0; i < n; ++i) {
        const TurbidComponent& c = components.data[i];
        for (const std::uint64_t related : {c.parent_medium_id, c.alias_medium_id}) {
            if (related == kMissingStableId) continue;
            if (related == c.medium_id) refuse("Turbid medium relationship cannot reference itself");
            if (!index_of_medium.contains(related)) refuse("Turbid medium relationship references an unknown medium");
        }
        // A fresh set for each component, so duplicates are refused within one row only. An edge
        // need not be mirrored in the other medium's row.
        std::unordered_set<std::uint64_t> row;
        for (std::uint64_t k = overlap_offsets.data[i]; k < overlap_offsets.data[i + 1]; ++k) {
            const std::uint64_t other = overlap_medium_ids.data[k];
            if (other == c.medium_id) refuse("Turbid overlap cannot reference the same medium");
            if (!index_of_medium.contains(other)) refuse("Turbid overlap references an unknown medium");
            if (!row.insert(other).second) refuse("duplicate Turbid overlap edge");
        }
    }

    // Parent walk: each component is visited once; a walk that meets its own
    // path has found a loop. Aliases are not followed.
    enum : std::uint8_t { kUnvisited, kOnPath, kFinished };
    std::vector<std::uint8_t> state(n, kUnvisited);
    std::vector<std::size_t> path;
    for (std::size_t start = 0; start < n; ++start) {
        if (state[start] != kUnvisited) continue;
        path.clear();
        std::size_t current = start;
        for (;;) {
            state[current] = kOnPath;
            path.push_back(current);
            const std::uint64_t parent = components.data[current].parent_medium_id;
            if (parent == kMissingStableId) break;
            // Cannot miss, because the pass above refused parents that are not in the map.
            const std::size_t next = index_of_medium.at(parent);
            // With parents 0 to 1, 1 to 2 and 2 to 0, the walk from 0 marks all three and then
            // meets 0 still on the path.
            if (state[next] == kOnPath) refuse("cyclic Turbid parent-medium relationship");
            if (state[next] == kFinished) break;
            current = next;
        }
        // Later walks stop when they reach these components, which keeps the whole search linear.
        for (const std::size_t i : path) state[i] = kFinished;
    }
}

// Both halves start from the same offset basis, so the order of the pair enters only through
// hash_combine.
std::uint64_t hash_u64_pair(std::uint64_t first, std::uint64_t second) {
    return hash_combine(fnv1a64_feed(kFnv1a64OffsetBasis, first), fnv1a64_feed(kFnv1a64OffsetBasis, second));
}

}  // namespace orvik::turbid
