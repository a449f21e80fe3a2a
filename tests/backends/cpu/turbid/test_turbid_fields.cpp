/*
 * Checks when a turbid field is reused, rebuilt, refused or dropped. A field is built for a state
 * token, which in turn belongs to a domain, so a scene must build the domain, synthesize its
 * relations and publish a state before it asks for a field. The token that comes back names field,
 * domain, revision and state; resolve compares it with the registry and then lets the state store
 * judge the state. The registry tests work on bare tables, while the last test goes through the
 * scene manager's commits, which drop fields whose state or domain is gone.
 */
#include "backends/cpu/scene/embree_scene_manager.h"
#include "backends/cpu/turbid/turbid_sampling.h"
#include "tests/support/expect_error.h"
#include "tests/turbid/boundary_meshes.h"
#include "tests/turbid/turbid_state_fixtures.h"
#include "turbid/domain_registry.h"
#include "turbid/field_registry.h"
#include "turbid/leaf_area_sampling.h"
#include "turbid/state_store.h"
#include "tests/turbid/stale_tokens.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::test::kStaleFieldOutcome;
using orvik::test::outcome;
using orvik::test::turbid_state_input;

// 40 samples at most 4 to a leaf: a tree a few levels deep, built fast.
constexpr std::uint32_t kFieldsSampleBudget = 40;
// 16,777,216, far more than these small trees use. The refusal cases pass 100 and 3000 to fall
// short, and this value plus 1 serves as a different input under which the tree still fits.
constexpr std::uint64_t kRoomyFieldBudget = std::uint64_t(1) << 24;
using orvik::test::kStaleStateOutcome;

// A one-owner unit-cube domain under key, sampled by the CPU sampler.
std::uint64_t build_field_domain(TurbidDomainRegistry& registry, std::uint64_t key, std::uint64_t seed = 1) {
    orvik::test::BoundaryRequest r(1, orvik::test::cube());
    // Owners of different domains never share ids.
    r.domain.components[0].instance_id = 10 + key;
    r.domain.components[0].medium_id = 100 + key;
    TurbidDomainRequestView v = r.view();
    v.domain_key = key;
    v.descriptor = make_turbid_sampling_descriptor(TurbidSamplingQuality::preview, kFieldsSampleBudget, seed);
    // With 40 samples and 4 to a leaf at most, the tree needs at least 10 leaves, so a field has
    // cells below its root.
    v.descriptor.max_samples_per_leaf_cell = 4;
    v.sampling_revision = 1;
    return registry.build_or_update(v, &orvik::embree::run_turbid_sampling).domain_id;
}

// Domains with synthesized relations and a state published on the first.
struct RegistryScene {
    TurbidDomainRegistry domains;
    TurbidStateStore states;
    TurbidFieldRegistry fields;
    // Members are initialized in declaration order, so domains must stay declared above a. The
    // state waits for the constructor body, since relations are synthesized there first.
    std::uint64_t a = build_field_domain(domains, 1);
    TurbidStateToken state;

    explicit RegistryScene(std::uint64_t domain_count = 1) {
        // Key 1 is already built by the initializer of a, so the loop starts at 2. Relations come
        // once the domains exist, because a field build refuses an owner without one.
        for (std::uint64_t key = 2; key <= domain_count; ++key) build_field_domain(domains, key);
        domains.synthesize_relations();
        state = publish(a);
    }
    // A different value makes a new state, after which tokens of the domain's earlier state no
    // longer resolve; states of other domains are unaffected.
    TurbidStateToken publish(std::uint64_t domain_id, float value = 1.0f) {
        return states.publish(domains.find(domain_id), turbid_state_input(kFieldsSampleBudget, value));
    }
    TurbidFieldToken build_field(const TurbidStateToken& token, TurbidFieldChannels channels = {},
                                 std::uint64_t budget = kRoomyFieldBudget) {
        return fields.build_or_reuse(domains, states, token, channels, budget);
    }
    std::string resolve(const TurbidFieldToken& token) const {
        return outcome([&] { fields.resolve(token, domains, states); });
    }
};

