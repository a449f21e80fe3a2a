// The CPU state commit, its residency report, the per-owner reduction, the
// sample download, the weighted reduction and the aggregation contract, on
// a two-owner domain drawn by the CPU sampler.
#include "backends/cpu/scene/embree_scene_manager.h"
#include "backends/cpu/turbid/turbid_sampling.h"
#include "backends/cpu/turbid/turbid_state_reduction.h"
#include "tests/support/expect_error.h"
#include "tests/backends/cpu/turbid/turbid_cpu_domains.h"
#include "tests/turbid/boundary_meshes.h"
#include "tests/turbid/turbid_state_fixtures.h"
#include "turbid/aggregation_request.h"
#include "turbid/state_store.h"
#include "tests/turbid/stale_tokens.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::embree::EmbreeSceneManager;
using orvik::test::kStaleStateOutcome;
using orvik::test::outcome;
using orvik::test::turbid_state_input;

// Four samples per owner keep every sum short and exact.
constexpr std::uint32_t kReductionSampleBudget = 4;
// Both owners together draw 8 samples. The tests below rely on their order in the pool: indices 0
// to 3 belong to owner 0 and 4 to 7 to owner 1.
constexpr std::uint64_t kReductionSamples = 2 * kReductionSampleBudget;

// Fixes the sample budget of the shared fixture, so callers choose only the seed. A new seed
// resamples the domain, which the currency test uses to outdate a state.
std::uint64_t build_two_owner_domain(TurbidDomainRegistry& registry, std::uint64_t seed) {
    return orvik::test::build_two_owner_domain(registry, seed, kReductionSampleBudget);
}

// Owns one scene with a committed two-owner domain. Every change takes the same path: copy the
// live tables, edit the copy, hand it to the scene's commit. Nothing here writes to the live
// tables directly, so a refused commit can be compared with what was there before.
struct StateScene {
    EmbreeSceneManager scene;
    std::uint64_t domain_id = 0;

    StateScene() { commit_domain(1); }
    // Runs once from the constructor and may run again with another seed. It stores the id the
    // builder returns, since domain() looks the domain up by it. Every id in the staged registry
    // is passed on as well, so no other domain is left out of the commit.
    void commit_domain(std::uint64_t seed) {
        TurbidDomainRegistry staged = live().domains;
        domain_id = build_two_owner_domain(staged, seed);
        scene.commit_turbid_domains(staged, staged.domain_ids());
    }
    // Returns a reference into the scene, not a snapshot. A test that needs the tables as they
    // were before a later commit has to copy them first.
    const TurbidSceneTables& live() const { return scene.turbid_tables(); }
    // Looks the domain up on each call instead of keeping a reference, because commit_domain can
    // change both the registry and the id.
    const TurbidDomain& domain() const { return live().domains.find(domain_id); }
    // Publishes on a copy of the live store and commits it.
    TurbidStateToken commit(TurbidStateInput input) {
        TurbidStateStore staged = live().states;
        // Publishing on the copy already settles the state id and revision, so the token exists
        // before the commit. If the commit throws, the token never reaches the caller and the live
        // store keeps its old state.
        const TurbidStateToken token = staged.publish(domain(), std::move(input));
        scene.commit_turbid_states(staged);
        return token;
    }
    // Reduces what the scene holds now. The token is checked against the live states and domains,
    // so one from before a newer revision is refused rather than reduced.
    std::vector<TurbidStateGroup> reduce(const TurbidStateToken& token, std::vector<TurbidStateField> fields) const {
        return scene.reduce_resident_turbid_state(live().states, token, live().domains, fields);
    }
};

// generation_count, commit_count of the state counters.
std::vector<std::uint64_t> state_counters(const EmbreeSceneManager& scene) {
    const TurbidStateCounters c = scene.turbid_state_residency().counters;
    // The four counters are unsigned, so a zero sum stands for four zeros. The check sits in this
    // helper so that every test reading the counters also makes it.
    EXPECT_EQ(c.allocation_count + c.upload_count + c.free_count + c.device_reduction_count, 0u)
        << "nothing is uploaded or reduced on a device on the CPU";
    return {c.generation_count, c.commit_count};
}

