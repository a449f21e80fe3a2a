// The device copies a VulkanSceneManager keeps of its scene's Turbid tables:
// one entry of shared Buffers per committed domain, state and field, and the
// counters of the commits that made and dropped them. A commit builds new
// tables beside the live ones and swaps them in whole; an executor that
// still holds a Buffer keeps it alive after a table has dropped it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "backends/vulkan/runtime/buffer.h"
#include "turbid/commit_checkpoint.h"
#include "turbid/derived_tables.h"
#include "turbid/domain_residency.h"
#include "turbid/field_registry.h"
#include "turbid/field_residency.h"
#include "turbid/staged_state.h"
#include "turbid/state_field_catalog.h"
#include "turbid/state_residency.h"

namespace orvik::vulkan {

class VulkanContext;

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
    uint32_t band_count = 0;  // of the two spectra; 0 when they are empty
    uint64_t state_revision = 0;  // of the state's token when the Buffers were made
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
    uint32_t spectral_band_count = 0;  // 0 without a source
    uint32_t instance_count = 0;       // entries of the instance map
    std::vector<uint32_t> root_cells;  // device index of each owner's root
    uint32_t owner_count = 0;
    uint32_t cell_count = 0;  // assembled
    uint64_t field_revision = 0;
    uint64_t buffer_generation_id = 0;
    uint64_t domain_id = 0;
    uint64_t state_id = 0;
};

// What the resident Turbid executors hand their state commit: the staged
// store with the new state published, its token, and the device Buffers of
// its values, which the commit adopts by reference.
using VulkanStagedTurbidState = turbid::DeviceStagedTurbidState<std::shared_ptr<Buffer>>;
using VulkanStagedTurbidRadiation = turbid::DeviceStagedTurbidRadiation<std::shared_ptr<Buffer>>;

using VulkanTurbidDomainTable = std::unordered_map<uint64_t, VulkanTurbidDomainBuffers>;
using VulkanTurbidStateTable = std::unordered_map<uint64_t, VulkanTurbidStateBuffers>;
using VulkanTurbidFieldTable = std::unordered_map<uint64_t, VulkanTurbidFieldBuffers>;

// The Buffers a dropped entry frees, as the free counts count them: both of
// a domain, all four of a state (a radiation state's spectra were counted
// allocated with it), all six of a field.
uint64_t present_buffers(const VulkanTurbidDomainBuffers& entry);
uint64_t present_buffers(const VulkanTurbidStateBuffers& entry);
uint64_t present_buffers(const VulkanTurbidFieldBuffers& entry);

// How many of the Buffers are there.
inline uint64_t count_present(std::initializer_list<const std::shared_ptr<Buffer>*> buffers) {
    uint64_t n = 0;
    for (const std::shared_ptr<Buffer>* b : buffers) n += *b != nullptr ? 1 : 0;
    return n;
}

// A Buffer of a resident table: transfer source and destination and
// storage, host-coherent memory, device-local where the device has it.
std::shared_ptr<Buffer> make_resident_turbid_buffer(const VulkanContext& context, VkDeviceSize bytes);

using turbid::carried_entries;

// The Buffers of displaced entries whose id the new table no longer holds.
template <class Table>
uint64_t dropped_buffers(const Table& displaced, const Table& installed) {
    uint64_t dropped = 0;
    for (const auto& [id, entry] : displaced) {
        if (!installed.contains(id)) dropped += present_buffers(entry);
    }
    return dropped;
}

// A state commit with every step that can fail behind it: the catalogue and
// fields derived from the staged store, the new field and state tables, and
// what it adds to the state counters once it is swapped in.
struct VulkanTurbidStateCommit {
    std::unique_ptr<turbid::StateFieldCatalog> catalog;
    turbid::TurbidFieldRegistry fields;
    VulkanTurbidFieldTable field_buffers;
    VulkanTurbidStateTable state_buffers;
    uint64_t allocations = 0;  // Buffers adopted from the executor
    uint64_t generations = 0;
    uint64_t device_reductions = 0;
};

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
