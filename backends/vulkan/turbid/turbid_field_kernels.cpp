/*
 * Drives the compute programs that sort samples into a per-owner tree of cells with bins,
 * accumulate source values into front and back tables, and look up single points. Assembly plans
 * its dispatches as plain data, submits the topology passes, reads the status back to learn how
 * many cells were used, submits a fill sized to that count, then downloads and validates the
 * result on the host. Programs come either from a scene's handle table, in three consecutive
 * slots, or from a kernel that lives for one call. Passes share buffers and hand results on
 * through them, so their order and the barrier after each dispatch matter.
 */
#include "backends/vulkan/turbid/turbid_field_kernels.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_buffers.h"
#include "backends/vulkan/shaders/shared/turbid_kernel_records.h"
#include "backends/vulkan/turbid/turbid_kernel.h"
#include "core/device/turbid_field_sort.h"

namespace orvik::vulkan {

namespace {

// Host-coherent memory lets the host write and read these buffers directly, without a staging
// copy.
Buffer scratch_buffer(const VulkanContext& context, VkDeviceSize bytes) {
    return Buffer(context, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostCoherentMemory);
}

template <class T>
Buffer uploaded_table(const VulkanContext& context, std::span<const T> rows) {
    // A table the kernel does not read still needs a Buffer with content.
    const VkDeviceSize bytes = std::max<VkDeviceSize>(rows.size_bytes(), sizeof(T));
    Buffer buffer = scratch_buffer(context, bytes);
    // The staging bytes cover the padded size, so an empty table uploads one zero element instead
    // of undefined memory. With floats, 7 rows give 28 bytes and 0 rows give 4. The copy is
    // skipped for an empty span, whose data pointer may be null.
    std::vector<uint8_t> zero(bytes, 0);
    if (!rows.empty()) std::memcpy(zero.data(), rows.data(), rows.size_bytes());
    buffer.upload(zero.data(), bytes, 0);
    return buffer;
}

// The result is clamped to one group, so a plan built for zero invocations still records a valid,
// non-empty dispatch.
uint32_t groups_for(uint64_t invocations) {
    return std::max<uint32_t>(1, workgroup_count(invocations, TURBID_KERNEL_GROUP));
}

// Orders one dispatch before the next and makes its writes visible to it. The host stage is
// included because the status, ranges, cells and bins are read back after a submission, and the
// last dispatch has no later barrier to do this.
void memory_barrier(VkCommandBuffer command_buffer) {
    record_memory_barrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                          VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT);
}

// Failure callback handed to the helpers that create Vulkan objects. It never returns, so their
// callers need no result check; just the step name reaches the message.
[[noreturn]] void field_step_failed(const char* step, const char*, VkResult) {
    throw std::runtime_error(std::string("Vulkan Turbid field: ") + step + " failed");
}

// Plain copies of handles with no ownership. Either the handle table or a VulkanTurbidKernel must
// outlive every use of them.
struct FieldProgram {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

// The scene's program, kept in its handle table from first_slot, or without
// a table one made for this call and destroyed with `owned`.
FieldProgram field_program(const VulkanContext& context, PipelineHandleTable* handles, size_t first_slot,
                           const std::string& path, const std::string& name, uint32_t bindings, uint32_t push_bytes,
                           VulkanTurbidKernel& owned) {
    if (handles != nullptr) {
        ensure_pinned_turbid_pipeline(context, *handles, first_slot, path, name, bindings, push_bytes,
                                      &field_step_failed);
        // The three slots follow one fixed order: set layout, pipeline layout, pipeline. Starting
        // from slot 63, for example, they are 63, 64 and 65.
        return {handles->set_layout(first_slot), handles->pipeline_layout(first_slot + 1),
                handles->pipeline(first_slot + 2)};
    }
    owned.device = context.device();
    // The layouts are written straight into `owned`, so it already holds them if loading the
    // artifact or creating the pipeline throws.
    create_turbid_layouts(context, bindings, push_bytes, owned.set_layout, owned.pipeline_layout, &field_step_failed);
    const std::vector<uint32_t> words = load_resident_turbid_artifact(path, name, resident_turbid_artifact_pin(name));
    owned.pipeline = create_turbid_pipeline(context, words, bindings, push_bytes, &field_step_failed);
    return {owned.set_layout, owned.pipeline_layout, owned.pipeline};
}

// A call of a field program (the scene's, or one made for the call) with a
// descriptor set of its own over `buffers`, bound in order from 0.
struct FieldCall {
    // Declaration order matters here. `owned` must be constructed before `kernel`, whose
    // initializer fills it, and `pool` is destroyed before `owned`, so the descriptor pool goes
    // before the layout its set was made from.
    VulkanTurbidKernel owned;
    FieldProgram kernel;
    TurbidCallPool pool;
    VkDescriptorSet set = VK_NULL_HANDLE;

