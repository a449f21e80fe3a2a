/*
 * Runs the domain registry and its scene relations against a fake sampler and checks what each
 * kind of request change costs. A test edits its request, passes a fresh view with the sampler to
 * the registry, and reads the outcome through a summary, the stored domain or the relation table.
 * The fixtures build one domain in SetUp, so each later build is judged by its difference from the
 * build before, and steps inside a test depend on their order. The fingerprint, the extension
 * prefix check and the property id helpers are also called directly, without a registry.
 */
#include "tests/support/expect_error.h"
#include "tests/turbid/boundary_meshes.h"
#include "tests/turbid/fake_turbid_sampler.h"
#include "turbid/domain_registry.h"
#include "tests/support/test_values.h"
#include "tests/turbid/stale_tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::test::BoundaryRequest;
using orvik::test::cube;
using orvik::test::expect_error;
using orvik::test::FakeSampler;
using orvik::test::outcome;

using orvik::test::kAllOnes;
using orvik::test::kStaleDomainHandle;
// Kept without an error kind in front: ExtensionRefusals compares the bare message, while the
// prefix cases put "runtime: " before it to match what outcome returns.
const std::string kPrefixChanged =
    "Native Turbid extension changed an accepted sample prefix. No fallback was performed.";

// The unit-cube request of n components with its sampling words.
struct Request : BoundaryRequest {
    // The summary and the synthesized relations are expected to give this key back. A test that
    // needs a second domain sets another key.
    std::uint64_t key = 77;
    // After the quality come the sample budget and the seed, read back below as 16 and 1. A budget
    // of 8 is therefore below what is resident, and 32 asks for an extension.
    TurbidDomainDescriptor descriptor = make_turbid_sampling_descriptor(TurbidSamplingQuality::preview, 16, 1);
    std::uint64_t sampling_revision = 1;

    explicit Request(std::uint64_t n = 1) : BoundaryRequest(n, cube()) {}

    // Hides the base's view(), calls it and then fills in the three words kept here. The view is
    // built anew on each call, so a test edits the public fields first and calls it afterwards.
    TurbidDomainRequestView view() const {
        TurbidDomainRequestView v = BoundaryRequest::view();
        v.domain_key = key;
        v.descriptor = descriptor;
        v.sampling_revision = sampling_revision;
        return v;
    }
};

// Turns samples into raw bytes so that two pools can be compared bit for bit. Comparing floats
// with == would take -0.0 for 0.0; comparing the bytes does not.
std::vector<unsigned char> bytes_of(const std::vector<TurbidLeafAreaSample>& samples) {
    std::vector<unsigned char> b(samples.size() * sizeof(TurbidLeafAreaSample));
    // An empty vector may return a null data(), and memcpy must not be given a null pointer even
    // for zero bytes.
    if (!b.empty()) std::memcpy(b.data(), samples.data(), b.size());
    return b;
}

