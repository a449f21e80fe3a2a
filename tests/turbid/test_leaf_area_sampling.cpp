/*
 * Exercises leaf area sampling in its two stages. Planning turns a request into one plan per
 * owner, with a world-space boundary, closed volume, sample weight and stream key, and stops at
 * the first broken rule. Execution then asks a candidate generator for chunks of records, checks
 * what it reads and turns accepted records into samples until the owner's budget is met. A
 * scripted generator stands in for the device and logs its calls, so the tests can compare both
 * the samples and the exact chunks requested. Errors are compared as text, with the kind of error
 * in front of the message.
 */
#include "tests/support/expect_error.h"
#include "tests/turbid/boundary_meshes.h"
#include "turbid/leaf_area_sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::test::BoundaryRequest;
using orvik::test::cube;
using orvik::test::diagonal_transform;
using orvik::test::outcome;

using orvik::test::kOk;

// The view with a sampling revision, budget, seed and candidate limit.
TurbidDomainRequestView with_sampling(TurbidDomainRequestView v, std::uint32_t budget, std::uint32_t limit = 0) {
    // A revision of 0 is refused by planning, so the helper sets a valid one; a case that wants
    // the refusal clears it afterwards.
    v.sampling_revision = 1;
    v.descriptor.sample_budget = budget;
    v.descriptor.seed = 9;
    // A limit of 0 asks for the default, 1024 candidates per budgeted sample.
    v.candidate_limit = limit;
    return v;
}

// Two instance ids whose value of f is the same, found by a birthday
// search. Both words of the ids vary: over one word alone the hashes are
// one to one.
std::pair<std::uint64_t, std::uint64_t> colliding_instances(const std::function<std::uint32_t(std::uint64_t)>& f) {
    // Maps a hash value to the first id that gave it. For a well-mixed 32-bit hash a repeat is
    // likely after roughly 2^16 ids, so the bound of 2^22 leaves ample room.
    std::unordered_map<std::uint32_t, std::uint64_t> seen;
    for (std::uint64_t i = 1; i < (1u << 22); ++i) {
        // The shift binds tighter than the or, so i = 3 gives 0x0000000300000003.
        const std::uint64_t id = i << 32 | i;
        const auto [it, added] = seen.emplace(f(id), id);
        // emplace keeps the entry already there, so it->second is the earlier of the two ids.
        if (!added) return {it->second, id};
    }
    ADD_FAILURE() << "no collision found";
    return {0, 0};
}

TEST(TurbidSamplingPlan, OwnerTagsKeepTheirIdsAcrossSeedsWhileStreamKeysFollowTheSeed) {
    // The tag is a pure function of instance and model id, and swapping the two must change it.
    EXPECT_EQ(turbid_owner_tag(2, 5), turbid_owner_tag(2, 5));
    EXPECT_NE(turbid_owner_tag(2, 5), turbid_owner_tag(5, 2));
    EXPECT_NE(turbid_owner_tag(2, 5), turbid_owner_tag(2 | (1ull << 32), 5));  // high words count
    EXPECT_NE(turbid_stream_key(1, 2, 5), turbid_stream_key(2, 2, 5));
    // The high word of the seed counts too, as does the high word of the model id in the last
    // check.
    EXPECT_NE(turbid_stream_key(1, 2, 5), turbid_stream_key(1ull << 32 | 1, 2, 5));
    EXPECT_NE(turbid_stream_key(1, 2, 5), turbid_stream_key(1, 5, 2));
    EXPECT_NE(turbid_stream_key(1, 2, 5), turbid_stream_key(1, 2, 5ull << 32));
}

