// The three pinned field kernels of a resident TurbidField: the assembly of
// the cell tree and bins, the observation source of a thermal or SIF field,
// and the point lookup. Each call creates its scratch Buffers (and its
// kernel, unless the scene keeps that in its handle table) and releases them
// on every path; the field's own Buffers belong to the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "backends/vulkan/shaders/shared/turbid_field_records.h"
#include "turbid/device_field_records.h"
#include "turbid/field_lookup.h"
#include "turbid/turbid_field.h"

namespace orvik::vulkan {

class Buffer;
class PipelineHandleTable;
class VulkanContext;

// K x 32 bins must be addressable by a 32-bit invocation index.
inline constexpr uint64_t kTurbidFieldMaxCellCapacity = 134217727;

// The cell capacity of a field within its hard budget: bytes per cell 1048
// (+ 256 per band of a source), fixed bytes 4 x (instances + 8 x owners),
// at most owners + 10 x samples cells. std::invalid_argument "Vulkan Turbid
// field hard budget cannot hold mandatory roots" when not every owner gets
// its root; std::overflow_error "Vulkan Turbid observation field capacity
// overflow", "... field capacity planning overflow", "... field cell
// capacity exceeds device indexing".
uint64_t plan_turbid_field_cell_capacity(uint64_t budget, uint64_t owners, uint64_t instances, uint64_t samples,
                                         uint32_t bands, uint64_t& bytes_per_cell, uint64_t& fixed_bytes);

struct TurbidFieldAssembly {
    std::vector<turbid::TurbidFieldCell> cells;  // owner by owner, device order
    std::vector<uint64_t> owner_cell_offsets;    // owners + 1
    std::vector<uint32_t> root_cells;            // device index of each owner's root
    uint32_t cell_capacity = 0;
    uint32_t max_leaf_samples = 0;
    uint32_t ancestor_fallback_count = 0;
    uint64_t classify_invocation_count = 0;
    uint64_t scan_invocation_count = 0;
    uint64_t fill_invocation_count = 0;
    std::array<float, 3> fallback_probe_position{0.0f, 0.0f, 0.0f};
    std::array<float, 3> fallback_probe_normal{0.0f, 0.0f, 1.0f};
};

struct TurbidFieldAssemblyInput {
    const Buffer* samples = nullptr;        // the domain's 96-byte samples
    const Buffer* state_values = nullptr;   // the state's value planes
    const Buffer* owner_offsets = nullptr;  // the domain's owner sample offsets (u64)
    Buffer* cells = nullptr;
    Buffer* bounds = nullptr;
    Buffer* bins = nullptr;
    Buffer* owner_ranges = nullptr;         // owners x 16 bytes of scratch
    std::span<const uint64_t> host_owner_offsets;
    uint32_t sample_count = 0;
    uint32_t owner_count = 0;
    uint32_t cell_capacity = 0;
    uint32_t max_samples_per_leaf = 0;
    std::array<uint8_t, 3> selectors{};
};

// One recorded dispatch of the assembly: the push block as pushed and the
// workgroups.
struct TurbidFieldDispatch {
    TurbidFieldAssemblePushConstants push;
    uint32_t workgroups;
};

// std::invalid_argument "Vulkan Turbid field owner topology contract is
// inconsistent" (no owner, no sample, offsets not owners + 1 long, not from
// 0 to the sample count), then std::overflow_error "Vulkan Turbid field
// reduction dispatch product overflow" for a capacity past
// kTurbidFieldMaxCellCapacity.
void check_turbid_field_assembly(std::span<const uint64_t> host_owner_offsets, uint64_t sample_count,
                                 uint64_t owner_count, uint64_t cell_capacity);

// The assembly runs in two submissions, so that the clear and the bins touch
// only the cells the tree uses, not the whole capacity (which the budget may
// make hundreds of megabytes). The first, in order: keys, the bitonic steps of
// each owner with two samples or more, classify, the doubling scan (none for
// one sample), owners (which counts the cells).
std::vector<TurbidFieldDispatch> plan_turbid_field_topology(const TurbidFieldAssemblyInput& input);

// The second, over the first `cells` cells, from the first's owner pass (its
// push block): clear, owners once more (the roots of empty owners, which the
// clear wiped), cells, bins.
std::vector<TurbidFieldDispatch> plan_turbid_field_fill(const TurbidFieldDispatch& owners, uint32_t cells);

// What the host reads back, and turns into a TurbidFieldAssembly.
struct TurbidFieldDeviceTopology {
    TurbidFieldStatusRecord status{};
    std::vector<TurbidFieldOwnerRange> owner_ranges;
    std::vector<backend::DeviceTurbidFieldCell> cells;  // capacity
    std::vector<backend::DeviceTurbidFieldBin> bins;    // capacity x 32
    std::vector<backend::DeviceTurbidFieldBounds> bounds;
};

// The status, range, metadata and parent checks, then the host cells, the
// leaf scan (max leaf samples, ancestor fallbacks and the probe).
// std::invalid_argument for a status of 1 ("... depth cannot satisfy its
// leaf sample cap") or another ("... hard budget cannot hold adaptive
// topology"); std::runtime_error "Vulkan Turbid field device count exceeded
// its shared capacity", "... produced an invalid owner cell range", "...
// produced invalid cell metadata", "... produced an invalid parent index".
TurbidFieldAssembly finish_turbid_field_assembly(const TurbidFieldDeviceTopology& device, uint32_t cell_capacity);

// The assembly program of a scene, kept in its handle table.
inline constexpr size_t kTurbidFieldAssembleSetLayoutSlot = 60;

// Runs the assembly over the field's Buffers (as the input names them), with
// the program in slots 60 to 62 of the scene's table (made when missing), or
// without a table one made for the call.
TurbidFieldAssembly assemble_turbid_field_bins(VulkanContext& context, const std::string& path,
                                               const TurbidFieldAssemblyInput& input,
                                               PipelineHandleTable* handles = nullptr);

struct TurbidObservationSourceInput {
    const Buffer* samples = nullptr;
    const Buffer* state_values = nullptr;
    const Buffer* state_direct = nullptr;   // the state's third Buffer
    const Buffer* state_diffuse = nullptr;  // its fourth
    const Buffer* owner_offsets = nullptr;
    const Buffer* cells = nullptr;
    const Buffer* bounds = nullptr;
    const Buffer* bins = nullptr;
    Buffer* front = nullptr;
    Buffer* back = nullptr;
    uint32_t sample_count = 0;
    uint32_t cell_count = 0;
    uint8_t source_kind = 0;  // 1 thermal, 2 SIF
    std::span<const float> wavelengths;
    std::span<const float> emissivity;
    std::span<const float> excitation;
    std::span<const float> forward;
    std::span<const float> backward;
    float scalar = -1.0f;
};

// Fills the front and back tables (a thermal source; a SIF source is
// refused with std::runtime_error until the device has radiation spectra to
// read): std::invalid_argument "invalid Vulkan
// Turbid observation source", "invalid Vulkan thermal emissivity", "invalid
// Vulkan SIF source matrices"; std::overflow_error "Vulkan Turbid observation
// source dispatch overflow".
// The program is kept in slots 63 to 65 of the scene's table (made when
// missing), or without a table made for the call.
inline constexpr size_t kTurbidObservationSourceSetLayoutSlot = 63;
void assemble_turbid_observation_source(VulkanContext& context, const std::string& path,
                                        const TurbidObservationSourceInput& input,
                                        PipelineHandleTable* handles = nullptr);

// The channel at one point of the owner (value kind 0 source, 1 direct, 2
// diffuse), with a kernel made for the call. std::invalid_argument "Turbid
// field lookup has no populated spatial/orientation ancestor".
turbid::TurbidFieldLookupResult lookup_turbid_field(VulkanContext& context, const std::string& path,
                                                    const Buffer& cells, const Buffer& bounds, const Buffer& bins,
                                                    uint32_t owner_count, uint32_t cell_count, uint32_t owner,
                                                    const std::array<float, 3>& position,
                                                    const std::array<float, 3>& normal, uint8_t value_kind);

// The lookup program of a scene, kept in its handle table: made once, not
// once per point.
inline constexpr size_t kTurbidFieldLookupSetLayoutSlot = 57;
inline constexpr size_t kTurbidFieldLookupPipelineLayoutSlot = 58;
inline constexpr size_t kTurbidFieldLookupPipelineSlot = 59;

// Slots 57 to 59 from the pinned artifact at path when slot 59 is empty;
// std::runtime_error "Vulkan Turbid field: " + step + " failed", or the
// artifact loader's messages.
void ensure_turbid_field_lookup_pipeline(const VulkanContext& context, PipelineHandleTable& handles,
                                         const std::string& path);

struct TurbidFieldLookupPoint {
    uint32_t owner = 0;
    std::array<float, 3> position{};
    std::array<float, 3> normal{};
};

// Points per submission: one dispatch and one copy each.
inline constexpr size_t kTurbidFieldLookupsPerSubmission = 4096;

// The device record of every point (found flag included, nothing refused
// here), with the pipeline in slots 57 to 59: one dispatch per point and one
// submission per kTurbidFieldLookupsPerSubmission points.
std::vector<TurbidFieldDeviceLookup> run_turbid_field_lookups(VulkanContext& context,
                                                              const PipelineHandleTable& handles, const Buffer& cells,
                                                              const Buffer& bounds, const Buffer& bins,
                                                              uint32_t owner_count, uint32_t cell_count,
                                                              uint8_t value_kind,
                                                              std::span<const TurbidFieldLookupPoint> points);

// The answer of a device record; its refusal when nothing was found.
turbid::TurbidFieldLookupResult turbid_field_lookup_result(const TurbidFieldDeviceLookup& found);

}  // namespace orvik::vulkan