// Each case changes one input of an otherwise equal request. The seed and the budget lie outside
// the fingerprint too, so a changed seed has to be noticed from the descriptor itself:
// ANewSeedOrGeometryResamples changes the seed alone and still gets a second build.
TEST(TurbidDomainFingerprint, CoversWhereSamplesCanLieAndNothingElse) {
    struct Case {
        const char* what;
        std::function<void(Request&)> change;
        // True when the fingerprint must differ from the base, false when it must stay equal to
        // it. Both directions are checked.
        bool changes;
    };
    // The requests have two components because the order case swaps them and the overlap case
    // needs three offsets: {0, 1, 1} gives component 0 the single entry 101 and component 1 an
    // empty row.
    const std::vector<Case> cases = {
        {"domain key", [](Request& r) { r.key = 5; }, false},
        {"revisions", [](Request& r) { r.domain.revisions = {2, 3, 4, 5, 6, 7}; }, false},
        {"descriptor",
         [](Request& r) { r.descriptor = make_turbid_sampling_descriptor(TurbidSamplingQuality::high, 99, 42); },
         false},
        {"sampling revision", [](Request& r) { r.sampling_revision = 9; }, false},
        {"property ids", [](Request& r) { r.domain.components[0].property_ids = {1, 2, 3, 4}; }, false},
        {"instance id", [](Request& r) { r.domain.components[0].instance_id = 50; }, true},
        {"model id", [](Request& r) { r.domain.components[0].model_id = 8; }, true},
        {"medium id", [](Request& r) { r.domain.components[0].medium_id = 150; }, true},
        {"transform", [](Request& r) { r.domain.components[0].object_to_world[3] = 0.5f; }, true},
        {"bounds", [](Request& r) { r.domain.components[0].bounds_max[2] = 2.0f; }, true},
        {"leaf area density", [](Request& r) { r.domain.components[0].leaf_area_density = 2.5f; }, true},
        {"leaf width", [](Request& r) { r.domain.components[0].leaf_width = 0.03f; }, true},
        {"sidedness", [](Request& r) { r.domain.components[0].sidedness = 1; }, true},
        {"leaf angles", [](Request& r) { r.domain.components[0].leaf_angle_distribution = 1; }, true},
        {"geometry id", [](Request& r) { r.domain.components[0].geometry_id = 12; }, true},
        {"orientation", [](Request& r) { r.domain.components[0].closed_orientation = -1; }, true},
        {"parent medium", [](Request& r) { r.domain.components[0].parent_medium_id = 101; }, true},
        {"alias medium", [](Request& r) { r.domain.components[0].alias_medium_id = 101; }, true},
        {"overlap", [](Request& r) { r.domain.overlap_offsets = {0, 1, 1}, r.domain.overlap_medium_ids = {101}; },
         true},
        {"component order", [](Request& r) { std::swap(r.domain.components[0], r.domain.components[1]); }, true},
        {"vertex", [](Request& r) { r.mesh.set_vertex(7, 1, 1, 1.5f); }, true},
        {"triangle", [](Request& r) { r.mesh.reverse(0); }, true},
        {"offset table", [](Request& r) { r.tables[0] = {0, 12}; }, true},
    };
    // The temporary Request lives until the end of the whole expression, so the view stays valid
    // while the TurbidDomainRequest is made from it and hashed.
    const std::uint64_t base = TurbidDomainRequest(Request(2).view()).fingerprint();
    // A second request with equal content but its own arrays gives the same value, so the
    // fingerprint cannot depend on addresses.
    EXPECT_EQ(TurbidDomainRequest(Request(2).view()).fingerprint(), base);
    for (const Case& c : cases) {
        // Made anew for each case, otherwise the changes would add up and a false case would fail
        // because of an earlier true one.
        Request r(2);
        c.change(r);
        EXPECT_EQ(TurbidDomainRequest(r.view()).fingerprint() != base, c.changes) << c.what;
    }
}

// Starts each test with one domain already built from the request. The request stays editable, so
// a test changes only the words it is about and calls build() again.
class TurbidDomainRegistryTest : public ::testing::Test {
protected:
    FakeSampler fake;
    TurbidDomainRegistry registry;
    Request request;
    std::uint64_t id = 0;

    // Keeps the id of the first domain. Later builds under the same key return this id, even when
    // they resample.
    void SetUp() override { id = build().domain_id; }
    // Sends the request as it stands now. It does not touch id, so a test that changes the key
    // must keep the returned id itself.
    TurbidDomainSummary build() { return registry.build_or_update(request.view(), fake.sampler()); }
    // Looks the domain up on each call, so an expectation sees the state after the latest build.
    // An id the registry does not hold makes find throw.
    const TurbidDomain& domain() const { return registry.find(id); }
};

// One build with one component and a budget of 16 gives one owner and 16 samples. The counters
// read here are the starting point for the later tests: one build, no extension, resident revision
// 1.
TEST_F(TurbidDomainRegistryTest, ANewDomainIsSampledOnce) {
    const TurbidDomainSummary s = registry.summary(id);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(s.domain_key, 77u);
    EXPECT_EQ(s.domain_id, id);
    EXPECT_EQ(s.revisions.domain, 1u);
    EXPECT_EQ(s.sampling_revision, 1u);
    EXPECT_EQ(s.requested_sample_budget, 16u);
    EXPECT_EQ(s.resident_sample_budget, 16u);
    EXPECT_EQ(s.owner_count, 1u);
    EXPECT_EQ(s.sample_count, 16u);
    EXPECT_EQ(s.build_count, 1u);
    EXPECT_EQ(s.extension_count, 0u);
    EXPECT_EQ(s.resident_revision, 1u);
    EXPECT_EQ(s.executor, "test.turbid_sampling");
    EXPECT_TRUE(s.native);
    // The fingerprint is stored beside the request it was taken from, so the two must agree. The
    // resampling test checks this again after the geometry has changed.
    EXPECT_EQ(domain().request_fingerprint, domain().request.fingerprint());
    EXPECT_EQ(registry.domain_ids(), std::vector<std::uint64_t>{id});
}