TEST(TurbidSamplingPlan, MeasuresEachOwnerAndRefusesAtTheFirstBrokenRule) {
    const auto tag_pair = colliding_instances([](std::uint64_t id) { return turbid_owner_tag(id, 7); });
    // The key depends on the seed, so 9 here must equal the seed set by with_sampling and 7 the
    // model id set by the instances helper; otherwise the pair would not collide in the plan.
    const auto key_pair = colliding_instances([](std::uint64_t id) { return turbid_stream_key(9, id, 7); });
    // The tags of this pair must differ, or the stream key case could be refused for its tags
    // instead.
    ASSERT_NE(turbid_owner_tag(key_pair.first, 7), turbid_owner_tag(key_pair.second, 7));

    struct Case {
        const char* what;
        std::uint64_t owners;
        orvik::test::BoundaryMesh mesh;
        std::uint32_t budget;
        // Runs after the sampling fields are set, so it can override them as well as the
        // components.
        std::function<void(BoundaryRequest&, TurbidDomainRequestView&)> change;
        std::string expected;
        // Refused cases leave volume and weight out; they become 0 and are not compared.
        double volume;  // of owner 0 when planned
        float weight;
    };
    const auto none = [](BoundaryRequest&, TurbidDomainRequestView&) {};
    // Two owners of model 7 with the given instance ids; the second's
    // bounds are off too, which a collision is named before.
    const auto instances = [](std::pair<std::uint64_t, std::uint64_t> ids) {
        // The ids are captured by value because the returned function outlives the parameter.
        return [ids](BoundaryRequest& r, TurbidDomainRequestView&) {
            r.domain.components[0].instance_id = ids.first;
            r.domain.components[1].instance_id = ids.second;
            r.domain.components[1].bounds_max[0] = 1.5f;
            for (auto& c : r.domain.components) c.model_id = 7;
        };
    };
    const std::string kBounds = "invalid: Turbid component bounds do not match closed triangle boundary";
    const std::string kLeafArea =
        "overflow: Turbid target leaf area and sample weight must be finite, positive, and float-representable";
    const std::string kIndexing = "invalid: Turbid accepted samples exceeds native device indexing";
    orvik::test::BoundaryMesh hollow = cube();
    // The cavity has side 0.5 and faces the other way, so its volume is subtracted: 1 - 0.125 =
    // 0.875.
    hollow.append(orvik::test::BoundaryMesh(cube({0.25f, 0.25f, 0.25f}, 0.5f)).reverse_all());
    // An open cube encloses no volume. It serves the case with 513 owners, where 513 * 4194303 =
    // 2151677439 samples exceed the largest signed 32-bit value, 2147483647; 512 owners would
    // still fit with 2147483136.
    orvik::test::BoundaryMesh open = cube();
    open.remove_triangle(0);

    // The weight is density * volume / budget. With density 2, the first case gives 2 * 1 / 4096 =
    // 0.00048828125, and the cavity case gives 2 * 0.875 / 4 = 0.4375.
    const Case cases[] = {
        {"unit cube, density 2, budget 4096", 1, cube(), 4096, none, kOk, 1.0, 0.00048828125f},
        {"cube around an inward cavity", 1, hollow, 4, none, kOk, 0.875, 2.0f * 0.875f / 4},
        {"stretched by 2 in x", 1, cube(), 4,
         [](BoundaryRequest& r, TurbidDomainRequestView&) {
             r.domain.components[0].object_to_world = diagonal_transform(2, 1, 1);
             // Component bounds are compared in world space, so they have to be stretched along
             // with the transform. The volume doubles, and the weight becomes 2 * 2 / 4 = 1.
             r.domain.components[0].bounds_max[0] = 2;
         },
         kOk, 2.0, 1.0f},
        {"mirrored with closed_orientation -1", 1, cube(), 4,
         [](BoundaryRequest& r, TurbidDomainRequestView&) {
             r.domain.components[0].object_to_world = diagonal_transform(-1, 1, 1);
             // Mirroring reverses the winding as seen in world space; the orientation of -1 makes
             // up for it, so the volume comes out as +1. The x range moves from [0, 1] to [-1, 0].
             r.domain.components[0].closed_orientation = -1;
             r.domain.components[0].bounds_min[0] = -1;
             r.domain.components[0].bounds_max[0] = 0;
         },
         kOk, 1.0, 0.5f},
        {"bounds within 1e-5", 1, cube(), 4,
         [](BoundaryRequest& r, TurbidDomainRequestView&) { r.domain.components[0].bounds_max[1] = 1.000005f; }, kOk,
         1.0, 0.5f},
        {"bounds beyond 1e-5", 1, cube(), 4,
         [](BoundaryRequest& r, TurbidDomainRequestView&) { r.domain.components[0].bounds_max[1] = 1.00002f; },
         kBounds},
        {"bounds beyond 1e-5 near zero", 1, cube(), 4,
         [](BoundaryRequest& r, TurbidDomainRequestView&) { r.domain.components[0].bounds_min[2] = -2e-5f; }, kBounds},
        {"no sampling revision", 1, cube(), 4,
         [](BoundaryRequest&, TurbidDomainRequestView& v) { v.sampling_revision = 0; },
         "invalid: sampling revision must be non-zero"},
        {"leaf area beyond a float", 1, cube(), 4,
         [](BoundaryRequest& r, TurbidDomainRequestView&) {
             r.domain.components[0].object_to_world = diagonal_transform(10, 1, 1);
             r.domain.components[0].bounds_max[0] = 10;
             // The density itself fits a float, but times the volume of 10 it gives 1e39, above
             // the float maximum of about 3.4e38.
             r.domain.components[0].leaf_area_density = 1e38f;
         },
         kLeafArea},
        {"weight below the smallest float", 1, cube(), 4096,
         [](BoundaryRequest& r, TurbidDomainRequestView&) {
             // The leaf area is still the smallest positive float here, but dividing it by 4096
             // rounds to 0 as a float, and a weight must be positive.
             r.domain.components[0].leaf_area_density = std::numeric_limits<float>::denorm_min();
         },
         kLeafArea},
        // Refused before any boundary is looked at, so the open cube does
        // not get its turn.
        {"513 owners of the largest budget", 513, open, 4194303, none, kIndexing},
        {"owner tags collide", 2, cube(), 4, instances(tag_pair),
         "invalid: Turbid stable owner tag collision; no ambiguous sample IDs were generated"},
        {"stream keys collide", 2, cube(), 4, instances(key_pair),
         "invalid: Turbid owner stream key collision; no correlated native sampling streams were launched"},
    };
    for (const Case& c : cases) {
        BoundaryRequest r(c.owners, c.mesh);
        // The view refers to data held by r, so r has to live until planning is done.
        TurbidDomainRequestView v = with_sampling(r.view(), c.budget);
        c.change(r, v);
        // The change may have edited the components after the first view was taken, so the view is
        // taken again. Only this member is replaced; edits to the sampling fields stay.
        v.view = r.domain.view();
        TurbidSamplingPlan plan;
        EXPECT_EQ(outcome([&] { plan = plan_turbid_sampling(v); }), c.expected) << c.what;
        // A refused plan has nothing further to compare.
        if (c.expected != kOk) continue;
        ASSERT_EQ(plan.owners.size(), c.owners) << c.what;
        EXPECT_EQ(plan.candidate_limit, c.budget * 1024u) << c.what;
        const TurbidSamplingOwnerPlan& owner = plan.owners[0];
        // The volume is a double and gets a small tolerance, while the weights are chosen to be
        // exact in a float and are compared for equality.
        EXPECT_NEAR(owner.closed_volume, c.volume, 1e-12) << c.what;
        EXPECT_EQ(owner.sample_weight, c.weight) << c.what;
        // For the hollow cube this counts the triangles of both shells, so the cavity must not be
        // dropped.
        EXPECT_EQ(owner.boundary.triangles.size(), r.mesh.triangle_count()) << c.what;
        // 9 is the seed from with_sampling.
        EXPECT_EQ(owner.stream_key, turbid_stream_key(9, owner.component.instance_id, owner.component.model_id));
        // The boundary is in world space: its first vertex moved with the transform.
        const auto& m = owner.component.object_to_world;
        // Triangles hold vertex indices and vertices are flat x, y, z triples, hence the factor 3.
        // The transforms used here are diagonal, so m[0] alone gives the world x.
        EXPECT_EQ(owner.boundary.triangles[0].v[0].x, m[0] * r.mesh.vertices[3 * r.mesh.triangles[0]]) << c.what;
    }
}

