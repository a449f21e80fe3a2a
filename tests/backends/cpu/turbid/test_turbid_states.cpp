/*
 * Checks how Turbid states are stored, validated and published as field catalogues on the CPU
 * backend. A domain is built and sampled first, a state input is published against it to obtain a
 * token, and that token is later resolved with the registry, so a change to the domain or to the
 * state shows up as a stale token. Further tests edit copies of stored states or catalogue entries
 * and compare the exact refusal text. Publication order matters throughout: a domain's second
 * publication raises its revision, and the derived stages need that earlier revision before they
 * can enter a catalogue.
 */
#include "backends/cpu/scene/embree_scene_manager.h"
#include "backends/cpu/turbid/turbid_sampling.h"
#include "tests/support/expect_error.h"
#include "tests/turbid/boundary_meshes.h"
#include "tests/turbid/turbid_state_fixtures.h"
#include "turbid/leaf_area_sampling.h"
#include "turbid/state_store.h"
#include "tests/turbid/stale_tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::test::expect_error;
using orvik::test::kStaleStateOutcome;
using orvik::test::outcome;
using orvik::test::turbid_spectrum;
using orvik::test::turbid_state_input;

// Serves both as the sampler's budget and as the length of the state inputs. The two must agree,
// because publication compares array lengths with the domain's pool: five p_sun values against six
// samples is a count mismatch.
constexpr std::uint32_t kStatesSampleBudget = 6;
using orvik::test::kStaleDomainOutcome;

// A one-owner unit-cube domain of the CPU sampler under key; instance and
// model ids may be chosen.
std::uint64_t build_state_domain(TurbidDomainRegistry& registry, std::uint64_t key, std::uint64_t seed = 1,
                                 std::uint64_t instance_id = 10, std::uint64_t model_id = 7) {
    orvik::test::BoundaryRequest r(1, orvik::test::cube());
    r.domain.components[0].instance_id = instance_id;
    r.domain.components[0].model_id = model_id;
    TurbidDomainRequestView v = r.view();
    // The key decides which domain is built or updated. Calling again with the same key and
    // another seed resamples that domain under its existing id, while a new key yields a separate
    // domain.
    v.domain_key = key;
    v.descriptor = make_turbid_sampling_descriptor(TurbidSamplingQuality::preview, kStatesSampleBudget, seed);
    v.sampling_revision = 1;
    return registry.build_or_update(v, &orvik::embree::run_turbid_sampling).domain_id;
}

// Holds a registry, a store and one ready domain. Members initialise in declaration order, so
// domains must stay above a, whose initialiser already builds into it.
struct StoreScene {
    TurbidDomainRegistry domains;
    TurbidStateStore store;
    std::uint64_t a = build_state_domain(domains, 1);

    const TurbidDomain& domain(std::uint64_t id) const { return domains.find(id); }
    // Looks the domain up afresh on each call, so a publication after a rebuild is made against
    // the current pool and revisions, not those seen when the scene was created.
    TurbidStateToken publish(std::uint64_t id, TurbidStateInput input) {
        return store.publish(domains.find(id), std::move(input));
    }
};

// Builds the smallest input each stage accepts. Stage 1 needs a spectrum, stage 2 needs exactly
// one formulation byte and a non-zero fingerprint, and stages 0 and 3 pass with the plain input.
TurbidStateInput staged_input(std::uint8_t stage, std::uint64_t n = kStatesSampleBudget) {
    TurbidStateInput in = turbid_state_input(n);
    in.stage = stage;
    if (stage == 1) in.spectrum = turbid_spectrum(n);
    if (stage == 2) {
        in.formulation = {1};
        in.scientific_fingerprint = 0x5eed;
    }
    return in;
}

