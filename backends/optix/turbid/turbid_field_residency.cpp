// The field commit and field views of SceneManager: a changed field gets
// its host tree and owner bounds in new device buffers, its bins (and its
// observation source) assembled on the device from the resident domain and
// state, and its instance map; the staged registry and the new field table
// are installed together, or nothing is and what the commit made is freed.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/optix/runtime/checks.h"
#include "backends/optix/scene/device_buffers.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/turbid/turbid_field_kernels.h"
#include "core/checked_size.h"
#include "turbid/device_field_records.h"

namespace orvik::optix {

namespace {

constexpr const char* kNoDeviceBuffers = "Resident OptiX TurbidField has no device buffers. No fallback was performed.";
// One text serves two refusals: a byte count that overflows and one that really passes the field's
// budget.
constexpr const char* kOverBudget = "OptiX Turbid observation field exceeds its hard resident memory budget";

// A zero address stands for a buffer that was never allocated, so an entry without cells or bins
// is refused like a missing id. The result refers into the table and must not be held across a
// commit, which swaps the table and drops the old entries.
const TurbidFieldBuffers& field_entry(const TurbidFieldBufferTable& table, std::uint64_t field_id) {
    const auto entry = table.find(field_id);
    if (entry == table.end() || entry->second.view.cells == 0 || entry->second.view.bins == 0) {
        throw std::runtime_error(kNoDeviceBuffers);
    }
    return entry->second;
}

// Compares addresses only, not counts or revisions. The commit uses it to tell whether an old
// entry still shares its memory with the installed one; a buffer member added to the view must be
// added here too, or a change in it alone would go unnoticed and the old memory would not be
// released.
bool same_buffers(const TurbidFieldDeviceView& a, const TurbidFieldDeviceView& b) {
    return a.cells == b.cells && a.bounds == b.bounds && a.bins == b.bins && a.front_source == b.front_source &&
           a.back_source == b.back_source && a.instance_map == b.instance_map;
}

// A state without spectra has nothing for a SIF source to read: refused as the
// host build refuses a state without a spectrum.
bool state_buffers_band_mismatch(const TurbidStateBuffers& state, const turbid::TurbidField& field) {
    // The state's bands must match the excitation wavelengths, not the field's own output
    // wavelengths: a state of 5 bands against 4 excitation wavelengths counts as a mismatch.
    return state.direct_spectrum == 0 || state.diffuse_spectrum == 0 ||
           state.band_count != field.excitation_wavelengths.size();
}

// Without the overflow test a sum near 2^64 would wrap to a small number and pass the budget
// comparison that follows.
std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) throw std::invalid_argument(kOverBudget);
    return sum;
}

}  // namespace

