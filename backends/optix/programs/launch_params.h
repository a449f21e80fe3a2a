// The launch-parameter block of every OptiX launch: a device ABI that the
// program modules read at fixed offsets, so every offset is checked below.
// The block is a launch header written by the launch of each mode, the
// scene part that SceneManager::fill_launch_params writes, and a launch tail
// of the mode. Device addresses are 0 for an absent buffer; counts are
// element counts. Host code and device programs both compile this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/device/scene_records.h"

namespace orvik::optix {

// Slots of the per-primitive device arrays that no upload fills (always 0).
inline constexpr int kLaunchPrimitiveArraySlots = 6;
// The six process StateField slots (temperature, APAR, absorption partition,
// fluorescence yield, SIF normal face, SIF reverse face).
inline constexpr int kLaunchProcessFieldSlots = 6;

struct alignas(8) SceneLaunchParams {
    std::uint64_t ias_handle;
    std::uint64_t materials;  // SceneMaterial, 96 bytes each
    std::int32_t material_count;
    std::int32_t pad0;
    std::uint64_t spectral_params;  // f32
    std::int32_t spectral_param_count;
    std::int32_t pad1;
    std::uint64_t property_fields;  // PropertyField, 28 bytes each
    std::int32_t property_field_count;
    std::int32_t pad2;
    std::uint64_t surface_closures;  // SurfaceClosure, 60 bytes each
    std::int32_t surface_closure_count;
    std::int32_t pad3;
    std::uint64_t thermal_closures;  // ThermalClosure, 20 bytes each
    std::int32_t thermal_closure_count;
    std::int32_t pad4;
    std::uint64_t texture_resources;  // TextureResource, 76 bytes each
    std::int32_t texture_resource_count;
    std::int32_t pad5;
    std::uint64_t texel_values;  // f32
    std::int32_t texel_value_count;
    std::int32_t pad6;
    std::uint64_t texture_wavelengths;  // f32
    std::int32_t texture_wavelength_count;
    std::int32_t pad7;
    std::uint64_t texture_validity;  // bytes
    std::int32_t texture_validity_count;
    std::int32_t pad8;
    std::uint64_t state_resources;  // StateFieldResource, 28 bytes each
    std::int32_t state_resource_count;
    std::int32_t pad9;
    std::uint64_t state_values;  // f32
    std::int32_t state_value_count;
    std::int32_t process_resource_ids[kLaunchProcessFieldSlots];  // -1 when absent
    std::int32_t fluorescence_matrix_set_id;                      // -1 none
    std::uint8_t preassembled_sif;
    std::uint8_t pad10[7];
    std::uint64_t emitter;  // SceneEmitter
    std::int32_t has_emitter;
    SensorDescription sensor;
    std::int32_t pad11;
    std::int32_t num_bands;
    std::int32_t pad12[7];
    float domain_min[3];
    float domain_max[3];
    std::int32_t sky_offset;                // -1 none
    std::int32_t hosek_wilkie_sky_offset;   // -1 none
    float sun_direction[3];                 // of the Hosek-Wilkie sky
    std::int32_t directional_sky_offset;    // -1 none
    std::int32_t num_repetitions;
    float scene_x_size;
    float scene_y_size;
    std::int32_t pad13;
    std::uint64_t mesh_material_ids;  // i32 per mesh
    std::int32_t mesh_count;
    std::uint8_t emission_mode;  // 0 reflected, 1 thermal, 2 SIF only
    std::uint8_t thermal_mode;
    std::uint8_t pad14[2];
    std::uint64_t thermal_wavelengths;  // f32
    std::uint8_t terrain_following;
    std::uint8_t pad15[3];
    float measurement_plane_height;
    std::uint64_t primitive_arrays[kLaunchPrimitiveArraySlots];
    std::int32_t n_primitives;
    std::int32_t pad16;
    std::uint64_t primitive_temperatures;      // f32 per primitive
    std::uint64_t instance_primitive_offsets;  // i32, instances + 1
    std::uint64_t primitive_emissivities;      // f32 per primitive
    // Sunlit temperature, shaded temperature, sunlit fraction, emissivity (f32 per instance).
    std::uint64_t instance_turbid_thermal[4];
    std::uint64_t primitive_sif_spectra;  // normal face, then reverse face
    std::uint64_t instance_sif_spectra;
    // Spatial, orientation, joint, direct joint, bounds min, bounds max, grid dimensions.
    std::uint64_t instance_sif_sources[7];
    std::int32_t spatial_cell_stride;
    std::int32_t orientation_theta_bins;
    std::int32_t orientation_phi_bins;
    std::int32_t n_sif_bands;
    std::uint8_t sif_only_mode;
    std::uint8_t pad17[7];
    std::uint64_t instance_mesh_ids;     // i32 per instance
    std::uint64_t instance_transforms;   // 12 f32 per instance
    std::uint64_t mesh_triangle_counts;  // i32 per mesh
    std::int32_t instance_count;
    std::int32_t max_mesh_triangles;
    std::uint64_t mesh_vertices;   // u64 address per mesh
    std::uint64_t mesh_texcoords;  // u64 address per mesh
    std::uint64_t mesh_indices;    // u64 address per mesh
    std::uint64_t optical_turbid_media;  // OpticalTurbidMediumRecord, 404 bytes each
    std::int32_t optical_turbid_medium_count;
    std::int32_t pad18;
    std::uint64_t material_medium_map;  // i32 per material
    // Passive Turbid observation: cells, owner bounds, bins, front source,
    // back source, instance map.
    std::uint64_t observation_cells;
    std::uint64_t observation_bounds;
    std::uint64_t observation_bins;
    std::uint64_t observation_front_source;
    std::uint64_t observation_back_source;
    std::uint64_t observation_instance_map;
    std::uint32_t observation_cell_count;
    std::uint32_t observation_owner_count;
    std::uint32_t observation_band_count;
    std::uint32_t observation_instance_map_length;
};

inline constexpr std::size_t kLaunchHeaderBytes = 80;
inline constexpr std::size_t kLaunchTailBytes = 896;

struct alignas(8) LaunchParams {
    std::uint8_t header[kLaunchHeaderBytes];  // written by the launch of the mode
    SceneLaunchParams scene;
    std::uint8_t tail[kLaunchTailBytes];  // written by the launch of the mode
};

#define ORVIK_SCENE_OFFSET(member, offset) \
    static_assert(offsetof(SceneLaunchParams, member) == (offset), #member " sits at " #offset)
ORVIK_SCENE_OFFSET(ias_handle, 0);
ORVIK_SCENE_OFFSET(materials, 8);
ORVIK_SCENE_OFFSET(material_count, 16);
ORVIK_SCENE_OFFSET(spectral_params, 24);
ORVIK_SCENE_OFFSET(spectral_param_count, 32);
ORVIK_SCENE_OFFSET(property_fields, 40);
ORVIK_SCENE_OFFSET(property_field_count, 48);
ORVIK_SCENE_OFFSET(surface_closures, 56);
ORVIK_SCENE_OFFSET(surface_closure_count, 64);
ORVIK_SCENE_OFFSET(thermal_closures, 72);
ORVIK_SCENE_OFFSET(thermal_closure_count, 80);
ORVIK_SCENE_OFFSET(texture_resources, 88);
ORVIK_SCENE_OFFSET(texture_resource_count, 96);
ORVIK_SCENE_OFFSET(texel_values, 104);
ORVIK_SCENE_OFFSET(texel_value_count, 112);
ORVIK_SCENE_OFFSET(texture_wavelengths, 120);
ORVIK_SCENE_OFFSET(texture_wavelength_count, 128);
ORVIK_SCENE_OFFSET(texture_validity, 136);
ORVIK_SCENE_OFFSET(texture_validity_count, 144);
ORVIK_SCENE_OFFSET(state_resources, 152);
ORVIK_SCENE_OFFSET(state_resource_count, 160);
ORVIK_SCENE_OFFSET(state_values, 168);
ORVIK_SCENE_OFFSET(state_value_count, 176);
ORVIK_SCENE_OFFSET(process_resource_ids, 180);
ORVIK_SCENE_OFFSET(fluorescence_matrix_set_id, 204);
ORVIK_SCENE_OFFSET(preassembled_sif, 208);
ORVIK_SCENE_OFFSET(emitter, 216);
ORVIK_SCENE_OFFSET(has_emitter, 224);
ORVIK_SCENE_OFFSET(sensor, 228);
ORVIK_SCENE_OFFSET(num_bands, 368);
ORVIK_SCENE_OFFSET(domain_min, 400);
ORVIK_SCENE_OFFSET(domain_max, 412);
ORVIK_SCENE_OFFSET(sky_offset, 424);
ORVIK_SCENE_OFFSET(hosek_wilkie_sky_offset, 428);
ORVIK_SCENE_OFFSET(sun_direction, 432);
ORVIK_SCENE_OFFSET(directional_sky_offset, 444);
ORVIK_SCENE_OFFSET(num_repetitions, 448);
ORVIK_SCENE_OFFSET(scene_x_size, 452);
ORVIK_SCENE_OFFSET(scene_y_size, 456);
ORVIK_SCENE_OFFSET(mesh_material_ids, 464);
ORVIK_SCENE_OFFSET(mesh_count, 472);
ORVIK_SCENE_OFFSET(emission_mode, 476);
ORVIK_SCENE_OFFSET(thermal_mode, 477);
ORVIK_SCENE_OFFSET(thermal_wavelengths, 480);
ORVIK_SCENE_OFFSET(terrain_following, 488);
ORVIK_SCENE_OFFSET(measurement_plane_height, 492);
ORVIK_SCENE_OFFSET(primitive_arrays, 496);
ORVIK_SCENE_OFFSET(n_primitives, 544);
ORVIK_SCENE_OFFSET(primitive_temperatures, 552);
ORVIK_SCENE_OFFSET(instance_primitive_offsets, 560);
ORVIK_SCENE_OFFSET(primitive_emissivities, 568);
ORVIK_SCENE_OFFSET(instance_turbid_thermal, 576);
ORVIK_SCENE_OFFSET(primitive_sif_spectra, 608);
ORVIK_SCENE_OFFSET(instance_sif_spectra, 616);
ORVIK_SCENE_OFFSET(instance_sif_sources, 624);
ORVIK_SCENE_OFFSET(spatial_cell_stride, 680);
ORVIK_SCENE_OFFSET(orientation_theta_bins, 684);
ORVIK_SCENE_OFFSET(orientation_phi_bins, 688);
ORVIK_SCENE_OFFSET(n_sif_bands, 692);
ORVIK_SCENE_OFFSET(sif_only_mode, 696);
ORVIK_SCENE_OFFSET(instance_mesh_ids, 704);
ORVIK_SCENE_OFFSET(instance_transforms, 712);
ORVIK_SCENE_OFFSET(mesh_triangle_counts, 720);
ORVIK_SCENE_OFFSET(instance_count, 728);
ORVIK_SCENE_OFFSET(max_mesh_triangles, 732);
ORVIK_SCENE_OFFSET(mesh_vertices, 736);
ORVIK_SCENE_OFFSET(mesh_texcoords, 744);
ORVIK_SCENE_OFFSET(mesh_indices, 752);
ORVIK_SCENE_OFFSET(optical_turbid_media, 760);
ORVIK_SCENE_OFFSET(optical_turbid_medium_count, 768);
ORVIK_SCENE_OFFSET(material_medium_map, 776);
ORVIK_SCENE_OFFSET(observation_cells, 784);
ORVIK_SCENE_OFFSET(observation_bounds, 792);
ORVIK_SCENE_OFFSET(observation_bins, 800);
ORVIK_SCENE_OFFSET(observation_front_source, 808);
ORVIK_SCENE_OFFSET(observation_back_source, 816);
ORVIK_SCENE_OFFSET(observation_instance_map, 824);
ORVIK_SCENE_OFFSET(observation_cell_count, 832);
ORVIK_SCENE_OFFSET(observation_owner_count, 836);
ORVIK_SCENE_OFFSET(observation_band_count, 840);
ORVIK_SCENE_OFFSET(observation_instance_map_length, 844);
#undef ORVIK_SCENE_OFFSET
static_assert(sizeof(SceneLaunchParams) == 848, "the scene part is 848 bytes");
static_assert(offsetof(LaunchParams, scene) == 80, "the scene part starts at block offset 80");
static_assert(offsetof(LaunchParams, tail) == 928, "the launch tail starts at block offset 928");
static_assert(sizeof(LaunchParams) == 1824, "the launch block is 1824 bytes");

}  // namespace orvik::optix