    FieldCall(const VulkanContext& context, PipelineHandleTable* handles, size_t first_slot, const std::string& path,
              const std::string& name, uint32_t bindings, uint32_t push_bytes,
              const std::vector<const Buffer*>& buffers)
        : kernel(field_program(context, handles, first_slot, path, name, bindings, push_bytes, owned)),
          pool(context.device()) {
        // The set is allocated from this object's pool and is valid only as long as the FieldCall,
        // which must therefore stay alive until the submissions that use it are done.
        set = create_turbid_descriptor_set(context, bindings, kernel.set_layout, pool.pool, &field_step_failed);
        write_storage_buffers(context.device(), set, buffers);
    }
};

template <class T>
std::vector<T> downloaded(const Buffer& buffer, size_t count) {
    // T is filled as raw bytes, so its layout must match the device record exactly. A count of
    // zero gives an empty vector without touching the buffer.
    std::vector<T> rows(count);
    if (count != 0) buffer.download(rows.data(), sizeof(T) * count, 0);
    return rows;
}

}  // namespace

void check_turbid_field_assembly(std::span<const uint64_t> offsets, uint64_t sample_count, uint64_t owner_count,
                                 uint64_t cell_capacity) {
    // The size test comes before front() and back(), so neither is called on an empty span. Two
    // owners with five samples pass with offsets {0, 3, 5}; {0, 3} fails on its length.
    if (owner_count == 0 || sample_count == 0 || offsets.size() != owner_count + 1 || offsets.front() != 0 ||
        offsets.back() != sample_count) {
        throw std::invalid_argument("Vulkan Turbid field owner topology contract is inconsistent");
    }
    // At the limit, 134217727 cells x 32 bins is 4294967264, which still fits a 32-bit index; one
    // more cell gives 4294967296, which does not.
    if (cell_capacity > kTurbidFieldMaxCellCapacity) {
        throw std::overflow_error("Vulkan Turbid field reduction dispatch product overflow");
    }
}

// Expects offsets that have passed check_turbid_field_assembly. One push block is edited as the
// plan grows and copied into each entry, so a field keeps its last value until it is set again.
// The owner pass must remain the last entry, because the fill is planned from it.
std::vector<TurbidFieldDispatch> plan_turbid_field_topology(const TurbidFieldAssemblyInput& input) {
    const uint32_t samples = input.sample_count;
    TurbidFieldAssemblePushConstants push{};
    push.sample_count = samples;
    push.owner_count = input.owner_count;
    push.cell_capacity = input.cell_capacity;
    for (int k = 0; k < 3; ++k) push.selector[k] = input.selectors[k];
    push.max_samples_per_leaf = input.max_samples_per_leaf;
    std::vector<TurbidFieldDispatch> plan;
    const auto add = [&](uint32_t pass, uint64_t invocations) {
        push.pass = pass;
        plan.push_back({push, groups_for(invocations)});
    };
    add(TURBID_FIELD_PASS_KEYS, samples);
    for (uint32_t owner = 0; owner < input.owner_count; ++owner) {
        const uint64_t first = input.host_owner_offsets[owner];
        const auto n = static_cast<uint32_t>(input.host_owner_offsets[owner + 1] - first);
        // An owner with no sample or one sample is already in order and needs no sort dispatch.
        if (n < 2) continue;
        push.owner_or_ping_pong = owner;
        push.owner_first_sample = static_cast<uint32_t>(first);
        push.owner_sample_count = n;
        // Each sort step works on the output of the one before, so every step gets its own
        // dispatch, and with it a barrier, instead of sharing one.
        for_each_turbid_field_sort_step(n, [&](uint32_t step) {
            push.step_or_distance = step;
            add(TURBID_FIELD_PASS_SORT, turbid_field_sort_pairs(n));
        });
    }
    add(TURBID_FIELD_PASS_CLASSIFY, samples);
    uint32_t ping_pong = 0;
    // The distance doubles until it reaches the sample count: five samples take passes at 1, 2 and
    // 4, one sample takes none. It is 64 bits wide because a 32-bit value would wrap to 0 after
    // 2^31 and the loop would never end for larger counts.
    for (uint64_t distance = 1; distance < samples; distance *= 2) {
        push.owner_or_ping_pong = ping_pong;
        push.step_or_distance = static_cast<uint32_t>(distance);
        add(TURBID_FIELD_PASS_SCAN, samples);
        ping_pong ^= 1u;
    }
    // Passes on the parity after the last flip, so that the owner pass and the fill passes copied
    // from it know which side holds the final scan. Three passes leave 1, none leave 0.
    push.owner_or_ping_pong = ping_pong;
    add(TURBID_FIELD_PASS_OWNERS, input.owner_count);
    return plan;
}

// Copying the owner pass's block also carries over the sample count, owner count, capacity,
// selectors and leaf cap; just the pass number changes between these dispatches.
std::vector<TurbidFieldDispatch> plan_turbid_field_fill(const TurbidFieldDispatch& owners, uint32_t cells) {
    // The cell pass reads the scan's final word from the owner pass's block.
    TurbidFieldAssemblePushConstants push = owners.push;
    std::vector<TurbidFieldDispatch> plan;
    const auto add = [&](uint32_t pass, uint64_t invocations) {
        push.pass = pass;
        plan.push_back({push, groups_for(invocations)});
    };
    // Widened before the multiplication so that the count cannot wrap. Three used cells give 96
    // bins to clear and fill.
    const uint64_t bins = uint64_t{cells} * turbid::kTurbidFieldBinCount;
    add(TURBID_FIELD_PASS_CLEAR, bins);
    add(TURBID_FIELD_PASS_OWNERS, push.owner_count);
    add(TURBID_FIELD_PASS_CELLS, push.sample_count);
    add(TURBID_FIELD_PASS_BINS, bins);
    return plan;
}

// The checks run from coarse to fine. Status comes first because a refused topology arrives with
// empty vectors, and the ranges must be proven before they are used to index the cells.
TurbidFieldAssembly finish_turbid_field_assembly(const TurbidFieldDeviceTopology& device, uint32_t capacity) {
    const TurbidFieldStatusRecord& status = device.status;
    if (status.status == TURBID_FIELD_STATUS_LEAF_CAP) {
        throw std::invalid_argument("Vulkan Turbid field depth cannot satisfy its leaf sample cap");
    }
    if (status.status != TURBID_FIELD_STATUS_OK) {
        throw std::invalid_argument("Vulkan Turbid field hard budget cannot hold adaptive topology");
    }
    // The assembly skips the fill when the count is over capacity, and this check then turns that
    // case into an error.
    if (status.cells_used > capacity) {
        throw std::runtime_error("Vulkan Turbid field device count exceeded its shared capacity");
    }
    for (const TurbidFieldOwnerRange& r : device.owner_ranges) {
        // Subtracting from the capacity avoids overflow and is valid because first_cell was
        // compared with it just before. With capacity 10 and first cell 8, a reservation of 3
        // fails since only 2 remain. The last test keeps the used cells within what was
        // downloaded.
        if (r.used_cells > r.reserved_cells || r.first_cell > capacity || r.reserved_cells > capacity - r.first_cell ||
            uint64_t{r.first_cell} + r.used_cells > device.cells.size()) {
            throw std::runtime_error("Vulkan Turbid field produced an invalid owner cell range");
        }
    }

    TurbidFieldAssembly result;
    result.cell_capacity = capacity;
    result.classify_invocation_count = status.classify_invocations;
    result.scan_invocation_count = status.scan_invocations;
    result.fill_invocation_count = status.fill_invocations;
    // The fallback count and probe are the host build's, over a field that
    // carries the device's bin weights for the walk.
    turbid::TurbidField field;
    // Starts with 0 and gains one end per owner, giving owners + 1 entries; an owner without cells
    // repeats the previous offset.
    field.owner_cell_offsets.push_back(0);
    // Maps a device cell index to its place in the packed host vector. Owners may reserve more
    // cells than they use, so the two differ: if owner 0 uses cells 0 and 1 and owner 1 starts at
    // 5, device cell 5 becomes host cell 2.
    std::unordered_map<uint32_t, uint32_t> host_index;
    std::vector<uint32_t> device_index;
    for (uint32_t owner = 0; owner < device.owner_ranges.size(); ++owner) {
        const TurbidFieldOwnerRange& range = device.owner_ranges[owner];
        // The first cell of a range is the owner's root. This stays a device index, unlike the
        // parent links, which are rewritten to host indices below.
        result.root_cells.push_back(range.first_cell);
        for (uint32_t k = 0; k < range.used_cells; ++k) {
            const uint32_t d = range.first_cell + k;
            const backend::DeviceTurbidFieldCell& c = device.cells.at(d);
            // A cell must name the owner whose range it lies in. This catches overlapping ranges
            // and cells that the fill did not write properly.
            if (c.owner != owner || c.sample_count == 0xFFFFFFFFu || c.depth > turbid::kTurbidFieldMaxDepth) {
                throw std::runtime_error("Vulkan Turbid field produced invalid cell metadata");
            }
            turbid::TurbidFieldCell cell;
            // The 64-bit path travels as two 32-bit words, so low 5 and high 1 give 4294967301.
            // The key is recomputed here from the path and depth.
            cell.path = uint64_t{c.path_low} | (uint64_t{c.path_high} << 32);
            cell.key = turbid::turbid_field_cell_key(cell.path, c.depth);
            // Still a device index at this point; the loop over all cells below translates it once
            // the map is complete.
            cell.parent = c.parent;
            cell.owner = owner;
            cell.depth = c.depth;
            cell.sample_count = c.sample_count;
            for (uint32_t l = 0; l < turbid::kTurbidFieldBinCount; ++l) {
                // Bins are laid out cell by cell in device order, so the index uses `d`, not the
                // host position: cell 5, bin 3 is row 163 with 32 bins per cell.
                cell.bins[l].weight = device.bins.at(uint64_t{d} * turbid::kTurbidFieldBinCount + l).values[0];
            }
            host_index[d] = static_cast<uint32_t>(field.cells.size());
            device_index.push_back(d);
            field.cells.push_back(cell);
        }
        field.owner_cell_offsets.push_back(field.cells.size());
    }
    // Runs after every cell has been added, so a parent may stand before or after its child in
    // device order.
    for (turbid::TurbidFieldCell& cell : field.cells) {
        if (cell.parent == turbid::kTurbidFieldNoParent) continue;
        const auto parent = host_index.find(cell.parent);
        if (cell.parent >= capacity || parent == host_index.end()) {
            throw std::runtime_error("Vulkan Turbid field produced an invalid parent index");
        }
        cell.parent = parent->second;
        // Being named as a parent is what marks a cell as an inner one.
        field.cells[parent->second].leaf = 0;
    }
    // Must follow the parent pass, or inner cells would count as leaves. A root of 9 samples with
    // children of 5 and 4 should give 5, not 9.
    for (const turbid::TurbidFieldCell& cell : field.cells) {
        if (cell.leaf) result.max_leaf_samples = std::max(result.max_leaf_samples, cell.sample_count);
    }
    field.owner_bounds.resize(device.bounds.size());
    for (size_t i = 0; i < device.bounds.size(); ++i) {
        std::copy_n(device.bounds[i].min, 3, field.owner_bounds[i].min);
        std::copy_n(device.bounds[i].max, 3, field.owner_bounds[i].max);
    }
    // Needs the leaf flags, host parent links, owner bounds and bin weights in place, and leaves
    // its count and probe in `field`, from where they are copied out.
    turbid::count_ancestor_fallbacks(field);
    result.ancestor_fallback_count = field.ancestor_fallback_count;
    result.fallback_probe_position = field.fallback_probe_position;
    result.fallback_probe_normal = field.fallback_probe_normal;
    // The host keeps the tree; the bins stay on the device.
    for (turbid::TurbidFieldCell& cell : field.cells) cell.bins = {};
    result.cells = std::move(field.cells);
    result.owner_cell_offsets = std::move(field.owner_cell_offsets);
    return result;
}

TurbidFieldAssembly assemble_turbid_field_bins(VulkanContext& context, const std::string& path,
                                               const TurbidFieldAssemblyInput& input, PipelineHandleTable* handles) {
    const uint32_t samples = input.sample_count;
    const uint32_t owners = input.owner_count;
    // Checked before any buffer is made, since the sizes below and the offsets read by the plan
    // depend on these counts.
    check_turbid_field_assembly(input.host_owner_offsets, samples, owners, input.cell_capacity);
    // Two buffers of one 32-bit word per sample, between which the doubling scan can alternate.
    Buffer scratch_a = scratch_buffer(context, 4 * VkDeviceSize{std::max<uint32_t>(samples, 1)});
    Buffer scratch_b = scratch_buffer(context, 4 * VkDeviceSize{std::max<uint32_t>(samples, 1)});
    // The size must match exactly, because one range record per owner is downloaded from it later.
    if (input.owner_ranges->size != VkDeviceSize{owners} * sizeof(TurbidFieldOwnerRange)) {
        throw std::invalid_argument("Vulkan Turbid field owner-range buffer has the wrong size");
    }
    const TurbidFieldStatusRecord zero{};
    Buffer status = scratch_buffer(context, sizeof(TurbidFieldStatusRecord));
    // New device memory has undefined content, so the status and its counters are zeroed before
    // the first pass.
    status.upload(&zero, sizeof zero, 0);
    Buffer per_sample = scratch_buffer(context, 12 * VkDeviceSize{samples});

    // The position in this list is the binding number, from 0 for the samples to 10 for the
    // per-sample scratch. Reordering it without changing the shader would bind the wrong buffers.
    const FieldCall call(context, handles, kTurbidFieldAssembleSetLayoutSlot, path, "turbid_field_assemble",
                         TURBID_FIELD_ASSEMBLE_BINDING_COUNT, sizeof(TurbidFieldAssemblePushConstants),
                         {input.samples, input.state_values, input.owner_offsets, input.cells, input.bounds, input.bins,
                          &scratch_a, &scratch_b, input.owner_ranges, &status, &per_sample});
    const FieldProgram& kernel = call.kernel;
    const VkDescriptorSet set = call.set;
    const auto submit = [&](const std::vector<TurbidFieldDispatch>& plan) {
        context.immediate_submit([&](VkCommandBuffer command_buffer) {
            for (const TurbidFieldDispatch& dispatch : plan) {
                record_dispatch(command_buffer, kernel.pipeline, kernel.layout, set, &dispatch.push,
                                sizeof dispatch.push, dispatch_grid(dispatch.workgroups));
                memory_barrier(command_buffer);
            }
        });
    };
    const std::vector<TurbidFieldDispatch> topology = plan_turbid_field_topology(input);
    // This has to be a submission of its own: the host must read the used cell count before it can
    // size the fill.
    submit(topology);

    TurbidFieldDeviceTopology device;
    status.download(&device.status, sizeof device.status, 0);
    // A refused topology fills nothing: its status is the answer.
    if (device.status.status == TURBID_FIELD_STATUS_OK && device.status.cells_used <= input.cell_capacity) {
        const uint32_t used = device.status.cells_used;
        // back() is the owner pass, whose push block holds the final scan parity.
        submit(plan_turbid_field_fill(topology.back(), used));
        // Read again so that the result carries the counters as they stand after the fill.
        status.download(&device.status, sizeof device.status, 0);
        device.owner_ranges = downloaded<TurbidFieldOwnerRange>(*input.owner_ranges, owners);
        // Just the used cells and their bins are downloaded, not the whole capacity.
        device.cells = downloaded<backend::DeviceTurbidFieldCell>(*input.cells, used);
        device.bins =
            downloaded<backend::DeviceTurbidFieldBin>(*input.bins, uint64_t{used} * turbid::kTurbidFieldBinCount);
        device.bounds = downloaded<backend::DeviceTurbidFieldBounds>(*input.bounds, owners);
    }
    return finish_turbid_field_assembly(device, input.cell_capacity);
}

void assemble_turbid_observation_source(VulkanContext& context, const std::string& path,
                                        const TurbidObservationSourceInput& input, PipelineHandleTable* handles) {
    const auto bands = static_cast<uint32_t>(input.wavelengths.size());
    // Kind 0 is refused here, kind 1 takes the emissivity branch, and every other value takes the
    // matrix branch.
    if (input.source_kind == 0 || bands == 0 || input.sample_count == 0 || input.cell_count == 0) {
        throw std::invalid_argument("invalid Vulkan Turbid observation source");
    }
    std::vector<float> table_a;
    std::vector<float> table_b;
    const auto excitation = static_cast<uint32_t>(input.excitation.size());
    if (input.source_kind == 1) {
        if (input.emissivity.size() != 1 && input.emissivity.size() != bands) {
            throw std::invalid_argument("invalid Vulkan thermal emissivity");
        }
        // A single emissivity is repeated for each band, so 0.95 with three bands becomes three
        // entries and the kernel can index by band in both cases.
        for (uint32_t l = 0; l < bands; ++l) table_a.push_back(input.emissivity[input.emissivity.size() == 1 ? 0 : l]);
        table_b.push_back(0.0f);
    } else {
        // Both matrices hold one value per pair of band and excitation wavelength: 4 bands and 3
        // excitations need 12 entries in each.
        const uint64_t entries = uint64_t{bands} * excitation;
        if (excitation == 0 || input.forward.size() != entries || input.backward.size() != entries) {
            throw std::invalid_argument("invalid Vulkan SIF source matrices");
        }
        table_a.assign(input.forward.begin(), input.forward.end());
        table_b.assign(input.backward.begin(), input.backward.end());
    }
    Buffer wavelengths = uploaded_table(context, input.wavelengths);
    Buffer a = uploaded_table(context, std::span<const float>(table_a));
    Buffer b = uploaded_table(context, std::span<const float>(table_b));
    // One float per cell, band and bin, so 10 cells with 4 bands make 1280 values, or 5120 bytes,
    // in each of front and back. The caller's buffers must be at least that large.
    const uint64_t values = uint64_t{input.cell_count} * bands * turbid::kTurbidFieldBinCount;
    if (values > std::numeric_limits<uint32_t>::max()) {
        throw std::overflow_error("Vulkan Turbid observation source dispatch overflow");
    }
    // The leaves add into the tables.
    std::vector<float> zero(values, 0.0f);
    input.front->upload(zero.data(), 4 * values, 0);
    input.back->upload(zero.data(), 4 * values, 0);

    // As in the assembly, list position is binding number: the inputs and uploaded tables take 0
    // to 10, front is 11 and back is 12.
    const FieldCall call(
        context, handles, kTurbidObservationSourceSetLayoutSlot, path, "turbid_observation_source",
        TURBID_OBSERVATION_SOURCE_BINDING_COUNT, sizeof(TurbidObservationSourcePushConstants),
        {input.samples, input.state_values, input.state_direct, input.state_diffuse, input.owner_offsets, input.cells,
         input.bounds, input.bins, &wavelengths, &a, &b, input.front, input.back});
    const FieldProgram& kernel = call.kernel;
    const VkDescriptorSet set = call.set;
    // Filled by position, so this list has to follow the field order of the shared record.
    TurbidObservationSourcePushConstants push{
        0, input.source_kind, input.sample_count, input.cell_count, bands, excitation, 0, input.scalar};
    const DispatchGrid grid = dispatch_grid(groups_for(values));
    context.immediate_submit([&](VkCommandBuffer command_buffer) {
        record_dispatch(command_buffer, kernel.pipeline, kernel.layout, set, &push, sizeof push, grid);
        memory_barrier(command_buffer);
        // Walks the levels upwards from kTurbidFieldMaxDepth - 1 to 0; a maximum of 3 would give
        // 2, 1, 0. The barrier after each step lets a level see what the deeper one wrote.
        // Decrementing inside the test keeps the unsigned counter from wrapping within the body.
        for (uint32_t level = turbid::kTurbidFieldMaxDepth; level-- > 0;) {
            TurbidObservationSourcePushConstants step = push;
            step.pass = 1;
            step.level = level;
            record_dispatch(command_buffer, kernel.pipeline, kernel.layout, set, &step, sizeof step, grid);
            memory_barrier(command_buffer);
        }
    });
}

namespace {

// Results keep the order of `points`. The descriptor set is written once and reused throughout,
// since just the push constants differ from point to point.
std::vector<TurbidFieldDeviceLookup> run_lookups(VulkanContext& context, const FieldProgram& program,
                                                 const Buffer& cells, const Buffer& bounds, const Buffer& bins,
                                                 uint32_t owner_count, uint32_t cell_count, uint8_t value_kind,
                                                 std::span<const TurbidFieldLookupPoint> points) {
    std::vector<TurbidFieldDeviceLookup> found(points.size());
    // Without this return the batch size would be 0, giving an empty record buffer.
    if (points.empty()) return found;
    constexpr VkDeviceSize kRecord = sizeof(TurbidFieldDeviceLookup);
    // The program writes its one record; a copy after each dispatch keeps it.
    Buffer output(context, kRecord, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                  kHostCoherentMemory);
    // Sized to the smaller of the two, so a single point does not allocate the full batch. 10000
    // points run as 4096, 4096 and 1808.
    const size_t batch = std::min(points.size(), kTurbidFieldLookupsPerSubmission);
    Buffer records(context, kRecord * batch, VK_BUFFER_USAGE_TRANSFER_DST_BIT, kHostCoherentMemory);
    TurbidCallPool pool(context.device());
    const VkDescriptorSet set = create_turbid_descriptor_set(context, TURBID_FIELD_LOOKUP_BINDING_COUNT,
                                                             program.set_layout, pool.pool, &field_step_failed);
    write_storage_buffers(context.device(), set, {&cells, &bounds, &bins, &output});
    TurbidFieldLookupPushConstants push{};
    push.owner_count = owner_count;
    push.cell_count = cell_count;
    push.value_kind = value_kind;
    for (size_t first = 0; first < points.size(); first += batch) {
        const size_t n = std::min(batch, points.size() - first);
        context.immediate_submit([&](VkCommandBuffer cmd) {
            for (size_t k = 0; k < n; ++k) {
                const TurbidFieldLookupPoint& point = points[first + k];
                // Editing the one push block between dispatches works because push constants are
                // stored in the command buffer as they are recorded.
                std::copy(point.position.begin(), point.position.end(), push.position);
                std::copy(point.normal.begin(), point.normal.end(), push.normal);
                push.owner = point.owner;
                // The previous copy has read the record before it is written again.
                if (k != 0)
                    record_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                          0);
                record_dispatch(cmd, program.pipeline, program.layout, set, &push, sizeof push, dispatch_grid(1));
                // The copy must see the record this dispatch just wrote, which takes a real memory
                // dependency, unlike the barrier above.
                record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
                // The source offset stays 0, while the destination advances by one record per
                // point within the batch.
                const VkBufferCopy copy{0, kRecord * k, kRecord};
                vkCmdCopyBuffer(cmd, output.buffer, records.buffer, 1, &copy);
            }
            record_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                  VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
        });
        // Must happen before the next batch, which writes into the same record buffer from its
        // start.
        records.download(found.data() + first, kRecord * n, 0);
    }
    return found;
}

}  // namespace

