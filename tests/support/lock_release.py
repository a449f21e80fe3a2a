"""Which calls release the interpreter lock for their native work: the valid
call of every twin in the parity table (support/parity_table.py), run with
the test-only interrupt seam counting the releases. A callable is a long
call unless SHORT names it, so a new mode is checked from the moment the
parity table lists it."""

import warnings

import parity_table

# Calls that only store or read a few values: they keep the lock, as a
# Python attribute access would. Everything else runs long on large input.
SHORT = {
    "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform", "update_instance_transform",
    "set_num_bands", "add_material", "upload_spectral_params", "update_spectral_params", "add_texture2d",
    "add_rgb_texture2d", "bind_material_texture", "set_optical_turbid_media", "set_homogeneous_medium",
    "optical_turbid_medium", "sample_combined_free_path", "conditional_hotspot_transmittance", "set_emitter",
    "update_emitter_direction", "set_sensor", "set_sky", "set_directional_sky", "set_hw_sky", "set_repetitive",
    "set_measurement_plane", "set_field_program_requirements", "set_thermal_mode", "set_populate_primitive_soa",
    "set_primitive_temperatures", "set_primitive_emissivities", "set_primitive_sif_spectra",
    "set_primitive_sif_spectra_sided", "set_primitive_fluorescence_state_sided",
    "set_instance_turbid_thermal_state", "set_instance_sif_spectra", "set_instance_sif_source_fields",
    "set_sif_only_mode", "_turbid_domain_revisions", "_validate_turbid_state_token",
    # Reads of what the scene stores (copies of its per-primitive columns at
    # most), and clears.
    "aabb", "band_wavelengths", "geometry_build_revision", "get_instance_primitive_offsets", "get_primitive_areas",
    "get_primitive_emissivities", "get_primitive_mat_ids", "get_primitive_normals", "get_primitive_temperatures",
    "has_gpu_meshes", "has_meshes", "instance_triangle_counts", "is_built", "is_populate_primitive_soa",
    "material_medium_ids", "max_height", "min_height", "n_primitives", "num_instances", "num_optical_turbid_media",
    "primitive_geometry", "repetitive_config", "sensor_config", "thermal_mode", "total_triangles",
    "clear_for_reuse", "clear_instance_sif_source_fields", "clear_instance_sif_spectra",
    "clear_instance_turbid_thermal_state", "clear_primitive_sif_spectra", "clear_primitive_temperatures",
    # One event, one receiver or one configuration checked.
    "_classify_lidar_surface_event", "_classify_lidar_trace_event", "_classify_lidar_volume_event",
    "_irradiance_receiver_contract", "_preflight_turbid_sampling",
}


def long_twins(module_name):
    # A row "name, variant" calls name.
    return [twin for twin in parity_table.TWINS
            if module_name in twin.calls and twin.name.split(",")[0] not in SHORT]


def releases(module, seam):
    """{twin: [times its valid call released the lock, error text or None]}
    of every long twin the module offers."""
    kit = parity_table.Kit(module)
    found = {}
    for twin in long_twins(kit.name):
        scene = twin.scene(kit) if twin.scene is not None else None
        args = twin.valid(kit, scene)
        seam.reset()
        error = None
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                parity_table.call(kit, twin, scene, args)
        except Exception as e:  # noqa: BLE001 - reported beside the count
            error = f"{type(e).__name__}: {e}"
        found[twin.name] = [seam.lock_releases(), error]
    seam.reset()
    return found
