"""The Python surface of _trace_vk written once as data: the classes' methods
in registration order, their parameter names, kinds and defaults, which
methods are positional only, the native width of every int parameter, and
what the defaults mean for a call. Also: a method called from a second
thread waits until a running simulation has returned."""

import sys
import threading

import numpy as np
import pytest
from scenes import lambertian_ground, new_scene
from surface_tables import (ELEMENTS, POSITIONAL, calling_fault, category_of_annotation, category_of_kind,
                            expected_rows, registered_methods, registered_signature)

CONTEXT_METHODS = [
    ("__init__", "device: i32 = 0, pipeline_cache_directory: str = ''"),
    ("device_name", ""),
    ("device_index", ""),
    ("physical_device_index", ""),
    ("total_vram_mb", ""),
    ("api_version", ""),
    ("queue_family_index", ""),
    ("pipeline_cache_persistent", ""),
    ("pipeline_cache_location", ""),
    ("persist_pipeline_cache", ""),
]

SCENE_METHODS = [
    ("__init__", "context: VulkanContext, trace_shader: str"),
    ("add_mesh", "vertices: f32[], normals: f32[], indices: i32[], material_id: i32 = 0, texcoords: object = None"),
    ("add_instance", "mesh_id: i32, x: f32, y: f32, z: f32, scale: f32 = 1.0"),
    ("add_instance_xform", "mesh_id: i32, transform: f32[]"),
    ("add_instances_xform", "mesh_id: i32, transforms: f32[]"),
    ("update_instance_transform", "instance_id: i32, transform: f32[]"),
    ("refit_ias", ""),
    ("refit_instances", ""),
    ("set_num_bands", (POSITIONAL, "num_bands: i32")),
    ("set_field_program_requirements",
     "workflow: str, profile: str, value_types: u64, representations: u64, mappings: u64, filters: u64, "
     "wraps: u64, quantities: u64, models: u64, domains: u64, requires_footprint: bool, semantic_version: u32, "
     "identity_sha256: str"),
    ("add_material", "type: i32, offset: i32, scalar_params: list = [], energy_policy: i32 = 0, surface_id: str = ''"),
    ("add_texture2d",
     "width: i32, height: i32, channels: i32, values: f32[], wavelengths: f32[], mapping: i32, filter: i32, "
     "wrap: i32, outside_spectral_value: f32, world_to_texel: object = None, mip_level_count: i32 = 1, "
     "validity: object = None"),
    ("add_rgb_texture2d",
     "width: i32, height: i32, values: f32[], decode_srgb: bool, model_scale: f32[], model_data: f32[], "
     "mapping: i32, filter: i32, wrap: i32, outside_spectral_value: f32, world_to_texel: object = None, "
     "mip_level_count: i32 = 1, validity: object = None"),
    ("bind_material_texture",
     "material_id: i32, quantity: i32, resource_id: i32, fallback_kind: i32 = 0, fallback_value: f32 = 0.0"),
    ("upload_spectral_params", "parameters: f32[]"),
    ("update_spectral_params", "offset: i32, parameters: f32[]"),
    ("geometry_build_revision", ""),
    ("set_emitter", "type: i32, direction: f32[], spectral_offset: i32"),
    ("update_emitter_direction", "direction: f32[]"),
    ("set_sensor",
     "type: i32, width: i32, height: i32, ortho_w: f32, ortho_h: f32, camera_transform: f32[], fov: f32 = 60.0, "
     "projection_type: i32 = 0, terrain_following: bool = False"),
    ("set_sky", "spectral_offset: i32"),
    ("set_directional_sky", "spectral_offset: i32"),
    ("set_hw_sky", "spectral_offset: i32, sun_x: f32, sun_y: f32, sun_z: f32"),
    ("set_repetitive", "count: i32, scene_x_size: f32, scene_y_size: f32"),
    ("n_primitives", ""),
    ("instance_triangle_counts", ""),
    ("get_instance_primitive_offsets", ""),
    ("is_populate_primitive_soa", ""),
    ("set_populate_primitive_soa", (POSITIONAL, "enabled: bool")),
    ("get_primitive_mat_ids", ""),
    ("get_primitive_areas", ""),
    ("get_primitive_normals", ""),
    ("primitive_geometry", ""),
    ("repetitive_config", ""),
    ("set_measurement_plane", (POSITIONAL, "height: f32")),
    ("clear_for_reuse", ""),
    ("build_reuse_geometry", ""),
    ("build_reuse_gas", ""),
    ("build", ""),
    ("is_built", ""),
    ("has_meshes", ""),
    ("has_gpu_meshes", ""),
    ("num_instances", ""),
    ("total_triangles", ""),
    ("max_height", ""),
    ("min_height", ""),
    ("aabb", ""),
    ("sensor_config", ""),
    # Optical turbid media, then the optical simulations.
    ("set_optical_turbid_media",
     "leaf_area_density: f32[], leaf_angle_types: i32[], orientations: i32[], leaf_characteristic_lengths: f32[], "
     "material_medium_ids: i32[]"),
    ("set_homogeneous_medium", (POSITIONAL, "medium: i32, spectral_offset: i32, temperature: f32, "
                                            "extinction_majorant: f32, maximum_scattering: f32")),
    ("num_optical_turbid_media", ""),
    ("material_medium_ids", ""),
    ("optical_turbid_medium", "medium_id: i32"),
    ("sample_combined_free_path",
     "active_medium_ids: i32[], direction: f32[], distance_sample: f32, selection_sample: f32"),
    ("conditional_hotspot_transmittance",
     "medium_id: i32, optical_depth: f32, initial_medium_distance: f32, observation_distance: f32, "
     "source_direction: f32[], observation_direction: f32[]"),
    ("simulate_backward",
     "spp: i32 = 16, max_depth: i32 = 16, outputs: iterable = ('radiance',), max_output_order: i32 = 0, "
     "progress: object = None"),
    ("simulate_flux",
     "nx: i32, ny: i32, num_photons: i64, num_bands: i32, prob_sun: f32 = 1.0, max_bounces: i32 = 0, "
     "max_depth: i32 = 16, rr_depth: i32 = 5, decompose: bool = False, progress: object = None"),
    ("simulate_forward_radiation",
     "nx: i32, ny: i32, layer_heights: f32[], num_photons: i64, num_bands: i32, per_leaf: bool = False, "
     "prob_sun: f32 = 1.0, max_depth: i32 = 16, rr_depth: i32 = 5, terrain_instance_id: i32 = -1, "
     "decompose: bool = False, progress: object = None"),
    ("simulate_brf", "directions: f32[], num_photons: i64, max_depth: i32 = 16, progress: object = None"),
    ("simulate_four_component", "num_samples: i32 = 64, terrain_instance_id: i32 = -1"),
    # Thermal and SIF state, then the thermal simulations.
    ("set_thermal_mode", "enabled: bool, wavelengths: list"),
    ("thermal_mode", ""),
    ("band_wavelengths", ""),
    ("set_primitive_emissivities", "emissivities: f32[]"),
    ("get_primitive_emissivities", ""),
    ("set_primitive_temperatures", "temperatures: f32[]"),
    ("clear_primitive_temperatures", ""),
    ("get_primitive_temperatures", ""),
    ("set_primitive_sif_spectra", "spectra: f32[], n_sif_bands: i32"),
    ("set_primitive_sif_spectra_sided", "normal_face: f32[], reverse_face: f32[], n_sif_bands: i32"),
    ("set_primitive_fluorescence_state_sided",
     "normal_face: f32[], reverse_face: f32[], n_sif_bands: i32, apar: f32[], n_apar_bands: i32, "
     "absorption_partition: f32[], fluorescence_yield: f32[], matrix_set_id: i32"),
    ("clear_primitive_sif_spectra", ""),
    ("set_instance_turbid_thermal_state",
     "temperature_sunlit: f32[], temperature_shaded: f32[], sunlit_fraction: f32[], emissivity: f32[]"),
    ("clear_instance_turbid_thermal_state", ""),
    ("set_instance_sif_spectra", "spectra: f32[], n_sif_bands: i32"),
    ("clear_instance_sif_spectra", ""),
    ("set_instance_sif_source_fields",
     "spatial_spectra: f32[], orientation_spectra: f32[], joint_spectra: f32[], direct_joint_spectra: f32[], "
     "bounds_min: f32[], bounds_max: f32[], grid_dims: i32[], n_sif_bands: i32, spatial_cell_stride: i32, "
     "orientation_theta_bins: i32, orientation_phi_bins: i32"),
    ("clear_instance_sif_source_fields", ""),
    ("set_sif_only_mode", "enabled: bool"),
    ("run_energy_balance_gpu",
     "band_type: i32, n_samples: i32, sun_irradiance: f32, sky_diffuse_radiance: f32, sky_lw_radiance: f32, "
     "sun_dir_x: f32, sun_dir_y: f32, sun_dir_z: f32, two_sided: bool, sw_albedos: f32[] = EMPTY_F32"),
    ("run_energy_balance_multiband_gpu",
     "n_bands: i32, n_samples: i32, sun_irradiance: f32[], sky_diffuse_radiance: f32[], sun_dir_x: f32, "
     "sun_dir_y: f32, sun_dir_z: f32, two_sided: bool, sw_albedos: f32[] = EMPTY_F32, "
     "sky_directional_table: object = None, max_depth: i32 = 8, sw_reflectance: object = None, "
     "sw_back_reflectance: object = None, sw_transmittance: object = None"),
    ("run_turbid_leaf_rrt_gpu",
     "positions: f32[], normals: f32[], medium_ids: i32[], instance_ids: i32[], active_medium_offsets: i32[], "
     "active_medium_ids: i32[], active_instance_ids: i32[], n_bands: i32, rays_per_sample: i32 = 64, "
     "max_depth: i32 = 8, sun_irradiance: f32[], sky_diffuse_radiance: f32[], sky_directional_table: object = None, "
     "medium_reflectance: f32[], medium_back_reflectance: f32[], medium_transmittance: f32[], "
     "thermal_mode: bool = False, instance_lw_radiance: f32[], instance_emissivity: f32[], sun_dir_x: f32 = 0.0, "
     "sun_dir_y: f32 = 0.0, sun_dir_z: f32 = 1.0"),
    # Active sensors, then the query.
    ("run_microwave_wavefront",
     "active_mode: bool, max_depth: i32, air_temperature: f32, atmosphere_tau: f32, soil_count: i32, "
     "vegetation_count: i32, trunk_count: i32, response_table_size: i32, origins: f32[], directions: f32[], "
     "material_map: i32[], passive_soil_table: f32[], active_soil_table: f32[], smooth_soil_table: f32[], "
     "vegetation_parameters: f32[], trunk_parameters: f32[], trunk_response_table: f32[], "
     "trunk_dihedral_scattering: f32[], dihedral_ground_table: f32[], lut_info: u32[], mueller_lut: f32[], "
     "cosine_cdf: f32[], azimuth_cdf: f32[]"),
    ("simulate_lidar",
     "pulse_origins: f32[], pulse_directions: f32[], pulse_times: f64[], num_pulses: i32, "
     "beam_half_angle_rad: f32 = 0.0005 (f32), beam_samples_per_dim: i32 = 10, pulse_energy: f32 = 1.0, "
     "sensor_area: f32 = 0.1 (f32), range_resolution: f32 = 0.15 (f32), min_range: f32 = 0.0, "
     "max_range: f32 = 100.0, num_wavelengths: i32 = 1, pulse_fwhm_ns: f32 = 4.0, "
     "peak_threshold: f32 = 1e-8 (f32), max_returns_per_pulse: i32 = 5, direct_mode: bool = False"),
    ("trace_closest", "origins: f32[], directions: f32[], t_min: f32 = 1e-4 (f32), t_max: f32 = 1e30 (f32)"),
]

