// Vulkan acceleration structures: one bottom level per mesh over its vertex
// and index buffers, one top level over the instances. Each is built in its
// own synchronous submission.
#pragma once

#include <vulkan/vulkan.h>

#include <memory>
#include <vector>

#include "backends/vulkan/runtime/buffer.h"
#include "core/scene/geometry.h"

namespace orvik::vulkan {

class VulkanContext;

struct AccelerationStructure {
    explicit AccelerationStructure(const VulkanContext& context) : context(&context) {}
    ~AccelerationStructure();
    AccelerationStructure(const AccelerationStructure&) = delete;
    AccelerationStructure& operator=(const AccelerationStructure&) = delete;

    const VulkanContext* context;
    std::unique_ptr<Buffer> storage;
    VkAccelerationStructureKHR handle = VK_NULL_HANDLE;
    VkDeviceAddress address = 0;
};

// A mesh's device side: the build inputs (host-visible, kept after the
// build) and its bottom level.
struct MeshAccelerator {
    std::unique_ptr<Buffer> vertices;  // f32 x3, 12-byte stride
    std::unique_ptr<Buffer> indices;   // u32 x3 per triangle
    std::unique_ptr<AccelerationStructure> blas;
};

// Builds the bottom level of one mesh (opaque triangles, fast trace).
MeshAccelerator build_bottom_level(VulkanContext& context, const SceneMesh& mesh);

// The top level and the instance records it was built from.
struct TopLevel {
    std::unique_ptr<Buffer> instance_records;  // VkAccelerationStructureInstanceKHR each
    std::unique_ptr<AccelerationStructure> tlas;
};

// Builds the top level over instances (custom index = instance index, mask
// 0xFF, facing culling disabled); an instance whose transform
// transform_fault refuses is placed by the identity with mask 0, which no
// ray meets (the scene check refuses it before any run). Throws
// std::runtime_error "Vulkan: build the scene before updating instance
// transforms" when an instance's mesh has no bottom level, and the errors of
// check_top_level_instance_count.
TopLevel build_top_level(VulkanContext& context, const std::vector<SceneInstance>& instances,
                         const std::vector<MeshAccelerator>& meshes);

}  // namespace orvik::vulkan