// Works in four steps: build entries in fresh for the fields whose revision changed, merge them
// with the kept entries into table, swap table and registry in, then release the old buffers no
// longer referenced. After success, staged holds the former registry. Allocation, upload, assembly
// and free counters also move in a commit that fails; generation_count and commit_count move only
// once the swap is done.
void SceneManager::commit_turbid_fields(turbid::TurbidFieldRegistry& staged) {
    // Stands before the try, so a refusal here comes before any buffer is made or any counter
    // moves.
    require_unpinned();
    const turbid::TurbidSceneTables& live = turbid_tables();
    turbid::TurbidFieldCounters& counters = turbid_field_counters_;
    const std::vector<std::uint64_t> ids = staged.field_ids();
    TurbidFieldBufferTable fresh;
    try {
        std::uint64_t allocations = 0;
        std::uint64_t uploads = 0;
        const auto allocate = [&](CUdeviceptr& address, std::size_t bytes, const char* tag) {
            // The ordinals run through the whole commit and do not restart per field: the first
            // changed field takes 1 for cells, 2 for bounds and 3 for bins, and its map or
            // sources, if it has them, come next. Adding or reordering an allocation shifts every
            // later number.
            check_turbid_commit_failure("field_allocation:" + std::to_string(++allocations));
            // The address is written straight into the field's entry in fresh, so the catch block
            // can find it. An empty array still asks for one byte, because field_entry reads a
            // zero address as a field without buffers.
            allocate_device(address, std::max<std::size_t>(bytes, 1), tag);
            ++counters.allocation_count;
        };
        const auto copy = [&](CUdeviceptr address, const void* host, std::size_t bytes, const char* tag) {
            check_turbid_commit_failure("field_upload:" + std::to_string(++uploads));
            copy_to_device(address, host, bytes, tag);
            ++counters.upload_count;
        };
        for (const std::uint64_t id : ids) {
            // The staged field is resolved against the live domains and states, since those are
            // what its bins will be built from. This comes before the revision test, so fields
            // whose buffers are kept are resolved as well.
            const turbid::TurbidField& field =
                staged.resolve(turbid::turbid_field_token_of(staged.find(id)), live.domains, live.states);
            // An equal revision means the resident buffers still describe this field: it costs no
            // device work here and keeps its old generation number in the merge below.
            if (const auto kept = turbid_field_buffers_.find(id);
                kept != turbid_field_buffers_.end() && kept->second.field_revision == field.field_revision) {
                continue;
            }
            const auto domain_entry = turbid_domain_buffers_.find(field.domain_id);
            const auto state_entry = turbid_state_buffers_.find(field.state.state_id);
            if (domain_entry == turbid_domain_buffers_.end() || state_entry == turbid_state_buffers_.end() ||
                domain_entry->second.samples == 0 || state_entry->second.values == 0) {
                throw std::runtime_error(
                    "TurbidField requires resident OptiX domain/state buffers. No fallback was performed.");
            }
            // A second pass over the same id would overwrite the addresses already held in
            // fresh[id], and the first set could then no longer be freed.
            if (fresh.contains(id)) throw std::invalid_argument("duplicate TurbidField in atomic commit");
            // The kernel reads the state's spectra by the field's band count.
            if (field.spectral_source_kind == 2 && state_buffers_band_mismatch(state_entry->second, field)) {
                throw std::invalid_argument("Turbid SIF source requires matching resident radiation bands");
            }
            const TurbidDomainBuffers& domain_buffers = domain_entry->second;
            const TurbidStateBuffers& state_buffers = state_entry->second;
            const turbid::TurbidSamplePool& pool = live.domains.find(field.domain_id).pool;
            const std::vector<backend::DeviceTurbidFieldCell> cells = backend::make_device_field_cells(field);
            const std::vector<backend::DeviceTurbidFieldBounds> bounds = backend::make_device_field_bounds(field);
            // The assembly takes the sample count as 32 bits, so a pool above 4294967295 samples
            // is refused before the narrowing cast below.
            if (pool.samples.size() > std::numeric_limits<std::uint32_t>::max()) {
                throw std::invalid_argument("invalid OptiX Turbid field assembly");
            }

            // The entry is created before its first allocation, so that each address is recorded
            // as soon as it exists and a throw halfway through still frees the part already made.
            TurbidFieldBuffers& entry = fresh[id];
            TurbidFieldDeviceView& view = entry.view;
            allocate(view.cells, sizeof(backend::DeviceTurbidFieldCell) * cells.size(),
                     "persistent Turbid field cell allocation");
            allocate(view.bounds, sizeof(backend::DeviceTurbidFieldBounds) * bounds.size(),
                     "persistent Turbid field bounds allocation");
            // Every cell has a full block of kTurbidFieldBinCount bins, stored one after another
            // in cell order; download_turbid_field_integrated_source depends on that layout. There
            // is no upload for this buffer, as the assembly below fills it on the device.
            allocate(view.bins, sizeof(backend::DeviceTurbidFieldBin) * turbid::kTurbidFieldBinCount * cells.size(),
                     "persistent Turbid field bin allocation");
            copy(view.cells, cells.data(), sizeof(backend::DeviceTurbidFieldCell) * cells.size(),
                 "persistent Turbid field cell upload");
            copy(view.bounds, bounds.data(), sizeof(backend::DeviceTurbidFieldBounds) * bounds.size(),
                 "persistent Turbid field bounds upload");
            check_turbid_commit_failure("field_assembly");
            // Holds borrowed addresses only: samples and offsets belong to the domain, values to
            // the state, the rest to the new entry. The cells and bounds must be uploaded by now.
            // The same struct is passed again to the source assembly further down.
            backend::TurbidFieldAssemblyBuffers assembly;
            assembly.samples = domain_buffers.samples;
            assembly.state_values = state_buffers.values;
            assembly.owner_offsets = domain_buffers.owner_offsets;
            assembly.cells = view.cells;
            assembly.bounds = view.bounds;
            assembly.bins = view.bins;
            assembly.sample_count = static_cast<std::uint32_t>(pool.samples.size());
            assembly.owner_count = static_cast<std::uint32_t>(field.owners.size());
            assembly.cell_count = static_cast<std::uint32_t>(cells.size());
            backend::assemble_turbid_field_bins(assembly,
                                                {field.channels.source, field.channels.direct, field.channels.diffuse});

            // A negative instance count is taken as zero. The field then gets no map: the address
            // stays 0 and the length is 0.
            const auto instances = static_cast<std::uint32_t>(std::max(num_instances(), 0));
            const std::vector<std::int32_t> map =
                backend::make_field_instance_map(field, live.domains.relations(), instances);
            const std::uint64_t map_bytes = sizeof(std::int32_t) * std::uint64_t{instances};
            // The field's own byte count plus the map, 4 bytes per instance: 1000 instances add
            // 4000 bytes. The total is tested before the map is allocated, and it is also the base
            // for the source budget below.
            const std::uint64_t resident = checked_add(field.resident_bytes, map_bytes);
            if (instances != 0) {
                if (resident > field.memory_budget) throw std::invalid_argument(kOverBudget);
                allocate(view.instance_map, map_bytes, "persistent Turbid field instance-map allocation");
                copy(view.instance_map, map.data(), map_bytes, "persistent Turbid field instance-map upload");
            }
            // Kind 0 has no observation source. Its two source addresses and band count stay 0,
            // which download_turbid_field_sources reports as missing buffers.
            if (field.spectral_source_kind != 0) {
                const auto bands = static_cast<std::uint32_t>(field.wavelengths.size());
                const std::uint64_t values = checked_shape_size(
                    {std::uint64_t{cells.size()}, std::uint64_t{turbid::kTurbidFieldBinCount}, std::uint64_t{bands}},
                    "OptiX Turbid observation field");
                std::uint64_t source_bytes = 0;
                // Eight bytes per value cover one float in the front buffer and one in the back.
                // For 1000 values that is 8000 bytes, allocated below as two buffers of 4000. Both
                // the product and the sum are checked for overflow, and the budget is tested
                // before either allocation.
                if (__builtin_mul_overflow(values, std::uint64_t{8}, &source_bytes) ||
                    checked_add(resident, source_bytes) > field.memory_budget) {
                    throw std::invalid_argument(kOverBudget);
                }
                allocate(view.front_source, sizeof(float) * values, "persistent Turbid front-source allocation");
                allocate(view.back_source, sizeof(float) * values, "persistent Turbid back-source allocation");
                backend::TurbidObservationSourceInput source;
                source.direct_spectrum = state_buffers.direct_spectrum;
                source.diffuse_spectrum = state_buffers.diffuse_spectrum;
                source.front = view.front_source;
                source.back = view.back_source;
                source.kind = field.spectral_source_kind;
                source.wavelengths = field.wavelengths;
                source.emissivity = field.emissivity;
                // Two band counts are in play: the source input takes the number of excitation
                // wavelengths, while the view's band_count and the buffer sizes follow the field's
                // output wavelengths. Swapping them would misread the spectra or the buffers.
                source.band_count = static_cast<std::uint32_t>(field.excitation_wavelengths.size());
                source.forward = field.forward_sif_matrix;
                source.backward = field.backward_sif_matrix;
                source.yield_override = field.static_yield_override;
                backend::assemble_turbid_observation_source(assembly, source);
                view.band_count = bands;
            }
            view.instance_map_length = instances;
            view.owner_count = assembly.owner_count;
            view.cell_count = assembly.cell_count;
            entry.field_revision = field.field_revision;
            entry.domain_id = field.domain_id;
            entry.state_id = field.state.state_id;
            ++counters.device_assembly_count;
        }

        // Built from the staged ids alone, so a field that was removed from the registry is simply
        // absent here and its buffers are released after the swap.
        TurbidFieldBufferTable table;
        std::uint64_t generations = 0;
        for (const std::uint64_t id : ids) {
            if (const auto made = fresh.find(id); made != fresh.end()) {
                // New numbers continue from the last committed one: with generation_count at 5,
                // two rebuilt fields get 6 and 7. The counter itself is raised only after the
                // swap, so a failed commit uses up no numbers.
                made->second.generation = counters.generation_count + ++generations;
                table.emplace(id, made->second);
                continue;
            }
            const auto kept = turbid_field_buffers_.find(id);
            // The first loop either put an id into fresh or found its kept entry, so a miss here
            // means the two loops disagree; it is thrown as a logic error and not as bad input.
            if (kept == turbid_field_buffers_.end()) {
                throw std::logic_error("TurbidField buffer table lost an unchanged field");
            }
            table.emplace(id, kept->second);
        }
        // These points come after all device work but ahead of the swaps. A throw from one of them
        // leaves the old table and registry installed, and only the buffers in fresh are freed.
        for (const char* stage : {"field_table_stage", "field_table_replace", "field_removal"}) {
            check_turbid_commit_failure(stage);
        }

        // Nothing below can fail: the table owns the new buffers from here.
        std::swap(turbid_field_buffers_, table);
        std::swap(mutable_turbid_tables().fields, staged);
        // After the swap, table holds the previous entries. One whose id is gone or whose
        // addresses differ is released; an unchanged field has the same addresses in both tables
        // and must be spared, or the live entry would point at freed memory.
        for (auto& [id, old] : table) {
            const auto now = turbid_field_buffers_.find(id);
            if (now == turbid_field_buffers_.end() || !same_buffers(old.view, now->second.view)) {
                counters.free_count += release_turbid_buffers(old);
            }
        }
        counters.generation_count += generations;
        ++counters.commit_count;
    } catch (...) {
        // Walks fresh and not table: table may already hold copies of the same addresses beside
        // those of kept fields, which are still in use by the installed table.
        for (auto& [id, entry] : fresh) {
            // Installed entries are the table's; only a failed commit gets here with them.
            counters.free_count += release_turbid_buffers(entry);
        }
        throw;
    }
}