# For every int width: a value it takes and one it refuses, beside a float.
WIDTHS = {"i32": (2**31 - 1, 2**31), "i64": (2**40, 2**63), "u32": (2**32 - 1, 2**32), "u64": (2**63, 2**64)}


@pytest.mark.parametrize("cls, rows", [("VulkanContext", CONTEXT_METHODS), ("VulkanSceneManager", SCENE_METHODS)])
def test_methods_are_the_tables_in_registration_order(trace_vk, cls, rows):
    assert registered_methods(getattr(trace_vk, cls)) == [name for name, _ in rows]


def table_cases():
    for cls, rows in (("VulkanContext", CONTEXT_METHODS), ("VulkanSceneManager", SCENE_METHODS)):
        for name, (positional, params) in expected_rows(rows).items():
            yield pytest.param(cls, name, positional, params, id=f"{cls}.{name}")


@pytest.mark.parametrize("cls, name, positional, params", table_cases())
def test_parameter_names_kinds_and_defaults(trace_vk, cls, name, positional, params):
    method = getattr(getattr(trace_vk, cls), name)
    registered = registered_signature(method)
    assert [p[0] for p in registered] == [p[0] for p in params]
    assert [category_of_annotation(p[1]) for p in registered] == [category_of_kind(p[1]) for p in params]
    assert [p[2] for p in registered] == [p[2] for p in params]
    assert calling_fault(method, positional) is None