bool same_token(const TurbidFieldToken& a, const TurbidFieldToken& b) {
    return a.field_id == b.field_id && a.domain_id == b.domain_id && a.field_revision == b.field_revision &&
           a.state == b.state;
}

TEST(TurbidFieldRegistry, TheSameInputsReuseTheField) {
    RegistryScene s;
    const TurbidFieldToken first = s.build_field(s.state);
    EXPECT_NE(first.field_id, 0u);
    EXPECT_EQ(first.domain_id, s.a);
    EXPECT_EQ(first.field_revision, 1u);
    EXPECT_TRUE(first.state == s.state);
    EXPECT_TRUE(same_token(s.build_field(s.state), first));
    EXPECT_EQ(s.fields.size(), 1u);
    EXPECT_EQ(s.resolve(first), "ok");

    const TurbidField& field = s.fields.find(first.field_id);
    const TurbidDomain& domain = s.domains.find(s.a);
    // The root holds the whole owner, over the cube the relations give.
    ASSERT_EQ(field.owner_bounds.size(), 1u);
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_EQ(field.owner_bounds[0].min[axis], 0.0f);
        EXPECT_EQ(field.owner_bounds[0].max[axis], 1.0f);
    }
    EXPECT_EQ(field.cells[0].sample_count, kFieldsSampleBudget);
    double area = 0.0;
    for (const TurbidLeafAreaSample& sample : domain.pool.samples) area += sample.weight;
    double root_weight = 0.0;
    for (const TurbidFieldBin& bin : field.cells[0].bins) root_weight += bin.weight;
    // Both sums add the same 40 weights in a different order, so they may differ in the last bits;
    // the macro allows 4 units in the last place.
    EXPECT_DOUBLE_EQ(root_weight, area);
    EXPECT_GT(field.cells.size(), 1u);
    EXPECT_LE(field.max_leaf_samples, 4u);
    EXPECT_NE(field.integrated_source, 0.0);
    EXPECT_EQ(field.topology_source, "native.host");
}

TEST(TurbidFieldRegistry, AnythingElseKeepsTheIdAndRaisesTheRevision) {
    struct Case {
        const char* what;
        std::function<TurbidFieldToken(RegistryScene&)> rebuild;
    };
    // The first case adds 1 to a budget that was ample already, and it still forces a rebuild:
    // reuse compares the budget itself and not whether the tree would change.
    const Case cases[] = {
        {"another budget", [](RegistryScene& s) { return s.build_field(s.state, {}, kRoomyFieldBudget + 1); }},
        {"other channels", [](RegistryScene& s) { return s.build_field(s.state, {3, 3, 3}); }},
        {"a newer state", [](RegistryScene& s) { return s.build_field(s.publish(s.a, 2.0f)); }},
    };
    for (const Case& c : cases) {
        RegistryScene s;
        const TurbidFieldToken old = s.build_field(s.state);
        const TurbidFieldToken next = c.rebuild(s);
        EXPECT_EQ(next.field_id, old.field_id) << c.what;
        EXPECT_EQ(next.field_revision, old.field_revision + 1) << c.what;
        EXPECT_EQ(s.fields.size(), 1u) << c.what;
        EXPECT_EQ(s.resolve(next), "ok") << c.what;
        EXPECT_EQ(s.resolve(old), kStaleFieldOutcome) << c.what;
    }

    // The workflow revision is not part of the identity; every other
    // revision is.
    RegistryScene s;
    TurbidStateToken other_workflow = s.state;
    other_workflow.workflow_revision = 5;
    EXPECT_TRUE(other_workflow.same_identity(s.state));
    other_workflow.sampling_revision += 1;
    EXPECT_FALSE(other_workflow.same_identity(s.state));
}

TEST(TurbidFieldRegistry, EachDomainHasAFieldOfItsOwn) {
    RegistryScene s(2);
    const std::vector<std::uint64_t> ids = s.domains.domain_ids();
    ASSERT_EQ(ids.size(), 2u);
    const std::uint64_t b = ids[0] == s.a ? ids[1] : ids[0];
    const TurbidFieldToken first = s.build_field(s.state);
    const TurbidFieldToken second = s.build_field(s.publish(b));
    EXPECT_GT(second.field_id, first.field_id);
    EXPECT_EQ(second.domain_id, b);
    EXPECT_EQ(second.field_revision, 1u);
    EXPECT_EQ(s.fields.size(), 2u);
    // Publishing on b leaves the state of s.a valid, and each domain counts its own field
    // revisions from 1.
    EXPECT_EQ(s.resolve(first), "ok");
    EXPECT_EQ(s.resolve(second), "ok");
}