// None of these edits alters the fingerprint or the seed or raises the budget, so the pool is
// never drawn again. The steps build on one another, and the expected revisions depend on their
// order.
TEST_F(TurbidDomainRegistryTest, AnUpdateTakesRevisionsWordsAndPropertyIdsWithoutSampling) {
    // A byte copy taken before the updates. A reference to the pool would follow it and end up
    // compared with itself.
    const std::vector<unsigned char> samples = bytes_of(domain().pool.samples);
    request.domain.revisions = {9, 9, 5, 1, 3, 1};
    build();
    // Mixes smaller and larger values against the stored ones: transport goes from 5 to 2,
    // property from 1 to 4, illumination from 3 to 1. Taking the larger of each gives 5, 4 and 3,
    // while the asked 9 for domain and geometry is ignored.
    request.domain.revisions = {9, 9, 2, 4, 1, 1};
    request.descriptor.quality = 0;
    build();
    // This refers into the stored request, so it is read before the next build changes that
    // request.
    const TurbidDomainRevisions& r = domain().request.view().view.revisions;
    // Domain and geometry stay; the others take the larger value.
    EXPECT_EQ(
        (std::vector<std::uint64_t>{r.domain, r.geometry, r.transport, r.property, r.illumination, r.microclimate}),
        (std::vector<std::uint64_t>{1, 1, 5, 4, 3, 1}));
    EXPECT_EQ(bytes_of(domain().pool.samples), samples);
    EXPECT_EQ(domain().build_count, 1u);
    EXPECT_EQ(domain().resident_revision, 1u);
    EXPECT_EQ(domain().pool.sampling_revision, 1u);

    // New cell words advance the sampling revision, not the samples.
    request.descriptor.orientation_phi_bins = 16;
    // Asks for the revision that is already stored. The 2 expected below must therefore come from
    // the registry's own step and not from the request.
    request.sampling_revision = 1;
    build();
    EXPECT_EQ(domain().pool.sampling_revision, 2u);
    EXPECT_EQ(domain().pool.descriptor.orientation_phi_bins, 16u);
    EXPECT_EQ(bytes_of(domain().pool.samples), samples);

    // New property ids: the samples' rows and the resident revision.
    request.domain.components[0].property_ids = {4, 3, 2, 1};
    build();
    // The resident revision counts changes to the pool's content, the build count counts drawings.
    // Rewriting the property ids raises the first to 2 and leaves the second at 1.
    EXPECT_EQ(domain().resident_revision, 2u);
    // There is one owner, so every sample takes its ids from component 0.
    for (const TurbidLeafAreaSample& s : domain().pool.samples) {
        EXPECT_EQ(std::vector<std::uint64_t>(s.property_ids, s.property_ids + 4),
                  (std::vector<std::uint64_t>{4, 3, 2, 1}));
    }
    EXPECT_EQ(domain().build_count, 1u);

    // A smaller budget is recorded and changes nothing else.
    request.descriptor.sample_budget = 8;
    const TurbidDomainSummary s = build();
    EXPECT_EQ(s.requested_sample_budget, 8u);
    EXPECT_EQ(s.resident_sample_budget, 16u);
    // The stored descriptor keeps 16, which still describes the resident pool. The asked 8 shows
    // up only as the requested budget in the summary.
    EXPECT_EQ(domain().request.view().descriptor.sample_budget, 16u);
}