TEST(TurbidStateStore, UnchangedValuesKeepTheTokenAndChangedOnesTheId) {
    StoreScene s;
    const TurbidStateToken first = s.publish(s.a, turbid_state_input(kStatesSampleBudget));
    const TurbidDomain& d = s.domain(s.a);
    EXPECT_NE(first.state_id, 0u);
    EXPECT_EQ(first.domain_id, s.a);
    EXPECT_EQ(first.state_revision, 1u);
    EXPECT_EQ(first.sampling_revision, d.pool.sampling_revision);
    EXPECT_EQ(first.geometry_revision, d.request.view().view.revisions.geometry);

    const TurbidStateToken again = s.publish(s.a, turbid_state_input(kStatesSampleBudget));
    // Publishing equal values must be a no-op: the second token equals the first in full, and the
    // store still lists a single id.
    EXPECT_EQ(outcome([&] { again.require_equal(first); }), "ok");
    EXPECT_EQ(s.store.state_ids(), std::vector<std::uint64_t>{first.state_id});

    // The second argument changes the field values, so this publication keeps the state id but
    // moves the revision from 1 to 2. The first token shares that id and still becomes stale.
    const TurbidStateToken changed = s.publish(s.a, turbid_state_input(kStatesSampleBudget, 2.0f));
    EXPECT_EQ(changed.state_id, first.state_id);
    EXPECT_EQ(changed.state_revision, 2u);
    EXPECT_EQ(s.store.size(), 1u);
    EXPECT_EQ(outcome([&] { s.store.resolve(first, s.domains); }), kStaleStateOutcome);
    const TurbidState& stored = s.store.resolve(changed, s.domains);
    EXPECT_EQ(stored.sunlit.fields[0][0], 2.0f);
    // Asserted, not merely expected, because the next line indexes the last sample. Ids and
    // weights come from the domain's pool; the input does not supply them here.
    ASSERT_EQ(stored.sample_ids.size(), d.pool.samples.size());
    EXPECT_EQ(stored.sample_weights[kStatesSampleBudget - 1], d.pool.samples[kStatesSampleBudget - 1].weight);

    // A second domain draws its own id.
    const std::uint64_t b = build_state_domain(s.domains, 2);
    const TurbidStateToken other = s.publish(b, turbid_state_input(kStatesSampleBudget));
    EXPECT_GT(other.state_id, first.state_id);
    EXPECT_EQ(other.state_revision, 1u);
}

