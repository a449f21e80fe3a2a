/*
 * Turbid leaf-area sampling in two stages. Planning validates the request, then walks each owner's
 * triangles to build its world-space boundary, volume, sample weight, stream key and id tag.
 * Execution takes the owners in plan order, asks the generator for chunks of candidates, checks
 * the records on the host and appends accepted ones to a single pool until the owner's budget is
 * met. Offsets are recorded after each owner, so the pool stays grouped by owner. Faults are
 * thrown while the pool is still local, so a caller gets a complete pool or none.
 */
#include "turbid/leaf_area_sampling.h"

#include "core/runtime/interrupt_poll.h"
#include "core/runtime/pass_sizer.h"
#include "turbid/contract_checks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace orvik::turbid {

namespace {

// Largest finite float held as a double, so a value can be compared with it before it is narrowed.
constexpr double kFloatMax = 3.4028234663852886e38;

std::uint32_t low_word(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
std::uint32_t high_word(std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); }

[[noreturn]] void fail_sampling(const char* message) { throw std::runtime_error(message); }

// Object to world with the row-major 3 x 4 transform, in f32.
ClosedBoundaryVertex to_world(const std::array<float, 12>& m, Vec3f p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11], 0.0f};
}

// The owner's rows of the per-owner tables, or the whole geometry.
struct OwnerRanges {
    std::uint64_t vertex_begin;
    std::uint64_t vertex_end;
    std::uint64_t triangle_begin;
    std::uint64_t triangle_end;
};

// Ranges are half-open: an owner's row and the row after it bound its vertices (table 0) and
// triangles (table 1), so each table needs one row more than there are owners.
OwnerRanges owner_ranges(const TurbidDomainRequestView& request, std::uint64_t owner, bool has_owner_offsets) {
    if (!has_owner_offsets) return {0, request.vertices.count, 0, request.triangles.count};
    const auto& tables = request.offset_tables;
    return {tables[0].data[owner], tables[0].data[owner + 1], tables[1].data[owner], tables[1].data[owner + 1]};
}

// The tolerance scales with the declared bound but never drops below 1e-5: a bound of 200 allows a
// difference of 0.002, a bound of 0.1 allows 0.00001. The negated comparison also refuses NaN.
void check_bounds_match(const TurbidComponent& c, const std::array<float, 3>& low, const std::array<float, 3>& high) {
    for (int k = 0; k < 3; ++k) {
        for (const auto& [box, bound] : {std::pair{low[k], c.bounds_min[k]}, std::pair{high[k], c.bounds_max[k]}}) {
            if (!(std::fabs(box - bound) <= std::max(std::fabs(bound), 1.0f) * 1e-5f)) {
                refuse("Turbid component bounds do not match closed triangle boundary");
            }
        }
    }
}

// Leaf area per sample as a float, refusing areas and weights that a float
// cannot carry.
float sample_weight_of(const TurbidComponent& c, double closed_volume, std::uint32_t sample_budget) {
    const char* message = "Turbid target leaf area and sample weight must be finite, positive, and float-representable";
    const double leaf_area = double(c.leaf_area_density) * closed_volume;
    // Tests the narrowed value, because a tiny positive double such as 1e-50 becomes 0 as a float.
    const auto representable = [](double v) {
        const float f = static_cast<float>(v);
        return f > 0.0f && std::isfinite(f);
    };
    if (!(leaf_area > 0.0) || !std::isfinite(leaf_area) || leaf_area > kFloatMax || !representable(leaf_area)) {
        throw std::overflow_error(message);
    }
    // Density 2 and volume 3 give a leaf area of 6, so a budget of 4 makes each sample weigh 1.5.
    // The weight needs its own check: the division can push a representable area below the float
    // range.
    const double weight = leaf_area / sample_budget;
    if (!(weight > 0.0) || !std::isfinite(weight) || weight > kFloatMax || !representable(weight)) {
        throw std::overflow_error(message);
    }
    return static_cast<float>(weight);
}