turbid::TurbidFieldLookupResult turbid_field_lookup_result(const TurbidFieldDeviceLookup& found) {
    if (found.found == 0) {
        throw std::invalid_argument("Turbid field lookup has no populated spatial/orientation ancestor");
    }
    return {found.value, found.matched_depth, found.fallback_depth};
}

turbid::TurbidFieldLookupResult lookup_turbid_field(VulkanContext& context, const std::string& path,
                                                    const Buffer& cells, const Buffer& bounds, const Buffer& bins,
                                                    uint32_t owner_count, uint32_t cell_count, uint32_t owner,
                                                    const std::array<float, 3>& position,
                                                    const std::array<float, 3>& normal, uint8_t value_kind) {
    // Lives until the function returns and so outlasts the lookup, which works on plain copies of
    // its handles. With no table passed, the slot argument 0 is not used.
    VulkanTurbidKernel owned;
    const FieldProgram program =
        field_program(context, nullptr, 0, path, "turbid_field_lookup", TURBID_FIELD_LOOKUP_BINDING_COUNT,
                      sizeof(TurbidFieldLookupPushConstants), owned);
    const TurbidFieldLookupPoint point{owner, position, normal};
    return turbid_field_lookup_result(
        run_lookups(context, program, cells, bounds, bins, owner_count, cell_count, value_kind, {&point, 1})[0]);
}

