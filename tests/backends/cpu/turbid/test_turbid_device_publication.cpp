// States a GPU stage publishes while their values stay on the device: the
// three publications into a staged store, and the staged records' ownership
// of their device buffers through the process protocol (a fake buffer that
// logs its frees stands in for a module's).
#include "physiology/turbid_process_hooks.h"
#include "tests/backends/cpu/turbid/turbid_cpu_domains.h"
#include "tests/support/expect_error.h"
#include "tests/turbid/turbid_state_fixtures.h"
#include "turbid/commit_checkpoint.h"
#include "turbid/staged_state.h"
#include "turbid/state_field_catalog.h"
#include "turbid/state_store.h"
#include "tests/turbid/stale_tokens.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::test::kStaleStateOutcome;
using orvik::test::outcome;

// Counted per owner: the domain built with it has two owners, so a state published for it carries
// 2 * 4 = 8 samples.
constexpr std::uint32_t kPublicationSampleBudget = 4;
// Must not be 0: the static-physiology publication refuses a zero fingerprint, and a radiation
// token carries 0, so a later match shows that this value was really passed on.
constexpr std::uint64_t kFingerprint = 0xF1A6;

// The initializer of id builds the domain into the registry, so domains has to stay declared
// before id.
struct Domain {
    TurbidDomainRegistry domains;
    std::uint64_t id = orvik::test::build_two_owner_domain(domains, 1, kPublicationSampleBudget);
    const TurbidDomain& get() const { return domains.find(id); }
};

// The arguments are fixed, so two calls on one store differ in nothing but the revision they
// produce.
TurbidStateToken publish_radiation(TurbidStateStore& store, const TurbidDomain& d) {
    return store.publish_device_radiation_state(d, 3, {450.0f, 550.0f}, {10.0f, 20.0f});
}

// The formulation list holds one byte per owner, here {0, 1} for two owners. The radiation token
// must be the current one of the given store, or the call throws.
TurbidStateToken publish_static(TurbidStateStore& store, const TurbidDomain& d, const TurbidStateToken& radiation) {
    return store.publish_device_static_physiology_state(d, 4, radiation, {0, 1}, kFingerprint);
}

// Runs the refusals against an empty store first, then publishes twice to follow the revision
// count.
TEST(TurbidDevicePublication, RadiationNeedsBandsAndRaisesTheRevisionEveryTime) {
    const Domain d;
    struct Case {
        const char* what;
        std::uint64_t workflow_revision;
        std::vector<float> wavelengths;
        std::vector<float> widths;
        std::string expected;
    };
    // Each row expects one exact message, which also pins the order of the checks. The last row is
    // wrong twice, with revision 0 and no bands, and must report the revision.
    const Case cases[] = {
        {"repeated wavelength",
         1,
         {500, 500},
         {10, 10},
         "invalid: Turbid radiation bands must be finite, increasing, and positive"},
        {"zero width",
         1,
         {500, 600},
         {10, 0},
         "invalid: Turbid radiation bands must be finite, increasing, and positive"},
        {"no bands", 1, {}, {}, "invalid: device radiation-stage TurbidState requires spectral bands"},
        {"widths only", 1, {}, {10}, "invalid: partial resident Turbid radiation spectrum"},
        {"widths short", 1, {500, 600}, {10}, "invalid: Turbid radiation wavelength/band-width count mismatch"},
        {"workflow revision first", 0, {}, {}, "invalid: workflow revision must be non-zero"},
    };
    TurbidStateStore store;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome([&] {
                      store.publish_device_radiation_state(d.get(), c.workflow_revision, c.wavelengths, c.widths);
                  }),
                  c.expected);
        // The store is shared by the rows, so a refused publication that left a state behind would
        // be caught at its own row.
        EXPECT_EQ(store.size(), 0u);
    }

    const TurbidStateToken first = publish_radiation(store, d.get());
    // Equal values still make a new revision: the device values may differ.
    const TurbidStateToken second = publish_radiation(store, d.get());
    // Both publications land in the same state: the id stays while the revision goes from 1 to 2,
    // which makes the first token stale.
    EXPECT_EQ(second.state_id, first.state_id);
    EXPECT_EQ(first.state_revision, 1u);
    EXPECT_EQ(second.state_revision, 2u);
    EXPECT_EQ(second.stage, static_cast<std::uint8_t>(TurbidWorkflowStage::radiation));
    EXPECT_EQ(second.workflow_revision, 3u);
    EXPECT_EQ(second.scientific_fingerprint, 0u);
    EXPECT_EQ(second.sampling_revision, d.get().pool.sampling_revision);

    // The state holds what the host knows, namely bands, sample ids and weights, while the arrays
    // for computed values stay empty because those values are on the device.
    const TurbidState& state = store.resolve(second, d.domains);
    EXPECT_EQ(state.device_authoritative, 1);
    EXPECT_EQ(state.spectrum.wavelengths, (std::vector<float>{450.0f, 550.0f}));
    EXPECT_TRUE(state.p_sun.empty());
    for (const std::vector<float>& flux : state.spectrum.fluxes) EXPECT_TRUE(flux.empty());
    // An assertion that stops the test, because the loop below uses the same index into the pool's
    // samples.
    ASSERT_EQ(state.sample_ids.size(), 2u * kPublicationSampleBudget);
    for (std::size_t i = 0; i < state.sample_ids.size(); ++i) {
        EXPECT_EQ(state.sample_ids[i], d.get().pool.samples[i].sample_id);
        EXPECT_EQ(state.sample_weights[i], d.get().pool.samples[i].weight);
    }
    // Host packing has no values to pack.
    EXPECT_THROW(state.pack_host_values(), std::logic_error);
}