// Resamples the same domain three times after its first build, so the domain revision and the
// build count both go from 1 to 4 while the id stays.
TEST_F(TurbidDomainRegistryTest, ANewSeedOrGeometryResamples) {
    const std::vector<unsigned char> samples = bytes_of(domain().pool.samples);
    // Raises transport to 6 by a plain update first. The resample that follows asks for 1, which
    // shows that rebuilding does not lower a stored revision either.
    request.domain.revisions.transport = 6;
    build();
    request.domain.revisions.transport = 1;
    request.descriptor.seed = 2;
    TurbidDomainSummary s = build();
    EXPECT_EQ(s.domain_id, id);
    EXPECT_EQ(s.build_count, 2u);
    EXPECT_EQ(s.resident_revision, 2u);
    EXPECT_EQ(s.revisions.domain, 2u);
    // Only the seed changed, so the geometry revision stays at 1 although the samples were drawn
    // again.
    EXPECT_EQ(s.revisions.geometry, 1u);
    EXPECT_EQ(s.revisions.transport, 6u);  // never back to a smaller value
    EXPECT_EQ(s.sampling_revision, 2u);
    EXPECT_NE(bytes_of(domain().pool.samples), samples);

    // A seed change with a larger geometry revision takes it.
    request.descriptor.seed = 3;
    request.domain.revisions.geometry = 7;
    // The asked 7 is above the stored 1 and is taken because this build resamples. In the update
    // test a larger geometry revision was ignored, as nothing was redrawn there.
    EXPECT_EQ(build().revisions.geometry, 7u);
    // New geometry advances the geometry revision.
    request.mesh = cube({0, 0, 0}, 2.0f);
    request.domain.components[0].bounds_max = {2, 2, 2};
    s = build();
    // Here the request asks for geometry revision 7, which is already stored. Since the geometry
    // differs, the registry steps to 8 by itself; the domain revision is 4 after three resamples.
    EXPECT_EQ(s.revisions.domain, 4u);
    EXPECT_EQ(s.revisions.geometry, 8u);
    EXPECT_EQ(s.build_count, 4u);
    EXPECT_EQ(domain().request_fingerprint, domain().request.fingerprint());
}

TEST_F(TurbidDomainRegistryTest, AResampleRefusesARevisionAtTheTopAndKeepsTheDomain) {
    // An existing domain ignores the asked domain revision, so the largest value can only be
    // brought in with a new key, whose first build takes it as given.
    request.key = 78;
    request.domain.revisions.domain = kAllOnes;
    // The fixture's id still names the domain from SetUp, so the id of this one is kept apart.
    const std::uint64_t top = build().domain_id;
    request.descriptor.seed = 2;
    expect_error<std::overflow_error>([&] { build(); }, "TurbidDomain revision overflow");
    // The refused resample must leave no trace: still one build, and still the old seed 1 in the
    // stored request.
    EXPECT_EQ(registry.find(top).build_count, 1u);
    EXPECT_EQ(registry.find(top).request.view().descriptor.seed, 1u);
}

// Only the budget grows, from 16 to 32, so the registry extends the pool instead of rebuilding it.
// That raises the extension count and both the resident and sampling revisions, but not the build
// count.
TEST_F(TurbidDomainRegistryTest, AnExtensionKeepsEveryAcceptedSampleAsThePrefix) {
    // A copy, because the pool behind domain() is changed by the extension.
    const std::vector<TurbidLeafAreaSample> before = domain().pool.samples;
    request.descriptor.sample_budget = 32;
    const TurbidDomainSummary s = build();
    EXPECT_EQ(s.extension_count, 1u);
    EXPECT_EQ(s.build_count, 1u);
    EXPECT_EQ(s.resident_revision, 2u);
    EXPECT_EQ(s.sampling_revision, 2u);
    EXPECT_EQ(s.sample_count, 32u);
    const std::vector<TurbidLeafAreaSample>& after = domain().pool.samples;
    // With a single owner the old samples keep their indices. With more owners each one grows at
    // its own end, and the samples of later owners move up, as the prefix test below lays out.
    for (std::size_t k = 0; k < before.size(); ++k) {
        EXPECT_EQ(after[k].sample_id, before[k].sample_id);
        EXPECT_EQ(std::memcmp(after[k].position, before[k].position, sizeof before[k].position), 0);
        // Twice as many samples share the same total, so each old weight is halved. Halving a
        // float is exact here, so plain equality is enough.
        EXPECT_EQ(after[k].weight, before[k].weight / 2);
    }
    // Extending to the same budget again does nothing.
    EXPECT_EQ(registry.extend(id, request.descriptor, fake.sampler()).resident_revision, 2u);
}