# The module functions of the native models, in registration order.
MODULE_FUNCTIONS = [
    ("solve_physiology_vulkan", "scene: VulkanSceneManager, request: dict"),
    ("execute_photosynthesis_process_static_vulkan", "scene: VulkanSceneManager, request: dict"),
    ("extract_absorbed_par_vulkan", "scene: VulkanSceneManager, request: dict"),
    ("execute_photosynthesis_process_dynamic_vulkan", "scene: VulkanSceneManager, request: dict"),
    ("execute_energy_balance_process_vulkan", "scene: VulkanSceneManager, request: dict"),
    ("finalize_sif_process_vulkan", "scene: VulkanSceneManager, request: dict"),
    ("assemble_sif_source_vulkan", "scene: VulkanSceneManager, request: dict"),
    ("assemble_mesh_sif_source_vulkan", "scene: VulkanSceneManager, request: dict"),
]


def test_module_functions_in_order_with_their_parameters(trace_vk):
    names = [name for name, _ in MODULE_FUNCTIONS]
    registered = [name for name in vars(trace_vk) if name in names]
    assert registered == names
    for name, params in MODULE_FUNCTIONS:
        function = getattr(trace_vk, name)
        got = registered_signature(function, method=False)
        positional, expected = expected_rows([(name, params)])[name]
        assert [g[0] for g in got] == [e[0] for e in expected]
        # The scene's class is bound after the native models: its C++ name.
        assert [g[1].split(".")[-1].split("::")[-1] for g in got] == [e[1] for e in expected]
        assert calling_fault(function, positional, method=False) is None, name


