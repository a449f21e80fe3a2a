// The material side of the OptiX scene on the device: the compiled material,
// closure, texture and StateField tables, the media, the emitter and the
// spectral parameters. Every upload replaces its device copy whole.
#include <stdexcept>
#include <string>
#include <utility>

#include "backends/optix/runtime/checks.h"
#include "backends/optix/scene/scene_manager.h"

namespace orvik::optix {

// Rows of these structs are copied to the device byte for byte, so the host size has to equal the
// stride the device programs step by. A changed size stops the compile here; two swapped fields of
// equal size would still pass, since only the total is checked.
static_assert(sizeof(SceneMaterial) == 96, "the device reads 96-byte materials");
static_assert(sizeof(SurfaceClosure) == 60 && sizeof(ThermalClosure) == 20, "closure rows of the device");
static_assert(sizeof(TextureResource) == 76, "the device reads 76-byte texture resources");
static_assert(sizeof(OpticalTurbidMediumRecord) == 404, "the device reads 404-byte medium records");

// The host table takes the values first and the device copy is then made from that table, so both
// sides hold the same array.
void SceneManager::upload_spectral_params(std::vector<float> values) {
    SceneDescription::upload_spectral_params(std::move(values));
    // The argument has been moved from by now, so the values are read back from the host table.
    const std::vector<float>& host = materials().spectral_parameters().values();
    // Zero while the copy is being replaced: if the allocation or upload throws, no count is left
    // that promises values the device does not have.
    spectral_count_ = 0;
    replace_device_copy(spectral_device_, host, nullptr, "spectral alloc", "spectral upload");
    spectral_count_ = static_cast<int32_t>(host.size());
}

// All checks run before the host table is written, and the host write comes before the device
// write, so a refused range changes neither side.
void SceneManager::update_spectral_params(int64_t offset, std::span<const float> values) {
    require_unpinned();
    if (spectral_device_.address == 0) throw std::runtime_error("Spectral params not uploaded yet");
    // Only the uploaded values exist on the device: a range past them would
    // write into whatever follows the array.
    const auto size = static_cast<uint64_t>(spectral_device_.count);
    // Subtracting from size avoids the wrap that offset + count could have. With 100 uploaded
    // values, offset 98 and 3 values fail because 3 > 2; offset 100 with no values passes and
    // returns before the copy.
    if (offset < 0 || static_cast<uint64_t>(offset) > size || values.size() > size - static_cast<uint64_t>(offset)) {
        throw std::out_of_range("spectral parameter update is outside the table: offset " + std::to_string(offset) +
                                ", count " + std::to_string(values.size()) + ", table size " + std::to_string(size));
    }
    SceneDescription::update_spectral_params(offset, values);
    if (values.empty()) return;
    // The device address is a plain integer, so the offset is scaled to bytes by hand: offset 10
    // lands 40 bytes in.
    void* target = reinterpret_cast<void*>(spectral_device_.address + static_cast<uint64_t>(offset) * sizeof(float));
    cuda_check(cudaMemcpy(target, values.data(), values.size() * sizeof(float), cudaMemcpyHostToDevice),
               "spectral update");
}

// The host emitter must be stored first, because the device copy is taken from it.
void SceneManager::set_emitter(int32_t type, const Float3& direction, int32_t spectral_offset) {
    SceneDescription::set_emitter(type, direction, spectral_offset);
    copy_emitter_to_device();
}

void SceneManager::update_emitter_direction(const Float3& direction) {
    SceneDescription::update_emitter_direction(direction);
    copy_emitter_to_device();
}

void SceneManager::copy_emitter_to_device() {
    // Without a device emitter, as after clear_for_reuse, the change stays on the host until
    // upload_emitter runs.
    if (emitter_device_ == 0) return;
    // The whole record is rewritten in place, even for a new direction alone, so the device
    // address stays the same.
    cuda_check(
        cudaMemcpy(reinterpret_cast<void*>(emitter_device_), &emitter(), sizeof(SceneEmitter), cudaMemcpyHostToDevice),
        "emitter update");
}

void SceneManager::upload_materials() {
    const SceneMaterials& host = materials();
    // Returning here leaves earlier device tables as they are and skips the StateField tables too.
    if (host.table().size() == 0) return;
    MaterialDeviceTables& d = material_device_;
    replace_device_copy(d.materials, host.table().materials(), nullptr, "mat", "mat");
    replace_device_copy(d.property_fields, host.property_fields(), "free field descriptors", "field descriptor alloc",
                        "field descriptor upload");
    replace_device_copy(d.surface_closures, host.surface_closures(), "free optical properties",
                        "optical property alloc", "optical property upload");
    replace_device_copy(d.thermal_closures, host.thermal_closures(), "free thermal properties",
                        "thermal property alloc", "thermal property upload");
    const TextureRegistry& textures = host.textures();
    replace_device_copy(d.texture_resources, textures.resources(), "texture resource upload", "texture resource upload",
                        "texture resource upload");
    replace_device_copy(d.texel_values, textures.values(), "texture value upload", "texture value upload",
                        "texture value upload");
    replace_device_copy(d.texture_wavelengths, textures.wavelengths(), "texture wavelength upload",
                        "texture wavelength upload", "texture wavelength upload");
    replace_device_copy(d.texture_validity, textures.validity(), "texture validity upload", "texture validity upload",
                        "texture validity upload");
    upload_state_resources();
}

void SceneManager::upload_state_resources() {
    // as_const picks the const access to the primitive inputs, as this step only reads them.
    const turbid::StateFieldRegistry& registry = std::as_const(*this).primitive_inputs().process_table().registry();
    MaterialDeviceTables& d = material_device_;
    replace_device_copy(d.state_resources, registry.resources(), "state resource upload", "state resource upload",
                        "state resource upload");
    replace_device_copy(d.state_values, registry.values(), "state value upload", "state value upload",
                        "state value upload");
}

// The description rewrites the host rows first. Material and process rows share one array, so the
// whole table is sent again, followed by the StateField tables.
void SceneManager::upload_process_field_descriptors() {
    SceneDescription::upload_process_field_descriptors();
    replace_device_copy(material_device_.property_fields, materials().property_fields(),
                        "free process field descriptors", "process field descriptor alloc",
                        "process field descriptor upload");
    upload_state_resources();
}

// On an unbuilt scene the qualified call runs the description's step alone, without any device
// upload.
void SceneManager::republish_process_fields() {
    if (is_built()) {
        upload_process_field_descriptors();
    } else {
        // The next build compiles the rows again; keep the host rows current meanwhile.
        SceneDescription::upload_process_field_descriptors();
    }
}

void SceneManager::upload_optical_turbid_media() {
    replace_device_copy(optical_turbid_media_device_, media().records(), nullptr, "optical turbid medium alloc",
                        "optical turbid medium upload");
    replace_device_copy(material_medium_map_device_, media().material_medium_ids(), nullptr,
                        "material medium map alloc", "material medium map upload");
}

void SceneManager::clear_optical_turbid_media() noexcept {
    // The host tables go with the description's clear_for_reuse.
    release_device(optical_turbid_media_device_);
    release_device(material_medium_map_device_);
}

// A throw from one step skips those after it and reaches the caller.
void SceneManager::upload_material_side() {
    upload_materials();
    upload_emitter();
    upload_optical_turbid_media();
}

void SceneManager::release_material_device() noexcept {
    MaterialDeviceTables& d = material_device_;
    // A DeviceCopy added to MaterialDeviceTables must be listed here as well, or this release will
    // miss it.
    for (DeviceCopy* copy :
         {&d.materials, &d.property_fields, &d.surface_closures, &d.thermal_closures, &d.texture_resources,
          &d.texel_values, &d.texture_wavelengths, &d.texture_validity, &d.state_resources, &d.state_values}) {
        release_device(*copy);
    }
    // The spectral copy lives outside the material tables but is released with them;
    // spectral_count_ keeps its value. Until the next upload, update_spectral_params refuses to
    // write.
    release_device(spectral_device_);
}

}  // namespace orvik::optix
