// The device copies a VulkanSceneManager keeps of its scene's Turbid tables:
// one entry of shared Buffers per committed domain, state and field, and the
// counters of the commits that made and dropped them. A commit builds new
// tables beside the live ones and swaps them in whole; an executor that
// still holds a Buffer keeps it alive after a table has dropped it.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "backends/vulkan/runtime/buffer.h"
#include "turbid/commit_checkpoint.h"
#include "turbid/domain_residency.h"
#include "turbid/field_residency.h"
#include "turbid/state_residency.h"

namespace orvik::vulkan {

// One committed domain: its sample pool's 96-byte samples in pool order and
// its owner count + 1 offsets, as the domain's resident revision left them.
struct VulkanTurbidDomainBuffers {
    std::shared_ptr<Buffer> samples;
    std::shared_ptr<Buffer> owner_offsets;
    uint64_t resident_revision = 0;
    uint64_t buffer_generation_id = 0;  // 1, 2, 3, ... over the scene's life
};

// One committed state: its 32 value planes and convergence words, and the
// spectra of a radiation-stage state. The state commits fill this table;
// a domain commit only carries over the entries of surviving states.
struct VulkanTurbidStateBuffers {
    std::shared_ptr<Buffer> values;
    std::shared_ptr<Buffer> convergence;
    std::shared_ptr<Buffer> direct_spectrum;
    std::shared_ptr<Buffer> diffuse_spectrum;
    uint64_t state_revision = 0;
    uint64_t buffer_generation_id = 0;
    uint64_t domain_id = 0;
};

// One committed field: its device-built cell tree and bins, the optional
// observation sources and instance map. The field commit fills this table;
// a domain commit only carries over the entries of surviving fields.
struct VulkanTurbidFieldBuffers {
    std::shared_ptr<Buffer> cells;
    std::shared_ptr<Buffer> bounds;
    std::shared_ptr<Buffer> bins;
    std::shared_ptr<Buffer> spectral_source_front;
    std::shared_ptr<Buffer> spectral_source_back;
    std::shared_ptr<Buffer> instance_map;
    uint64_t field_revision = 0;
    uint64_t buffer_generation_id = 0;
    uint64_t domain_id = 0;
    uint64_t state_id = 0;
};

using VulkanTurbidDomainTable = std::unordered_map<uint64_t, VulkanTurbidDomainBuffers>;
using VulkanTurbidStateTable = std::unordered_map<uint64_t, VulkanTurbidStateBuffers>;
using VulkanTurbidFieldTable = std::unordered_map<uint64_t, VulkanTurbidFieldBuffers>;

// The Buffers a dropped entry frees, as the free counts count them: both of
// a domain, the values and convergence of a state, all six of a field.
uint64_t present_buffers(const VulkanTurbidDomainBuffers& entry);
uint64_t present_buffers(const VulkanTurbidStateBuffers& entry);
uint64_t present_buffers(const VulkanTurbidFieldBuffers& entry);

// The resident tables and counters of one scene. Counters start at 0 and
// only grow.
struct VulkanTurbidResidency {
    turbid::TurbidStateCounters state_counters;
    turbid::TurbidFieldCounters field_counters;
    VulkanTurbidFieldTable field_buffers;  // by field id
    VulkanTurbidStateTable state_buffers;  // by state id
    VulkanTurbidDomainTable domain_buffers;  // by domain id
    turbid::TurbidDomainCounters domain_counters;
    turbid::TurbidCommitCheckpoints checkpoints{"Injected Vulkan Turbid commit failure: "};
};

}  // namespace orvik::vulkan
