/*
 * Builds one octree per sample owner over the owner's bounds and sums state channels into
 * orientation bins at every cell. Binding the owner geometry has to come before planning, because
 * the split places samples relative to those bounds. Planning then grows each tree depth first
 * into one shared cell array, testing the memory budget before each append. When host values are
 * wanted, the finished bins also yield the ancestor fallback count and the integrated source.
 */
#include "turbid/turbid_field.h"

#include "core/device/turbid_field_keys.h"
#include "turbid/domain_registry.h"
#include "turbid/scene_relations.h"
#include "turbid/state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

namespace orvik::turbid {

namespace {

std::uint64_t checked_product(std::uint64_t count, std::uint64_t size, const char* term) {
    std::uint64_t bytes = 0;
    // The builtin returns true when the product does not fit, so a wrapped size can never slip
    // under the memory budget.
    if (__builtin_mul_overflow(count, size, &bytes)) throw std::overflow_error(std::string(term) + " byte overflow");
    return bytes;
}

std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) throw std::overflow_error("Turbid field resident byte overflow");
    return sum;
}

// Mixes the two sides by the sunlit probability: p 0.25 with sunlit 8 and shaded 4 gives 0.25 x 8
// + 0.75 x 4 = 5.
double blended(const TurbidState& state, std::uint8_t field, std::uint64_t s, double p) {
    return p * double(state.sunlit.fields[field][s]) + (1.0 - p) * double(state.shaded.fields[field][s]);
}

// The recursive cell split of one owner's tree, with what the plan fixed.
class TurbidFieldSplitter {
public:
    TurbidFieldSplitter(TurbidField& field, std::uint32_t owner, const TurbidDomain& domain, const TurbidState& state,
                        bool host_values, std::uint32_t leaf_cap)
        : field_(field), owner_(owner), domain_(domain), state_(state), host_values_(host_values), leaf_cap_(leaf_cap) {
    }

    // Appends one cell, then recurses into its occupied octants if it holds more samples than the
    // leaf cap. The span may view a list owned by the calling frame, which outlives the call. An
    // owner without samples still gets its root, as an empty leaf.
    void split_turbid_field_cell(std::span<const std::uint64_t> samples, std::uint64_t path, std::uint32_t depth,
                                 std::uint32_t parent) {
        TurbidFieldCell cell;
        cell.key = turbid_field_cell_key(path, depth);
        cell.path = path;
        cell.parent = parent;
        cell.owner = owner_;
        cell.depth = depth;
        cell.sample_count = static_cast<std::uint32_t>(samples.size());
        require_budget(field_.cells.size() + 1, "Turbid field memory budget cannot hold the next cell");
        // Kept as an index because the recursion appends to the same vector, and a reallocation
        // would leave a reference to this cell dangling.
        const std::uint32_t index = static_cast<std::uint32_t>(field_.cells.size());
        field_.cells.push_back(cell);
        // Inner cells are filled as well as leaves, each from its own full sample list; the
        // fallback search and the integrated source read those sums.
        if (host_values_) accumulate_field_bins(field_.cells[index], samples, domain_, state_, field_.channels);
        if (samples.size() <= leaf_cap_) return;
        // Samples at the same position never separate, so more of them than the cap would
        // otherwise recurse without end.
        if (depth >= kTurbidFieldMaxDepth) {
            throw std::invalid_argument("Turbid field depth cannot satisfy its leaf sample cap");
        }

        std::array<std::vector<std::uint64_t>, 8> octants;
        for (const std::uint64_t s : samples) {
            const float* position = domain_.pool.samples[s].position;
            // The code gains one digit per level, and the low three bits are the digit that picks
            // the child. The leading digits agree with this cell's path, since its samples were
            // sorted by them on the way down.
            octants[morton_code_in_bounds(position, field_.owner_bounds[owner_], depth + 1) & 7].push_back(s);
        }
        const auto occupied = std::count_if(octants.begin(), octants.end(), [](const auto& l) { return !l.empty(); });
        // Room for all children is required before the cell stops being a leaf: 5 cells so far and
        // 3 occupied octants need a budget for 8. Each child tests again, because an earlier
        // sibling's subtree may have used that room.
        require_budget(field_.cells.size() + std::uint64_t(occupied),
                       "Turbid field memory budget cannot satisfy leaf sample cap");
        field_.cells[index].leaf = 0;
        // Ascending octants give pre-order, with a parent always stored before its children. The
        // digit is appended to the path in base 8: path 5 and octant 3 give 43.
        for (std::uint64_t o = 0; o < 8; ++o) {
            if (!octants[o].empty()) split_turbid_field_cell(octants[o], path * 8 + o, depth + 1, index);
        }
    }

private:
    void require_budget(std::uint64_t cells, const char* message) const {
        if (field_.memory_budget < turbid_field_resident_bytes(cells, domain_.pool.owners.size())) {
            throw std::invalid_argument(message);
        }
    }