# --- conversion, widths and positional-only methods ----------------------------------------

def benign(kind):
    if kind.endswith("[]"):
        return np.zeros(3, np.dtype(ELEMENTS[kind[:-2]]))
    return {"i32": 1, "i64": 1, "u32": 1, "u64": 1, "f32": 1.0, "bool": False, "str": "", "list": [], "dict": {},
            "object": None, "iterable": ()}[kind]


def conversion_refused(call):
    """True when the binding layer refused the arguments; any other outcome
    (a result, or an error of the body) means they converted."""
    try:
        call()
    except TypeError as e:
        return "incompatible function arguments" in str(e)
    except Exception:  # noqa: BLE001 - the body's own refusal
        return False
    return False


def probe_cases():
    for name, (positional, params) in expected_rows(SCENE_METHODS).items():
        if name == "__init__":
            continue
        for i, (pname, kind, _) in enumerate(params):
            if kind in WIDTHS or kind == "bool":
                yield pytest.param(name, positional, params, i, id=f"{name}.{pname}")


@pytest.mark.parametrize("name, positional, params, index", probe_cases())
def test_int_widths_and_bools(trace_vk, context, vulkan_device, name, positional, params, index):
    """Each int takes its whole native range and nothing beyond it, never a
    float; each bool takes None. Probed on an empty scene, which refuses any
    work at once."""
    kind = params[index][1]

    def call(value):
        scene = new_scene(trace_vk, context)
        args = [benign(k) for _, k, _ in params]
        args[index] = value
        if positional:
            return lambda: getattr(scene, name)(*args)
        return lambda: getattr(scene, name)(**{p[0]: a for p, a in zip(params, args)})

    if kind == "bool":
        assert not conversion_refused(call(None))
        return
    taken, refused = WIDTHS[kind]
    assert not conversion_refused(call(taken))
    assert conversion_refused(call(refused))
    assert conversion_refused(call(-refused - 1 if kind[0] == "i" else -1))
    assert conversion_refused(call(1.0))