// Refusals must leave the store untouched. After each bad input the earlier token still resolves
// and the store still holds one state, so validation has to finish before anything is written.
TEST(TurbidStateStore, PublicationRefusesBeforeAnyChange) {
    struct Case {
        const char* what;
        std::function<void(TurbidStateInput&)> change;
        std::string expected;
    };
    // Some rows carry several faults to pin the order of the checks; the expected text names the
    // one found first. The p_sun rows sit just outside the range: 1.0000001f rounds to the next
    // float above one. NaN has its own row because it compares false with both bounds, so a test
    // for below zero or above one would let it through.
    const Case cases[] = {
        {"short p_sun", [](TurbidStateInput& in) { in.p_sun.pop_back(); }, "invalid: Turbid p_sun count mismatch"},
        {"sunlit before shaded",
         [](TurbidStateInput& in) {
             // Two faults at once: a flag of 2 in the sunlit part and a short flag array in the
             // shaded part. The flag message shows that sunlit is validated first.
             in.sunlit.converged[0] = 2;
             in.shaded.converged.pop_back();
         },
         "invalid: Turbid convergence flag must be zero or one"},
        {"shaded", [](TurbidStateInput& in) { in.shaded.fields[8].pop_back(); },
         "invalid: Turbid state field count mismatch: gs"},
        {"spectrum before stage",
         [](TurbidStateInput& in) {
             // The equal wavelengths are not increasing and stage 9 is not defined. Reporting the
             // bands shows that the spectrum is checked before the stage.
             in.spectrum = turbid_spectrum(kStatesSampleBudget);
             in.spectrum.wavelengths = {500, 500};
             in.stage = 9;
         },
         "invalid: Turbid radiation bands must be finite, increasing, and positive"},
        {"reserved stage", [](TurbidStateInput& in) { in.stage = 4; }, "invalid: reserved Turbid workflow stage"},
        {"workflow revision 0", [](TurbidStateInput& in) { in.workflow_revision = 0; },
         "invalid: workflow revision must be non-zero"},
        {"radiation without spectrum", [](TurbidStateInput& in) { in.stage = 1; },
         "invalid: radiation-stage TurbidState requires spectral state"},
        {"static physiology with two formulation bytes",
         [](TurbidStateInput& in) {
             in = staged_input(2);
             // Exactly one formulation byte is allowed at this stage, so a second one is refused
             // even though both hold the value accepted on its own.
             in.formulation = {1, 1};
         },
         "invalid: static-physiology TurbidState owner identity mismatch"},
        {"static physiology without fingerprint",
         [](TurbidStateInput& in) {
             in = staged_input(2);
             in.scientific_fingerprint = 0;
         },
         "invalid: static-physiology TurbidState owner identity mismatch"},
        {"p_sun above one", [](TurbidStateInput& in) { in.p_sun[3] = 1.0000001f; },
         "invalid: p_sun must be within [0, 1]"},
        {"negative p_sun", [](TurbidStateInput& in) { in.p_sun[0] = -0.0001f; },
         "invalid: p_sun must be within [0, 1]"},
        {"NaN p_sun", [](TurbidStateInput& in) { in.p_sun[0] = std::numeric_limits<float>::quiet_NaN(); },
         "invalid: p_sun must be within [0, 1]"},
    };
    StoreScene s;
    const TurbidStateToken held = s.publish(s.a, turbid_state_input(kStatesSampleBudget));
    for (const Case& c : cases) {
        // The value 5 differs from what the held token describes. If a bad input slipped through,
        // the revision would rise and the held token would go stale, which the resolve below would
        // reveal.
        TurbidStateInput in = turbid_state_input(kStatesSampleBudget, 5.0f);
        c.change(in);
        EXPECT_EQ(outcome([&] { s.publish(s.a, std::move(in)); }), c.expected) << c.what;
        EXPECT_EQ(outcome([&] { s.store.resolve(held, s.domains); }), "ok") << c.what;
        EXPECT_EQ(s.store.size(), 1u) << c.what;
    }
    // The ends of [0, 1] and every defined stage pass.
    for (std::uint8_t stage = 0; stage < 4; ++stage) {
        TurbidStateInput in = staged_input(stage);
        in.p_sun.front() = 0.0f;
        in.p_sun.back() = 1.0f;
        EXPECT_EQ(outcome([&] { s.publish(s.a, std::move(in)); }), "ok") << int(stage);
    }
}

TEST(TurbidStateStore, StateRevisionNeverWraps) {
    StoreScene s;
    // Works on a copy, since reaching the largest revision by publishing is impractical. Inserting
    // the edited copy replaces the domain's stored state, because a domain keeps one.
    TurbidState last = s.store.resolve(s.publish(s.a, turbid_state_input(kStatesSampleBudget)), s.domains);
    last.token.state_revision = std::numeric_limits<std::uint64_t>::max();
    s.store.insert(last);
    // Unchanged values still return the stored token; new ones cannot get a revision.
    EXPECT_EQ(s.publish(s.a, turbid_state_input(kStatesSampleBudget)).state_revision, last.token.state_revision);
    // One more revision would wrap the unsigned counter to 0 and could make old tokens look
    // current. The publication is refused instead, and the stored state remains resolvable under
    // its maximum revision.
    EXPECT_EQ(outcome([&] { s.publish(s.a, turbid_state_input(kStatesSampleBudget, 3.0f)); }),
              "overflow: Turbid state revision overflow");
    EXPECT_EQ(outcome([&] { s.store.resolve(last.token, s.domains); }), "ok");
}