// Separates two counters that are easy to mix up. Over three commits of values A, A, B the commit
// count runs 1, 2, 3 while the generation count runs 1, 1, 2.
TEST(EmbreeTurbidStateCommit, GenerationsCountNewIdsAndRevisionsOnly) {
    StateScene s;
    EXPECT_EQ(state_counters(s.scene), (std::vector<std::uint64_t>{0, 0}));
    const TurbidStateToken first = s.commit(turbid_state_input(kReductionSamples));
    EXPECT_EQ(state_counters(s.scene), (std::vector<std::uint64_t>{1, 1}));
    // The same values: the same state, committed without a new generation.
    s.commit(turbid_state_input(kReductionSamples));
    EXPECT_EQ(state_counters(s.scene), (std::vector<std::uint64_t>{1, 2}));
    // Other values on the same domain and stage keep the state id and raise its revision, which is
    // what adds the second generation.
    const TurbidStateToken second = s.commit(turbid_state_input(kReductionSamples, 2.0f));
    EXPECT_EQ(second.state_id, first.state_id);
    EXPECT_EQ(state_counters(s.scene), (std::vector<std::uint64_t>{2, 3}));

    const TurbidStateResidencyReport report = s.scene.turbid_state_residency();
    ASSERT_EQ(report.states.size(), 1u);
    EXPECT_EQ(report.states[0].state_id, first.state_id);
    EXPECT_EQ(report.states[0].domain_id, s.domain_id);
    EXPECT_EQ(report.states[0].state_revision, 2u);
    // The second commit repeated the first one's values and made no generation, so the third
    // commit holds generation 2, not 3.
    EXPECT_EQ(report.states[0].buffer_generation_id, 2u);
    EXPECT_EQ(report.state_field_catalog_snapshot_hash, s.live().state_field_catalog->snapshot_hash());
    EXPECT_EQ(report.state_field_catalog_resource_count, s.live().state_field_catalog->turbid_publications().size());
    // Without this, a catalogue with no publications would satisfy the equality above as 0 == 0.
    EXPECT_GT(report.state_field_catalog_resource_count, 0u);
}

TEST(EmbreeTurbidStateCommit, RefusesBeforeAnythingChanges) {
    StateScene s;
    const TurbidStateToken first = s.commit(turbid_state_input(kReductionSamples));
    const std::uint64_t hash = s.live().state_field_catalog->snapshot_hash();
    // Run after each refused commit. It reads the scene afresh and compares the counters, the ids,
    // the token's currency and the catalogue hash, so a commit that changed just one of them
    // before throwing would show.
    const auto unchanged = [&] {
        EXPECT_EQ(state_counters(s.scene), (std::vector<std::uint64_t>{1, 1}));
        EXPECT_EQ(s.live().states.state_ids(), std::vector<std::uint64_t>{first.state_id});
        EXPECT_TRUE(state_token_is_current(s.live().states, first, s.live().domains));
        EXPECT_EQ(s.live().state_field_catalog->snapshot_hash(), hash);
    };

    TurbidStateStore staged = s.live().states;
    staged.publish(s.domain(), turbid_state_input(kReductionSamples, 5.0f));
    // Arms a single failure, which the next commit uses up. The later refusal in this test
    // therefore comes from the catalogue and not from this injection.
    s.scene.set_turbid_commit_failure("derived_prune_stage");
    EXPECT_EQ(outcome([&] { s.scene.commit_turbid_states(staged); }),
              "runtime: Injected Embree Turbid commit failure: derived_prune_stage");
    unchanged();

    // A derived stage first published on another domain has no upstream
    // state, which the catalogue refuses: the commit goes no further.
    TurbidDomainRegistry domains = s.live().domains;
    orvik::test::BoundaryRequest other(1, orvik::test::cube());
    TurbidDomainRequestView v = other.view();
    // A key of its own makes this a second domain beside the first. Had it replaced the first, the
    // state published there would no longer be current and the last unchanged() would fail.
    v.domain_key = 2;
    v.descriptor = make_turbid_sampling_descriptor(TurbidSamplingQuality::preview, kReductionSampleBudget, 1);
    v.sampling_revision = 1;
    const std::uint64_t b = domains.build_or_update(v, &orvik::embree::run_turbid_sampling).domain_id;
    // The domain has to be live before the state is published, because the publish below finds it
    // through live().domains. This commit leaves the state counters at {1, 1}, as the closing
    // check confirms.
    s.scene.commit_turbid_domains(domains, domains.domain_ids());
    // Starts again from the live store. The old copy still carries the 5.0f publication whose
    // commit was refused above.
    staged = s.live().states;
    // One owner at four samples, so the input has 4 entries here rather than the 8 used for the
    // two-owner domain.
    TurbidStateInput derived = turbid_state_input(kReductionSampleBudget);
    derived.stage = static_cast<std::uint8_t>(TurbidWorkflowStage::energy_balance);
    staged.publish(s.live().domains.find(b), derived);
    EXPECT_EQ(outcome([&] { s.scene.commit_turbid_states(staged); }),
              "invalid: derived Turbid state has no upstream state revision");
    unchanged();
}

