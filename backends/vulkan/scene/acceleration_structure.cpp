/*
 * Builds ray-tracing acceleration structures on the device from host data. build_bottom_level
 * uploads a mesh's vertices and indices, and build_top_level writes one record per instance that
 * points to a bottom level by device address; both describe their geometry and hand it to
 * build_structure, which sizes, allocates and builds. Bottom levels must therefore exist before
 * the top level is built, and stay alive as long as it is traced. The input buffers go back to the
 * caller together with the structure built from them.
 */
#include "backends/vulkan/scene/acceleration_structure.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "backends/vulkan/runtime/check_vk.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/instance_records.h"
#include "core/scene/instance_transform.h"

namespace orvik::vulkan {

namespace {

constexpr VkBufferUsageFlags kBuildInputUsage = VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
                                                VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                                                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

std::unique_ptr<Buffer> input_buffer(const VulkanContext& context, const void* data, VkDeviceSize bytes) {
    auto buffer = std::make_unique<Buffer>(context, bytes, kBuildInputUsage, kHostCoherentMemory);
    buffer->upload(data, bytes, 0);
    return buffer;
}

// Creates the structure of the build's size, runs the build in one
// submission and takes the structure's address. primitive_count is the
// number of triangles or instances.
std::unique_ptr<AccelerationStructure> build_structure(VulkanContext& context,
                                                       VkAccelerationStructureGeometryKHR geometry,
                                                       VkAccelerationStructureTypeKHR type,
                                                       VkBuildAccelerationStructureFlagsKHR flags,
                                                       uint32_t primitive_count, const char* create_label) {
    // Filled in two steps: the size query needs only type, flags, mode and geometry, and the
    // destination and scratch are added once they exist.
    VkAccelerationStructureBuildGeometryInfoKHR info{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    info.type = type;
    info.flags = flags;
    info.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    info.geometryCount = 1;
    info.pGeometries = &geometry;
    VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    context.vkGetAccelerationStructureBuildSizesKHR(context.device(), VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR,
                                                    &info, &primitive_count, &sizes);
    // A build the device cannot hold fails inside some drivers instead of
    // returning an error: it is refused before anything is allocated.
    const uint64_t needed = uint64_t{sizes.accelerationStructureSize} + uint64_t{sizes.buildScratchSize};
    // The first test catches a sum that wrapped past 64 bits. On a device with 4 GiB, a structure
    // of 3 GiB with 2 GiB of scratch needs 5 GiB and is refused.
    if (needed < sizes.accelerationStructureSize || needed > context.device_info.device_local_bytes) {
        throw std::runtime_error(std::string("Vulkan: ") + create_label + " needs " + std::to_string(needed) +
                                 " bytes, more than the device's " +
                                 std::to_string(context.device_info.device_local_bytes) + " bytes of memory");
    }

    // Owned from here on, so a throw further down frees whatever was made; the destructor skips a
    // handle that is still null.
    auto structure = std::make_unique<AccelerationStructure>(context);
    structure->storage = std::make_unique<Buffer>(
        context, sizes.accelerationStructureSize,
        VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkAccelerationStructureCreateInfoKHR create{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
    create.buffer = structure->storage->buffer;
    create.size = sizes.accelerationStructureSize;
    create.type = type;
    check_vk(context.vkCreateAccelerationStructureKHR(context.device(), &create, nullptr, &structure->handle),
             create_label);

    // Some drivers need no scratch for tiny builds; a buffer is never empty.
    const Buffer scratch(context, sizes.buildScratchSize > 0 ? sizes.buildScratchSize : 256,
                         VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                         VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    info.dstAccelerationStructure = structure->handle;
    info.scratchData.deviceAddress = scratch.device_address();
    VkAccelerationStructureBuildRangeInfoKHR range{primitive_count, 0, 0, 0};
    const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
    // Scratch is a local buffer that goes at return, so the submission has to finish before this
    // call comes back.
    context.immediate_submit([&](VkCommandBuffer command_buffer) {
        context.vkCmdBuildAccelerationStructuresKHR(command_buffer, 1, &info, &ranges);
    });

    VkAccelerationStructureDeviceAddressInfoKHR address{
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
    address.accelerationStructure = structure->handle;
    // Instance records refer to a structure by this address, which is asked of the structure and
    // not of its storage buffer.
    structure->address = context.vkGetAccelerationStructureDeviceAddressKHR(context.device(), &address);
    return structure;
}

}  // namespace

// The structure lives inside storage, so the handle is destroyed before the buffer is released.
// The context is held by plain pointer and must outlive the structure.
AccelerationStructure::~AccelerationStructure() {
    if (handle != VK_NULL_HANDLE) context->vkDestroyAccelerationStructureKHR(context->device(), handle, nullptr);
    storage.reset();
}

MeshAccelerator build_bottom_level(VulkanContext& context, const SceneMesh& mesh) {
    // The arrays are uploaded as raw bytes, so padding in either type would shift every triple
    // after the first.
    static_assert(sizeof(Float3) == 12 && sizeof(Int3) == 12, "packed vertex and index triples");
    MeshAccelerator out;
    out.vertices = input_buffer(context, mesh.vertices.data(), mesh.vertices.size() * sizeof(Float3));
    out.indices = input_buffer(context, mesh.indices.data(), mesh.indices.size() * sizeof(Int3));

    VkAccelerationStructureGeometryKHR geometry{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geometry.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    // Opaque triangles are accepted as hits during traversal without a shader having to confirm
    // them.
    geometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    VkAccelerationStructureGeometryTrianglesDataKHR& triangles = geometry.geometry.triangles;
    triangles.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
    triangles.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
    triangles.vertexData.deviceAddress = out.vertices->device_address();
    triangles.vertexStride = sizeof(Float3);
    // The highest vertex index, not the count: 8 vertices give 7. The mesh must have at least one
    // vertex, since 0 - 1 would wrap.
    triangles.maxVertex = static_cast<uint32_t>(mesh.vertices.size() - 1);
    triangles.indexType = VK_INDEX_TYPE_UINT32;
    triangles.indexData.deviceAddress = out.indices->device_address();
    // The primitive count is in triangles: each Int3 is one, so a cube of 12 triangles passes 12,
    // not 36.
    out.blas = build_structure(context, geometry, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR,
                               VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR,
                               static_cast<uint32_t>(mesh.indices.size()), "vkCreateAccelerationStructureKHR(BLAS)");
    return out;
}

TopLevel build_top_level(VulkanContext& context, const std::vector<SceneInstance>& instances,
                         const std::vector<MeshAccelerator>& meshes) {
    check_top_level_instance_count(instances.size());
    std::vector<VkAccelerationStructureInstanceKHR> records(instances.size());
    for (size_t i = 0; i < instances.size(); ++i) {
        // A negative id would turn into a huge value here and fail the range test below.
        const auto mesh = static_cast<size_t>(instances[i].mesh_id);
        if (mesh >= meshes.size() || !meshes[mesh].blas) {
            throw std::runtime_error("Vulkan: build the scene before updating instance transforms");
        }
        // Traversal maps the ray into each instance, which the device may
        // only be asked to do through an invertible placement. Setters store
        // what they are given and every query refuses such a scene, so until
        // it is mended the instance stays out of every ray's way.
        const bool traceable = transform_fault(instances[i].transform) == TransformFault::none;
        const Transform3x4 placement = traceable ? instances[i].transform : identity_transform();
        VkAccelerationStructureInstanceKHR& r = records[i];
        std::memcpy(r.transform.matrix, placement.data(), sizeof(r.transform.matrix));
        // The index stays that of the instance list, because a refused instance keeps its record
        // instead of being skipped. The field has 24 bits, so 16777215 is the largest index it can
        // hold.
        r.instanceCustomIndex = static_cast<uint32_t>(i);
        // A ray meets an instance only when its own mask shares a bit with this one, and 0 shares
        // none.
        r.mask = traceable ? 0xFF : 0x00;
        r.instanceShaderBindingTableRecordOffset = 0;
        r.flags = VK_GEOMETRY_INSTANCE_TRIANGLE_FACING_CULL_DISABLE_BIT_KHR;
        r.accelerationStructureReference = meshes[mesh].blas->address;
    }
    static_assert(sizeof(VkAccelerationStructureInstanceKHR) == 64);

    TopLevel out;
    // A scene always has an instance by now; one zero record keeps the
    // buffer non-empty otherwise.
    const VkDeviceSize bytes = std::max<size_t>(records.size(), 1) * sizeof(VkAccelerationStructureInstanceKHR);
    // For an empty list this adds the one 64-byte record that bytes already counts; the build
    // below is still told 0 instances.
    records.resize(std::max<size_t>(records.size(), 1));
    out.instance_records = input_buffer(context, records.data(), bytes);

    VkAccelerationStructureGeometryKHR geometry{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geometry.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    geometry.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
    // The buffer holds the records themselves one after another, not addresses of them.
    geometry.geometry.instances.arrayOfPointers = VK_FALSE;
    geometry.geometry.instances.data.deviceAddress = out.instance_records->device_address();
    // ALLOW_UPDATE has to be given at the build for the structure to be refitted later in update
    // mode.
    out.tlas = build_structure(context, geometry, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR,
                               VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR |
                                   VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR,
                               static_cast<uint32_t>(instances.size()), "vkCreateAccelerationStructureKHR(TLAS)");
    return out;
}

}  // namespace orvik::vulkan