def test_flux_photon_count_is_64_bit_and_band_count_32_bit(trace_vk, vulkan_device):
    scene = new_scene(trace_vk)
    with pytest.raises(RuntimeError):  # converted; refused by the empty scene
        scene.simulate_flux(2, 2, 2**40, 1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        scene.simulate_flux(2, 2, 100, 2**40)


@pytest.mark.parametrize("name, args", [
    ("set_num_bands", (3,)),
    ("set_measurement_plane", (1.5,)),
    ("set_homogeneous_medium", (0, 0, 300.0, 1.0, 0.5)),
    ("set_populate_primitive_soa", (True,)),
])
def test_positional_only_methods_refuse_keywords(trace_vk, vulkan_device, name, args):
    """Each parameter, given by the name the signature shows, is refused; the
    same values by position are taken."""
    scene = new_scene(trace_vk)
    method = getattr(scene, name)
    positional, params = expected_rows(SCENE_METHODS)[name]
    assert positional
    for i, (pname, _, _) in enumerate(params):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            method(*args[:i], **{pname: args[i]}, **{p[0]: a for p, a in zip(params[i + 1:], args[i + 1:])})
    assert not conversion_refused(lambda: method(*args))


# --- defaults as calls see them -------------------------------------------------------------

def test_default_arguments_equal_the_spelled_out_call(trace_vk, vulkan_device):
    scene = lambertian_ground(trace_vk, 0.3, size=2)
    assert_same(scene.simulate_backward(),
                scene.simulate_backward(spp=16, max_depth=16, outputs=("radiance",), max_output_order=0))
    flux = lambertian_ground(trace_vk, 0.3, sky=None, tiles=100, extent=10.0)
    heights = np.array([-1.0, 1.0], np.float32)
    assert_same(flux.simulate_forward_radiation(2, 2, heights, 2000, 2),
                flux.simulate_forward_radiation(2, 2, heights, 2000, 2, terrain_instance_id=-1, rr_depth=5,
                                                prob_sun=1.0))
    origins, directions = np.float32([[5, 5, 1]]), np.float32([[0, 0, -1]])
    assert_same(flux.trace_closest(origins, directions),
                flux.trace_closest(origins, directions, float(np.float32(1e-4)), float(np.float32(1e30))))


def assert_same(a, b):
    a, b = dict(a), dict(b)
    for record in (a, b):
        for key in ("pipeline_create_jit_seconds", "dispatch_seconds"):
            record.get("_execution", {}).pop(key, None)
    assert a.keys() == b.keys()
    for key in a:
        if isinstance(a[key], np.ndarray):
            np.testing.assert_array_equal(a[key], b[key], err_msg=key)
        else:
            assert a[key] == b[key], key


# --- threads ---------------------------------------------------------------------------------

def test_a_second_thread_waits_until_the_simulation_returns(trace_vk, vulkan_device):
    """The simulation runs without the interpreter lock, but the scene
    serves one call at a time: a query of the scene from another thread,
    made while the simulation runs, returns after it."""
    scene = lambertian_ground(trace_vk, 0.3, size=2)
    order = []
    running = threading.Event()

    def reader():
        running.wait()
        scene.trace_closest(np.float32([[5.0, 5.0, 5.0]]), np.float32([[0.0, 0.0, -1.0]]))
        order.append("reader")

    def progress(done, total, elapsed_ms):
        running.set()

    # Nothing but a blocking call hands the lock over while the switch
    # interval runs: once the simulation has returned, this thread keeps the
    # lock until it joins the reader.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=reader)
    thread.start()
    try:
        scene.simulate_backward(spp=48, max_depth=1, progress=progress)
        order.append("simulation")
    finally:
        sys.setswitchinterval(interval)
        running.set()
        thread.join()
    assert order == ["simulation", "reader"]
