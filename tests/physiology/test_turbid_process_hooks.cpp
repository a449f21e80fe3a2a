/*
 * Runs run_turbid_process and select_turbid_field_program against a stub scene in which the hooks,
 * the packager, the commit checkpoint and the download counter append their names to one log.
 * Comparing that log with an exact list shows both which steps ran and in what order. Exceptions
 * come back as text, so a test can compare the outcome and then inspect the state the scene was
 * left in. The selection tests give the scene compiler requirements and check the resulting
 * program key, identities and refusal.
 */
#include "physiology/turbid_process_hooks.h"

#include "tests/physiology/turbid_process_stubs.h"
#include "tests/support/expect_error.h"
#include "tests/support/field_program_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::test::expect_mismatch;
using orvik::test::kStubWords;
using orvik::test::outcome;
using orvik::test::stub_turbid_hooks;
using orvik::test::StubNativeScene;
using orvik::test::StubTurbidScene;

using Log = std::vector<std::string>;

// The protocol on a registered domain with a request of no interest (an
// int); packaging logs "dict" and throws when throw_at is "dict".
struct ProtocolRun {
    StubTurbidScene scene;
    // Initialised from scene, so it must stay declared after it: members are built in declaration
    // order.
    std::uint64_t domain_id = scene.add_cube_domain();

    std::string run(const std::string& throw_at) {
        StagedTurbidState staged;
        // The scene starts with committed_state_id 0, so finding 42 there afterwards shows that
        // this staged state was committed.
        staged.token.state_id = 42;
        const auto hooks = stub_turbid_hooks<int>(scene, throw_at, staged);
        return outcome([&] {
            const int packaged = run_turbid_process(scene, scene.tables.domains.find(domain_id), 0, TurbidStateToken{},
                                                    hooks, [&](const StagedTurbidState& s) {
                                                        scene.log.push_back("dict");
                                                        if (throw_at == "dict")
                                                            throw std::invalid_argument("dict failed");
                                                        return static_cast<int>(s.token.state_id);
                                                    });
            // Reached only if run_turbid_process returns; after a throw, control leaves for
            // outcome and this check is skipped.
            EXPECT_EQ(packaged, 42);
        });
    }
};

TEST(TurbidProcessProtocol, StagesPackagesChecksCommitsCountsAndReleasesInOrder) {
    ProtocolRun p;
    EXPECT_EQ(p.run(""), "ok");
    EXPECT_EQ(p.scene.log, (Log{"run", "dict", "checkpoint", "commit", "counter", "release"}));
    EXPECT_EQ(p.scene.aggregate_download_count, 1u);
    EXPECT_EQ(p.scene.committed_state_id, 42u);
}

// Whichever step fails, release runs exactly once, nothing after the
// failed step runs, and the scene's live state and counter stay as they were.
TEST(TurbidProcessProtocol, AFailedStepReleasesOnceAndChangesNothing) {
    const struct {
        std::string throw_at;
        Log log;
        std::string expected;
    } cases[] = {
        {"run", {"run", "release"}, "runtime: run failed"},
        {"dict", {"run", "dict", "release"}, "invalid: dict failed"},
        {"checkpoint",
         {"run", "dict", "checkpoint", "release"},
         "runtime: Injected Stub Turbid commit failure: state_packaging"},
        {"commit", {"run", "dict", "checkpoint", "commit", "release"}, "runtime: commit failed"},
    };
    for (const auto& c : cases) {
        ProtocolRun p;
        // No hook or packager answers to the name "checkpoint", so throw_at alone would fail
        // nothing here; the failure comes from arming the scene's own checkpoint.
        if (c.throw_at == "checkpoint") p.scene.checkpoints.arm("state_packaging");
        EXPECT_EQ(p.run(c.throw_at), c.expected) << c.throw_at;
        EXPECT_EQ(p.scene.log, c.log) << c.throw_at;
        EXPECT_EQ(p.scene.aggregate_download_count, 0u) << c.throw_at;
        // In the commit case the hook throws before it assigns the id, so 0 is still expected.
        EXPECT_EQ(p.scene.committed_state_id, 0u) << c.throw_at;
    }
}

TEST(TurbidProcessProtocol, AnInjectedPackagingFailureFiresOnce) {
    ProtocolRun p;
    p.scene.checkpoints.arm("state_packaging");
    EXPECT_NE(p.run(""), "ok");
    // The scene keeps its log across runs, so the first run's entries are dropped before the
    // second run is compared.
    p.scene.log.clear();
    EXPECT_EQ(p.run(""), "ok");
    EXPECT_EQ(p.scene.log, (Log{"run", "dict", "checkpoint", "commit", "counter", "release"}));
    EXPECT_EQ(p.scene.aggregate_download_count, 1u);
}

TEST(SelectTurbidFieldProgram, UnselectedWithoutRequirementsAndNothingDerived) {
    const StubTurbidScene scene;
    // builds is a static counter shared by all tests in the process, so only its change across the
    // call means anything.
    const int builds = StubNativeScene::builds;
    const orvik::backend::FieldProgramSelection s = select_turbid_field_program<StubNativeScene>(scene, kStubWords);
    EXPECT_FALSE(s.selected);
    EXPECT_TRUE(s.program.key.empty());
    EXPECT_EQ(StubNativeScene::builds, builds);
}

TEST(SelectTurbidFieldProgram, KeysTheTurbidProgramAtTheModulesCapacity) {
    StubTurbidScene scene;
    scene.require_energy_balance_fields();
    const orvik::backend::FieldProgramSelection s = select_turbid_field_program<StubNativeScene>(scene, kStubWords);
    ASSERT_TRUE(s.selected);
    // The back end name and the 2500 come from kStubWords, the workflow and "constant" from the
    // requirements set above.
    EXPECT_EQ(s.program.key, "embree:energy_balance:turbid:constant:2500:v1");
    EXPECT_EQ(s.program.coverage.identity_sha256, kStubWords.source_identity);
    EXPECT_EQ(s.compiler.identity_sha256, orvik::test::kIdentity);

    // The stub scene has a medium, so its native record spans both event domains.
    scene.require_energy_balance_fields(1);
    expect_mismatch([&] { select_turbid_field_program<StubNativeScene>(scene, kStubWords); },
                    "compiler and native event domains differ");
}

}  // namespace