    TurbidField& field_;
    std::uint32_t owner_;
    const TurbidDomain& domain_;
    const TurbidState& state_;
    bool host_values_;
    std::uint32_t leaf_cap_;
};

// The first (leaf, empty bin) pair with a populated ancestor gives a point
// at the leaf's centre and the bin's central direction.
void record_fallback_probe(TurbidField& field, const TurbidFieldCell& leaf, std::uint32_t bin) {
    // Separates the path into one cell coordinate per axis, taking x from bit 0, y from bit 1 and
    // z from bit 2 of each digit. At depth 2, path 51 has digits 6 and 3, which give x 1, y 3, z
    // 2.
    std::uint64_t grid[3] = {0, 0, 0};
    for (std::uint32_t l = 0; l < leaf.depth; ++l) {
        const std::uint64_t digit = (leaf.path >> (3 * (leaf.depth - 1 - l))) & 7;
        for (int axis = 0; axis < 3; ++axis) grid[axis] = grid[axis] * 2 + ((digit >> axis) & 1);
    }
    const TurbidFieldBounds& b = field.owner_bounds[leaf.owner];
    const double cells = std::ldexp(1.0, int(leaf.depth));
    for (int axis = 0; axis < 3; ++axis) {
        const double extent = double(b.max[axis]) - double(b.min[axis]);
        // The added half moves from the cell's corner to its centre: coordinate 1 of 4 cells lies
        // at 0.375 of the extent.
        field.fallback_probe_position[axis] = float(b.min[axis] + (double(grid[axis]) + 0.5) / cells * extent);
    }
    // The division is between integers and yields the zenith band; the remainder is the azimuth
    // sector. Bin 10 is band 1, sector 2, so theta is 33.75 degrees and phi 112.5 degrees.
    const double theta = (bin / kTurbidFieldAzimuthBins + 0.5) * (std::numbers::pi / 2) / kTurbidFieldZenithBins;
    const double phi = (bin % kTurbidFieldAzimuthBins + 0.5) * 2 * std::numbers::pi / kTurbidFieldAzimuthBins;
    field.fallback_probe_normal = {float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)),
                                   float(std::cos(theta))};
}

}  // namespace