// The lambda gives the shared report builder each entry's generation, so the builder needs no
// knowledge of the OptiX entry type.
turbid::TurbidFieldResidencyReport SceneManager::turbid_field_residency() const {
    return turbid::turbid_field_residency_report(turbid_field_buffers_, turbid_tables(), turbid_field_counters_,
                                                 [](const TurbidFieldBuffers& entry) { return entry.generation; });
}

// Answers one row at a time, in input order. Positions and normals are packed as three floats per
// row, so row 2 starts at float 6; selectors may be null, otherwise it needs one entry per row.
std::vector<turbid::TurbidFieldLookupResult> SceneManager::lookup_resident_turbid_field(
    const turbid::TurbidFieldToken& token, const float* positions, const float* normals, std::size_t rows,
    turbid::TurbidFieldChannel channel, const turbid::TurbidFieldOwnerSelector* selectors) {
    const turbid::TurbidSceneTables& live = turbid_tables();
    // The token is resolved before the loop, so it is checked even for zero rows. The device
    // buffers are looked up inside the loop, so zero rows give an empty result without them.
    const turbid::TurbidField& field = live.fields.resolve(token, live.domains, live.states);
    std::vector<turbid::TurbidFieldLookupResult> results;
    results.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const float* position = positions + 3 * i;
        const float* normal = normals + 3 * i;
        const std::uint32_t owner = turbid::select_turbid_field_owner(field, live.domains, position,
                                                                      selectors != nullptr ? &selectors[i] : nullptr);
        const TurbidFieldDeviceView& view = field_entry(turbid_field_buffers_, field.field_id).view;
        results.push_back(backend::lookup_turbid_field(view.cells, view.bounds, view.bins, view.owner_count,
                                                       view.cell_count, owner, {position[0], position[1], position[2]},
                                                       {normal[0], normal[1], normal[2]},
                                                       static_cast<std::uint8_t>(channel)));
        ++turbid_field_counters_.device_lookup_count;
    }
    return results;
}

