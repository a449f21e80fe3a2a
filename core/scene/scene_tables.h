// SceneTables: everything a kernel reads of a scene, as plain pointer and
// count views laid out for upload. SceneDescription::tables() hands them out;
// the geometry-derived arrays (world triangles, instance records) are made by
// its build(), the rest points into the description's own tables. The views
// stay valid until the description changes.
#pragma once

#include "core/device/diffuse_surface_record.h"
#include "core/device/instance_leaf_inputs.h"
#include "core/device/optical_turbid_medium.h"
#include "core/device/property_field.h"
#include "core/device/host_device.h"
#include "core/scene/material.h"
#include "core/scene/primitive_inputs.h"
#include "core/scene/settings.h"
#include "core/scene/world_triangles.h"
#include "core/texture_resource.h"
#include "turbid/process_state_field_table.h"
#include "turbid/state_field_registry.h"

#include <cstdint>

namespace orvik::turbid {
struct TurbidSceneTables;
}

namespace orvik {

struct TextureTablesView {
    const TextureResource* resources = nullptr;
    std::int32_t resource_count = 0;
    const float* values = nullptr;
    std::int64_t value_count = 0;
    const float* wavelengths = nullptr;
    std::int64_t wavelength_count = 0;
    const std::uint8_t* validity = nullptr;
    std::int64_t validity_count = 0;
};

struct StateFieldTablesView {
    const turbid::StateFieldResource* resources = nullptr;
    std::int32_t resource_count = 0;
    const float* values = nullptr;
    std::int64_t value_count = 0;
};

// One mesh in object space, as flat arrays. Normals and texcoords are null
// when the mesh has none.
struct MeshTable {
    const float* vertices = nullptr;     // x, y, z per vertex
    const float* normals = nullptr;      // x, y, z per vertex
    const float* texcoords = nullptr;    // u, v per vertex
    const std::int32_t* indices = nullptr;  // three vertex indices per triangle
    std::int32_t vertex_count = 0;
    std::int32_t triangle_count = 0;
    std::int32_t material_id = 0;
    // Every vertex normal is its triangles' face normal
    // (normals_are_face_normals): hits shade with the geometric normal.
    bool face_normals = false;
};

// One placed mesh. The inverse maps world points back into object space.
struct InstanceRecord {
    float transform[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};  // row-major 3x4 object-to-world
    float inverse[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};    // row-major 3x4 world-to-object
    std::int32_t mesh_id = 0;
    std::int32_t material_id = 0;      // material of the instanced mesh
    std::int32_t first_primitive = 0;  // global number of the instance's first triangle
};

// The compiled material side of a scene: property fields, closures,
// textures, published StateFields and the bands.
struct CompiledMaterialView {
    const PropertyField* fields = nullptr;
    std::int32_t field_count = 0;
    const SurfaceClosure* surface_closures = nullptr;
    std::int32_t surface_closure_count = 0;
    const ThermalClosure* thermal_closures = nullptr;
    std::int32_t thermal_closure_count = 0;
    TextureTablesView textures;
    StateFieldTablesView state_fields;
    std::int32_t band_count = 0;
    const float* band_wavelengths_nm = nullptr;
    std::int32_t band_wavelength_count = 0;
    // Lambertian and diffuse-transmitter surfaces resolved for one run, by
    // closure index, and their band values; null where a backend resolves
    // none (every surface then takes the general path).
    const DiffuseSurfaceRecord* diffuse_surfaces = nullptr;
    std::int32_t diffuse_surface_count = 0;
    const float* diffuse_values = nullptr;
    std::int64_t diffuse_value_count = 0;

    // Returns the wavelength (nm) of band `band`, 0 when the scene has none.
    ORVIK_HD float band_wavelength(std::int32_t band) const {
        return (band_wavelengths_nm != nullptr && band >= 0 && band < band_wavelength_count) ? band_wavelengths_nm[band]
                                                                                             : 0.0f;
    }
};

struct SceneTables {
    // Materials, spectral parameters, textures and published StateFields.
    const SceneMaterial* materials = nullptr;
    std::int32_t material_count = 0;
    const float* spectral_params = nullptr;
    std::int64_t spectral_param_count = 0;
    CompiledMaterialView compiled;

    // Per-primitive thermal and SIF inputs, by global primitive id (empty
    // when not set), and the rows of the published process StateFields.
    EmissionMode emission_mode = EmissionMode::optical;
    const float* primitive_temperatures = nullptr;  // K
    std::int64_t primitive_temperature_count = 0;
    const float* primitive_emissivities = nullptr;
    std::int64_t primitive_emissivity_count = 0;
    const float* sided_sif_spectra = nullptr;  // per primitive: normal face then reverse face, sif_bands each
    std::int64_t sided_sif_spectrum_count = 0;
    std::int32_t sif_bands = 0;
    std::int32_t fluorescence_matrix_set_id = -1;
    std::int32_t process_field_rows[turbid::kProcessStateFieldSlots] = {};
    // Per-instance leaf temperatures and SIF sources of Turbid boundary
    // instances (count 0 when not set, or when the four thermal arrays differ
    // in length).
    InstanceThermalView instance_thermal;
    InstanceSifView instance_sif;

    // Emission and observation.
    SceneEmitter emitter;
    SkySettings sky;
    SensorDescription sensor;
    bool terrain_following = false;
    RepetitionSettings repetition;
    float measurement_plane_height = 0;  // world units
    Float3 bounds_min{0, 0, 0};          // of the last build, world units
    Float3 bounds_max{0, 0, 0};

    // The scene's Turbid domains, states and fields (host tables; never
    // uploaded as such).
    const turbid::TurbidSceneTables* turbid = nullptr;

    // Optical turbid media.
    const OpticalTurbidMediumRecord* media = nullptr;
    std::int32_t medium_count = 0;
    const std::int32_t* material_medium_ids = nullptr;  // per material: medium index or -1
    std::int32_t material_medium_id_count = 0;

    // Geometry of the last build.
    const MeshTable* meshes = nullptr;
    std::int32_t mesh_count = 0;
    const InstanceRecord* instances = nullptr;
    std::int32_t instance_count = 0;
    const std::int32_t* instance_primitive_offsets = nullptr;  // instance_count + 1 values
    const WorldTriangle* triangles = nullptr;                  // global primitive order
    const float* primitive_areas = nullptr;                    // world units squared
    const std::int32_t* primitive_material_ids = nullptr;
    std::int32_t primitive_count = 0;
};

}  // namespace orvik