// Reads the field's owners, which must be set beforehand, and replaces any earlier bounds. Each
// owner is matched by instance, model, medium and domain key, and its box becomes the union of all
// parts carrying the matched relation's owner id.
void TurbidField::bind_owner_geometry(const TurbidDomain& domain, const TurbidSceneRelations& relations) {
    const std::uint64_t domain_key = domain.request.view().domain_key;
    owner_bounds.assign(owners.size(), {});
    for (std::size_t i = 0; i < owners.size(); ++i) {
        const TurbidSampleOwner& owner = owners[i];
        const auto relation = std::find_if(relations.owners.begin(), relations.owners.end(), [&](const auto& r) {
            return r.instance_id == owner.instance_id && r.model_id == owner.model_id &&
                   r.medium_id == owner.medium_id && r.domain_key == domain_key;
        });
        if (relation == relations.owners.end()) {
            throw std::invalid_argument("Turbid field owner has no authoritative scene relation");
        }
        constexpr float kInf = std::numeric_limits<float>::infinity();
        // Starts inverted, so the first finite part bound replaces each limit.
        TurbidFieldBounds bounds{{kInf, kInf, kInf}, {-kInf, -kInf, -kInf}};
        bool has_part = false;
        for (const TurbidRelationPart& part : relations.parts) {
            if (part.owner_id != relation->owner_id) continue;
            has_part = true;
            for (int axis = 0; axis < 3; ++axis) {
                // A NaN bound never compares less, so it leaves the bound unchanged.
                if (part.bounds_min[axis] < bounds.min[axis]) bounds.min[axis] = part.bounds_min[axis];
                if (part.bounds_max[axis] > bounds.max[axis]) bounds.max[axis] = part.bounds_max[axis];
            }
        }
        if (!has_part) throw std::invalid_argument("Turbid field owner has no authoritative geometry part");
        owner_bounds[i] = bounds;
    }
}

std::uint64_t morton_code_in_bounds(const float position[3], const TurbidFieldBounds& bounds, std::uint32_t levels) {
    return turbid_field_morton_code(position, bounds.min, bounds.max, levels);
}

std::uint32_t turbid_field_orientation_bin(const float normal[3]) {
    const std::uint32_t bin = turbid_field_normal_bin(normal);
    // The no-bin marker becomes an exception here, so callers can index a cell's bins with the
    // result directly.
    if (bin == kTurbidFieldNoBin) throw std::invalid_argument("Turbid field lookup normal is zero");
    return bin;
}

void accumulate_field_bins(TurbidFieldCell& cell, std::span<const std::uint64_t> samples, const TurbidDomain& domain,
                           const TurbidState& state, const TurbidFieldChannels& channels) {
    for (const std::uint64_t s : samples) {
        const TurbidLeafAreaSample& sample = domain.pool.samples[s];
        const double a = sample.weight;
        const double p = state.p_sun[s];
        const double sunlit_source = state.sunlit.fields[channels.source][s];
        const double shaded_source = state.shaded.fields[channels.source][s];
        // The sample's normal selects a single bin, so summing a cell's bins counts each sample
        // once.
        TurbidFieldBin& bin = cell.bins[turbid_field_orientation_bin(sample.normal)];
        bin.weight += a;
        bin.source += a * blended(state, channels.source, s, p);
        bin.direct += a * blended(state, channels.direct, s, p);
        bin.diffuse += a * blended(state, channels.diffuse, s, p);
        // Averages the squares of the two sides instead of squaring their blend, which keeps the
        // spread between sunlit and shaded. With p 0.5 and values 2 and 4 this is 10, while the
        // squared blend would be 9.
        bin.source_second_moment += a * (p * sunlit_source * sunlit_source + (1.0 - p) * shaded_source * shaded_source);
        bin.count += 1;
    }
}

// Needs filled bins and intact parent indices. The count restarts at zero, so calling it again
// does not add to an earlier result.
void count_ancestor_fallbacks(TurbidField& field) {
    field.ancestor_fallback_count = 0;
    for (const TurbidFieldCell& leaf : field.cells) {
        if (!leaf.leaf) continue;
        for (std::uint32_t bin = 0; bin < kTurbidFieldBinCount; ++bin) {
            if (leaf.bins[bin].weight > 0.0) continue;
            // Climbs from the nearest ancestor and stops at the first one with weight, so a pair
            // counts at most once. A leaf that is itself a root has nowhere to climb and adds
            // nothing.
            for (std::uint32_t up = leaf.parent; up != kTurbidFieldNoParent; up = field.cells[up].parent) {
                if (field.cells[up].bins[bin].weight > 0.0) {
                    if (++field.ancestor_fallback_count == 1) record_fallback_probe(field, leaf, bin);
                    break;
                }
            }
        }
    }
}