// Tags and keys of the owners planned so far.
struct OwnerStreams {
    std::unordered_set<std::uint32_t> tags;
    std::unordered_set<std::uint32_t> keys;
};

// Goes over the owner's triangles once, gathering three results together: the world-space boundary
// used later to check candidates, the world box compared with the component's bounds, and the
// object-space volume sum. The tags and keys in earlier must be shared by all owners of one plan,
// or collisions go unnoticed.
TurbidSamplingOwnerPlan plan_owner(const TurbidDomainRequestView& request, std::uint64_t owner, bool has_owner_offsets,
                                   OwnerStreams& earlier) {
    validate_owner_boundaries(request, owner, has_owner_offsets);
    const OwnerRanges range = owner_ranges(request, owner, has_owner_offsets);
    TurbidSamplingOwnerPlan entry;
    entry.component = request.view.components.data[owner];
    const TurbidComponent& c = entry.component;
    entry.stream_key = turbid_stream_key(request.descriptor.seed, c.instance_id, c.model_id);
    entry.owner_tag = turbid_owner_tag(c.instance_id, c.model_id);
    // The tag squeezes 128 bits of ids into 32, so different owners can share one. It forms the
    // high word of the sample ids, and two owners with the same tag would produce equal ids for
    // equal candidate indices.
    if (!earlier.tags.insert(entry.owner_tag).second) {
        refuse("Turbid stable owner tag collision; no ambiguous sample IDs were generated");
    }
    if (!earlier.keys.insert(entry.stream_key).second) {
        refuse("Turbid owner stream key collision; no correlated native sampling streams were launched");
    }

    entry.boundary.triangles.reserve(range.triangle_end - range.triangle_begin);
    std::array<float, 3> world_low{};
    std::array<float, 3> world_high{};
    BoundaryShell shell;
    for (std::uint64_t t = range.triangle_begin; t < range.triangle_end; ++t) {
        Vec3f object[3];
        ClosedBoundaryTriangle world;
        for (int s = 0; s < 3; ++s) {
            const std::uint32_t index = request.triangles.data[3 * t + s];
            // Indices count from the start of the whole vertex array, not from the owner's first
            // vertex. The test comes before the load, so only the owner's own vertices are read.
            if (index < range.vertex_begin || index >= range.vertex_end) {
                refuse("Turbid owner triangle references another owner geometry");
            }
            object[s] = load_vec3(request.vertices.data + 3 * std::uint64_t{index});
            world.v[s] = to_world(c.object_to_world, object[s]);
            const std::array<float, 3> w{world.v[s].x, world.v[s].y, world.v[s].z};
            // The first vertex seeds the box; growing it from the zeroed arrays would always
            // include the origin. This relies on the triangle being pushed only after its three
            // vertices are handled.
            const bool first = entry.boundary.triangles.empty() && s == 0;
            for (int k = 0; k < 3; ++k) {
                world_low[k] = first ? w[k] : std::min(world_low[k], w[k]);
                world_high[k] = first ? w[k] : std::max(world_high[k], w[k]);
            }
        }
        entry.boundary.triangles.push_back(world);
        // The shell sums object coordinates while the boundary holds world ones, so the
        // determinant below is what turns the sum into a world volume.
        shell.add_triangle(object[0], object[1], object[2]);
    }
    check_bounds_match(c, world_low, world_high);

    const double d = linear_part_determinant(c.object_to_world);
    // A volume6 of 6, a determinant of 8 and an orientation of 1 give a volume of 8. With
    // orientation -1 the result is -8 and the test below refuses it.
    entry.closed_volume = d * shell.volume6 * c.closed_orientation / 6.0;
    // The rounding bound of the object-space sum, scaled like the volume itself. The volume must
    // exceed it, so a flat shell whose sum is mere rounding noise does not pass as a thin solid.
    const double tolerance =
        std::abs(d) * signed_volume_rounding_bound(shell.triangle_count, shell.largest_extent()) / 6.0;
    if (!std::isfinite(entry.closed_volume) || !std::isfinite(tolerance) || !(entry.closed_volume > tolerance)) {
        refuse("Turbid closed triangle boundary is degenerate or has wrong orientation");
    }
    entry.sample_weight = sample_weight_of(c, entry.closed_volume, request.descriptor.sample_budget);
    return entry;
}

