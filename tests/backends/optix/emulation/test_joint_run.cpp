// The staged thermal uploads of a joint run on the emulated device: which
// upload an armed scene fault fails, and that empty arrays neither count
// nor consume it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "backends/optix/processes/joint_result.h"
#include "backends/optix/processes/joint_run.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/scene/scene_manager.h"
#include "tests/backends/optix/emulation/turbid_state_scene.h"

namespace {

using orvik::optix::JointStagedThermalPublication;
using orvik::optix::kJointThermalArrays;

struct StagingCase {
    const char* name;
    std::array<std::size_t, kJointThermalArrays> sizes;  // values per array, in staging order
    bool armed;
    int fails_at;  // the array whose upload fails, -1 for none
    std::uint8_t target_after;
};

class JointStagedUploads : public orvik::test::EmulatedDeviceTest, public testing::WithParamInterface<StagingCase> {};

TEST_P(JointStagedUploads, FailTheArmedCountOfNonEmptyArrays) {
    const StagingCase& c = GetParam();
    orvik::optix::OptiXContext context(0, "");
    orvik::optix::SceneManager scene(context);
    if (c.armed) scene.fail_next_joint_thermal_stage_allocation();
    JointStagedThermalPublication staged;
    std::uint32_t counter = 0;
    int failed = -1;
    for (std::size_t k = 0; k < kJointThermalArrays && failed < 0; ++k) {
        const std::vector<float> host(c.sizes[k], 300.0f + static_cast<float>(k));
        try {
            orvik::optix::stage_joint_thermal_upload(counter, scene, staged.arrays[k], host, "joint staged test");
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Injected OptiX joint thermal staged allocation failure");
            failed = static_cast<int>(k);
        }
    }
    EXPECT_EQ(failed, c.fails_at);
    EXPECT_EQ(scene.joint_thermal_stage_allocation_target(), c.target_after);
    // Every array before the failure is on the device with its count; none after.
    for (std::size_t k = 0; k < kJointThermalArrays; ++k) {
        const bool uploaded = (c.fails_at < 0 || static_cast<int>(k) < c.fails_at) && c.sizes[k] > 0;
        EXPECT_EQ(staged.arrays[k].address != 0, uploaded) << k;
        EXPECT_EQ(staged.arrays[k].count, uploaded ? c.sizes[k] : 0u) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JointStagedUploads,
                         testing::Values(StagingCase{"instances", {2, 2, 1, 1, 1, 1}, true, 2, 0},
                    // Without instances two arrays are staged: the fault
                    // waits for a run that stages three.
                                         StagingCase{"no_instances", {2, 2, 0, 0, 0, 0}, true, -1, 3},
                                         StagingCase{"empty_arrays_do_not_count", {2, 0, 2, 0, 1, 1}, true, 4, 0},
                                         StagingCase{"disarmed", {2, 2, 1, 1, 1, 1}, false, -1, 0}),
                         [](const testing::TestParamInfo<StagingCase>& c) { return std::string(c.param.name); });

}  // namespace