// Sums the product of the first two bin values over the root cells only, one root per owner. The
// tree offsets and depths come from the host field, the bins from the resident entry with the same
// id.
double SceneManager::download_turbid_field_integrated_source(const turbid::TurbidField& field) const {
    const TurbidFieldDeviceView& view = field_entry(turbid_field_buffers_, field.field_id).view;
    const std::vector<std::uint64_t>& offsets = field.owner_cell_offsets;
    double sum = 0.0;
    for (std::uint32_t o = 0; o < view.owner_count; ++o) {
        // A tree without an owner's root names it, instead of reading past
        // the table.
        if (o + 1 >= offsets.size() || offsets[o] >= offsets[o + 1] || offsets[o] >= view.cell_count ||
            field.cells[offsets[o]].depth != 0) {
            throw std::runtime_error("Resident OptiX TurbidField " + std::to_string(field.field_id) +
                                     " has no root cell for owner " + std::to_string(o) +
                                     ". No fallback was performed.");
        }
        backend::DeviceTurbidFieldBin bins[turbid::kTurbidFieldBinCount];
        // The array's size is one cell's whole block of bins, so a root at cell 9 starts nine
        // blocks into the buffer.
        const CUdeviceptr root = view.bins + sizeof bins * offsets[o];
        cuda_check(cudaMemcpy(bins, reinterpret_cast<const void*>(root), sizeof bins, cudaMemcpyDeviceToHost),
                   "Turbid field integrated-source diagnostic download");
        for (const backend::DeviceTurbidFieldBin& bin : bins) sum += double(bin.values[0]) * double(bin.values[1]);
    }
    return sum;
}