TEST(TurbidFieldRegistry, ResolveRefusesEveryMismatch) {
    RegistryScene s;
    const TurbidFieldToken good = s.build_field(s.state);
    struct Case {
        const char* what;
        std::function<void(TurbidFieldToken&)> change;
        std::string expected;
    };
    // Each row starts from a copy of a good token and changes at most one part. Zero ids and
    // revisions, unknown fields and mismatched parts stop at the registry; a changed workflow
    // revision gets past its identity check and is refused by the state store, hence the other
    // message.
    const Case cases[] = {
        {"good", [](TurbidFieldToken&) {}, "ok"},
        {"field id 0", [](TurbidFieldToken& t) { t.field_id = 0; }, kStaleFieldOutcome},
        {"field revision 0", [](TurbidFieldToken& t) { t.field_revision = 0; }, kStaleFieldOutcome},
        {"domain id 0", [](TurbidFieldToken& t) { t.domain_id = 0; }, kStaleFieldOutcome},
        {"unknown field", [](TurbidFieldToken& t) { t.field_id += 1000; }, kStaleFieldOutcome},
        {"another domain", [](TurbidFieldToken& t) { t.domain_id += 1; }, kStaleFieldOutcome},
        {"a later revision", [](TurbidFieldToken& t) { t.field_revision += 1; }, kStaleFieldOutcome},
        {"another state revision", [](TurbidFieldToken& t) { t.state.state_revision += 1; }, kStaleFieldOutcome},
        // Outside the identity, so the state store has the last word.
        {"another workflow revision", [](TurbidFieldToken& t) { t.state.workflow_revision += 1; }, kStaleStateOutcome},
    };
    for (const Case& c : cases) {
        TurbidFieldToken t = good;
        c.change(t);
        EXPECT_EQ(s.resolve(t), c.expected) << c.what;
    }
    EXPECT_EQ(outcome([&] { s.fields.find(good.field_id + 1000); }), kStaleFieldOutcome);

    // A state republished with other values leaves the field's state gone.
    s.publish(s.a, 3.0f);
    // The token still matches the field, which the registry keeps until a prune, so this refusal
    // comes from the state store.
    EXPECT_EQ(s.resolve(good), kStaleStateOutcome);
}

TEST(TurbidFieldRegistry, RefusalsLeaveTheRegistryAsItWas) {
    RegistryScene s;
    const TurbidFieldToken first = s.build_field(s.state);
    struct Case {
        const char* what;
        std::function<void(RegistryScene&)> build;
        std::string expected;
    };
    // Zero is refused outright, 100 cannot hold one root cell, and 3000 gets past the root check
    // but not to leaves of at most 4 samples.
    const Case cases[] = {
        {"budget 0", [](RegistryScene& sc) { sc.build_field(sc.state, {}, 0); },
         "invalid: Turbid field memory budget must be positive"},
        {"a budget below the root", [](RegistryScene& sc) { sc.build_field(sc.state, {}, 100); },
         "invalid: Turbid field memory budget cannot hold mandatory roots"},
        {"a budget below the tree", [](RegistryScene& sc) { sc.build_field(sc.state, {}, 3000); },
         "invalid: Turbid field memory budget cannot satisfy leaf sample cap"},
        {"a stale state",
         [](RegistryScene& sc) {
             TurbidStateToken t = sc.state;
             t.state_revision += 1;
             sc.build_field(t);
         },
         kStaleStateOutcome},
    };
    // The cases share one scene, so anything a refusal left behind would show up in the checks
    // after it and in the next cases.
    for (const Case& c : cases) {
        EXPECT_EQ(outcome([&] { c.build(s); }), c.expected) << c.what;
        EXPECT_EQ(s.fields.size(), 1u) << c.what;
        EXPECT_EQ(s.resolve(first), "ok") << c.what;
    }
    // A staged copy is deep: building on it leaves the live registry alone.
    TurbidFieldRegistry staged = s.fields;
    // The extra 1 in the budget forces a rebuild; with equal inputs the staged copy would reuse
    // revision 1 and show nothing.
    const TurbidFieldToken rebuilt = staged.build_or_reuse(s.domains, s.states, s.state, {}, kRoomyFieldBudget + 1);
    EXPECT_EQ(rebuilt.field_revision, 2u);
    EXPECT_EQ(outcome([&] { staged.resolve(first, s.domains, s.states); }), kStaleFieldOutcome);
    EXPECT_EQ(s.resolve(first), "ok");
    EXPECT_EQ(s.fields.find(first.field_id).memory_budget, kRoomyFieldBudget);

    // Without relations there is no authoritative geometry to bind.
    TurbidDomainRegistry bare;
    TurbidStateStore states;
    const std::uint64_t id = build_field_domain(bare, 1);
    const TurbidStateToken token = states.publish(bare.find(id), turbid_state_input(kFieldsSampleBudget));
    TurbidFieldRegistry fields;
    EXPECT_EQ(outcome([&] { fields.build_or_reuse(bare, states, token, {}, kRoomyFieldBudget); }),
              "invalid: Turbid field owner has no authoritative scene relation");
    EXPECT_EQ(fields.size(), 0u);
}