TEST_F(TurbidDomainRegistryTest, ExtensionRefusals) {
    // A valid extension request on its own. Each refusal below then comes from the one thing that
    // is changed beside it.
    TurbidDomainDescriptor larger = request.descriptor;
    larger.sample_budget = 32;
    const std::vector<unsigned char> samples = bytes_of(domain().pool.samples);
    // Run after a refusal on the existing domain. It compares with the bytes taken before the
    // first attempt, so partly applied work would show.
    const auto unchanged = [&] {
        EXPECT_EQ(bytes_of(domain().pool.samples), samples);
        EXPECT_EQ(domain().extension_count, 0u);
        EXPECT_EQ(domain().resident_revision, 1u);
    };

    // SetUp built the only domain, so the next id names nothing yet.
    expect_error<std::invalid_argument>([&] { registry.extend(id + 1, larger, fake.sampler()); }, kStaleDomainHandle);
    // Unlike build_or_update, which answers a new seed by resampling, extend refuses it: the
    // accepted samples were drawn under the old seed.
    TurbidDomainDescriptor reseeded = larger;
    reseeded.seed = 99;
    expect_error<std::invalid_argument>([&] { registry.extend(id, reseeded, fake.sampler()); },
                                        "Changing the Turbid seed requires a domain rebuild");
    unchanged();
    // Makes the sampler return a pool whose old samples no longer match. The request is valid this
    // time, so the error is a runtime_error and not an invalid_argument.
    fake.tamper = true;
    expect_error<std::runtime_error>([&] { registry.extend(id, larger, fake.sampler()); }, kPrefixChanged);
    unchanged();
}

TEST(TurbidExtensionPrefix, ComparesIdentityAndPlaceButNotWeightOrPropertyIds) {
    TurbidSamplePool old_pool;
    old_pool.owners = {{1, 2, 3}, {4, 5, 6}};
    // Owner k holds the samples from offset k up to offset k + 1: owner 0 has samples 0 and 1,
    // owner 1 has sample 2.
    old_pool.owner_offsets = {0, 2, 3};
    for (std::uint64_t k = 0; k < 3; ++k) {
        old_pool.samples.push_back({k, {0.1f, 0.2f, 0.3f}, {0, 0, 1}, 1.0f, 0, 1, 2, 3, {0, 0, 0, 0}});
    }
    // Each owner gains one sample at its end.
    const auto extended = [&] {
        // Copies the old pool and gives each owner one more sample. The order becomes old 0, old
        // 1, new, old 2, new, so owner 1's accepted sample moves from index 2 to index 3. The
        // cases below therefore edit indices 0, 1 and 3 when they mean an accepted sample.
        TurbidSamplePool p = old_pool;
        p.samples.insert(p.samples.begin() + 2, p.samples[0]);
        p.samples.push_back(p.samples[3]);
        // Three samples for owner 0 and two for owner 1, one more each than before.
        p.owner_offsets = {0, 3, 5};
        return p;
    };
    struct Case {
        const char* what;
        std::function<void(TurbidSamplePool&)> change;
        std::string expected;
    };
    const std::string changed = "runtime: " + kPrefixChanged;
    // The offsets {0, 5, 5} leave owner 1 with no sample although the pool as a whole grew, so
    // sizes must be compared owner by owner. The position case moves a coordinate by a few float
    // steps, and the normal case swaps 0 for -0.0, which == would accept: the comparison is exact
    // and bitwise.
    const std::vector<Case> cases = {
        {"extended", [](TurbidSamplePool&) {}, "ok"},
        {"weight and property ids",
         [](TurbidSamplePool& p) { p.samples[1].weight = 0.5f, p.samples[3].property_ids[2] = 8; }, "ok"},
        {"an owner more", [](TurbidSamplePool& p) { p.owners.push_back({7, 8, 9}), p.owner_offsets.push_back(5); },
         "runtime: Turbid owner set changed during extension"},
        {"owner 1 shrank", [](TurbidSamplePool& p) { p.owner_offsets = {0, 5, 5}; },
         "runtime: Turbid accepted prefix shrank"},
        {"sample id", [](TurbidSamplePool& p) { p.samples[3].sample_id = 9; }, changed},
        {"position", [](TurbidSamplePool& p) { p.samples[1].position[2] = 0.3000001f; }, changed},
        {"negative zero normal", [](TurbidSamplePool& p) { p.samples[0].normal[0] = -0.0f; }, changed},
        {"instance", [](TurbidSamplePool& p) { p.samples[0].instance_id = 4; }, changed},
        {"model", [](TurbidSamplePool& p) { p.samples[1].model_id = 4; }, changed},
        {"medium", [](TurbidSamplePool& p) { p.samples[3].medium_id = 4; }, changed},
    };
    for (const Case& c : cases) {
        // Each case starts from a correct extension, so only its own change can cause the refusal.
        TurbidSamplePool p = extended();
        c.change(p);
        EXPECT_EQ(outcome([&] { check_turbid_extension_prefix(old_pool, p); }), c.expected) << c.what;
    }
}