void ensure_turbid_field_lookup_pipeline(const VulkanContext& context, PipelineHandleTable& handles,
                                         const std::string& path) {
    // The helper gets only the first slot, while run_turbid_field_lookups reads all three by name.
    // This keeps the two numberings in step if a slot is moved.
    static_assert(kTurbidFieldLookupPipelineLayoutSlot == kTurbidFieldLookupSetLayoutSlot + 1 &&
                  kTurbidFieldLookupPipelineSlot == kTurbidFieldLookupSetLayoutSlot + 2);
    ensure_pinned_turbid_pipeline(context, handles, kTurbidFieldLookupSetLayoutSlot, path, "turbid_field_lookup",
                                  TURBID_FIELD_LOOKUP_BINDING_COUNT, sizeof(TurbidFieldLookupPushConstants),
                                  &field_step_failed);
}

std::vector<TurbidFieldDeviceLookup> run_turbid_field_lookups(VulkanContext& context,
                                                              const PipelineHandleTable& handles, const Buffer& cells,
                                                              const Buffer& bounds, const Buffer& bins,
                                                              uint32_t owner_count, uint32_t cell_count,
                                                              uint8_t value_kind,
                                                              std::span<const TurbidFieldLookupPoint> points) {
    // The table is const here, so a missing program cannot be made:
    // ensure_turbid_field_lookup_pipeline has to run on it first.
    const FieldProgram program{handles.set_layout(kTurbidFieldLookupSetLayoutSlot),
                               handles.pipeline_layout(kTurbidFieldLookupPipelineLayoutSlot),
                               handles.pipeline(kTurbidFieldLookupPipelineSlot)};
    return run_lookups(context, program, cells, bounds, bins, owner_count, cell_count, value_kind, points);
}

}  // namespace orvik::vulkan