TEST(TurbidSamplingPlan, KeepsAGivenCandidateLimitAndCapsTheDefaultAt32Bits) {
    BoundaryRequest r(1, cube());
    // An explicit limit is kept even when it is below the budget: 100 candidates could not yield
    // 512 samples, but planning does not refuse that.
    EXPECT_EQ(plan_turbid_sampling(with_sampling(r.view(), 512, 100)).candidate_limit, 100u);
    EXPECT_EQ(plan_turbid_sampling(with_sampling(r.view(), 512)).candidate_limit, 524288u);
    // 4194303 * 1024 = 4294966272 still fits in 32 bits; a budget one larger would give 2^32.
    EXPECT_EQ(plan_turbid_sampling(with_sampling(r.view(), 4194303)).candidate_limit, 4194303u * 1024u);
}

// A generator whose every candidate is accepted at the cube's centre with
// normal +z, changed per record by a case; it logs its calls.
struct FakeGenerator {
    // May be empty, in which case the records stay accepted. It gets the index over the owner's
    // whole candidate sequence, not the position within the chunk.
    std::function<void(std::uint32_t index, TurbidSamplingCandidate&)> change;
    // First index and length of each requested chunk, in call order across owners.
    std::vector<std::pair<std::uint32_t, std::size_t>> calls;