// Each sample mixes its sides as p_sun * sunlit + (1 - p_sun) * shaded. Owner 0 gives 1 * 10 + 0 *
// 20 = 10 with second moment 100, and owner 1 gives 0 * 5 + 1 * 7 = 7 with second moment 49. The
// variance is the second moment less the squared mean, so 0 for both.
TEST(EmbreeTurbidStateReduction, MomentsPerOwnerInOwnerOrder) {
    StateScene s;
    // Owner 0 wholly sunlit, owner 1 wholly shaded; one sample of owner 1
    // unconverged on its sunlit side.
    TurbidStateInput in = turbid_state_input(kReductionSamples, 0.0f);
    auto& sun_t = in.sunlit.field(TurbidStateField::temperature);
    auto& shade_t = in.shaded.field(TurbidStateField::temperature);
    for (std::uint64_t i = 0; i < kReductionSamples; ++i) {
        const bool first_owner = i < kReductionSampleBudget;
        // The values on the side without weight, 20 for owner 0 and 5 for owner 1, must not appear
        // in any result. They are non-zero so that a leak would be seen.
        in.p_sun[i] = first_owner ? 1.0f : 0.0f;
        sun_t[i] = first_owner ? 10.0f : 5.0f;
        shade_t[i] = first_owner ? 20.0f : 7.0f;
    }
    // This is sample 5, the second of owner 1. One unconverged side is enough to drop the sample
    // from the converged count, which becomes 3, while the support stays 4.
    in.sunlit.converged[kReductionSampleBudget + 1] = 0;
    const TurbidStateToken token = s.commit(in);
    const std::vector<std::uint64_t> before = state_counters(s.scene);

    const std::vector<TurbidStateGroup> groups = s.reduce(token, {TurbidStateField::temperature});
    EXPECT_EQ(state_counters(s.scene), before) << "a reduction changes nothing";
    ASSERT_EQ(groups.size(), 2u);
    struct Expected {
        std::uint64_t instance_id, converged;
        double p_sun, mean, sunlit_mean, shaded_mean, second_moment;
    };
    // A group wholly on one side reports the other side's bare sum, here 0.
    const Expected expected[] = {{10, 4, 1.0, 10.0, 10.0, 0.0, 100.0}, {11, 3, 0.0, 7.0, 0.0, 7.0, 49.0}};
    for (std::size_t k = 0; k < 2; ++k) {
        const TurbidStateGroup& g = groups[k];
        const Expected& e = expected[k];
        EXPECT_EQ(g.instance_id, e.instance_id);
        EXPECT_EQ(g.model_id, 7u);
        EXPECT_EQ(g.support, kReductionSampleBudget);
        EXPECT_EQ(g.converged, e.converged);
        double area = 0.0;
        // Owner k holds the samples from 4k up to 4k + 4, so k = 1 sums indices 4 to 7. The sum is
        // taken in double and compared exactly.
        for (std::uint64_t i = k * kReductionSampleBudget; i < (k + 1) * kReductionSampleBudget; ++i)
            area += s.domain().pool.samples[i].weight;
        EXPECT_EQ(g.leaf_area, area);
        EXPECT_EQ(g.p_sun, e.p_sun);
        ASSERT_EQ(g.fields.size(), 1u);
        const TurbidStateFieldMoments& m = g.fields[0];
        EXPECT_EQ(m.field, static_cast<std::uint8_t>(TurbidStateField::temperature));
        EXPECT_EQ(m.mean, e.mean);
        EXPECT_EQ(m.sunlit_mean, e.sunlit_mean);
        EXPECT_EQ(m.shaded_mean, e.shaded_mean);
        EXPECT_EQ(m.second_moment, e.second_moment);
        EXPECT_EQ(m.variance, 0.0);
    }
}