// Works from element counts, not vector capacity: 10 cells and 2 owners take 15760 + 96 + 24 =
// 15880 bytes. The splitter calls it with the prospective cell count before each append.
std::uint64_t turbid_field_resident_bytes(std::uint64_t cells, std::uint64_t owners) {
    const std::uint64_t cell_bytes = checked_product(cells, sizeof(TurbidFieldCell), "Turbid field cell");
    const std::uint64_t owner_bytes = checked_product(owners, sizeof(TurbidSampleOwner), "Turbid field owner");
    const std::uint64_t bounds_bytes = checked_product(owners, sizeof(TurbidFieldBounds), "Turbid field bounds");
    if (owners == std::numeric_limits<std::uint64_t>::max()) {
        throw std::overflow_error("Turbid field owner offsets byte overflow");
    }
    const std::uint64_t offset_bytes = checked_product(owners + 1, sizeof(std::uint64_t), "Turbid field owner offsets");
    return checked_sum(checked_sum(checked_sum(cell_bytes, owner_bytes), bounds_bytes), offset_bytes);
}

void plan_turbid_field_topology(TurbidField& field, const TurbidDomain& domain, const TurbidState& state,
                                bool host_values) {
    const TurbidSamplePool& pool = domain.pool;
    if (pool.descriptor.orientation_theta_bins != kTurbidFieldZenithBins ||
        pool.descriptor.orientation_phi_bins != kTurbidFieldAzimuthBins) {
        throw std::invalid_argument("Task 7 TurbidField requires the default 4 x 8 orientation layout");
    }
    field.cells.clear();
    // The leading zero lets owner i's cells span offsets i to i + 1: trees of 3 and 5 cells give
    // 0, 3, 8.
    field.owner_cell_offsets.assign(1, 0);
    const std::uint64_t owner_count = pool.owners.size();
    // Every owner gets a root even without samples, so the owner count is the smallest possible
    // cell count.
    if (field.memory_budget < turbid_field_resident_bytes(owner_count, owner_count)) {
        throw std::invalid_argument("Turbid field memory budget cannot hold mandatory roots");
    }
    const std::uint32_t leaf_cap = pool.descriptor.max_samples_per_leaf_cell;
    std::vector<std::uint64_t> samples;
    for (std::uint32_t owner = 0; owner < owner_count; ++owner) {
        samples.clear();
        for (std::uint64_t s = pool.owner_offsets[owner]; s < pool.owner_offsets[owner + 1]; ++s) samples.push_back(s);
        TurbidFieldSplitter(field, owner, domain, state, host_values, leaf_cap)
            .split_turbid_field_cell(samples, 0, 0, kTurbidFieldNoParent);
        field.owner_cell_offsets.push_back(field.cells.size());
    }

    const std::uint64_t bytes = turbid_field_resident_bytes(field.cells.size(), owner_count);
    field.resident_bytes = field.minimum_resident_bytes = bytes;
    // The splitter tested the budget before every append, so failing here means that accounting
    // was broken, not that the input was bad.
    if (field.memory_budget < bytes) throw std::logic_error("Turbid field final resident bytes exceed its hard budget");

    for (const TurbidFieldCell& cell : field.cells) {
        if (cell.leaf) field.max_leaf_samples = std::max(field.max_leaf_samples, cell.sample_count);
    }
    // Without host values the bins are still zero, so there is nothing to count or integrate.
    if (!host_values) {
        field.topology_source = "native.host-topology.device-values";
        return;
    }
    count_ancestor_fallbacks(field);
    for (std::uint64_t owner = 0; owner < owner_count; ++owner) {
        // An owner's root already covers all its samples; adding deeper cells would count them
        // again.
        for (const TurbidFieldBin& bin : field.cells[field.owner_cell_offsets[owner]].bins) {
            field.integrated_source += bin.source;
        }
    }
}

}  // namespace orvik::turbid