    TurbidCandidateGenerator generator() {
        // Captures this, so the FakeGenerator must outlive the function it returns.
        return [this](const TurbidSamplingOwnerPlan&, std::uint32_t first, std::span<TurbidSamplingCandidate> out) {
            calls.emplace_back(first, out.size());
            for (std::size_t k = 0; k < out.size(); ++k) {
                // Fills a valid record first, numbered on from the chunk's first index, so that a
                // case only has to spoil the field it is about.
                out[k] = {{0.5f, 0.5f, 0.5f}, {0.0f, 0.0f, 1.0f}, first + std::uint32_t(k), kTurbidCandidateAccepted};
                if (change) change(first + std::uint32_t(k), out[k]);
            }
        };
    }
};

// The last field must be non-zero and the name non-empty, or execution is refused; see the
// identity test at the end.
const TurbidSamplingExecution kExecution{orvik::kNativeBackendVulkan, "test.fake.turbid_sampling", 1};

TEST(TurbidSampler, ChecksEveryRecordItReadsAndAcceptsInIndexOrder) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const std::string kNotRead = "runtime: Turbid downloaded candidate";
    struct Case {
        const char* what;
        std::function<void(std::uint32_t, TurbidSamplingCandidate&)> change;
        std::uint32_t limit;
        std::string expected;
        // Left empty for refused cases, which return before the samples are compared.
        std::vector<std::uint32_t> indices;  // accepted, owner 0
        std::vector<std::pair<std::uint32_t, std::size_t>> calls;
    };
    // Moves the first acceptance to a chosen index. With budget 4 and limit 40, accepting from 36
    // gives just enough (36 to 39), while accepting from 38 gives only two samples and fails.
    const auto reject_below = [](std::uint32_t first_accepted) {
        return [first_accepted](std::uint32_t i, TurbidSamplingCandidate& r) {
            if (i < first_accepted) r.status = kTurbidCandidateRejected;
        };
    };
    const Case cases[] = {
        // Budget 4: chunks of 16. Reading stops at the budget, yet the
        // whole chunk counts as tested.
        {"all accepted", nullptr, 0, kOk, {0, 1, 2, 3}, {{0, 16}}},
        {"every third accepted",
         [](std::uint32_t i, TurbidSamplingCandidate& r) {
             // Indices 0, 3, 6 and 9 meet the budget within the first 16 records, so one chunk is
             // enough.
             if (i % 3 != 0) r.status = kTurbidCandidateRejected;
         },
         0,
         kOk,
         {0, 3, 6, 9},
         {{0, 16}}},
        {"accepted from the second chunk on", reject_below(20), 0, kOk, {20, 21, 22, 23}, {{0, 16}, {16, 16}}},
        {"garbage past the budget is never read",
         [](std::uint32_t i, TurbidSamplingCandidate& r) {
             // Such a record would break the finiteness, index and status rules alike, so success
             // shows that reading ended at record 3.
             if (i >= 4) r = TurbidSamplingCandidate{{nan, nan, nan}, {nan, nan, nan}, 99, 7};
         },
         0,
         kOk,
         {0, 1, 2, 3},
         {{0, 16}}},
        {"the last chunk is cut at the limit",
         reject_below(36),
         40,
         kOk,
         {36, 37, 38, 39},
         {{0, 16}, {16, 16}, {32, 8}}},
        {"too few within the limit",
         reject_below(38),
         40,
         "runtime: Turbid boundary acceptance was too low for the checked candidate limit. No fallback was performed.",
         {},
         {{0, 16}, {16, 16}, {32, 8}}},
        {"indices restart in the second chunk",
         [](std::uint32_t i, TurbidSamplingCandidate& r) {
             // Rejecting the whole first chunk forces a second request, where the wrong numbering
             // begins.
             r.status = kTurbidCandidateRejected;
             // Record 16 claims index 0: in range, but not the next in sequence.
             if (i >= 16) r.candidate_index = i - 16;
         },
         0,
         kNotRead + " index is not sequential/in range. No fallback was performed.",
         {},
         {{0, 16}, {16, 16}}},
        {"status 3",
         [](std::uint32_t i, TurbidSamplingCandidate& r) { r.status = i == 2 ? 3 : r.status; },
         0,
         kNotRead + " status is outside the native ABI. No fallback was performed.",
         {},
         {{0, 16}}},
        {"NaN in a rejected record",
         [](std::uint32_t i, TurbidSamplingCandidate& r) {
             if (i == 1) r.position[1] = nan;
             // Rejection does not excuse a record from the finiteness check; it would yield no
             // sample, yet the NaN still stops the run.
             r.status = kTurbidCandidateRejected;
         },
         0,
         kNotRead + " contains non-finite data. No fallback was performed.",
         {},
         {{0, 16}}},
        {"accepted outside the boundary",
         [](std::uint32_t i, TurbidSamplingCandidate& r) { r.position[0] = i == 2 ? 1.5f : r.position[0]; },
         0,
         "runtime: Turbid downloaded accepted candidate is outside the closed boundary. No fallback was performed.",
         {},
         {{0, 16}}},
        {"accepted on the boundary surface",
         [](std::uint32_t i, TurbidSamplingCandidate& r) { r.position[0] = i == 2 ? 1.0f : r.position[0]; },
         0,
         kOk,
         {0, 1, 2, 3},
         {{0, 16}}},
        {"accepted normal not unit",
         [](std::uint32_t i, TurbidSamplingCandidate& r) { r.normal[2] = i == 3 ? 1.0001f : 1.0f; },
         0,
         "runtime: Turbid downloaded accepted candidate normal is not unit length. No fallback was performed.",
         {},
         {{0, 16}}},
        {"leaf-angle transform exhausted",
         [](std::uint32_t i, TurbidSamplingCandidate& r) { r.status = i == 1 ? 2 : r.status; },
         0,
         "runtime: Turbid de Wit LAD transform exhausted its checked attempts. No fallback was performed.",
         {},
         {{0, 16}}},
    };
    for (const Case& c : cases) {
        BoundaryRequest r(2, cube());
        // A new generator per case, so the call log starts empty.
        FakeGenerator fake{c.change, {}};
        TurbidSamplePool pool;
        EXPECT_EQ(outcome([&] {
                      pool = execute_turbid_sampling(with_sampling(r.view(), 4, c.limit), kExecution, fake.generator());
                  }),
                  c.expected)
            << c.what;
        // On success both owners ran the same calls.
        std::vector<std::pair<std::uint32_t, std::size_t>> calls = c.calls;
        // A failure stops the run at owner 0, so refused cases expect only that owner's chunks and
        // none for the second.
        if (c.expected == kOk) calls.insert(calls.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(fake.calls, calls) << c.what;
        if (c.expected != kOk) continue;
        ASSERT_EQ(pool.samples.size(), 8u) << c.what;
        // Entry k is where owner k's samples begin, with the total at the end, so owner 1 holds
        // samples 4 to 7.
        EXPECT_EQ(pool.owner_offsets, (std::vector<std::uint64_t>{0, 4, 8})) << c.what;
        // Counts whole chunks rather than records read: one chunk gives 16. The successful case
        // with limit 40 has a short last chunk, so 3 * 16 - 8 = 40.
        const auto tested = static_cast<std::uint32_t>(16 * c.calls.size() - (c.limit == 40 ? 8 : 0));
        EXPECT_EQ(pool.candidates_tested, (std::vector<std::uint32_t>{tested, tested})) << c.what;
        for (std::size_t owner = 0; owner < 2; ++owner) {
            const TurbidComponent& component = r.domain.components[owner];
            for (std::size_t k = 0; k < 4; ++k) {
                const TurbidLeafAreaSample& s = pool.samples[4 * owner + k];
                // The high word is the owner tag and the low word the candidate index. Indices
                // restart at 0 for each owner, so only the tag keeps the ids of two owners apart,
                // which is why planning refuses a tag collision.
                EXPECT_EQ(s.sample_id >> 32, turbid_owner_tag(component.instance_id, component.model_id));
                EXPECT_EQ(std::uint32_t(s.sample_id), c.indices[k]) << c.what;
                EXPECT_EQ(s.weight, 0.5f);  // density 2 in the unit cube over 4 samples
                EXPECT_EQ(s.instance_id, component.instance_id);
                EXPECT_EQ(s.medium_id, component.medium_id);
                EXPECT_EQ(s.property_ids[0], component.property_ids[0]);
            }
        }
    }
}