// Covers both ways a state can lose its domain: a is resampled in place and c is removed from the
// registry. Only b's state should survive pruning.
TEST(TurbidStateStore, PruneDropsStatesOfChangedOrRemovedDomains) {
    StoreScene s;
    const std::uint64_t b = build_state_domain(s.domains, 2);
    const std::uint64_t c = build_state_domain(s.domains, 3);
    const TurbidStateToken ta = s.publish(s.a, turbid_state_input(kStatesSampleBudget));
    const TurbidStateToken tb = s.publish(b, turbid_state_input(kStatesSampleBudget));
    const TurbidStateToken tc = s.publish(c, turbid_state_input(kStatesSampleBudget));

    build_state_domain(s.domains, 1, 7);  // a resampled with a new seed
    s.domains.retain_domain_ids(std::vector<std::uint64_t>{s.a, b});
    // Registry changes do not reach into the store, so outdated states stay listed until
    // prune_stale is called. Resolving already refuses them, and for c the complaint is about the
    // missing domain.
    EXPECT_FALSE(s.store.state_ids().empty());
    EXPECT_EQ(outcome([&] { s.store.resolve(tc, s.domains); }), kStaleDomainOutcome);
    s.store.prune_stale(s.domains);
    EXPECT_EQ(s.store.state_ids(), std::vector<std::uint64_t>{tb.state_id});
    EXPECT_EQ(outcome([&] { s.store.resolve(tb, s.domains); }), "ok");
    // The surviving state belongs to b, and a match with a must fail even though both domains come
    // from the same cube and hold equally many samples.
    EXPECT_FALSE(s.store.resolve(tb, s.domains).matches_domain(s.domain(s.a)));

    // Pruning removed a's entry, so this is a first publication again: a new id and revision 1,
    // where an entry still present would have kept its id and moved to revision 2.
    const TurbidStateToken renewed = s.publish(s.a, turbid_state_input(kStatesSampleBudget));
    EXPECT_NE(renewed.state_id, ta.state_id);
    EXPECT_EQ(renewed.state_revision, 1u);
    EXPECT_EQ(s.store.size(), 2u);
}

TEST(TurbidStateStore, ResolveNamesEveryMismatchOnlyAsStale) {
    StoreScene s;
    // Stage 2 is used because its token carries a non-zero fingerprint, giving the fingerprint row
    // something real to alter.
    const TurbidStateToken t = s.publish(s.a, staged_input(2));
    struct Case {
        const char* what;
        std::function<void(TurbidStateToken&)> change;
        std::string expected;
    };
    // Separates malformed tokens from outdated ones. A zero sampling revision is reported as
    // invalid, while well-formed tokens that disagree with the stored state give one common stale
    // outcome. The stored state has revision 1 and stage 2, so revision 7 and stage 3 both
    // disagree.
    const Case cases[] = {
        {"current", [](TurbidStateToken&) {}, "ok"},
        {"invalid", [](TurbidStateToken& k) { k.sampling_revision = 0; },
         "invalid: sampling revision must be non-zero"},
        {"unknown id", [](TurbidStateToken& k) { k.state_id += 1000; }, kStaleStateOutcome},
        {"older revision", [](TurbidStateToken& k) { k.state_revision = 7; }, kStaleStateOutcome},
        {"fingerprint", [](TurbidStateToken& k) { k.scientific_fingerprint += 1; }, kStaleStateOutcome},
        {"stage", [](TurbidStateToken& k) { k.stage = 3; }, kStaleStateOutcome},
    };
    for (const Case& c : cases) {
        TurbidStateToken k = t;
        c.change(k);
        EXPECT_EQ(outcome([&] { s.store.resolve(k, s.domains); }), c.expected) << c.what;
    }
}