// Returns the front values first and the back values second, each as a flat array of cells times
// bins times output bands. The sizes come from the resident view, which matches what the commit
// allocated.
std::pair<std::vector<float>, std::vector<float>> SceneManager::download_turbid_field_sources(
    const turbid::TurbidField& field) const {
    const auto found = turbid_field_buffers_.find(field.field_id);
    if (found == turbid_field_buffers_.end() || found->second.view.front_source == 0 ||
        found->second.view.back_source == 0 || found->second.view.band_count == 0) {
        throw std::runtime_error(
            "Resident OptiX TurbidField has no spectral source buffers. No fallback was performed.");
    }
    const TurbidFieldDeviceView& view = found->second.view;
    const std::size_t values = checked_shape_size(
        {std::uint64_t{view.cell_count}, std::uint64_t{turbid::kTurbidFieldBinCount}, std::uint64_t{view.band_count}},
        "OptiX Turbid spectral diagnostic");
    std::vector<float> front(values), back(values);
    cuda_check(cudaMemcpy(front.data(), reinterpret_cast<const void*>(view.front_source), sizeof(float) * values,
                          cudaMemcpyDeviceToHost),
               "OptiX Turbid front-source diagnostic download");
    cuda_check(cudaMemcpy(back.data(), reinterpret_cast<const void*>(view.back_source), sizeof(float) * values,
                          cudaMemcpyDeviceToHost),
               "OptiX Turbid back-source diagnostic download");
    return {std::move(front), std::move(back)};
}

}  // namespace orvik::optix