// Covers the two helpers that match components to owners by position. A differing number of
// components simply compares as unequal, but writing with such a list is refused.
TEST(TurbidPropertyIds, ComparedAndWrittenOwnerByOwner) {
    orvik::test::TurbidDomainFixture two(2);
    std::vector<TurbidComponent> other = two.components;
    EXPECT_TRUE(turbid_property_ids_equal(two.components, other));
    other[1].property_ids[3] = 5;
    EXPECT_FALSE(turbid_property_ids_equal(two.components, other));
    EXPECT_FALSE(turbid_property_ids_equal(two.components, std::span(other).first(1)));

    TurbidSamplePool pool;
    pool.owners.resize(2);
    // Owner 0 holds sample 0, owner 1 holds samples 1 and 2. The samples carry no ids of their own
    // here, so the right component can only be found through these offsets.
    pool.owner_offsets = {0, 1, 3};
    pool.samples.resize(3);
    apply_turbid_property_ids(other, pool);
    EXPECT_EQ(pool.samples[0].property_ids[0], 0u);
    // Sample 2 lies in owner 1's range and so takes the ids of component 1, including the edited
    // last one.
    EXPECT_EQ(pool.samples[2].property_ids[0], 1u);
    EXPECT_EQ(pool.samples[2].property_ids[3], 5u);
    expect_error<std::invalid_argument>([&] { apply_turbid_property_ids(std::span(other).first(1), pool); },
                                        "Turbid property owner count changed");
}

TEST_F(TurbidDomainRegistryTest, IdsComeSortedAndRetainingDropsTheRest) {
    // The first domain has key 77 and the next two have keys 5 and 6. Sorting by key would give
    // another order, so the ids themselves must be what is sorted.
    std::vector<std::uint64_t> ids{id};
    for (std::uint64_t key : {5, 6}) {
        request.key = key;
        ids.push_back(build().domain_id);
    }
    EXPECT_EQ(registry.domain_ids(), ids);  // allocated in ascending order
    // Taken before anything is dropped, so it still holds all three domains afterwards.
    TurbidDomainRegistry copy = registry;
    // The second id names no domain. Asking to keep it is not an error and adds nothing.
    const std::vector<std::uint64_t> keep{ids[2], 12345};
    registry.retain_domain_ids(keep);
    EXPECT_EQ(registry.domain_ids(), std::vector<std::uint64_t>{ids[2]});
    EXPECT_EQ(registry.size(), 1u);
    expect_error<std::invalid_argument>([&] { registry.find(ids[0]); }, kStaleDomainHandle);
    // The copy is a separate registry.
    EXPECT_EQ(copy.domain_ids(), ids);
    // Exchanges the whole contents, so registry gets back the domains it had dropped.
    copy.swap(registry);
    EXPECT_EQ(registry.domain_ids(), ids);
    EXPECT_EQ(copy.domain_ids(), std::vector<std::uint64_t>{ids[2]});
}

// The unit cube twice, once per component (the fake sampler draws in it),
// with per-owner offset tables, at geometry revision 4.
struct TwoCubeRequest : Request {
    // The request starts with one cube, and a second is appended, giving 16 vertices and 24
    // triangles. The tables assign vertices 0 to 7 and triangles 0 to 11 to component 0 and the
    // rest to component 1.
    TwoCubeRequest() : Request(2) {
        mesh.append(cube());
        tables[0] = {0, 8, 16};
        tables[1] = {0, 12, 24};
        // The synthesized table takes its relation revision from here. A 4 tells it apart from the
        // 1 that a plain request leads to.
        domain.revisions.geometry = 4;
    }
};