TEST(TurbidState, HostStateMustFollowThePoolInOrder) {
    StoreScene s;
    const TurbidStateToken t = s.publish(s.a, turbid_state_input(kStatesSampleBudget));
    // A copy is taken so that the edits below leave the stored state alone.
    TurbidState state = s.store.resolve(t, s.domains);
    EXPECT_TRUE(state.matches_domain(s.domain(s.a)));
    // The set of ids is unchanged and only two positions differ. That must fail, because fields
    // and weights are matched to samples by position.
    std::swap(state.sample_ids[0], state.sample_ids[1]);
    EXPECT_FALSE(state.matches_domain(s.domain(s.a)));
    EXPECT_EQ(outcome([&] { state.validate_against_domain(s.domain(s.a)); }),
              "invalid: Turbid state stable sample ids do not match sample pool");

    TurbidState physiology = s.store.resolve(s.publish(s.a, staged_input(2)), s.domains);
    // The single formulation byte is part of a stage 2 state's identity, so a host state that
    // loses it no longer validates against its domain.
    physiology.formulation.clear();
    EXPECT_EQ(outcome([&] { physiology.validate_against_domain(s.domain(s.a)); }),
              "invalid: TurbidState formulation identity mismatch");
}

// A device-authoritative state holds no host field values, so only its token, stage, bands,
// formulation, sample ids and weights can be compared with the domain.
TEST(TurbidState, DeviceAuthoritativeStatesAreCheckedOnIdentityAlone) {
    StoreScene s;
    struct Case {
        const char* what;
        std::uint8_t stage;
        std::function<void(TurbidState&)> change;
        std::string expected;
    };
    // Device states follow their own stage rules: generic stage 0, which a host state may use, is
    // refused. A missing weight counts as an identity mismatch, whereas a doubled weight keeps the
    // count right and fails as sample provenance.
    const Case cases[] = {
        {"radiation", 1, [](TurbidState&) {}, "ok"},
        {"radiation holding fluxes", 1, [](TurbidState& d) { d.spectrum.fluxes[3] = {1.0f}; },
         "invalid: device TurbidState cannot retain host spectral samples"},
        {"radiation bands", 1, [](TurbidState& d) { d.spectrum.band_widths[0] = -1.0f; },
         "invalid: Turbid radiation bands must be finite, increasing, and positive"},
        {"formulation 255", 2, [](TurbidState& d) { d.formulation = {255}; }, "ok"},
        {"formulation 2", 2, [](TurbidState& d) { d.formulation = {2}; },
         "invalid: device TurbidState formulation identity mismatch"},
        {"energy balance", 3, [](TurbidState&) {}, "ok"},
        {"generic", 0, [](TurbidState&) {}, "invalid: unsupported device TurbidState workflow stage"},
        {"short weights", 3, [](TurbidState& d) { d.sample_weights.pop_back(); },
         "invalid: device TurbidState/domain identity mismatch"},
        {"other domain", 3, [](TurbidState& d) { d.domain_id += 1; },
         "invalid: device TurbidState/domain identity mismatch"},
        {"weight", 3, [](TurbidState& d) { d.sample_weights[2] *= 2.0f; },
         "invalid: device TurbidState sample provenance mismatch"},
        {"invalid token", 3, [](TurbidState& d) { d.token.state_id = 0; }, "invalid: state token id must be non-zero"},
    };
    for (const Case& c : cases) {
        TurbidState d = s.store.resolve(s.publish(s.a, staged_input(c.stage)), s.domains);
        // Turns a valid host state into a device one by setting the flag and emptying the host
        // arrays. Sample ids, weights and spectrum bands must remain, since the checks still read
        // them.
        d.device_authoritative = 1;
        d.p_sun.clear();
        d.sunlit = {};
        d.shaded = {};
        for (std::vector<float>& flux : d.spectrum.fluxes) flux.clear();
        // Applied after the arrays are emptied. Otherwise the row that puts one flux value back
        // would have it cleared again and would test nothing.
        c.change(d);
        EXPECT_EQ(outcome([&] { d.validate_against_domain(s.domain(s.a)); }), c.expected) << c.what;
    }
}