TEST(TurbidFieldRegistry, PruneDropsFieldsWhoseStateOrDomainChanged) {
    RegistryScene s;
    const TurbidFieldToken token = s.build_field(s.state);
    s.fields.prune_stale(s.domains, s.states);
    EXPECT_EQ(s.fields.size(), 1u);
    EXPECT_EQ(s.resolve(token), "ok");

    // Republished with new values: the field's state is gone.
    s.publish(s.a, 2.0f);
    s.fields.prune_stale(s.domains, s.states);
    EXPECT_EQ(s.fields.size(), 0u);
    // Now the field itself is gone, so the registry refuses the token; in
    // ResolveRefusesEveryMismatch, without a prune, the state store did.
    EXPECT_EQ(s.resolve(token), kStaleFieldOutcome);
    // The domain keeps its place: a new field there is a new identity.
    const TurbidFieldToken again = s.build_field(s.publish(s.a, 2.0f));
    // Both tokens carry revision 1, so the fresh id is what keeps the old one from matching the
    // new field.
    EXPECT_NE(again.field_id, token.field_id);
    EXPECT_EQ(again.field_revision, 1u);

    // A domain that is gone takes its field with it.
    s.domains.retain_domain_ids({});
    s.fields.prune_stale(s.domains, s.states);
    EXPECT_EQ(s.fields.size(), 0u);
}

// Compares values exactly, with no tolerance, since equal inputs must give equal sums. The field
// id is left out because it differs between separate registries. The size check is an ASSERT so
// that the loop cannot index past the shorter cell list.
void expect_same_trees(const TurbidField& a, const TurbidField& b) {
    EXPECT_EQ(a.owner_cell_offsets, b.owner_cell_offsets);
    EXPECT_EQ(a.integrated_source, b.integrated_source);
    EXPECT_EQ(a.resident_bytes, b.resident_bytes);
    EXPECT_EQ(a.ancestor_fallback_count, b.ancestor_fallback_count);
    EXPECT_EQ(a.fallback_probe_position, b.fallback_probe_position);
    EXPECT_EQ(a.fallback_probe_normal, b.fallback_probe_normal);
    ASSERT_EQ(a.cells.size(), b.cells.size());
    for (std::size_t i = 0; i < a.cells.size(); ++i) {
        const TurbidFieldCell& x = a.cells[i];
        const TurbidFieldCell& y = b.cells[i];
        EXPECT_EQ(x.key, y.key);
        EXPECT_EQ(x.parent, y.parent);
        EXPECT_EQ(x.sample_count, y.sample_count);
        EXPECT_EQ(x.leaf, y.leaf);
        EXPECT_TRUE(x.bins == y.bins) << i;
    }
}