class TurbidRelationRegistryTest : public ::testing::Test {
protected:
    FakeSampler fake;
    TurbidDomainRegistry registry;
    TwoCubeRequest request;

    void SetUp() override {
        // The domain must be registered first, because synthesis derives owners and parts from the
        // domains the registry holds.
        registry.build_or_update(request.view(), fake.sampler());
        registry.synthesize_relations();
    }
};

TEST_F(TurbidRelationRegistryTest, SynthesisGivesOneOwnerAndPartPerComponent) {
    const TurbidSceneRelations& t = registry.relations();
    EXPECT_EQ(t.relation_revision, 4u);
    ASSERT_EQ(t.owners.size(), 2u);
    ASSERT_EQ(t.parts.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(t.owners[k].domain_key, 77u);
        EXPECT_EQ(t.owners[k].medium_id, 100u + k);
        EXPECT_EQ(t.parts[k].owner_id, t.owners[k].owner_id);
        EXPECT_EQ(t.parts[k].backend_instance_id, static_cast<std::int32_t>(k));
        EXPECT_EQ(t.parts[k].volume, 1.0);
        EXPECT_EQ(t.parts[k].vertex_offset, 8u * k);
        EXPECT_EQ(t.parts[k].vertex_count, 8u);
        EXPECT_EQ(t.parts[k].alias_medium_id, kAllOnes);
    }
    // The offset tables already split the geometry between the owners, so the arrays are taken
    // over as they are.
    EXPECT_EQ(t.vertices, request.mesh.vertices);
    EXPECT_EQ(t.triangles, request.mesh.triangles);
    EXPECT_NE(t.installed_fingerprint, 0u);
    EXPECT_NO_THROW(registry.check_relation_coverage());

    // Installed relations stay: a second synthesis changes nothing.
    const std::uint64_t fingerprint = t.installed_fingerprint;
    // With no domain left, a synthesis that started over would give a different table. The kept
    // one now has owners no domain answers for, which is why the coverage check fails.
    registry.retain_domain_ids({});
    registry.synthesize_relations();
    EXPECT_EQ(registry.relations().installed_fingerprint, fingerprint);
    EXPECT_EQ(outcome([&] { registry.check_relation_coverage(); }),
              "invalid: Turbid domain/relation owner coverage mismatch");
}

TEST_F(TurbidRelationRegistryTest, SynthesisWithoutOffsetTablesGivesEveryOwnerTheWholeGeometry) {
    // The fixture's registry already has relations installed, and a further synthesis there would
    // change nothing.
    TurbidDomainRegistry shared;
    Request two(2);
    // Component 0 names medium 101 and component 1 names medium 100, so the same overlap is listed
    // from both sides.
    two.domain.overlap_offsets = {0, 1, 2};
    two.domain.overlap_medium_ids = {101, 100};
    shared.build_or_update(two.view(), fake.sampler());
    shared.synthesize_relations();
    const TurbidSceneRelations& t = shared.relations();
    ASSERT_EQ(t.parts.size(), 2u);
    EXPECT_EQ(t.parts[1].vertex_offset, 8u);
    EXPECT_EQ(t.parts[1].triangle_offset, 12u);
    // Each owner gets its own copy of the cube. Twelve triangles take 36 indices, so index 36 is
    // the first of the second copy, and it is shifted by the 8 vertices of the first.
    EXPECT_EQ(t.triangles[36], t.triangles[0] + 8);
    EXPECT_EQ(t.relation_revision, 1u);
    // Both directions of the overlap give one pair.
    ASSERT_EQ(t.overlaps.size(), 1u);
    EXPECT_EQ(t.overlaps[0].first_medium_id, 100u);
    EXPECT_EQ(t.overlaps[0].second_medium_id, 101u);
    EXPECT_NO_THROW(shared.check_relation_coverage());
}