TEST(EmbreeTurbidStateReduction, VarianceNeverFallsBelowZero) {
    StateScene s;
    // One value on both sides of every sample: the second moment and the
    // squared mean cancel, and rounding may leave either ahead.
    for (const float value : {0.1f, 0.3f, 1.7f, 293.15f, 1e-20f}) {
        TurbidStateInput in = turbid_state_input(kReductionSamples, 0.0f);
        in.sunlit.field(TurbidStateField::gs).assign(kReductionSamples, value);
        in.shaded.field(TurbidStateField::gs).assign(kReductionSamples, value);
        // The sunlit fraction runs 0, 0.1, up to 0.6 and back to 0, so the two equal sides are
        // mixed with different weights and round differently from sample to sample.
        for (std::uint64_t i = 0; i < kReductionSamples; ++i) in.p_sun[i] = 0.1f * float(i % 7);
        // Each pass publishes new values for the same state, so the token of the previous pass is
        // outdated and a new one is needed.
        const TurbidStateToken token = s.commit(in);
        for (const TurbidStateGroup& g : s.reduce(token, {TurbidStateField::gs})) {
            EXPECT_GE(g.fields[0].variance, 0.0) << value;
            // The bound scales with the squared value: about 8.6e-8 for 293.15 and 1e-52 for
            // 1e-20. It is formed in double because the latter would vanish to zero in float.
            EXPECT_LE(g.fields[0].variance, 1e-12 * double(value) * double(value)) << value;
        }
    }
}

TEST(EmbreeTurbidStateReduction, RefusesEmptyFieldsFirstThenStaleTokens) {
    StateScene s;
    const TurbidStateToken token = s.commit(turbid_state_input(kReductionSamples));
    TurbidStateToken stale = token;
    stale.state_revision += 1;
    // This call breaks both rules at once, so the message shows which is checked first. The next
    // two lines then vary only the token, which pins the second refusal on it.
    EXPECT_EQ(outcome([&] { s.reduce(stale, {}); }), "invalid: Turbid aggregation fields cannot be empty");
    EXPECT_EQ(outcome([&] { s.reduce(stale, {TurbidStateField::apar}); }), kStaleStateOutcome);
    EXPECT_EQ(outcome([&] { s.reduce(token, {TurbidStateField::apar}); }), "ok");
}

TEST(EmbreeTurbidStateReduction, DownloadsInRequestOrder) {
    StateScene s;
    TurbidStateInput in = turbid_state_input(kReductionSamples);
    for (std::uint64_t i = 0; i < kReductionSamples; ++i) {
        // Multiples of 1/8 are exact in float and stay within 0 to 0.875, so the download can be
        // compared for equality: sample 5 gives 0.625.
        in.p_sun[i] = 0.125f * float(i);
        in.sunlit.field(TurbidStateField::an)[i] = float(i);
        in.shaded.field(TurbidStateField::an)[i] = -float(i);
    }
    s.commit(in);
    // Refers to the scene's only state inside the live store, so no commit may come between this
    // lookup and the last download.
    const TurbidState& state = *s.live().states.find(s.live().states.state_ids().at(0));
    // Repeated and out of order on purpose: the result must have one entry per requested index,
    // neither sorted nor merged.
    const std::vector<std::uint64_t> indices{5, 5, 0};
    const std::vector<TurbidStateField> fields{TurbidStateField::an, TurbidStateField::temperature};
    const TurbidStateSampleDownload d = s.scene.download_turbid_state_samples(state, indices, fields);
    EXPECT_EQ(d.p_sun, (std::vector<float>{0.625f, 0.625f, 0.0f}));
    ASSERT_EQ(d.fields.size(), 2u);
    EXPECT_EQ(d.fields[0].field, static_cast<std::uint8_t>(TurbidStateField::an));
    EXPECT_EQ(d.fields[0].sunlit, (std::vector<float>{5, 5, 0}));
    // Sample 0 was stored as -0.0f, which compares equal to the 0 expected here.
    EXPECT_EQ(d.fields[0].shaded, (std::vector<float>{-5, -5, 0}));
    // The temperature was left at the fixture's uniform value, so element 0 stands for samples 5,
    // 5 and 0 alike.
    EXPECT_EQ(d.fields[1].sunlit, std::vector<float>(3, in.sunlit.field(TurbidStateField::temperature)[0]));

    // With no indices the result keeps one entry per requested field, each with empty planes, so
    // callers can still index by field.
    const TurbidStateSampleDownload none = s.scene.download_turbid_state_samples(state, {}, fields);
    EXPECT_TRUE(none.p_sun.empty());
    ASSERT_EQ(none.fields.size(), 2u);
    EXPECT_TRUE(none.fields[1].sunlit.empty() && none.fields[1].shaded.empty());
    // Index 8 is one past the last sample. It raises std::out_of_range.
    EXPECT_THROW(s.scene.download_turbid_state_samples(state, std::vector<std::uint64_t>{kReductionSamples}, fields),
                 std::out_of_range);
}