TEST(TurbidFieldRegistry, TheSameInputsBuildTheSameField) {
    RegistryScene one;
    RegistryScene two;
    const TurbidField& a = one.fields.find(one.build_field(one.state).field_id);
    const TurbidField& b = two.fields.find(two.build_field(two.state).field_id);
    EXPECT_NE(a.field_id, b.field_id);
    expect_same_trees(a, b);
    // A nonzero count shows that ancestor fallback occurs in this tree, so the comparison of
    // counts above is not a match of zeros.
    EXPECT_GT(a.ancestor_fallback_count, 0u);
}

TEST(TurbidFieldRegistry, ADeviceAuthoritativeStateGetsTheTreeWithoutValues) {
    RegistryScene host;
    const TurbidField& reference = host.fields.find(host.build_field(host.state).field_id);

    RegistryScene s;
    TurbidState device = s.states.resolve(s.state, s.domains);
    // An energy-balance state whose values live on a device.
    device.device_authoritative = 1;
    device.token.stage = 3;
    device.p_sun.clear();
    device.sunlit = {};
    device.shaded = {};
    // Taken before the move on the next line, after which device must not be read.
    const TurbidStateToken token = device.token;
    s.states.insert(std::move(device));
    const TurbidField& field = s.fields.find(s.build_field(token).field_id);
    EXPECT_EQ(field.topology_source, "native.host-topology.device-values");
    EXPECT_EQ(field.integrated_source, 0.0);
    EXPECT_EQ(field.ancestor_fallback_count, 0u);
    // Cell keys depend on the samples and not on the state's values, so the tree matches the
    // host's; the weights stay 0 as there are no host values to sum.
    ASSERT_EQ(field.cells.size(), reference.cells.size());
    for (std::size_t i = 0; i < field.cells.size(); ++i) {
        EXPECT_EQ(field.cells[i].key, reference.cells[i].key);
        for (const TurbidFieldBin& bin : field.cells[i].bins) EXPECT_EQ(bin.weight, 0.0);
    }
}

// Fields enter the live tables here directly; the entry that stages a
// field build comes with the Python surface.
struct FieldScene : orvik::embree::EmbreeSceneManager {
    using orvik::embree::EmbreeSceneManager::mutable_turbid_tables;

    TurbidFieldToken build_field(const TurbidStateToken& token) {
        TurbidSceneTables& t = mutable_turbid_tables();
        return t.fields.build_or_reuse(t.domains, t.states, token, {}, kRoomyFieldBudget);
    }
};

TEST(EmbreeTurbidFieldCommit, StateAndDomainCommitsDropStaleFields) {
    FieldScene scene;
    TurbidDomainRegistry domains = scene.turbid_tables().domains;
    const std::uint64_t id = build_field_domain(domains, 1);
    domains.synthesize_relations();
    // The domain has to be live first: publish below looks it up in the scene's own tables, not in
    // this copy.
    scene.commit_turbid_domains(domains, std::vector<std::uint64_t>{id});
    // Publishes into a copy of the state store and commits it; the commit is the step that drops
    // stale fields.
    const auto publish = [&](float value) {
        TurbidStateStore states = scene.turbid_tables().states;
        const TurbidStateToken token =
            states.publish(scene.turbid_tables().domains.find(id), turbid_state_input(kFieldsSampleBudget, value));
        scene.commit_turbid_states(states);
        return token;
    };
    const TurbidStateToken first = publish(1.0f);
    scene.build_field(first);
    ASSERT_EQ(scene.turbid_tables().fields.size(), 1u);

    // The same values keep the state, and so the field.
    publish(1.0f);
    EXPECT_EQ(scene.turbid_tables().fields.size(), 1u);
    // New values: the field's state is gone with the commit.
    const TurbidStateToken second = publish(2.0f);
    EXPECT_EQ(scene.turbid_tables().fields.size(), 0u);

    // A domain commit that drops the domain drops its field.
    scene.build_field(second);
    TurbidDomainRegistry emptied = scene.turbid_tables().domains;
    emptied.retain_domain_ids({});
    scene.commit_turbid_domains(emptied, {});
    EXPECT_EQ(scene.turbid_tables().fields.size(), 0u);
}

}  // namespace