TEST_F(TurbidRelationRegistryTest, InstalledRevisionRules) {
    TurbidSceneRelations base = registry.relations();
    TurbidSceneRelations changed = base;
    // Swapping these ids gives new content that is still a valid table.
    std::swap(changed.parts[0].backend_instance_id, changed.parts[1].backend_instance_id);
    struct Step {
        const TurbidSceneRelations* table;
        std::uint64_t asked;
        std::uint64_t installed;
    };
    // One registry runs through all steps, so each result depends on the last. After 5, the same
    // content asking for 9 stays at 5; new content asking for 1 gets 5 + 1 = 6; asking for 9 gets
    // 9, above the needed 7; asking for 2 gets 10.
    TurbidDomainRegistry r;
    // Over an empty table the asked revision is kept; the same content never
    // advances; new content gets at least the next revision.
    for (const Step& s :
         {Step{&base, 5, 5}, Step{&base, 9, 5}, Step{&changed, 1, 6}, Step{&base, 9, 9}, Step{&changed, 2, 10}}) {
        // Copied because the asked revision is written into it, while several steps share the same
        // source table.
        TurbidSceneRelations t = *s.table;
        t.relation_revision = s.asked;
        r.install_relations(t);
        EXPECT_EQ(r.relations().relation_revision, s.installed) << s.asked;
    }
    TurbidSceneRelations top = base;
    top.relation_revision = kAllOnes;
    // This is new content over the changed table, so its top revision is accepted. The next change
    // would need one more than that, which does not exist.
    r.install_relations(top);
    EXPECT_EQ(outcome([&] { r.install_relations(changed); }), "overflow: TurbidDomain revision overflow");
    top.contract_revision = 2;
    EXPECT_EQ(outcome([&] { r.install_relations(top); }),
              "invalid: incompatible Turbid scene relation contract revision");
    // Both refusals leave the installed table in place. Its revision differs from base's, yet the
    // fingerprints agree, so the relation revision is not part of the fingerprint.
    EXPECT_EQ(r.relations().installed_fingerprint, base.fingerprint());
}

TEST_F(TurbidRelationRegistryTest, CoverageRefusesEveryDisagreement) {
    struct Case {
        const char* what;
        std::function<void(TurbidSceneRelations&)> change;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](TurbidSceneRelations&) {}, "ok"},
        {"an owner short",
         [](TurbidSceneRelations& t) {
             // Owner and part go together, so the table stays consistent in itself and can be
             // installed. It then disagrees only with the domain.
             t.owners.pop_back();
             t.parts.pop_back();
         },
         "invalid: Turbid domain/relation owner coverage mismatch"},
        {"another instance", [](TurbidSceneRelations& t) { t.owners[1].instance_id = 50; },
         "invalid: Missing Turbid domain/relation owner coverage"},
        {"a vertex off by a hair", [](TurbidSceneRelations& t) { t.vertices[0] = 1e-30f; },
         "invalid: Turbid domain/relation vertex mismatch"},
        {"a triangle turned",
         [](TurbidSceneRelations& t) {
             // Turns (a, b, c) into (b, c, a), the same triangle with the same winding. It is
             // still refused, since the indices are compared place by place.
             std::rotate(t.triangles.begin(), t.triangles.begin() + 1, t.triangles.begin() + 3);
         },
         "invalid: Turbid domain/relation triangle mismatch"},
        {"a part split in its parts' order",
         [](TurbidSceneRelations& t) {
             // The second cube as owner 0's second part: more geometry than the component's.
             TurbidRelationPart extra = t.parts[1];
             // The new part needs ids of its own for the table to be installed. Owner 0 then
             // covers 16 vertices while its component has 8.
             extra.part_id = 99;
             extra.owner_id = t.owners[0].owner_id;
             extra.medium_id = t.owners[0].medium_id;
             extra.backend_instance_id = 5;
             t.parts.push_back(extra);
         },
         "invalid: Turbid domain/relation geometry range mismatch"},
    };
    for (const Case& c : cases) {
        // The copy brings the registered domain along, and the altered relations are installed
        // only there.
        TurbidDomainRegistry r = registry;
        TurbidSceneRelations t = registry.relations();
        c.change(t);
        r.install_relations(t);
        EXPECT_EQ(outcome([&] { r.check_relation_coverage(); }), c.outcome) << c.what;
    }
}

}  // namespace