// Checks one record the generator wrote for candidate index; returns true
// when it is an accepted candidate.
bool read_candidate(const TurbidSamplingCandidate& r, std::uint32_t index, const TurbidSamplingOwnerPlan& owner) {
    // The candidate index becomes the low word of the sample id, so a misplaced record would yield
    // wrong or repeated ids.
    if (r.candidate_index != index) {
        fail_sampling("Turbid downloaded candidate index is not sequential/in range. No fallback was performed.");
    }
    // Relies on this status having the highest value; a status numbered above it would be refused
    // here.
    if (r.status > kTurbidCandidateLeafAngleExhausted) {
        fail_sampling("Turbid downloaded candidate status is outside the native ABI. No fallback was performed.");
    }
    // Applies to rejected candidates too, so a generator must write finite positions and normals
    // into every record.
    for (int k = 0; k < 3; ++k) {
        if (!std::isfinite(r.position[k]) || !std::isfinite(r.normal[k])) {
            fail_sampling("Turbid downloaded candidate contains non-finite data. No fallback was performed.");
        }
    }
    if (r.status == kTurbidCandidateLeafAngleExhausted) {
        fail_sampling("Turbid de Wit LAD transform exhausted its checked attempts. No fallback was performed.");
    }
    if (r.status != kTurbidCandidateAccepted) return false;
    const double length_squared =
        double(r.normal[0]) * r.normal[0] + double(r.normal[1]) * r.normal[1] + double(r.normal[2]) * r.normal[2];
    // The limit is on the squared length: a normal of length 1.00004 passes, one of length 1.0001
    // gives about 1.0002 and fails.
    if (!(std::abs(length_squared - 1.0) <= 1e-4)) {
        fail_sampling("Turbid downloaded accepted candidate normal is not unit length. No fallback was performed.");
    }
    if (!owner.boundary.contains(load_vec3(r.position), owner.component.closed_orientation)) {
        fail_sampling(
            "Turbid downloaded accepted candidate is outside the closed boundary. No fallback was performed.");
    }
    return true;
}

TurbidLeafAreaSample make_sample(const TurbidSamplingCandidate& r, const TurbidSamplingOwnerPlan& owner) {
    const TurbidComponent& c = owner.component;
    // Value initialisation zeroes the reserved word, which nothing below sets.
    TurbidLeafAreaSample s{};
    // Owner tag 5 and candidate index 7 give 0x0000000500000007. The index counts tested
    // candidates, so an owner's ids rise but have gaps where candidates were rejected.
    s.sample_id = (std::uint64_t{owner.owner_tag} << 32) | r.candidate_index;
    std::copy(r.position, r.position + 3, s.position);
    std::copy(r.normal, r.normal + 3, s.normal);
    s.weight = owner.sample_weight;
    s.instance_id = c.instance_id;
    s.model_id = c.model_id;
    s.medium_id = c.medium_id;
    std::copy(c.property_ids.begin(), c.property_ids.end(), s.property_ids);
    return s;
}

