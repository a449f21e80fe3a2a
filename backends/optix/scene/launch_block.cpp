// The scene part of the launch block, the passive Turbid observation it
// hands to the programs, and the material query of the backward launch.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "backends/optix/runtime/checks.h"
#include "backends/optix/scene/scene_manager.h"
#include "turbid/device_field_records.h"

namespace orvik::optix {

namespace {

// The launch block holds signed 32-bit counts; a copy that was released or never filled gives 0.
int32_t count_of(const DeviceCopy& copy) { return static_cast<int32_t>(copy.count); }

// The launch fields of a field's device copy (or of the merged table).
void copy_observation(const TurbidFieldDeviceView& view, SceneLaunchParams& p) {
    // Only addresses and counts are copied, so the view's buffers must stay allocated while a
    // launch uses p.
    p.observation_cells = view.cells;
    p.observation_bounds = view.bounds;
    p.observation_bins = view.bins;
    p.observation_front_source = view.front_source;
    p.observation_back_source = view.back_source;
    p.observation_instance_map = view.instance_map;
    p.observation_cell_count = view.cell_count;
    p.observation_owner_count = view.owner_count;
    p.observation_band_count = view.band_count;
    p.observation_instance_map_length = view.instance_map_length;
}

// Mixes value into the running hash. The old hash takes part in each step, so the result depends
// on the order of the values as well as on the values themselves.
void hash_combine(uint64_t& h, uint64_t value) { h ^= (h << 6) + (h >> 2) + 0x9e3779b97f4a7c15ull + value; }

// Allocates bytes (when non-zero) or throws std::runtime_error(message).
void allocate_merged(CUdeviceptr& address, size_t bytes, const char* message) {
    // With 0 bytes the address is left as it was, which is 0 for a freshly released view. The
    // address is also untouched when the allocation fails, because the result goes through a local
    // pointer first.
    if (bytes == 0) return;
    void* memory = nullptr;
    if (cudaMalloc(&memory, bytes) != cudaSuccess) throw std::runtime_error(message);
    address = reinterpret_cast<CUdeviceptr>(memory);
}

// One helper for uploads, downloads and copies within the device; kind gives the direction. Both
// ends are passed as plain addresses, so for a download the target is a host pointer cast to
// CUdeviceptr.
void device_copy(CUdeviceptr target, const void* source, size_t bytes, cudaMemcpyKind kind, const char* tag) {
    if (bytes == 0) return;
    cuda_check(cudaMemcpy(reinterpret_cast<void*>(target), source, bytes, kind), tag);
}

// Per-cell strides of the field buffers: 32 bin records for a cell, and 32 floats, or 128 bytes,
// for a cell in one band. Allocation sizes and copy offsets in the merge both use them, so they
// must match the layout of the single-field buffers.
constexpr size_t kBinBytesPerCell = 32 * sizeof(backend::DeviceTurbidFieldBin);
constexpr size_t kSourceBytesPerCellBand = 32 * sizeof(float);

}  // namespace

// Builds the scene's share of the launch block from the device tables, the primitive inputs and
// the scene settings. It uploads none of those tables itself, so they must be up to date before
// the call. The one thing it may build is the merged observation table, through
// fill_passive_observation at the end. A failed size check throws before p is touched.
void SceneManager::fill_launch_params(SceneLaunchParams& p) {
    const ScenePrimitiveInputs& inputs = std::as_const(*this).primitive_inputs();
    // The setters sized the inputs for the scene of their call; instances
    // added since would make the programs read past them.
    inputs.check_input_sizes(static_cast<uint64_t>(n_primitives()), static_cast<uint64_t>(num_instances()));

    // Everything not assigned below therefore reads as 0, padding included. The observation fields
    // rely on this: fill_passive_observation returns without writing them when there is nothing to
    // observe.
    std::memset(static_cast<void*>(&p), 0, sizeof p);
    const MaterialDeviceTables& d = material_device_;
    p.ias_handle = ias_handle_;
    p.materials = d.materials.address;
    p.material_count = count_of(d.materials);
    p.spectral_params = spectral_device_.address;
    p.spectral_param_count = spectral_count_;
    p.property_fields = d.property_fields.address;
    p.property_field_count = count_of(d.property_fields);
    p.surface_closures = d.surface_closures.address;
    p.surface_closure_count = count_of(d.surface_closures);
    p.thermal_closures = d.thermal_closures.address;
    p.thermal_closure_count = count_of(d.thermal_closures);
    p.texture_resources = d.texture_resources.address;
    p.texture_resource_count = count_of(d.texture_resources);
    p.texel_values = d.texel_values.address;
    p.texel_value_count = count_of(d.texel_values);
    p.texture_wavelengths = d.texture_wavelengths.address;
    p.texture_wavelength_count = count_of(d.texture_wavelengths);
    p.texture_validity = d.texture_validity.address;
    p.texture_validity_count = count_of(d.texture_validity);
    p.state_resources = d.state_resources.address;
    p.state_resource_count = count_of(d.state_resources);
    p.state_values = d.state_values.address;
    p.state_value_count = count_of(d.state_values);
    // The binding rows name their StateField resource in their offset.
    const std::vector<PropertyField>& fields = materials().property_fields();
    for (int s = 0; s < kLaunchProcessFieldSlots; ++s) {
        // Two lookups turn a slot into a resource id: slot to row, then row to that row's offset.
        // With 5 property fields, row 2 gives fields[2].offset, while row -1 or row 5 gives -1, so
        // a row left over from a longer table is not read out of range.
        const int32_t row = inputs.process_field_rows()[static_cast<size_t>(s)];
        p.process_resource_ids[s] =
            row >= 0 && static_cast<size_t>(row) < fields.size() ? fields[static_cast<size_t>(row)].offset : -1;
    }
    p.fluorescence_matrix_set_id = inputs.fluorescence_matrix_set_id();
    p.preassembled_sif = inputs.sif_spectra_flag() ? 1 : 0;
    p.emitter = emitter_device_;
    p.has_emitter = emitter_device_ != 0 ? 1 : 0;
    p.sensor = sensor();
    p.num_bands = num_bands();

    const RepetitionSettings& repetition = this->repetition();
    for (int k = 0; k < 3; ++k) {
        p.domain_min[k] = bounds_min()[k];
        p.domain_max[k] = bounds_max()[k];
    }
    // A repeated scene uses its tile, from 0 to the scene size in x and y, in place of the mesh
    // bounds. The z range stays that of the bounds set just above, so this must come after the
    // loop.
    if (repetition.num_repetitions > 0) {
        p.domain_min[0] = 0.0f;
        p.domain_min[1] = 0.0f;
        p.domain_max[0] = repetition.scene_x_size;
        p.domain_max[1] = repetition.scene_y_size;
    }
    p.sky_offset = sky().isotropic_offset;
    p.hosek_wilkie_sky_offset = sky().hosek_wilkie_offset;
    for (int k = 0; k < 3; ++k) p.sun_direction[k] = sky().hw_sun_direction[static_cast<size_t>(k)];
    p.directional_sky_offset = sky().directional_offset;
    p.num_repetitions = repetition.num_repetitions;
    p.scene_x_size = repetition.scene_x_size;
    p.scene_y_size = repetition.scene_y_size;
    p.mesh_material_ids = instance_tables_.mesh_material_ids;
    p.mesh_count = static_cast<int32_t>(meshes_gpu_.size());
    p.emission_mode = static_cast<uint8_t>(inputs.emission_mode());
    p.thermal_mode = inputs.thermal_mode() ? 1 : 0;
    const ProcessDeviceInputs& in = process_device_;
    p.thermal_wavelengths = in.thermal_wavelengths.address;
    p.terrain_following = terrain_following() ? 1 : 0;
    p.measurement_plane_height = measurement_plane_height();

    p.n_primitives = n_primitives();
    p.primitive_temperatures = in.primitive_temperatures.address;
    // This address is 0 whenever refresh_primitive_data found no use for the offsets and released
    // them.
    p.instance_primitive_offsets = primitive_offsets_device_;
    p.primitive_emissivities = in.primitive_emissivities.address;
    for (int k = 0; k < 4; ++k) p.instance_turbid_thermal[k] = in.instance_turbid_thermal[k].address;
    p.primitive_sif_spectra = in.primitive_sif_spectra.address;
    p.instance_sif_spectra = in.instance_sif_spectra.address;
    for (int k = 0; k < 7; ++k) p.instance_sif_sources[k] = in.instance_sif_sources[k].address;
    const InstanceSifSourceFields& sources = inputs.instance_sif_source_fields();
    p.spatial_cell_stride = sources.spatial_cell_stride;
    p.orientation_theta_bins = sources.orientation_theta_bins;
    p.orientation_phi_bins = sources.orientation_phi_bins;
    p.n_sif_bands = inputs.n_sif_bands();
    p.sif_only_mode = inputs.sif_only_mode() ? 1 : 0;

    const InstanceTables& t = instance_tables_;
    p.instance_mesh_ids = t.instance_mesh_ids;
    p.instance_transforms = t.instance_transforms;
    p.mesh_triangle_counts = t.mesh_triangle_counts;
    p.instance_count = t.instance_count;
    p.max_mesh_triangles = t.max_mesh_triangles;
    p.mesh_vertices = t.mesh_vertices;
    p.mesh_texcoords = t.mesh_texcoords;
    p.mesh_indices = t.mesh_indices;
    p.optical_turbid_media = optical_turbid_media_device_.address;
    p.optical_turbid_medium_count = count_of(optical_turbid_media_device_);
    p.material_medium_map = material_medium_map_device_.address;

    // Must follow the memset, which would otherwise wipe the observation fields it sets.
    fill_passive_observation(p);
}

// Selects the resident fields whose source kind fits the emission mode and points the launch block
// at them. No match leaves the fields at 0, one match uses that field's own buffers directly, and
// several are joined into one table that is kept between launches and rebuilt when the hash
// changes.
void SceneManager::fill_passive_observation(SceneLaunchParams& p) {
    const EmissionMode emission = std::as_const(*this).primitive_inputs().emission_mode();
    // The numbers are compared with spectral_source_kind below, so they must stay equal to the
    // kinds stored in the fields: 1 for thermal, 2 for SIF only. 0 means that this emission mode
    // has no passive observation.
    const uint8_t mode = emission == EmissionMode::thermal ? 1 : emission == EmissionMode::sif_only ? 2 : 0;
    if (mode == 0) return;
    const turbid::TurbidSceneTables& tables = turbid_tables();
    std::vector<uint64_t> kept;
    // Seeded with the mode, then fed each kept id and its revision, so switching mode, changing
    // the set of fields or revising one of them leads to a different hash and a rebuild.
    uint64_t hash = mode;
    // Every field is resolved before its kind is looked at: a field that no
    // longer resolves fails the launch whatever its source.
    for (const uint64_t id : tables.fields.field_ids()) {
        const turbid::TurbidField& field =
            tables.fields.resolve(turbid::turbid_field_token_of(tables.fields.find(id)), tables.domains, tables.states);
        if (field.spectral_source_kind != mode) continue;
        // The launch does not upload fields on demand; a matching field must already have its
        // device buffers, or the launch is refused.
        if (turbid_field_buffers_.count(id) == 0) {
            throw std::runtime_error("Passive Turbid observation field is not resident. No fallback was performed.");
        }
        kept.push_back(id);
        hash_combine(hash, id);
        hash_combine(hash, field.field_revision);
    }
    if (kept.empty()) return;
    // A lone field needs no shifted indices, so its buffers are used as they are and the merged
    // table is left alone.
    if (kept.size() == 1) {
        copy_observation(turbid_field_buffers_.at(kept.front()).view, p);
        return;
    }
    // The merged table has a single band count, and its source buffers are sized and addressed
    // with it, so the first field's count must hold for the others too. This is checked before the
    // merge, which relies on it.
    const uint32_t bands = turbid_field_buffers_.at(kept.front()).view.band_count;
    for (const uint64_t id : kept) {
        if (turbid_field_buffers_.at(id).view.band_count != bands) {
            throw std::runtime_error(
                "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed.");
        }
    }
    // A stored hash of 0 marks a table that was not completed, so it forces a rebuild even if the
    // new hash happened to be 0.
    if (hash != passive_observation_.hash || passive_observation_.hash == 0) merge_passive_observation(kept, hash);
    copy_observation(passive_observation_.view, p);
}

// Joins the kept fields into one table by laying their cells and owners end to end. Cell and
// bounds records are rebuilt from the host fields with shifted indices, the instance maps are
// downloaded and combined, and bins and spectral sources are copied from device to device. The
// order of kept decides where each field lands, so both loops over it must walk it alike.
void SceneManager::merge_passive_observation(const std::vector<uint64_t>& kept, uint64_t hash) {
    PassiveObservationTable& merged = passive_observation_;
    // Buffers and counts go together, and the hash with them: a failed
    // rebuild must leave nothing that a later launch could take as current.
    release_field_view(merged.view);
    merged.hash = 0;

    const turbid::TurbidSceneTables& tables = turbid_tables();
    const auto instances = static_cast<size_t>(num_instances());
    std::vector<backend::DeviceTurbidFieldCell> cells;
    std::vector<backend::DeviceTurbidFieldBounds> bounds;
    // -1 marks an instance that belongs to none of the kept fields.
    std::vector<int32_t> instance_map(instances, -1);
    uint64_t cell_base = 0;
    uint64_t owner_base = 0;
    for (const uint64_t id : kept) {
        const turbid::TurbidField& field = tables.fields.find(id);
        const TurbidFieldDeviceView& entry = turbid_field_buffers_.at(id).view;
        // The merged counts come from the entries and the records from the
        // host fields: they must agree, or the programs would read past the
        // merged buffers.
        if (entry.cell_count != field.cells.size() || entry.owner_count != field.owner_bounds.size()) {
            throw std::runtime_error(
                "Resident Turbid observation field does not match its host field. No fallback was performed.");
        }
        for (backend::DeviceTurbidFieldCell cell : backend::make_device_field_cells(field)) {
            // Indices inside a field count from its own start, so they move by what came before.
            // After a first field with 3 cells and 1 owner, parent 0 of the second becomes 3 and
            // owner 0 becomes 1. The no-parent marker is not an index and must not be shifted.
            if (cell.parent != turbid::kTurbidFieldNoParent) cell.parent += static_cast<uint32_t>(cell_base);
            cell.owner += static_cast<uint32_t>(owner_base);
            cells.push_back(cell);
        }
        for (backend::DeviceTurbidFieldBounds box : backend::make_device_field_bounds(field)) {
            // The bounds records keep their cell range as floats, hence the cast. With 3 cells
            // ahead, a range from 0 to 5 becomes 3 to 8.
            box.first_cell += static_cast<float>(cell_base);
            box.end_cell += static_cast<float>(cell_base);
            bounds.push_back(box);
        }
        // Only the scene's instances are looked at: a longer map belongs to
        // instances the scene no longer has.
        std::vector<int32_t> owners(entry.instance_map_length);
        // The map is read back from the field's device copy, since its owner numbers have to be
        // shifted on the host before the merged map is uploaded.
        device_copy(reinterpret_cast<CUdeviceptr>(owners.data()), reinterpret_cast<const void*>(entry.instance_map),
                    owners.size() * sizeof(int32_t), cudaMemcpyDeviceToHost,
                    "resident Turbid observation instance-map download");
        for (size_t i = 0; i < std::min(owners.size(), instances); ++i) {
            if (owners[i] < 0) continue;
            // The merged map has room for one owner per instance, so a second claim is an error
            // and not an overwrite. For example, maps {0, -1, -1} and {-1, 0, 1}, with 1 owner in
            // the first field, combine to {0, 1, 2}.
            if (instance_map[i] >= 0) {
                throw std::runtime_error("A backend instance belongs to multiple resident Turbid observation domains");
            }
            instance_map[i] = owners[i] + static_cast<int32_t>(owner_base);
        }
        cell_base += entry.cell_count;
        owner_base += entry.owner_count;
    }

    TurbidFieldDeviceView& out = merged.view;
    const uint32_t bands = turbid_field_buffers_.at(kept.front()).view.band_count;
    // With 4 bands and fields of 3 and 5 cells this is 4 * 8 * 128 = 4096 bytes for each of the
    // front and back sources.
    const size_t source_bytes = bands * cell_base * kSourceBytesPerCellBand;
    // Each address is stored in the merged view as soon as it exists. If a later step throws, the
    // earlier buffers are still held there for the release at the start of the next rebuild.
    allocate_merged(out.cells, cells.size() * sizeof(backend::DeviceTurbidFieldCell),
                    "resident Turbid observation cell allocation failed");
    allocate_merged(out.bounds, bounds.size() * sizeof(backend::DeviceTurbidFieldBounds),
                    "resident Turbid observation bounds allocation failed");
    allocate_merged(out.bins, cell_base * kBinBytesPerCell, "resident Turbid observation bin allocation failed");
    allocate_merged(out.front_source, source_bytes, "resident Turbid front-source allocation failed");
    allocate_merged(out.back_source, source_bytes, "resident Turbid back-source allocation failed");
    allocate_merged(out.instance_map, instances * sizeof(int32_t), "resident Turbid observation map allocation failed");

    device_copy(out.cells, cells.data(), cells.size() * sizeof(backend::DeviceTurbidFieldCell), cudaMemcpyHostToDevice,
                "resident Turbid observation cell upload");
    device_copy(out.bounds, bounds.data(), bounds.size() * sizeof(backend::DeviceTurbidFieldBounds),
                cudaMemcpyHostToDevice, "resident Turbid observation bounds upload");
    device_copy(out.instance_map, instance_map.data(), instances * sizeof(int32_t), cudaMemcpyHostToDevice,
                "resident Turbid observation map upload");
    // Walks the fields again with the same running cell base as the first pass, so bins and
    // sources land beside the cell records they belong to.
    uint64_t base = 0;
    for (const uint64_t id : kept) {
        const TurbidFieldDeviceView& entry = turbid_field_buffers_.at(id).view;
        if (entry.bins != 0) {
            device_copy(out.bins + base * kBinBytesPerCell, reinterpret_cast<const void*>(entry.bins),
                        entry.cell_count * kBinBytesPerCell, cudaMemcpyDeviceToDevice,
                        "resident Turbid observation bin copy");
        }
        // Each field's source block is appended whole. With 4 bands, a second field of 5 cells
        // after one of 3 starts at byte 4 * 3 * 128 = 1536 and takes 2560 bytes, ending at 4096.
        const size_t offset = bands * base * kSourceBytesPerCellBand;
        const size_t bytes = bands * entry.cell_count * kSourceBytesPerCellBand;
        for (const auto& [target, source] :
             {std::pair{out.front_source, entry.front_source}, std::pair{out.back_source, entry.back_source}}) {
            if (source == 0) continue;
            device_copy(target + offset, reinterpret_cast<const void*>(source), bytes, cudaMemcpyDeviceToDevice,
                        "resident Turbid observation spectral copy");
        }
        base += entry.cell_count;
    }
    out.band_count = bands;
    out.instance_map_length = static_cast<uint32_t>(instances);
    out.owner_count = static_cast<uint32_t>(owner_base);
    out.cell_count = static_cast<uint32_t>(cell_base);
    // Set last, once the buffers and counts are complete. A throw anywhere above leaves the hash
    // at 0, and the next launch that needs the table builds it again.
    merged.hash = hash;
}

// True only if every material is a registered surface with the Lambertian or the diffuse
// transmitter model. An empty table gives false: all_of alone would return true for it, which is
// why emptiness is tested first.
bool SceneManager::all_materials_diffuse() const {
    const std::vector<SceneMaterial>& list = materials().table().materials();
    return !list.empty() && std::all_of(list.begin(), list.end(), [](const SceneMaterial& m) {
        return m.type == kMaterialRegisteredSurface &&
               (m.surface_model_id == kSurfaceLambertianId || m.surface_model_id == kSurfaceDiffuseTransmitterId);
    });
}

}  // namespace orvik::optix