TEST(TurbidStateStore, StateIdsAscendWhateverTheMapOrder) {
    TurbidStateStore store;
    EXPECT_TRUE(store.state_ids().empty());
    std::uint64_t domain = 100;
    // The ids are inserted out of order, so an ascending result cannot come from insertion order.
    // The domains become 101, 102 and 103, and id 7 belongs to 101.
    for (std::uint64_t id : {7u, 3u, 12u}) {
        TurbidState state;
        state.domain_id = ++domain;
        state.token.state_id = id;
        store.insert(state);
    }
    EXPECT_EQ(store.state_ids(), (std::vector<std::uint64_t>{3, 7, 12}));
    // A domain keeps one state: inserting another for it replaces the old one.
    TurbidState replacement;
    // Domain 101 held id 7. Inserting id 20 for it drops 7 and leaves 3, 12 and 20, so the list
    // stays at three.
    replacement.domain_id = 101;
    replacement.token.state_id = 20;
    store.insert(replacement);
    EXPECT_EQ(store.state_ids(), (std::vector<std::uint64_t>{3, 12, 20}));
}

// Publication rows as (code, resource producer).
std::vector<std::pair<int, int>> rows_of(const StateFieldCatalog& catalog) {
    std::vector<std::pair<int, int>> rows;
    for (const TurbidStateFieldPublication& p : catalog.turbid_publications()) {
        // A publication stores an index into the registry's descriptors, so the producer is read
        // through that index and the row order stays the publication order.
        rows.emplace_back(p.code, catalog.registry().descriptors()[p.resource].producer);
    }
    return rows;
}

TEST(TurbidStateCatalog, PublishesTheStageFieldsSunlitFirst) {
    StoreScene s;
    const std::uint64_t b = build_state_domain(s.domains, 2);
    // The hash of a catalogue with no states. A commit that ends with an empty state store must
    // arrive at this same value.
    EXPECT_EQ(s.store.build_state_field_catalog(3)->snapshot_hash(), 0x5455524249445346u);

    // The generic state exists only to be replaced: it takes revision 1, so the physiology state
    // gets revision 2 and has an earlier revision to name as its upstream.
    s.publish(s.a, staged_input(0));
    const TurbidStateToken physiology = s.publish(s.a, staged_input(2));
    s.publish(b, staged_input(1));
    const std::unique_ptr<StateFieldCatalog> catalog = s.store.build_state_field_catalog(3);
    const std::vector<std::pair<int, int>> rows = rows_of(*catalog);
    // The physiology state of a comes first: its id is the smaller.
    const std::vector<std::pair<int, int>> expected = {
        {1, 1}, {16, 1}, {2, 1}, {17, 1}, {3, 1},  {18, 1}, {4, 1},  {19, 1}, {7, 3},  {22, 3},
        {8, 3}, {23, 3}, {9, 3}, {24, 3}, {10, 3}, {25, 3}, {11, 3}, {26, 3}, {15, 1}, {30, 1},
        {1, 1}, {16, 1}, {2, 1}, {17, 1}, {3, 1},  {18, 1}, {4, 1},  {19, 1}, {15, 1}, {30, 1},
    };
    EXPECT_EQ(rows, expected);
    ASSERT_EQ(catalog->registry().resources().size(), 30u);
    const StateFieldDescriptor& sunlit = catalog->registry().descriptors()[0];
    const StateFieldDescriptor& shaded = catalog->registry().descriptors()[1];
    // Bits 0 to 8 are set, one for each dependency in use. Slot 5 holds the upstream state
    // revision, here 2 - 1 = 1.
    EXPECT_EQ(sunlit.dependency_mask, 0x1ffu);
    EXPECT_EQ(sunlit.dependency_revisions[5], physiology.state_revision - 1);
    EXPECT_EQ(sunlit.dependency_revisions[8], physiology.workflow_revision);
    EXPECT_EQ(sunlit.upstream_count, 3);
    EXPECT_EQ(sunlit.convergence.kind, 4);
    EXPECT_EQ(sunlit.native_backend, 3);
    EXPECT_EQ(sunlit.native_identity[0], physiology.state_id);
    // The second axis tells sunlit from shaded, while the first axis is shared because both are
    // laid over the same samples.
    EXPECT_EQ(sunlit.axes[1].identity, 0x73756e6c69740001u);
    EXPECT_EQ(shaded.axes[1].identity, 0x7368616465640001u);
    EXPECT_EQ(sunlit.axes[0].identity, shaded.axes[0].identity);
    // Index 20 is the first radiation row, directly after the 20 rows of a. Its mask 0x1df is
    // 0x1ff without bit 5 (0x20): this state has no upstream revision, so it also counts one
    // upstream fewer.
    const StateFieldDescriptor& light = catalog->registry().descriptors()[20];
    EXPECT_EQ(light.dependency_mask, 0x1dfu);
    EXPECT_EQ(light.upstream_count, 2);
    EXPECT_EQ(light.convergence.kind, 1);

    // The same states in another module hash alike.
    EXPECT_EQ(s.store.build_state_field_catalog(1)->snapshot_hash(), catalog->snapshot_hash());
    EXPECT_EQ(outcome([&] { s.store.build_state_field_catalog(0); }),
              "invalid: Turbid native state catalog requires a native backend");
}

