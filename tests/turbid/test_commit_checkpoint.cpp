/*
 * Checks that an armed checkpoint throws only for exactly its own name, and only once.
 */
#include "tests/support/expect_error.h"
#include "turbid/commit_checkpoint.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using orvik::test::expect_error;
using orvik::turbid::TurbidCommitCheckpoints;

TEST(TurbidCommitCheckpoints, FireOnceForTheExactName) {
    TurbidCommitCheckpoints checkpoints("Injected Test commit failure: ");
    checkpoints.check("");  // nothing armed
    checkpoints.arm("table_stage");
    // A prefix and a trailing space must neither throw nor use up the armed name.
    checkpoints.check("table_stag");
    checkpoints.check("table_stage ");
    expect_error<std::runtime_error>([&] { checkpoints.check("table_stage"); },
                                     "Injected Test commit failure: table_stage");
    checkpoints.check("table_stage");
    // Arming the empty name leaves nothing armed, so the matching check passes.
    checkpoints.arm("");
    checkpoints.check("");
}

}  // namespace