// Draws one owner's budget into pool; returns the candidates consumed.
std::uint32_t sample_owner(const TurbidSamplingOwnerPlan& owner, const TurbidSamplingPlan& plan,
                           const TurbidCandidateGenerator& generator, std::vector<TurbidSamplingCandidate>& buffer,
                           std::vector<TurbidLeafAreaSample>& samples) {
    const std::uint32_t budget = plan.descriptor.sample_budget;
    // From a budget of 2^30 on, four budgets no longer fit in 32 bits and the product would wrap,
    // so the limit saturates. A budget of 100 asks for chunks of 400.
    const std::uint32_t chunk_limit = budget >= (1u << 30) ? 0xFFFFFFFFu : 4 * budget;
    std::uint32_t accepted = 0;
    std::uint32_t used = 0;
    while (used < plan.candidate_limit) {
        // Capping by the remainder keeps used from passing the candidate limit, so the sum cannot
        // overflow either.
        const std::uint32_t chunk = std::min(chunk_limit, plan.candidate_limit - used);
        // Only a zero budget makes the chunk 0, and without this exit the loop would never
        // advance.
        if (chunk == 0) break;
        // Blanked in passes: a chunk of the largest budget takes seconds.
        buffer.clear();
        // The buffer is reused across chunks and owners; reserving first keeps the insertions
        // below from reallocating it midway.
        buffer.reserve(chunk);
        poll_interrupt_between_passes();
        run_in_passes(chunk, chunk, [&](std::int64_t, std::int64_t count) {
            buffer.insert(buffer.end(), static_cast<std::size_t>(count), blank_turbid_candidate());
        });
        // Record k of the buffer is candidate used + k of the owner's stream, which is the index
        // read_candidate expects.
        generator(owner, used, buffer);
        // Each candidate is checked against the boundary on the host, until
        // the budget is met.
        PassSizer reads(chunk);
        // The header has no step, since the inner loop advances k. Records are read in index order
        // and reading stops at the budget, so the accepted set does not depend on how the passes
        // are cut.
        for (std::uint32_t k = 0; k < chunk && accepted < budget;) {
            poll_interrupt_between_passes();
            const auto end = k + static_cast<std::uint32_t>(reads.next_pass(chunk - k));
            for (; k < end && accepted < budget; ++k) {
                if (!read_candidate(buffer[k], used + k, owner)) continue;
                samples.push_back(make_sample(buffer[k], owner));
                ++accepted;
            }
        }
        // The whole chunk counts, read or not.
        used += chunk;
        if (accepted == budget) break;
    }
    if (accepted != budget) {
        fail_sampling(
            "Turbid boundary acceptance was too low for the checked candidate limit. No fallback was performed.");
    }
    return used;
}

}  // namespace

std::uint32_t turbid_stream_key(std::uint64_t seed, std::uint64_t instance_id, std::uint64_t model_id) {
    // Hexadecimal digits of pi, one constant per word.
    const std::uint32_t words[6][2] = {
        {low_word(seed), 0x243F6A88u},         {high_word(seed), 0x85A308D3u},    {low_word(instance_id), 0x13198A2Eu},
        {high_word(instance_id), 0x03707344u}, {low_word(model_id), 0xA4093822u}, {high_word(model_id), 0x299F31D0u},
    };
    std::uint32_t t = 0;
    // Each round feeds the previous result into the next, so the key depends on the order of the
    // words. Changing the order or a constant changes the key, and with it the samples drawn for a
    // given seed.
    for (const auto& [w, k] : words) t = lowbias32(t ^ w ^ k);
    return t;
}

std::uint32_t default_turbid_candidate_limit(std::uint32_t sample_budget) {
    // 4194304 times 1024 is 2^32, which would wrap to 0, so the limit saturates from there on. A
    // budget of 1000 gives 1024000.
    return sample_budget >= 4194304u ? 0xFFFFFFFFu : sample_budget * 1024u;
}

// Each id is folded to one word and mixed before the two are joined; the different offsets keep
// the ids from playing the same role. Unsigned arithmetic wraps by design. Any change here changes
// the ids of all samples.
std::uint32_t turbid_owner_tag(std::uint64_t instance_id, std::uint64_t model_id) {
    const std::uint32_t a = low_word(instance_id) ^ (high_word(instance_id) + 0x632BE59Bu);
    const std::uint32_t b = low_word(model_id) ^ (high_word(model_id) - 0x7AEA850Bu);
    return lowbias32(lowbias32(a) ^ lowbias32(b));
}