TEST(TurbidStateCatalog, TemperatureProducerFollowsTheStage) {
    StoreScene s;
    s.publish(s.a, staged_input(0));
    s.publish(s.a, staged_input(3));
    // The temporary catalogue lives until the end of this statement, which is enough because the
    // rows are copied out as plain integers.
    const std::vector<std::pair<int, int>> rows = rows_of(*s.store.build_state_field_catalog(3));
    ASSERT_EQ(rows.size(), 22u);
    // Twelve rows precede code 7 at stage 3. Its producer is 2 here, where the physiology stage
    // gave the same code producer 3.
    EXPECT_EQ(rows[12], (std::pair<int, int>{7, 2}));
    EXPECT_EQ(rows[13], (std::pair<int, int>{22, 2}));
}

TEST(TurbidStateCatalog, RefusesIncompleteOrRepeatedEntries) {
    StoreScene s;
    const TurbidStateToken t = s.publish(s.a, staged_input(0));
    const TurbidState& state = s.store.resolve(t, s.domains);
    // A complete entry filled in by hand; each row below spoils one part of it. Its token is at
    // stage 0 and revision 1, which needs no upstream, so switching only the stage to 3 leaves an
    // upstream revision of 1 - 1 = 0.
    TurbidStateCatalogEntry valid;
    valid.token = t;
    valid.sample_count = kStatesSampleBudget;
    valid.sample_coordinate_hash = turbid_sample_coordinate_hash(state.sample_ids.data(), kStatesSampleBudget);
    valid.native_backend = 3;
    valid.native_identity[0] = t.state_id;
    valid.native_identity[1] = t.state_revision;
    struct Case {
        const char* what;
        std::function<void(TurbidStateCatalogEntry&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {"revision", [](TurbidStateCatalogEntry& e) { e.catalog_revision = 2; },
         "invalid: unsupported Turbid StateField catalog revision"},
        {"token", [](TurbidStateCatalogEntry& e) { e.token.domain_id = 0; },
         "invalid: state token domain id must be non-zero"},
        {"no samples", [](TurbidStateCatalogEntry& e) { e.sample_count = 0; },
         "invalid: Turbid StateField sample identity is incomplete"},
        {"no hash", [](TurbidStateCatalogEntry& e) { e.sample_coordinate_hash = 0; },
         "invalid: Turbid StateField sample identity is incomplete"},
        {"no backend", [](TurbidStateCatalogEntry& e) { e.native_backend = 0; },
         "invalid: Turbid StateField native residency is incomplete"},
        {"no revision", [](TurbidStateCatalogEntry& e) { e.native_identity[1] = 0; },
         "invalid: Turbid StateField native residency is incomplete"},
        {"derived at revision 1", [](TurbidStateCatalogEntry& e) { e.token.stage = 3; },
         "invalid: derived Turbid state has no upstream state revision"},
    };
    for (const Case& c : cases) {
        // A fresh catalogue for each row, so the emptiness checks show that a refused entry leaves
        // neither publications nor resources behind.
        StateFieldCatalog catalog;
        TurbidStateCatalogEntry e = valid;
        c.change(e);
        EXPECT_EQ(outcome([&] { catalog.publish_turbid_state(e); }), c.expected) << c.what;
        EXPECT_TRUE(catalog.turbid_publications().empty()) << c.what;
        EXPECT_TRUE(catalog.registry().resources().empty()) << c.what;
    }
    StateFieldCatalog catalog;
    catalog.publish_turbid_state(valid);
    const std::uint64_t hash = catalog.snapshot_hash();
    // The same token cannot be published twice. The refusal must leave the 30 publications and the
    // snapshot hash exactly as they were.
    EXPECT_EQ(outcome([&] { catalog.publish_turbid_state(valid); }), "invalid: duplicate Turbid state publication");
    EXPECT_EQ(catalog.turbid_publications().size(), 30u);
    EXPECT_EQ(catalog.snapshot_hash(), hash);

    // Reordered sample ids: another coordinate, other content hashes.
    std::vector<std::uint64_t> reordered = state.sample_ids;
    // Swapping two ids keeps the set but changes the coordinate hash, so data laid out in another
    // sample order cannot pass for the same content.
    std::swap(reordered[0], reordered[1]);
    TurbidStateCatalogEntry moved = valid;
    moved.sample_coordinate_hash = turbid_sample_coordinate_hash(reordered.data(), kStatesSampleBudget);
    EXPECT_NE(moved.sample_coordinate_hash, valid.sample_coordinate_hash);
    // Uses a second catalogue because the moved entry carries the same token and would count as a
    // duplicate in the first.
    StateFieldCatalog other;
    other.publish_turbid_state(moved);
    EXPECT_NE(other.snapshot_hash(), hash);
    EXPECT_NE(other.registry().descriptors()[0].content_hash_value,
              catalog.registry().descriptors()[0].content_hash_value);
}

TEST(TurbidStateCatalog, AnOwnerTaggedZeroPublishesSampleIdZero) {
    // These ids give owner tag 0, so the first accepted candidate has id 0.
    constexpr std::uint64_t instance = 0x632BE59B;
    constexpr std::uint64_t model = 0x85157AF5;
    // Stops the test if the tag is no longer zero, since the later checks would then not exercise
    // a zero sample id.
    ASSERT_EQ(turbid_owner_tag(instance, model), 0u);
    StoreScene s;
    const std::uint64_t zero = build_state_domain(s.domains, 5, 1, instance, model);
    const TurbidStateToken t = s.publish(zero, turbid_state_input(kStatesSampleBudget));
    const std::vector<std::uint64_t>& ids = s.store.resolve(t, s.domains).sample_ids;
    // Zero is an ordinary sample id, unlike state and domain ids, where it means invalid. Building
    // the catalogue must accept it.
    EXPECT_NE(std::find(ids.begin(), ids.end(), 0u), ids.end());
    EXPECT_EQ(outcome([&] { s.store.build_state_field_catalog(3); }), "ok");
}

TEST(EmbreeTurbidDomainCommit, RebuildsTheStateCatalogueOfTheStagedStore) {
    orvik::embree::EmbreeSceneManager scene;
    // Follows the commit sequence: take the current registry into a local one, build into that,
    // then hand it over with the ids to keep.
    TurbidDomainRegistry staged = scene.turbid_tables().domains;
    const std::uint64_t a = build_state_domain(staged, 1);
    scene.commit_turbid_domains(staged, std::vector<std::uint64_t>{a});
    EXPECT_EQ(scene.turbid_tables().states.size(), 0u);
    // No state was published, so the scene's catalogue must exist and have the hash of an empty
    // store.
    EXPECT_EQ(scene.turbid_tables().state_field_catalog->snapshot_hash(), 0x5455524249445346u);
}

}  // namespace
