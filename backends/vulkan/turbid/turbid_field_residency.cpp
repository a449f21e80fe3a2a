// The field commit and field views of VulkanSceneManager: a changed field
// gets its capacity planned inside its hard budget, its Buffers, its tree
// and bins assembled on the device (and its observation source), and its
// instance map; the staged registry and the new field-buffer table are then
// installed together, or nothing is.
#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/turbid/turbid_field_kernels.h"
#include "turbid/device_field_records.h"
#include "turbid/scene_relations.h"

namespace orvik::vulkan {

namespace {

constexpr const char* kNoDeviceBuffers =
    "Resident Vulkan TurbidField has no device buffers. No fallback was performed.";
// The plan charges this literal while commit_turbid_fields allocates by sizeof, so a change to the
// cell or bin record, or to the bin count, must change it too. Otherwise the buffers no longer
// match the budget they were planned for.
constexpr uint64_t kCellBytes = 1048;  // a 24-byte cell and 32 bins of 32 bytes
// Charged per cell and per band: 2 sides x 32 bins x 4 bytes. Four bands add 1024 bytes, which
// brings a cell from 1048 to 2072.
constexpr uint64_t kSourceBytesPerBand = 256;  // front and back, 32 bins, f32

// The reference points into the resident table, so it must not be held across a commit, which
// swaps that table.
const VulkanTurbidFieldBuffers& field_entry(const VulkanTurbidResidency& resident, uint64_t field_id) {
    const auto entry = resident.field_buffers.find(field_id);
    if (entry == resident.field_buffers.end()) throw std::runtime_error(kNoDeviceBuffers);
    return entry->second;
}

// Where a new entry's Buffers differ from the displaced one's.
bool shares_buffers(const VulkanTurbidFieldBuffers& a, const VulkanTurbidFieldBuffers& b) {
    // Compares pointers, not contents. A carried-over entry is a copy holding the same Buffers,
    // while a rebuilt one has new Buffers even if their data came out equal.
    return a.cells == b.cells && a.bounds == b.bounds && a.bins == b.bins &&
           a.spectral_source_front == b.spectral_source_front && a.spectral_source_back == b.spectral_source_back &&
           a.instance_map == b.instance_map;
}

}  // namespace

// Returns how many cells to reserve, at least one per owner, and hands back the two cost terms so
// the caller can report sizes. With a budget of 1,000,000, 2 owners, 3 instances, 50 samples and
// no bands, fixed_bytes is 4 x (3 + 16) = 76, the budget holds 999,924 / 1048 = 954 cells, the
// topology limit is 502, and the result is 502.
uint64_t plan_turbid_field_cell_capacity(uint64_t budget, uint64_t owners, uint64_t instances, uint64_t samples,
                                         uint32_t bands, uint64_t& bytes_per_cell, uint64_t& fixed_bytes) {
    bytes_per_cell = kCellBytes;
    if (bands != 0) {
        if (uint64_t{bands} * kSourceBytesPerBand > std::numeric_limits<uint64_t>::max() - (kCellBytes + 1)) {
            throw std::overflow_error("Vulkan Turbid observation field capacity overflow");
        }
        bytes_per_cell += uint64_t{bands} * kSourceBytesPerBand;
    }
    // The part that does not grow with the cells: 4 bytes per instance and 32 bytes per owner.
    fixed_bytes = 4 * (instances + 8 * owners);
    // The first test must come first, because the unsigned subtraction would wrap if the fixed
    // part exceeded the budget. Each owner needs a root cell: two owners without instances or
    // bands need 64 + 2 x 1048 = 2160 bytes, and 2159 is refused because only one cell fits.
    if (fixed_bytes > budget || (budget - fixed_bytes) / bytes_per_cell < owners) {
        throw std::invalid_argument("Vulkan Turbid field hard budget cannot hold mandatory roots");
    }
    uint64_t topology = 0;
    // Limits the reservation to ten cells per sample plus one per owner, however large the budget
    // is. The builtins return true when the product or sum does not fit, so a wrapped limit is
    // never used.
    if (__builtin_mul_overflow(samples, uint64_t{10}, &topology) ||
        __builtin_add_overflow(topology, owners, &topology)) {
        throw std::overflow_error("Vulkan Turbid field capacity planning overflow");
    }
    const uint64_t capacity = std::min((budget - fixed_bytes) / bytes_per_cell, topology);
    // The caller narrows the capacity and the cell count to uint32_t for the device. Refusing here
    // keeps that cast from dropping high bits.
    if (capacity > std::numeric_limits<uint32_t>::max()) {
        throw std::overflow_error("Vulkan Turbid field cell capacity exceeds device indexing");
    }
    return capacity;
}

// Builds the stage name for the n-th step of a kind, such as "field_upload:2". Counting starts at
// 1 and runs across all fields of one commit, not per field.
void VulkanSceneManager::turbid_field_checkpoint(std::string_view stage, uint64_t n) {
    check_turbid_commit_failure("field_" + std::string(stage) + ":" + std::to_string(n));
}

// Works on `staged` and local tables until the two swaps at the end, so an exception leaves the
// live registry and buffer table as they were. After success `staged` holds the displaced
// registry. After a failure it may already carry the new topology of some fields.
void VulkanSceneManager::commit_turbid_fields(turbid::TurbidFieldRegistry& staged) {
    require_unpinned();
    VulkanTurbidResidency& resident = turbid_residency_;
    const turbid::TurbidSceneTables& live = turbid_tables();
    const std::vector<uint64_t> ids = staged.field_ids();
    // Buffers of this commit, counted freed when it fails.
    uint64_t created = 0;
    try {
        uint64_t allocation = 0;
        uint64_t upload = 0;
        // The checkpoint precedes the allocation and the counters follow it, so a step that throws
        // is not counted. `created` repeats the count for this commit alone, which lets the
        // handler balance it.
        const auto make_buffer = [&](VkDeviceSize bytes) {
            turbid_field_checkpoint("allocation", ++allocation);
            std::shared_ptr<Buffer> b = make_resident_turbid_buffer(*context_, bytes);
            ++created;
            ++resident.field_counters.allocation_count;
            return b;
        };
        const auto upload_to = [&](Buffer& b, const void* data, VkDeviceSize bytes) {
            turbid_field_checkpoint("upload", ++upload);
            b.upload(data, bytes, 0);
            ++resident.field_counters.upload_count;
        };
        // Owns the rebuilt entries until they are installed. If the commit throws, unwinding
        // releases them.
        VulkanTurbidFieldTable fresh;
        for (const uint64_t id : ids) {
            // A staged field is resolved against the live domains and states. Unchanged fields
            // pass through this as well, before they are skipped below.
            const turbid::TurbidField& field =
                staged.resolve(turbid::turbid_field_token_of(staged.find(id)), live.domains, live.states);
            // An equal revision means the resident Buffers still describe the field, and the
            // second loop carries them over. Any other revision rebuilds the whole entry; no
            // Buffer of the old one is reused.
            if (const auto kept = resident.field_buffers.find(id);
                kept != resident.field_buffers.end() && kept->second.field_revision == field.field_revision) {
                continue;
            }
            const auto domain_entry = resident.domain_buffers.find(field.domain_id);
            const auto state_entry = resident.state_buffers.find(field.state.state_id);
            if (domain_entry == resident.domain_buffers.end() || state_entry == resident.state_buffers.end() ||
                state_entry->second.values == nullptr) {
                throw std::runtime_error(
                    "TurbidField requires resident Vulkan domain/state buffers. No fallback was performed.");
            }
            const VulkanTurbidDomainBuffers& domain_buffers = domain_entry->second;
            const VulkanTurbidStateBuffers& state_buffers = state_entry->second;
            // Both spectra must be resident. One alone counts as none.
            const bool spectra = state_buffers.direct_spectrum != nullptr && state_buffers.diffuse_spectrum != nullptr;
            // Refused before any Buffer exists, so that the refusal changes no counter.
            if (field.spectral_source_kind == 2) {
                if (!spectra) {
                    throw std::runtime_error(
                        "Resident Vulkan SIF field requires radiation buffers. No fallback was performed.");
                }
                if (state_buffers.band_count != field.excitation_wavelengths.size()) {
                    throw std::invalid_argument("Turbid SIF source requires matching resident radiation bands");
                }
            }
            // Kept mutable because the cell range of each owner is known only after the assembly
            // and is written into these records then.
            std::vector<backend::DeviceTurbidFieldBounds> bounds = backend::make_device_field_bounds(field);
            const turbid::TurbidDomain& domain = live.domains.find(field.domain_id);
            const turbid::TurbidSamplePool& pool = domain.pool;
            const uint64_t owners = field.owners.size();
            const auto instances = static_cast<uint32_t>(num_instances());
            const bool sourced = field.spectral_source_kind != 0;
            // Zero bands for a field without a spectral source makes the plan charge nothing for
            // source buffers.
            const auto bands = static_cast<uint32_t>(sourced ? field.wavelengths.size() : 0);

            uint64_t bytes_per_cell = 0;
            uint64_t fixed_bytes = 0;
            const uint64_t capacity = plan_turbid_field_cell_capacity(
                field.memory_budget, owners, instances, pool.samples.size(), bands, bytes_per_cell, fixed_bytes);

            VulkanTurbidFieldBuffers entry;
            // Cells and bins are sized for the planned capacity, since the real number of cells is
            // known only once the assembly has run.
            entry.cells = make_buffer(sizeof(backend::DeviceTurbidFieldCell) * capacity);
            entry.bounds = make_buffer(sizeof(backend::DeviceTurbidFieldBounds) * owners);
            entry.bins = make_buffer(sizeof(backend::DeviceTurbidFieldBin) * turbid::kTurbidFieldBinCount * capacity);
            // Scratch of the assembly: neither checkpointed nor counted.
            Buffer ranges(*context_, sizeof(TurbidFieldOwnerRange) * owners, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                          kHostCoherentMemory);
            upload_to(*entry.bounds, bounds.data(), entry.bounds->size);
            // The scratch buffer bypasses make_buffer, but its zero fill goes through upload_to
            // and so takes an upload number and raises upload_count.
            const std::vector<TurbidFieldOwnerRange> zero_ranges(owners);
            upload_to(ranges, zero_ranges.data(), ranges.size);

            check_turbid_commit_failure("field_assembly");
            // The input borrows raw pointers. The entry, the resident tables and the local scratch
            // buffer keep the Buffers alive through the call.
            TurbidFieldAssemblyInput input;
            input.samples = domain_buffers.samples.get();
            input.state_values = state_buffers.values.get();
            input.owner_offsets = domain_buffers.owner_offsets.get();
            input.cells = entry.cells.get();
            input.bounds = entry.bounds.get();
            input.bins = entry.bins.get();
            input.owner_ranges = &ranges;
            input.host_owner_offsets = pool.owner_offsets;
            input.sample_count = static_cast<uint32_t>(pool.samples.size());
            input.owner_count = static_cast<uint32_t>(owners);
            input.cell_capacity = static_cast<uint32_t>(capacity);
            input.max_samples_per_leaf = pool.descriptor.max_samples_per_leaf_cell;
            input.selectors = {field.channels.source, field.channels.direct, field.channels.diffuse};
            // sample_count was narrowed above, but the input is not used before this test, so a
            // truncated count never reaches the assembly.
            if (pool.samples.size() > std::numeric_limits<uint32_t>::max()) {
                throw std::invalid_argument("Vulkan Turbid field owner topology contract is inconsistent");
            }
            TurbidFieldAssembly assembly = assemble_turbid_field_bins(
                *context_, program_path(trace_shader_, "turbid_field_assemble.spv"), input, &pipeline_handles_);
            // Owner j covers the half-open range from offset j to offset j + 1, so the offsets
            // need one more element than there are owners. Offsets 0, 5, 9 give owner 1 the cells
            // 5 to 8.
            for (uint64_t j = 0; j < owners; ++j) {
                bounds[j].first_cell = static_cast<float>(assembly.owner_cell_offsets[j]);
                bounds[j].end_cell = static_cast<float>(assembly.owner_cell_offsets[j + 1]);
            }
            // Replaces the first upload, which lacked the cell ranges, and must precede the
            // observation source pass, which is given this buffer. It bypasses upload_to, so it
            // has no checkpoint and is not counted.
            entry.bounds->upload(bounds.data(), entry.bounds->size, 0);
            const auto cells = static_cast<uint32_t>(assembly.cells.size());

            if (sourced) {
                uint64_t elements = 0;
                // Each side is sized by capacity, matching what the plan charged. 502 cells and 4
                // bands give 502 x 32 x 4 = 64,256 floats, or 257,024 bytes per side, and both
                // sides together make 502 x 1024 bytes.
                if (__builtin_mul_overflow(capacity * turbid::kTurbidFieldBinCount, uint64_t{bands}, &elements) ||
                    elements > std::numeric_limits<size_t>::max() / sizeof(float)) {
                    throw std::invalid_argument("Vulkan Turbid observation field size overflows size_t");
                }
                entry.spectral_source_front = make_buffer(sizeof(float) * elements);
                entry.spectral_source_back = make_buffer(sizeof(float) * elements);
                TurbidObservationSourceInput source;
                source.samples = domain_buffers.samples.get();
                source.state_values = state_buffers.values.get();
                // Without both spectra the state values stand in, so neither pointer is null.
                // Source kind 2 never gets here in that case, because it was refused above.
                source.state_direct = spectra ? state_buffers.direct_spectrum.get() : state_buffers.values.get();
                source.state_diffuse = spectra ? state_buffers.diffuse_spectrum.get() : state_buffers.values.get();
                source.owner_offsets = domain_buffers.owner_offsets.get();
                source.cells = entry.cells.get();
                source.bounds = entry.bounds.get();
                source.bins = entry.bins.get();
                source.front = entry.spectral_source_front.get();
                source.back = entry.spectral_source_back.get();
                source.sample_count = input.sample_count;
                // Only the assembled cells are passed on, not the spare capacity behind them.
                source.cell_count = cells;
                source.source_kind = field.spectral_source_kind;
                source.wavelengths = field.wavelengths;
                source.emissivity = field.emissivity;
                source.excitation = field.excitation_wavelengths;
                source.forward = field.forward_sif_matrix;
                source.backward = field.backward_sif_matrix;
                source.scalar = field.static_yield_override;
                assemble_turbid_observation_source(*context_,
                                                   program_path(trace_shader_, "turbid_observation_source.spv"), source,
                                                   &pipeline_handles_);
                entry.spectral_band_count = bands;
            }

            const std::vector<int32_t> map =
                backend::make_field_instance_map(field, live.domains.relations(), instances);
            // Vulkan does not allow a buffer of size zero, so a scene without instances leaves the
            // map null.
            if (instances != 0) {
                entry.instance_map = make_buffer(sizeof(int32_t) * VkDeviceSize{instances});
                upload_to(*entry.instance_map, map.data(), entry.instance_map->size);
            }
            entry.instance_count = instances;

            turbid::TurbidFieldRegistry::DeviceTopology topology;
            // The first figure covers everything reserved, the second only what the assembled
            // cells need. With 76 fixed bytes, 1048 bytes per cell, a capacity of 502 and 60
            // cells, they are 526,172 and 62,956.
            topology.resident_bytes = fixed_bytes + capacity * bytes_per_cell;
            topology.minimum_resident_bytes = fixed_bytes + uint64_t{cells} * bytes_per_cell;
            topology.cells = std::move(assembly.cells);
            topology.owner_cell_offsets = std::move(assembly.owner_cell_offsets);
            topology.max_leaf_samples = assembly.max_leaf_samples;
            topology.ancestor_fallback_count = assembly.ancestor_fallback_count;
            topology.fallback_probe_position = assembly.fallback_probe_position;
            topology.fallback_probe_normal = assembly.fallback_probe_normal;
            topology.classify_invocation_count = assembly.classify_invocation_count;
            topology.scan_invocation_count = assembly.scan_invocation_count;
            topology.fill_invocation_count = assembly.fill_invocation_count;
            // Field members are read above; adopting may move the field.
            entry.field_revision = field.field_revision;
            entry.domain_id = field.domain_id;
            entry.state_id = field.state.state_id;
            staged.adopt_device_topology(id, std::move(topology));

            entry.root_cells = std::move(assembly.root_cells);
            entry.owner_count = static_cast<uint32_t>(owners);
            entry.cell_count = cells;
            ++resident.field_counters.device_assembly_count;
            // A changed field whose id is listed twice fails here instead of silently replacing
            // its first entry.
            if (!fresh.emplace(id, std::move(entry)).second) {
                throw std::invalid_argument("duplicate TurbidField in atomic commit");
            }
        }

        // The new table is built from the staged ids alone, so a field that is no longer staged
        // drops out by not being copied.
        VulkanTurbidFieldTable table;
        uint64_t new_generations = 0;
        for (const uint64_t id : ids) {
            if (const auto made = fresh.find(id); made != fresh.end()) {
                // Generation ids continue from the live counter, which itself moves only after the
                // swap. At a count of 10, two rebuilt fields get 11 and 12, and a failed commit
                // uses up no ids. Carried-over fields keep theirs.
                made->second.buffer_generation_id = resident.field_counters.generation_count + ++new_generations;
                table.emplace(id, std::move(made->second));
                continue;
            }
            const auto kept = resident.field_buffers.find(id);
            // The first loop skips an id only when it found a resident entry, so every id must be
            // in one of the two tables.
            if (kept == resident.field_buffers.end()) {
                throw std::logic_error("TurbidField buffer table lost an unchanged field");
            }
            // Copied rather than moved, so that the live table stays complete if a later step
            // throws.
            table.emplace(id, kept->second);
        }
        // The last places where the commit can be refused. They must stay ahead of the swaps,
        // since the handler does not undo an installed table.
        for (const char* stage : {"field_table_stage", "field_table_replace", "field_removal"}) {
            check_turbid_commit_failure(stage);
        }

        // Nothing below can fail.
        std::swap(resident.field_buffers, table);
        std::swap(mutable_turbid_tables().fields, staged);
        resident.field_counters.generation_count += new_generations;
        ++resident.field_counters.commit_count;
        // `table` now holds the displaced entries. One that is gone or was rebuilt counts its
        // Buffers as freed; one carried over shares them with the live table and counts none.
        for (const auto& [id, old] : table) {
            const auto now = resident.field_buffers.find(id);
            if (now == resident.field_buffers.end() || !shares_buffers(old, now->second)) {
                resident.field_counters.free_count += present_buffers(old);
            }
        }
    } catch (...) {
        // allocation_count is not rolled back. Counting the same Buffers as freed keeps the
        // difference between the two counters unchanged by a failed commit.
        resident.field_counters.free_count += created;
        throw;
    }
}

turbid::TurbidFieldResidencyReport VulkanSceneManager::turbid_field_residency() const {
    return turbid::turbid_field_residency_report(
        turbid_residency_.field_buffers, turbid_tables(), turbid_residency_.field_counters,
        [](const VulkanTurbidFieldBuffers& entry) { return entry.buffer_generation_id; });
}

// Positions and normals hold three floats per row, and results come back in row order. If a row is
// refused, the caller gets the exception and no partial results, although the earlier rows have
// already run on the device and been counted.
std::vector<turbid::TurbidFieldLookupResult> VulkanSceneManager::lookup_resident_turbid_field(
    const turbid::TurbidFieldToken& token, const float* positions, const float* normals, std::size_t rows,
    turbid::TurbidFieldChannel channel, const turbid::TurbidFieldOwnerSelector* selectors) {
    const turbid::TurbidSceneTables& live = turbid_tables();
    const turbid::TurbidField& field = live.fields.resolve(token, live.domains, live.states);
    // The host's checks of the rows in order up to the first refusal; the
    // device answers the rows before it in one pass, and a point it finds
    // nothing for is refused before that row.
    std::vector<TurbidFieldLookupPoint> points;
    points.reserve(rows);
    const VulkanTurbidFieldBuffers* entry = nullptr;
    std::exception_ptr refused;
    try {
        for (std::size_t i = 0; i < rows; ++i) {
            const float* position = positions + 3 * i;
            const float* normal = normals + 3 * i;
            // Selectors are optional as a whole: without the array, each row passes null.
            const std::uint32_t owner = turbid::select_turbid_field_owner(
                field, live.domains, position, selectors != nullptr ? &selectors[i] : nullptr);
            // Looked up inside the loop, so a bad owner selection in the first row is reported
            // before missing buffers, and a call with no rows reports neither.
            entry = &field_entry(turbid_residency_, field.field_id);
            // The host's refusal of a zero or non-finite normal.
            turbid::turbid_field_orientation_bin(normal);
            // The pipeline is requested once, after the first row has passed its host checks. If
            // that fails, no point is stored yet and the error leaves at once.
            if (points.empty()) {
                ensure_turbid_field_lookup_pipeline(*context_, pipeline_handles_,
                                                    program_path(trace_shader_, "turbid_field_lookup.spv"));
            }
            points.push_back({owner, {position[0], position[1], position[2]}, {normal[0], normal[1], normal[2]}});
        }
    } catch (...) {
        // With no earlier row to answer, the refusal goes out directly. If row 3 of 5 is refused,
        // rows 0 to 2 still go to the device and the refusal waits until they are converted.
        if (points.empty()) throw;
        refused = std::current_exception();
    }
    std::vector<turbid::TurbidFieldLookupResult> results;
    if (!points.empty()) {
        // `entry` is not null here, because a point is stored only after its row has set it.
        const std::vector<TurbidFieldDeviceLookup> found =
            run_turbid_field_lookups(*context_, pipeline_handles_, *entry->cells, *entry->bounds, *entry->bins,
                                     entry->owner_count, entry->cell_count, static_cast<uint8_t>(channel), points);
        results.reserve(rows);
        for (const TurbidFieldDeviceLookup& record : found) {
            results.push_back(turbid_field_lookup_result(record));
            // Counted after the conversion, so a record whose conversion throws is not counted.
            ++turbid_residency_.field_counters.device_lookup_count;
        }
    }
    if (refused) std::rethrow_exception(refused);
    return results;
}

// Sums values[0] x values[1] over the 32 bins of each owner's root cell, widening to double before
// the product. It makes one download per owner, and a field without owners gives 0.
double VulkanSceneManager::download_turbid_field_integrated_source(const turbid::TurbidField& field) const {
    const VulkanTurbidFieldBuffers& entry = field_entry(turbid_residency_, field.field_id);
    double sum = 0.0;
    for (uint32_t j = 0; j < entry.owner_count; ++j) {
        // A table that lost a root names it, instead of a library's subscript error.
        if (j >= entry.root_cells.size()) {
            throw std::runtime_error("Resident Vulkan TurbidField " + std::to_string(field.field_id) +
                                     " has no root cell for owner " + std::to_string(j) +
                                     ". No fallback was performed.");
        }
        backend::DeviceTurbidFieldBin bins[turbid::kTurbidFieldBinCount];
        // `sizeof bins` is the size of the whole array, one cell's worth of bins, so the product
        // is the byte offset of the root cell. With 32 bytes per bin, root cell 5 starts at 5 x
        // 1024 = 5120.
        entry.bins->download(bins, sizeof bins, sizeof bins * VkDeviceSize{entry.root_cells[j]});
        for (const backend::DeviceTurbidFieldBin& bin : bins) sum += double(bin.values[0]) * double(bin.values[1]);
    }
    return sum;
}

std::pair<std::vector<float>, std::vector<float>> VulkanSceneManager::download_turbid_field_sources(
    const turbid::TurbidField& field) const {
    // Does not use field_entry, because a field can be resident and still have no spectral source;
    // both cases get the same message here.
    const auto found = turbid_residency_.field_buffers.find(field.field_id);
    if (found == turbid_residency_.field_buffers.end() || found->second.spectral_source_front == nullptr ||
        found->second.spectral_source_back == nullptr || found->second.spectral_band_count == 0) {
        throw std::runtime_error(
            "Resident Vulkan TurbidField has no spectral source buffers. No fallback was performed.");
    }
    const VulkanTurbidFieldBuffers& entry = found->second;
    uint64_t elements = 0;
    // Sized by the assembled cells, not the capacity the buffers were made with, so only the front
    // part of each is read. 60 cells and 4 bands give 60 x 32 x 4 = 7680 floats per side.
    if (__builtin_mul_overflow(uint64_t{entry.cell_count} * turbid::kTurbidFieldBinCount,
                               uint64_t{entry.spectral_band_count}, &elements) ||
        elements > std::numeric_limits<size_t>::max() / sizeof(float)) {
        throw std::invalid_argument("Vulkan Turbid spectral diagnostic size overflows size_t");
    }
    std::vector<float> front(elements), back(elements);
    entry.spectral_source_front->download(front.data(), sizeof(float) * elements, 0);
    entry.spectral_source_back->download(back.data(), sizeof(float) * elements, 0);
    return {std::move(front), std::move(back)};
}

}  // namespace orvik::vulkan