// The view points into the pool's vectors, so it holds only while the pool lives and those vectors
// are not changed. Empty vectors give a null pointer with count 0.
TurbidSamplePoolView TurbidSamplePool::view() const {
    TurbidSamplePoolView v;
    v.domain_revision = domain_revision;
    v.geometry_revision = geometry_revision;
    v.sampling_revision = sampling_revision;
    v.descriptor = descriptor;
    v.samples = {samples.empty() ? nullptr : samples.data(), samples.size()};
    v.owners = {owners.empty() ? nullptr : owners.data(), owners.size()};
    v.owner_offsets = {owner_offsets.empty() ? nullptr : owner_offsets.data(), owner_offsets.size()};
    return v;
}

// The view and descriptor are validated before the offset tables, and the tables before any
// owner's geometry is read through them.
TurbidSamplingPlan plan_turbid_sampling(const TurbidDomainRequestView& request) {
    request.view.validate();
    request.descriptor.validate();
    if (request.sampling_revision == 0) refuse("sampling revision must be non-zero");
    const bool has_owner_offsets = validate_turbid_owner_geometry_offsets(request);

    TurbidSamplingPlan plan;
    plan.descriptor = request.descriptor;
    plan.domain_revision = request.view.revisions.domain;
    plan.geometry_revision = request.view.revisions.geometry;
    plan.sampling_revision = request.sampling_revision;
    plan.candidate_limit = request.candidate_limit != 0
                               ? request.candidate_limit
                               : default_turbid_candidate_limit(request.descriptor.sample_budget);
    // Catches a default that came out as 0, which happens only for a zero budget.
    if (plan.candidate_limit == 0) refuse("Turbid candidate limit must be positive");
    // The pool of every owner's budget must be indexable; refusing it here
    // spares the geometry work, the reservation and the sampling.
    const std::uint64_t owners = request.view.components.count;
    checked_turbid_accepted_sample_count(owners, request.descriptor.sample_budget);

    OwnerStreams streams;
    plan.owners.reserve(owners);
    for (std::uint64_t i = 0; i < owners; ++i) {
        plan.owners.push_back(plan_owner(request, i, has_owner_offsets, streams));
    }
    return plan;
}

TurbidSamplePool execute_turbid_sampling(const TurbidDomainRequestView& request,
                                         const TurbidSamplingExecution& execution,
                                         const TurbidCandidateGenerator& generator) {
    const TurbidSamplingPlan plan = plan_turbid_sampling(request);
    TurbidSamplePool pool;
    pool.domain_revision = plan.domain_revision;
    pool.geometry_revision = plan.geometry_revision;
    pool.sampling_revision = plan.sampling_revision;
    pool.descriptor = plan.descriptor;
    pool.owner_offsets.reserve(plan.owners.size() + 1);
    // The leading 0 makes row i and row i + 1 bound owner i: two owners with a budget of 100 give
    // 0, 100, 200.
    pool.owner_offsets.push_back(0);
    pool.owners.reserve(plan.owners.size());
    pool.candidates_tested.reserve(plan.owners.size());
    pool.samples.reserve(plan.owners.size() * std::size_t{plan.descriptor.sample_budget});

    std::vector<TurbidSamplingCandidate> buffer;
    for (const TurbidSamplingOwnerPlan& owner : plan.owners) {
        const TurbidComponent& c = owner.component;
        pool.owners.push_back({c.instance_id, c.model_id, c.medium_id});
        // Must run before the offset is pushed, because it appends the owner's samples and the new
        // size is the owner's end.
        pool.candidates_tested.push_back(sample_owner(owner, plan, generator, buffer, pool.samples));
        pool.owner_offsets.push_back(pool.samples.size());
    }
    // The execution is a reference read only after every owner was drawn, so what the generator
    // did to the referenced object in the meantime counts here.
    if (!execution.valid || execution.executor.empty()) {
        throw std::runtime_error("Turbid native sampling execution identity is invalid");
    }
    pool.view().validate_against(request.view);
    pool.backend = execution.backend;
    pool.executor = execution.executor;
    pool.native = execution.valid;
    return pool;
}

}  // namespace orvik::turbid
