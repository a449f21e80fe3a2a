// The OptiX scene manager on the emulated device: the instance records and
// mesh records a build leaves, edits of instances the device does not hold,
// and the primitive numbering's refusal past int32.
#include "backends/optix/emulation/seam.h"
#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/scene/primitive_arrays.h"
#include "backends/optix/scene/scene_manager.h"

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

namespace emu = orvik::emulation;
using orvik::optix::SceneManager;

class EmulatedScene : public testing::Test {
protected:
    void SetUp() override {
        emu::reset();
        context_ = std::make_unique<orvik::optix::OptiXContext>(0, "");
    }
    void TearDown() override {
        context_.reset();
        emu::reset();
    }

    // Adds a one-triangle mesh in the xy plane; normals (leaning off the
    // face's, unless given) and texture coordinates when asked.
    static uint32_t add_triangle(SceneManager& scene, int32_t material_id, bool attributes,
                                 orvik::Float3 normal = {0.6f, 0, 0.8f}) {
        std::vector<orvik::Float3> normals;
        std::vector<orvik::Float2> texcoords;
        if (attributes) {
            normals.assign(3, normal);
            texcoords.assign(3, {0, 0});
        }
        return scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, std::move(normals), {{0, 1, 2}}, material_id,
                              std::move(texcoords));
    }

    std::vector<OptixInstance> device_instances(const SceneManager& scene) {
        std::vector<OptixInstance> records(scene.device_instance_count());
        orvik::optix::cuda_check(cudaMemcpy(records.data(), reinterpret_cast<void*>(scene.instance_records()),
                                            records.size() * sizeof(OptixInstance), cudaMemcpyDeviceToHost),
                                 "download");
        return records;
    }

    std::unique_ptr<orvik::optix::OptiXContext> context_;
};

TEST_F(EmulatedScene, IdentityInstancesAndMeshRecords) {
    const uint64_t live_before = emu::live_allocations().first;
    {
        SceneManager scene(*context_);
        add_triangle(scene, 5, false);
        add_triangle(scene, 6, true);
        add_triangle(scene, 7, false);
        scene.build();
        const std::vector<OptixInstance> records = device_instances(scene);
        ASSERT_EQ(records.size(), 3u);
        const auto& meshes = scene.mesh_buffers();
        for (uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(records[i].instanceId, i);
            EXPECT_EQ(records[i].sbtOffset, 2 * i);
            EXPECT_EQ(records[i].visibilityMask, 255u);
            EXPECT_EQ(records[i].flags, 0u);
            EXPECT_EQ(records[i].traversableHandle, meshes[i].gas_handle);
            EXPECT_NE(meshes[i].gas_handle, 0u);
            EXPECT_EQ(records[i].transform[0] + records[i].transform[5] + records[i].transform[10], 3.0f);
        }
        const std::vector<orvik::optix::MeshSbtData> sbt = scene.mesh_sbt_records();
        ASSERT_EQ(sbt.size(), 3u);
        EXPECT_EQ(sbt[0].normals, 0u);
        EXPECT_EQ(sbt[0].texcoords, 0u);
        EXPECT_NE(sbt[1].normals, 0u);
        EXPECT_NE(sbt[1].texcoords, 0u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(sbt[i].vertices, meshes[i].vertices);
            EXPECT_EQ(sbt[i].indices, meshes[i].indices);
            EXPECT_EQ(sbt[i].material_id, 5 + static_cast<int32_t>(i));
            EXPECT_EQ(sbt[i].zero, 0);
        }
    }
    EXPECT_EQ(emu::live_allocations().first, live_before);
}

// Normals that are the face normal, either way up, stay on the host: the
// hits shade with the geometric normal, which they would only repeat.
TEST_F(EmulatedScene, FaceNormalsAreNotUploaded) {
    SceneManager scene(*context_);
    add_triangle(scene, 0, true, {0, 0, 1});
    add_triangle(scene, 0, true, {0, 0, -1});
    add_triangle(scene, 0, true);
    scene.build();
    const std::vector<orvik::optix::MeshSbtData> sbt = scene.mesh_sbt_records();
    ASSERT_EQ(sbt.size(), 3u);
    EXPECT_EQ(sbt[0].normals, 0u);
    EXPECT_EQ(sbt[1].normals, 0u);
    EXPECT_NE(sbt[2].normals, 0u);
    EXPECT_NE(sbt[0].texcoords, 0u);
}

// The device array holds the instances of the last build: an edit of an
// instance added since stays on the host (a copy would run past the array).
TEST_F(EmulatedScene, EditOfAnInstanceWithoutDeviceRecordStaysOnTheHost) {
    SceneManager scene(*context_);
    const auto mesh = static_cast<int32_t>(add_triangle(scene, 0, false));
    scene.add_instance(mesh, 0, 0, 0, 1);
    scene.build();
    scene.add_instance(mesh, 0, 0, 0, 1);
    emu::reset();
    const orvik::Transform3x4 moved{1, 0, 0, 7, 0, 1, 0, 0, 0, 0, 1, 0};
    EXPECT_NO_THROW(scene.update_instance_transform(1, moved));
    EXPECT_EQ(emu::call_count("cudaMemcpy"), 0u);
    EXPECT_EQ(scene.geometry().instances()[1].transform, moved);
    scene.update_instance_transform(0, moved);
    EXPECT_EQ(emu::call_count("cudaMemcpy"), 1u);
    EXPECT_EQ(device_instances(scene)[0].transform[3], 7.0f);
}

TEST(PrimitiveOffsets, CountInSixtyFourBitsAndRefusePastInt32) {
    const int32_t max = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(orvik::optix::primitive_offsets(std::vector<int32_t>{12, 12, 2}), (std::vector<int32_t>{0, 12, 24, 26}));
    EXPECT_EQ(orvik::optix::primitive_offsets(std::vector<int32_t>{max - 1, 1}).back(), max);
    try {
        orvik::optix::primitive_offsets(std::vector<int32_t>{max, 1});
        FAIL() << "no refusal";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "OptiX: the scene has more than 2147483647 primitives");
    }
}

}  // namespace