TEST(TurbidSampler, NamesItsExecutorOnlyWhenTheIdentityIsValid) {
    BoundaryRequest r(1, cube());
    FakeGenerator fake;
    const std::string kInvalid = "runtime: Turbid native sampling execution identity is invalid";
    // The first entry is valid; the other two each break one rule, first a zero in the last field
    // and then an empty name.
    const struct {
        TurbidSamplingExecution execution;
        std::string expected;
    } cases[] = {
        {kExecution, kOk},
        {{orvik::kNativeBackendEmbree, "test.fake.turbid_sampling", 0}, kInvalid},
        {{orvik::kNativeBackendEmbree, "", 1}, kInvalid},
    };
    for (const auto& c : cases) {
        TurbidSamplePool pool;
        EXPECT_EQ(
            outcome([&] { pool = execute_turbid_sampling(with_sampling(r.view(), 4), c.execution, fake.generator()); }),
            c.expected);
        // The pool is filled only on success, so a refused identity has nothing to compare.
        if (c.expected != kOk) continue;
        // The pool carries the identity it was given along with the revision and budget of the
        // request, so its samples can be traced to the run that made them.
        EXPECT_EQ(pool.backend, c.execution.backend);
        EXPECT_EQ(pool.executor, c.execution.executor);
        EXPECT_EQ(pool.native, 1);
        EXPECT_EQ(pool.sampling_revision, 1u);
        EXPECT_EQ(pool.descriptor.sample_budget, 4u);
    }
}

}  // namespace
