#include "backends/cpu/embree_scene_manager.h"

#include <stdexcept>

namespace orvik::embree {

EmbreeSceneManager::EmbreeSceneManager() {
    device_ = rtcNewDevice(nullptr);
    if (device_ == nullptr) throw std::runtime_error("Failed to create Embree device");
}

EmbreeSceneManager::~EmbreeSceneManager() { rtcReleaseDevice(device_); }

uint32_t EmbreeSceneManager::add_mesh(std::vector<Float3> vertices, std::vector<Float3> normals,
                                      std::vector<Int3> indices, int32_t material_id,
                                      std::vector<Float2> texcoords) {
    return geometry_.add_mesh(std::move(vertices), std::move(normals), std::move(indices), material_id,
                              std::move(texcoords));
}

int32_t EmbreeSceneManager::add_instance(int32_t mesh_id, float x, float y, float z, float scale) {
    return geometry_.add_instance(mesh_id, x, y, z, scale);
}

int32_t EmbreeSceneManager::add_instance_xform(int32_t mesh_id, const float* transform) {
    return geometry_.add_instance_xform(mesh_id, transform);
}

int64_t EmbreeSceneManager::add_instances_xform(int32_t mesh_id, const float* transforms, uint64_t n) {
    return geometry_.add_instances_xform(mesh_id, transforms, n);
}

void EmbreeSceneManager::set_emitter(int32_t type, const Float3& direction, int32_t spectral_offset) {
    emitter_.type = type;
    update_emitter_direction(direction);
    emitter_.spectral_offset = spectral_offset;
}

void EmbreeSceneManager::update_emitter_direction(const Float3& direction) {
    for (int k = 0; k < 3; ++k) emitter_.direction[k] = direction[k];
}

}  // namespace orvik::embree