// Each bad token is a copy of a valid one with a single field changed, so a refusal can be traced
// to that field.
TEST(TurbidDevicePublication, StaticPhysiologyNeedsTheRadiationStateItNames) {
    const Domain d;
    TurbidStateStore store;
    const TurbidStateToken radiation = publish_radiation(store, d.get());
    TurbidStateToken missing = radiation;
    missing.state_id += 1000;
    TurbidStateToken energy = radiation;
    energy.stage = static_cast<std::uint8_t>(TurbidWorkflowStage::energy_balance);

    struct Case {
        const char* what;
        std::uint64_t workflow_revision;
        TurbidStateToken source;
        std::vector<std::uint8_t> formulation;
        std::uint64_t fingerprint;
        std::string expected;
    };
    // The first row pairs revision 0 with a source of the wrong stage and expects the revision
    // message, so the revision is checked before the source. The row with {0} gives one byte for
    // two owners.
    const Case cases[] = {
        {"workflow revision", 0, energy, {0, 1}, kFingerprint, "invalid: workflow revision must be non-zero"},
        {"energy-balance source",
         4,
         energy,
         {0, 1},
         kFingerprint,
         "invalid: StaticPhysiology requires a radiation-stage token"},
        {"unknown state", 4, missing, {0, 1}, kFingerprint, kStaleStateOutcome},
        {"a byte short",
         4,
         radiation,
         {0},
         kFingerprint,
         "invalid: StaticPhysiology native owner identity is incomplete"},
        {"no fingerprint", 4, radiation, {0, 1}, 0, "invalid: StaticPhysiology native owner identity is incomplete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome([&] {
                      store.publish_device_static_physiology_state(d.get(), c.workflow_revision, c.source,
                                                                   c.formulation, c.fingerprint);
                  }),
                  c.expected);
        // Resolving the radiation token doubles as the check for side effects: had a refused call
        // published anything into this state, its revision would have moved on and this would
        // throw.
        EXPECT_EQ(store.resolve(radiation, d.domains).token, radiation) << "the store is unchanged";
    }

    // A radiation token that a newer publication replaced names values the
    // stage was not computed from.
    TurbidStateStore newer = store;
    // Publishing into the copy moves only the copy to revision 2. The token of revision 1 is stale
    // there but stays current in store, where the successful publication below needs it.
    publish_radiation(newer, d.get());
    EXPECT_EQ(outcome([&] { publish_static(newer, d.get(), radiation); }), kStaleStateOutcome);

    const TurbidStateToken physiology = publish_static(store, d.get(), radiation);
    EXPECT_EQ(physiology.state_id, radiation.state_id);
    // The stages of a workflow are revisions of one state: radiation was revision 1, so this is
    // revision 2 under the same id.
    EXPECT_EQ(physiology.state_revision, radiation.state_revision + 1);
    EXPECT_EQ(physiology.stage, static_cast<std::uint8_t>(TurbidWorkflowStage::static_physiology));
    EXPECT_EQ(physiology.scientific_fingerprint, kFingerprint);
    const TurbidState& state = store.resolve(physiology, d.domains);
    // The band widths were never passed to this publication; they are carried over from the
    // radiation state that the token names.
    EXPECT_EQ(state.spectrum.band_widths, (std::vector<float>{10.0f, 20.0f}));
    EXPECT_EQ(state.formulation, (std::vector<std::uint8_t>{0, 1}));
}

