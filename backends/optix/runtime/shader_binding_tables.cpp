// The shader binding tables of the Simulator, rebuilt before every launch
// because their hit records embed the scene's device addresses: records of
// 48 bytes (ray generation, miss) and 80 bytes (hit: the mesh's data), two
// hit records per mesh for the two ray types. A table is written only once
// all of its record buffers are on the device.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/device_buffers.h"
#include "backends/optix/scene/scene_manager.h"

namespace orvik::optix {
namespace {

struct alignas(OPTIX_SBT_RECORD_ALIGNMENT) SbtRecord {
    char header[OPTIX_SBT_RECORD_HEADER_SIZE];
    unsigned char zero[16];
};
struct alignas(OPTIX_SBT_RECORD_ALIGNMENT) HitSbtRecord {
    char header[OPTIX_SBT_RECORD_HEADER_SIZE];
    MeshSbtData mesh;
    unsigned char zero[8];
};
static_assert(sizeof(SbtRecord) == kSbtRecordBytes);
static_assert(sizeof(HitSbtRecord) == kHitSbtRecordBytes);

template <typename Record>
Record packed(OptixProgramGroup group) {
    if (group == nullptr) throw std::logic_error("shader binding table record of a program group that was not made");
    Record record{};
    optix_table().optixSbtRecordPackHeader(group, record.header);  // unchecked, as OptiX samples do
    return record;
}

// Uploads records into a new allocation; nothing stays allocated on failure.
template <typename Record>
CUdeviceptr upload_records(const std::vector<Record>& records, const char* allocate_tag, const char* upload_tag) {
    if (records.empty()) return 0;
    CUdeviceptr address = 0;
    try {
        upload_device(address, records.data(), records.size() * sizeof(Record), allocate_tag, upload_tag);
    } catch (...) {
        release_device(address);
        throw;
    }
    return address;
}

// Records 2i (ray type 0) and 2i + 1 (ray type 1) of the first `pairs`
// meshes; pairs beyond the scene's meshes keep a zero payload.
std::vector<HitSbtRecord> hit_records(const SceneManager& scene, size_t pairs, OptixProgramGroup first,
                                      OptixProgramGroup second) {
    const std::vector<MeshSbtData> meshes = scene.mesh_sbt_records();
    std::vector<HitSbtRecord> records;
    records.reserve(2 * pairs);
    for (size_t i = 0; i < pairs; ++i) {
        for (OptixProgramGroup group : {first, second}) {
            HitSbtRecord record = packed<HitSbtRecord>(group);
            if (i < meshes.size()) record.mesh = meshes[i];
            records.push_back(record);
        }
    }
    return records;
}

size_t mesh_pairs_at_least_one(const SceneManager& scene) {
    return std::max<size_t>(scene.mesh_sbt_records().size(), 1);
}

OptixShaderBindingTable make_sbt(CUdeviceptr raygen, CUdeviceptr miss, unsigned int miss_count, CUdeviceptr hit,
                                 size_t hit_count) {
    OptixShaderBindingTable sbt{};
    sbt.raygenRecord = raygen;
    sbt.missRecordBase = miss;
    sbt.missRecordStrideInBytes = kSbtRecordBytes;
    sbt.missRecordCount = miss_count;
    sbt.hitgroupRecordBase = hit;
    sbt.hitgroupRecordStrideInBytes = kHitSbtRecordBytes;
    sbt.hitgroupRecordCount = static_cast<unsigned int>(hit_count);
    return sbt;
}

// The CUDA tags of a table with its own three record sets.
struct SbtTags {
    const char* raygen;
    const char* raygen_upload;
    const char* miss;
    const char* miss_upload;
    const char* hit;
    const char* hit_upload;
};

// Rebuilds a table of one ray-generation group, one miss group and one hit
// group for both records of each mesh (at least one pair).
void rebuild_single_group_sbt(const SceneManager& scene, OptixProgramGroup raygen, OptixProgramGroup miss,
                              OptixProgramGroup hit, SbtRecordBuffers& buffers, OptixShaderBindingTable& sbt,
                              const SbtTags& tags) {
    release_device(buffers.raygen);
    release_device(buffers.miss);
    release_device(buffers.hit);
    buffers.raygen = upload_records(std::vector{packed<SbtRecord>(raygen)}, tags.raygen, tags.raygen_upload);
    buffers.miss = upload_records(std::vector{packed<SbtRecord>(miss)}, tags.miss, tags.miss_upload);
    const std::vector<HitSbtRecord> hits = hit_records(scene, mesh_pairs_at_least_one(scene), hit, hit);
    buffers.hit = upload_records(hits, tags.hit, tags.hit_upload);
    sbt = make_sbt(buffers.raygen, buffers.miss, 1, buffers.hit, hits.size());
}

constexpr const char* kBackwardRaygenTags[kBackwardSlots] = {
    "sbt rg sampled",        "sbt rg optical sampled", "sbt rg optical reconstructed",
    "sbt rg state sif",      "sbt rg thermal",         "sbt rg thermal sampled",
    "sbt rg dynamic",        "sbt rg dynamic turbid",  "sbt rg dynamic turbid diffuse",
    "sbt rg dynamic diffuse"};

}  // namespace

SbtSceneIdentity sbt_scene_identity(const SceneManager& scene) {
    return {&scene, scene.serial(), scene.geometry_build_revision(), scene.ias_handle()};
}

void Simulator::build_optical_sbt(const SceneManager& scene) {
    ensure_shared_programs();
    // Until every record is up, no scene is served: a failure part-way must
    // not leave the freed records standing for the scene served before.
    optical_sbt_identity_ = {};
    for (CUdeviceptr& record : backward_raygen_records_) release_device(record);
    release_device(optical_miss_records_);
    release_device(optical_hit_records_);
    for (int slot = 0; slot < kBackwardSlots; ++slot) {
        if (backward_raygen_groups_[slot] == nullptr) continue;
        const char* tag = kBackwardRaygenTags[slot];
        backward_raygen_records_[slot] =
            upload_records(std::vector{packed<SbtRecord>(backward_raygen_groups_[slot])}, tag, tag);
    }
    optical_miss_records_ =
        upload_records(std::vector{packed<SbtRecord>(miss_radiance_group_), packed<SbtRecord>(miss_shadow_group_)},
                       "sbt miss", "sbt miss");
    const std::vector<HitSbtRecord> hits =
        hit_records(scene, scene.mesh_sbt_records().size(), hit_radiance_group_, hit_shadow_group_);
    optical_hit_records_ = upload_records(hits, "sbt hg", "sbt hg");
    optical_sbt_template_ = make_sbt(0, optical_miss_records_, 2, optical_hit_records_, hits.size());
    for (int slot = 0; slot < kBackwardSlots; ++slot) {
        backward_sbts_[slot] = optical_sbt_template_;
        backward_sbts_[slot].raygenRecord = backward_raygen_records_[slot];
    }
    optical_sbt_identity_ = sbt_scene_identity(scene);
}

void Simulator::refresh_four_component_sbt() {
    if (four_component_raygen_record_ == 0) {
        four_component_raygen_record_ = upload_records(std::vector{packed<SbtRecord>(four_component_raygen_group_)},
                                                       "sbt_four_component", "sbt_four_component_up");
    }
    four_component_sbt_ = optical_sbt_template_;
    four_component_sbt_.raygenRecord = four_component_raygen_record_;
}

void Simulator::refresh_lidar_sbt(bool constant) {
    const int c = constant ? 1 : 0;
    if (lidar_raygen_records_[c] == 0) {
        lidar_raygen_records_[c] =
            upload_records(std::vector{packed<SbtRecord>(lidar_raygen_groups_[c])}, "sbt_lidar", "sbt_lidar_up");
    }
    lidar_sbts_[c] = optical_sbt_template_;
    lidar_sbts_[c].raygenRecord = lidar_raygen_records_[c];
}

void Simulator::build_eb_sbt(const SceneManager& scene) {
    rebuild_single_group_sbt(
        scene, eb_raygen_group_, eb_miss_group_, eb_hit_group_, eb_records_, eb_sbt_,
        {"sbt rg eb", "sbt rg eb up", "sbt miss eb", "sbt miss eb up", "sbt hg eb", "sbt hg eb up"});
}

void Simulator::build_eb_mb_mesh_sbt(const SceneManager& scene, bool constant) {
    const int c = constant ? 1 : 0;
    rebuild_single_group_sbt(scene, eb_mb_mesh_raygen_groups_[c], eb_mb_mesh_miss_groups_[c], eb_mb_mesh_hit_groups_[c],
                             eb_mb_mesh_records_[c], eb_mb_mesh_sbts_[c],
                             {"sbt rg eb_mb_mesh", "sbt rg eb_mb_mesh up", "sbt miss eb_mb_mesh",
                              "sbt miss eb_mb_mesh up", "sbt hg eb_mb_mesh", "sbt hg eb_mb_mesh up"});
}

void Simulator::build_mw_sbt(const SceneManager& scene) {
    rebuild_single_group_sbt(
        scene, mw_raygen_group_, mw_miss_group_, mw_hit_group_, mw_records_, mw_sbt_,
        {"sbt rg mw", "sbt rg mw up", "sbt miss mw", "sbt miss mw up", "sbt hg mw", "sbt hg mw up"});
}

void Simulator::build_mw_active_sbt(const SceneManager& scene) {
    // The passive table's miss and hit records serve the active one too,
    // with the hit count they were made for: a count taken from a scene
    // with more meshes would reach past them.
    (void)scene;
    if (mw_records_.miss == 0 || mw_records_.hit == 0) {
        throw std::logic_error("the active microwave table needs the passive microwave table first");
    }
    release_device(mw_active_raygen_record_);
    mw_active_raygen_record_ = upload_records(std::vector{packed<SbtRecord>(mw_active_raygen_group_)},
                                              "sbt rg mw active", "sbt rg mw active up");
    mw_active_sbt_ =
        make_sbt(mw_active_raygen_record_, mw_records_.miss, 1, mw_records_.hit, mw_sbt_.hitgroupRecordCount);
}

void Simulator::refresh_eb_raygen_sbt(const SceneManager& scene, OptixProgramGroup group, CUdeviceptr& record,
                                      OptixShaderBindingTable& sbt, const char* allocate_tag, const char* upload_tag) {
    release_device(record);
    build_eb_sbt(scene);
    record = upload_records(std::vector{packed<SbtRecord>(group)}, allocate_tag, upload_tag);
    sbt = eb_sbt_;
    sbt.raygenRecord = record;
}

void Simulator::refresh_raygen_sbt(OptixProgramGroup group, CUdeviceptr& record, OptixShaderBindingTable& sbt,
                                   const char* allocate_tag, const char* upload_tag) {
    release_device(record);
    record = upload_records(std::vector{packed<SbtRecord>(group)}, allocate_tag, upload_tag);
    sbt = optical_sbt_template_;
    sbt.raygenRecord = record;
}

}  // namespace orvik::optix