TEST(TurbidStateLookups, CurrencyIsFalseWithoutRaisingForAnythingNotCurrent) {
    StateScene s;
    const TurbidStateToken token = s.commit(turbid_state_input(kReductionSamples));
    const TurbidStateStore& store = s.live().states;
    EXPECT_TRUE(state_token_is_current(store, token, s.live().domains));
    // Comparing addresses shows that the lookup returns the store's own entry and not a copy.
    EXPECT_EQ(&resolve_state_source(store, token.state_id, s.live().domains), store.find(token.state_id));

    std::vector<std::function<void(TurbidStateToken&)>> changes = {
        [](TurbidStateToken& t) { t.scientific_fingerprint = 9; },
        [](TurbidStateToken& t) { t.stage = 1; },
        [](TurbidStateToken& t) { t.state_id += 1; },
        [](TurbidStateToken& t) { t = TurbidStateToken{}; },
    };
    for (const TurbidTokenRevision& r : kTurbidTokenRevisions) {
        // The member pointer is copied into the closure, so the stored function does not depend on
        // the loop variable. Each revision in the token gets its own case this way.
        changes.push_back([member = r.member](TurbidStateToken& t) { t.*member += 1; });
    }
    for (const auto& change : changes) {
        // Every change starts from the valid token, so one mismatch alone has to make it not
        // current.
        TurbidStateToken t = token;
        change(t);
        EXPECT_FALSE(state_token_is_current(store, t, s.live().domains));
    }
    // The same kind of mismatch that only gives false above is an error here, because this lookup
    // has no state to return.
    EXPECT_EQ(outcome([&] { resolve_state_source(store, token.state_id + 1, s.live().domains); }), kStaleStateOutcome);

    // The domain resampled: the state is pruned with it.
    const TurbidStateStore kept = s.live().states;
    // The copy above must come before this line: the commit prunes the live store, and only the
    // copy still holds a state whose domain has moved on.
    s.commit_domain(5);
    EXPECT_TRUE(s.live().states.state_ids().empty());
    EXPECT_FALSE(state_token_is_current(s.live().states, token, s.live().domains));
    EXPECT_FALSE(state_token_is_current(kept, token, s.live().domains)) << "the domain no longer matches";
    // A store still holding the state, against a registry without its domain.
    TurbidDomainRegistry none = s.live().domains;
    // Retaining an empty set drops every domain, so the last check meets a token whose domain id
    // is not found at all and still expects false rather than an exception.
    none.retain_domain_ids({});
    s.scene.commit_turbid_domains(none, none.domain_ids());
    EXPECT_FALSE(state_token_is_current(kept, token, s.live().domains));
}