// Follows one state through radiation (revision 1), static physiology (2) and energy balance (3),
// with the refused sources tried while revision 2 is current.
TEST(TurbidDevicePublication, EnergyBalanceInheritsFromTheCurrentSource) {
    const Domain d;
    TurbidStateStore store;
    const TurbidStateToken radiation = publish_radiation(store, d.get());
    const TurbidStateToken physiology = publish_static(store, d.get(), radiation);

    TurbidStateToken generic = physiology;
    generic.stage = static_cast<std::uint8_t>(TurbidWorkflowStage::generic);
    TurbidStateToken older = physiology;
    // Revision 2 becomes 1 while the stage stays static physiology, so the token passes the stage
    // check and fails only for its age.
    older.state_revision -= 1;
    EXPECT_EQ(outcome([&] { store.publish_device_energy_balance_state(d.get(), 5, generic); }),
              "invalid: EnergyBalance requires a static-physiology- or radiation-stage token");
    EXPECT_EQ(outcome([&] { store.publish_device_energy_balance_state(d.get(), 5, older); }), kStaleStateOutcome);
    // Radiation is an accepted source stage, as the message above says, so the refusal here comes
    // from the revision: 1 is no longer current.
    EXPECT_EQ(outcome([&] { store.publish_device_energy_balance_state(d.get(), 5, radiation); }), kStaleStateOutcome)
        << "replaced by the static physiology";

    const TurbidStateToken energy = store.publish_device_energy_balance_state(d.get(), 5, physiology);
    EXPECT_EQ(energy.state_id, physiology.state_id);
    EXPECT_EQ(energy.state_revision, physiology.state_revision + 1);
    EXPECT_EQ(energy.stage, static_cast<std::uint8_t>(TurbidWorkflowStage::energy_balance));
    // Neither fingerprint nor formulation is an argument of the energy-balance call, so finding
    // them here proves that they were inherited from the physiology state.
    EXPECT_EQ(energy.scientific_fingerprint, kFingerprint);
    const TurbidState& state = store.resolve(energy, d.domains);
    EXPECT_EQ(state.formulation, (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(state.spectrum.wavelengths, (std::vector<float>{450.0f, 550.0f}));
    EXPECT_EQ(outcome([&] { store.resolve(physiology, d.domains); }), kStaleStateOutcome);
    // Three publications leave one entry, since each replaced its predecessor instead of adding a
    // state.
    EXPECT_EQ(store.size(), 1u);

    // A device state is published as StateFields like a host state of its stage.
    TurbidStateStore host;
    // The host state needs the same 8 samples as the domain's pool, two owners with 4 each.
    orvik::turbid::TurbidStateInput input = orvik::test::turbid_state_input(2 * kPublicationSampleBudget);
    input.stage = static_cast<std::uint8_t>(TurbidWorkflowStage::energy_balance);
    host.publish(d.get(), std::move(input));
    TurbidStateStore revised = host;  // a second revision, so that the derived stage may be catalogued
    orvik::turbid::TurbidStateInput changed = orvik::test::turbid_state_input(2 * kPublicationSampleBudget, 2.0f);
    changed.stage = static_cast<std::uint8_t>(TurbidWorkflowStage::energy_balance);
    revised.publish(d.get(), std::move(changed));
    // Collects the codes in publication order, so comparing two results also compares the order
    // and not just the set.
    const auto codes = [](const TurbidStateStore& s) {
        const auto catalog = s.build_state_field_catalog(kTurbidNativeBackendVulkan);
        std::vector<std::int32_t> out;
        for (const TurbidStateFieldPublication& p : catalog->turbid_publications()) out.push_back(p.code);
        return out;
    };
    // Without this line two empty catalogues would count as equal and the comparison below would
    // prove nothing.
    EXPECT_FALSE(codes(store).empty());
    EXPECT_EQ(codes(store), codes(revised));
}

// A device buffer handle that logs its frees; moving leaves the source empty.
class FakeBuffer {
public:
    FakeBuffer() = default;
    // An id of 0 means empty, so a real buffer needs another id and a log that outlives it.
    FakeBuffer(int id, std::vector<int>* frees) : id_(id), frees_(frees) {}
    // Zeroing the source's id is what keeps its destructor from logging the same buffer a second
    // time.
    FakeBuffer(FakeBuffer&& other) noexcept
        : id_(std::exchange(other.id_, 0)), frees_(std::exchange(other.frees_, nullptr)) {}
    // The buffer held so far is freed before the new one is taken over. Without the self-check,
    // moving a handle onto itself would log a free and lose its id.
    FakeBuffer& operator=(FakeBuffer&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = std::exchange(other.id_, 0);
            frees_ = std::exchange(other.frees_, nullptr);
        }
        return *this;
    }
    ~FakeBuffer() { reset(); }
    // Clearing the id makes a repeated call harmless: reset() followed by the destructor logs the
    // buffer once. The log pointer is read only while the id is non-zero.
    void reset() {
        if (id_ != 0) frees_->push_back(id_);
        id_ = 0;
    }
    explicit operator bool() const { return id_ != 0; }

private:
    int id_ = 0;
    std::vector<int>* frees_ = nullptr;
};

using Staged = DeviceStagedTurbidRadiation<FakeBuffer>;
// A copied record would leave two owners for the same buffers, so copying has to fail at compile
// time while moving still works.
static_assert(!std::is_copy_constructible_v<Staged> && std::is_move_constructible_v<Staged>);
static_assert(!std::is_copy_constructible_v<DeviceStagedTurbidState<FakeBuffer>>);

// A GPU scene as the protocol sees it: a live store with its catalogue and
// the resident buffers of each state.
struct DeviceScene {
    // The catalogue's initializer reads states, so states must stay declared before it.
    Domain domain;
    TurbidStateStore states;
    std::unique_ptr<StateFieldCatalog> catalog = states.build_state_field_catalog(kTurbidNativeBackendVulkan);
    TurbidCommitCheckpoints checkpoints{"Injected Vulkan Turbid commit failure: "};
    // Keyed by state id and not by revision, so committing a newer revision overwrites the entry
    // of the one it replaces.
    std::map<std::uint64_t, std::vector<FakeBuffer>> resident;
    std::uint64_t downloads = 0;

    void check_turbid_commit_failure(std::string_view stage) { checkpoints.check(stage); }
    void count_turbid_aggregate_download() { ++downloads; }
};

// Members are destroyed in reverse order, so the scene's buffers log into frees while it still
// exists. Moving frees below scene would make them write to a destroyed vector.
struct Protocol {
    std::vector<int> frees;  // outlives the scene's resident buffers
    DeviceScene scene;
    // Starts at 1 because 0 marks an empty handle. A run that reaches publication takes four ids:
    // 1 to 4, then 5 to 8, then 9 to 12.
    int next_buffer = 1;

    using Hooks = TurbidProcessHooks<DeviceScene, int, Staged>;
    // The three callbacks publish into a staged record, commit that record into the scene, and
    // release whatever it still owns.
    Hooks hooks() {
        return {
            [this](const DeviceScene& s, const TurbidDomain& d, const int&, const TurbidStateToken&) {
                Staged staged;
                // The record works on a copy of the live store, so the publication below changes
                // nothing in the scene until the commit.
                staged.store = s.states;
                for (FakeBuffer* b :
                     {&staged.state_planes, &staged.convergence, &staged.direct_spectrum, &staged.diffuse_spectrum}) {
                    *b = FakeBuffer(next_buffer++, &frees);
                }
                staged.band_count = 2;
                staged.token = publish_radiation(staged.store, d);
                return staged;
            },
            [](DeviceScene& s, Staged& staged) {
                // Built while the live scene is still untouched, so an exception here costs only
                // the staged record.
                auto catalog = staged.store.build_state_field_catalog(kTurbidNativeBackendVulkan);
                std::vector<FakeBuffer> adopted;
                for (FakeBuffer* b :
                     {&staged.state_planes, &staged.convergence, &staged.direct_spectrum, &staged.diffuse_spectrum}) {
                    // Thrown before any live member is assigned. Handles already moved into
                    // adopted are freed when that vector is unwound, the rest with the staged
                    // record.
                    if (!*b) throw std::runtime_error("staged device buffer missing");
                    adopted.push_back(std::move(*b));
                }
                // The live members are replaced only after the catalogue is built and the four
                // handles have been checked.
                s.states = std::move(staged.store);
                s.catalog = std::move(catalog);
                s.resident[staged.token.state_id] = std::move(adopted);  // frees the replaced state's buffers
            },
            [](Staged& staged) { staged = Staged{}; },
        };
    }
    // The result is read from the staged record's own token, which the commit leaves in place when
    // it moves the store and the buffers out.
    TurbidStateToken run() {
        return run_turbid_process(scene, scene.domain.get(), 0, TurbidStateToken{}, hooks(),
                                  [](const Staged& staged) { return staged.token; });
    }
};

TEST(TurbidDevicePublication, StagedBuffersAreFreedOnceWhateverHappens) {
    // Released without a commit, a record frees each of its buffers once.
    {
        std::vector<int> frees;
        Staged staged;
        staged.state_planes = FakeBuffer(1, &frees);
        staged.diffuse_spectrum = FakeBuffer(2, &frees);
        // The move sets the ids in staged to 0, so overwriting it next must log nothing, and only
        // overwriting moved may log 1 and 2.
        Staged moved = std::move(staged);
        staged = Staged{};
        EXPECT_TRUE(frees.empty()) << "the moved-from record owned nothing";
        moved = Staged{};
        EXPECT_EQ(frees, (std::vector<int>{1, 2}));
    }

    Protocol p;
    const TurbidStateToken first = p.run();
    EXPECT_TRUE(p.frees.empty()) << "the commit adopted every buffer; the release freed nothing";
    EXPECT_EQ(p.scene.resident.at(first.state_id).size(), 4u);
    EXPECT_EQ(p.scene.downloads, 1u);

    // A failure between publication and commit: the live store, catalogue
    // and resident buffers stay, and the four staged buffers go once each.
    const std::uint64_t snapshot = p.scene.catalog->snapshot_hash();
    // Fires once: the retry below succeeds without anything being disarmed.
    p.scene.checkpoints.arm("state_packaging");
    EXPECT_EQ(outcome([&] { p.run(); }), "runtime: Injected Vulkan Turbid commit failure: state_packaging");
    // The failed run had taken the next four ids. Ids 1 to 4 are missing here because the live
    // scene still owns those buffers.
    EXPECT_EQ(p.frees, (std::vector<int>{5, 6, 7, 8}));
    EXPECT_EQ(p.scene.states.resolve(first, p.scene.domain.domains).token, first);
    EXPECT_EQ(p.scene.catalog->snapshot_hash(), snapshot);
    EXPECT_EQ(p.scene.resident.at(first.state_id).size(), 4u);
    EXPECT_EQ(p.scene.downloads, 1u);

    // The retry replaces the state: its buffers are freed as the new ones
    // are adopted, and nothing else is.
    p.frees.clear();
    const TurbidStateToken second = p.run();
    // The failed run raised the revision only in its discarded copy of the store, so the retry
    // gets revision 2 and not 3.
    EXPECT_EQ(second.state_revision, first.state_revision + 1);
    // Buffers 9 to 12 are now resident, and assigning them to the same state id destroyed the
    // vector that held 1 to 4.
    EXPECT_EQ(p.frees, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