TEST(EmbreeWeightedTurbidReduction, MomentsAndRefusals) {
    // Equal weights give a mean of (1 + 3) / 2 = 2, a second moment of (1 + 9) / 2 = 5 and a
    // variance of 5 - 4 = 1. Each value is placed on both sides with a sunlit fraction of one
    // half, so both side means equal the overall mean.
    const TurbidStateFieldMoments m = orvik::embree::run_weighted_turbid_reduction({1, 3}, {1, 1});
    EXPECT_EQ((std::vector<double>{m.mean, m.sunlit_mean, m.shaded_mean, m.second_moment, m.variance}),
              (std::vector<double>{2, 2, 2, 5, 1}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::string unequal = "invalid: weighted Turbid reduction requires equally-sized values/weights";
    const std::string bad = "invalid: weighted Turbid reduction input must be finite and positive";
    // Two empty vectors have equal sizes but are refused with the size message. Weights must be
    // above zero, so 0 is refused as well as -1, while values are tested here only for NaN and
    // infinity.
    const struct {
        std::vector<float> values, weights;
        std::string expected;
    } cases[] = {
        {{}, {}, unequal}, {{1}, {1, 1}, unequal}, {{1, 2}, {1}, unequal}, {{1, 2}, {1, 0}, bad},
        {{1}, {-1}, bad},  {{nan}, {1}, bad},      {{inf}, {1}, bad},      {{1}, {inf}, bad},
        {{1}, {nan}, bad}, {{2, 6}, {3, 1}, "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { orvik::embree::run_weighted_turbid_reduction(c.values, c.weights); }), c.expected);
        // The packing step applies the same refusals with the same words, so callers of either
        // function see one behaviour.
        EXPECT_EQ(outcome([&] { orvik::backend::make_weighted_reduction_samples(c.values, c.weights); }), c.expected);
    }

    // The planes of the packed state: p_sun, 15 sunlit, 15 shaded, weights.
    const std::vector<float> values{2, 6}, weights{3, 1};
    const std::vector<float> planes = orvik::backend::make_weighted_reduction_samples(values, weights);
    ASSERT_EQ(planes.size(), 32u * 2u);
    // Plane p covers elements 2p and 2p + 1. The sunlit planes start at 1 and the shaded ones at
    // 16, so 7 and 22 are the same field, at offset 6, on the two sides. The other fields stay
    // zero.
    for (std::size_t p = 0; p < 32; ++p) {
        const std::vector<float> plane(planes.begin() + 2 * p, planes.begin() + 2 * p + 2);
        const std::vector<float> expected = p == 0              ? std::vector<float>{0.5f, 0.5f}
                                            : p == 7 || p == 22 ? std::vector<float>{2, 6}
                                            : p == 31           ? std::vector<float>{3, 1}
                                                                : std::vector<float>{0, 0};
        EXPECT_EQ(plane, expected) << "plane " << p;
    }
}

// The default aggregation of the committed state, each vector open to a
// test that breaks one rule.
struct DefaultAggregation {
    // The order of these members matters: the token's initializer commits through s, so s has to
    // be declared, and thus built, first.
    StateScene s;
    TurbidStateToken token = s.commit(turbid_state_input(kReductionSamples));
    // The instance and model ids have to match the owners of the domain, in the order of the
    // sample ranges given by the offsets.
    std::vector<TurbidAggregationGroup> groups{{10, 7}, {11, 7}};
    // One more entry than there are groups: group k takes the sample indices from offsets[k] up to
    // offsets[k + 1], here 0 to 4 and 4 to 8.
    std::vector<std::uint64_t> offsets{0, kReductionSampleBudget, kReductionSamples};
    std::vector<std::uint32_t> indices{0, 1, 2, 3, 4, 5, 6, 7};
    // Equal leaf area per sample within an owner: a quarter each.
    std::vector<float> weights = std::vector<float>(kReductionSamples, 0.25f);
    std::vector<TurbidStateSampleRecord> records = std::vector<TurbidStateSampleRecord>(kReductionSamples);
    TurbidAggregationRequest request;

    // Sets only the plain members of the request, so that a test can alter them before check()
    // runs. The buffers are bound later, in check().
    DefaultAggregation() {
        request.token = token;
        request.sampling_revision = token.sampling_revision;
        request.source_sample_count = kReductionSamples;
    }
    // Binds the buffers at the last moment, because a test may have shortened, cleared or refilled
    // the vectors since construction. Buffers taken earlier could hold an outdated length. The
    // view takes the original token, so a change to the request's token shows up as a mismatch
    // between the two.
    void check() {
        request.groups = buffer_of(groups);
        request.group_offsets = buffer_of(offsets);
        request.sample_indices = buffer_of(indices);
        request.weights = buffer_of(weights);
        const TurbidState& state = *s.live().states.find(token.state_id);
        TurbidStateView view;
        view.token = token;
        view.sample_ids = buffer_of(state.sample_ids);
        view.p_sun = buffer_of(state.p_sun);
        view.sunlit = buffer_of(records);
        view.shaded = buffer_of(records);
        request.validate_against(view, s.domain().pool.view(), s.domain().request.view().view);
    }
};

TEST(TurbidAggregationRequest, DoctoredRequestsAreRefused) {
    // Each row breaks one rule of an otherwise valid request and names the refusal expected. The
    // first row changes nothing and proves the starting point valid, without which the other rows
    // would say little.
    const struct {
        const char* name;
        std::function<void(DefaultAggregation&)> doctor;
        std::string expected;
    } cases[] = {
        {"the default", [](DefaultAggregation&) {}, "ok"},
        {"contract revision", [](DefaultAggregation& a) { a.request.contract_revision = 2; },
         "invalid: incompatible Turbid contract revision"},
        {"grouping", [](DefaultAggregation& a) { a.request.grouping = 1; },
         "invalid: default Turbid aggregation must be instance-component"},
        {"weighting", [](DefaultAggregation& a) { a.request.weighting = 1; },
         "invalid: default Turbid aggregation must use leaf-area weights"},
        {"no sampling revision", [](DefaultAggregation& a) { a.request.sampling_revision = 0; },
         "invalid: sampling revision must be non-zero"},
        {"another sampling revision", [](DefaultAggregation& a) { a.request.sampling_revision += 1; },
         "invalid: sampling revision mismatch"},
        {"no groups", [](DefaultAggregation& a) { a.groups.clear(); },
         "invalid: Turbid aggregation requires source samples and groups"},
        {"too many samples", [](DefaultAggregation& a) { a.request.source_sample_count = 1ull << 31; },
         "invalid: aggregation source sample exceeds native device indexing"},
        {"an index short", [](DefaultAggregation& a) { a.indices.pop_back(); },
         "invalid: Turbid aggregation must assign every source sample exactly once"},
        {"a weight short", [](DefaultAggregation& a) { a.weights.pop_back(); },
         "invalid: normalized leaf-area weights buffer length mismatch"},
        {"an offset short", [](DefaultAggregation& a) { a.offsets.pop_back(); },
         "invalid: aggregation group sample buffer length mismatch"},
        {"offsets short of the end", [](DefaultAggregation& a) { a.offsets.back() -= 1; },
         "invalid: aggregation group sample offsets must span the referenced buffer"},
        {"a missing id", [](DefaultAggregation& a) { a.groups[1].model_id = kMissingStableId; },
         "invalid: Turbid aggregation group stable identifiers are missing"},
        {"a repeated group", [](DefaultAggregation& a) { a.groups[1] = a.groups[0]; },
         "invalid: duplicate Turbid instance-component aggregation group"},
        {"an empty group", [](DefaultAggregation& a) { a.offsets[1] = 0; },
         "invalid: Turbid aggregation groups cannot be empty"},
        {"an index out of range", [](DefaultAggregation& a) { a.indices[2] = kReductionSamples; },
         "invalid: Turbid aggregation sample index is out of range"},
        {"a duplicated index", [](DefaultAggregation& a) { a.indices[5] = 1; },
         "invalid: Turbid aggregation sample index is duplicated"},
        {"a NaN weight", [](DefaultAggregation& a) { a.weights[3] = std::nanf(""); },
         "invalid: normalized leaf-area weights contains a non-finite value"},
        {"a negative weight", [](DefaultAggregation& a) { a.weights[3] = -0.25f; },
         "invalid: Turbid aggregation weight cannot be negative"},
        {"unnormalised weights", [](DefaultAggregation& a) { a.weights.assign(kReductionSamples, 0.2501f); },
         "invalid: Turbid aggregation leaf-area weights must be normalized"},
        {"samples swapped between owners", [](DefaultAggregation& a) { std::swap(a.indices[0], a.indices[4]); },
         "invalid: Turbid aggregation group does not match authoritative sample owner"},
        {"weights moved within an owner",
         [](DefaultAggregation& a) {
             // What one weight gains the other loses, so the owner still sums to 0.251 + 0.249 +
             // 0.25 + 0.25 = 1. The normalization check passes and only the comparison with each
             // sample's own leaf area can refuse it.
             a.weights[0] += 1e-3f;
             a.weights[1] -= 1e-3f;
         },
         "invalid: Turbid aggregation leaf-area weights do not match authoritative samples"},
        {"a stale state view", [](DefaultAggregation& a) { a.request.token.state_revision += 1; },
         "invalid: state revision mismatch"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, since the doctoring alters the object and would otherwise carry
        // over into the next case.
        DefaultAggregation a;
        c.doctor(a);
        EXPECT_EQ(outcome([&] { a.check(); }), c.expected) << c.name;
    }
}

TEST(TurbidAggregationRequest, TheDefaultAggregationOfEveryCommittedStatePasses) {
    StateScene s;
    const TurbidStateToken token = s.commit(turbid_state_input(kReductionSamples));
    // The state is given only its domain here, with no groups, offsets or weights prepared by the
    // test.
    EXPECT_EQ(outcome([&] { s.live().states.find(token.state_id)->validate_default_aggregation(s.domain()); }), "ok");
}

}  // namespace
