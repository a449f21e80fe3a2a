"""The Python surface of _trace_nv written once as data and checked on both
builds, which differ in behaviour only: the classes' methods in registration
order, their parameter names, kinds and defaults, which take their
parameters by position only, no attribute dictionary, the backend flags and
the module's functions in the order the module adds them. The device build is
read in this process; the host-emulation build, which shares its module name,
in a child process running the same checks."""

import pathlib

import pytest
from backend_modules import import_backend
from surface_tables import (POSITIONAL, calling_fault, category_of_annotation, category_of_kind,
                            expected_parameters, registered_methods, registered_signature)

# The kinds and defaults of the rows are those of surface_tables.

CONTEXT_METHODS = [
    ("__init__", "device_id: i32 = 0, cache_location: str = ''"),
    ("device_name", ""),
    ("total_vram_mb", ""),
    ("free_vram_mb", ""),
    ("cache_enabled", ""),
    ("cache_location", ""),
    ("cache_database_sizes", ""),
]

TEXTURE_TAIL = ("mapping: i32, filter: i32, wrap: i32, outside_spectral_value: f32, world_to_texel: object = None, "
                "mip_level_count: i32 = 1, validity: object = None")

SCENE_METHODS = [
    ("__init__", (POSITIONAL, "context: OptiXContext")),
    # Geometry.
    ("add_mesh", "vertices: f32[], normals: f32[], indices: i32[], material_id: i32 = 0, texcoords: object = None"),
    ("add_instance", "mesh_id: i32, x: f32 = 0, y: f32 = 0, z: f32 = 0, scale: f32 = 1.0"),
    ("add_instance_xform", "mesh_id: i32, xform: f32[]"),
    ("add_instances_xform", "mesh_id: i32, xforms: f32[]"),
    ("update_instance_transform", "id: i32, xform: f32[]"),
    ("refit_ias", ""),
    ("refit_instances", ""),
    ("instance_triangle_counts", ""),
    # Build, reuse and queries.
    ("build", ""),
    ("is_built", ""),
    ("geometry_build_revision", ""),
    ("clear_for_reuse", ""),
    ("build_reuse_gas", ""),
    ("build_reuse_geometry", ""),
    ("has_meshes", ""),
    ("has_gpu_meshes", ""),
    ("total_triangles", ""),
    ("num_instances", ""),
    ("max_height", ""),
    ("min_height", ""),
    ("aabb", ""),
    # Bands, materials, spectral parameters and textures.
    ("set_num_bands", (POSITIONAL, "num_bands: i32")),
    ("add_material", "type: i32, offset: i32, scalar_params: list = [], energy_policy: i32 = 0, surface_id: str = ''"),
    ("upload_spectral_params", (POSITIONAL, "parameters: f32[]")),
    ("update_spectral_params", (POSITIONAL, "offset: i32, parameters: f32[]")),
    ("add_texture2d", "width: i32, height: i32, channels: i32, values: f32[], wavelengths: f32[], " + TEXTURE_TAIL),
    ("add_rgb_texture2d", "width: i32, height: i32, values: f32[], decode_srgb: bool, model_scale: f32[], "
                          "model_data: f32[], " + TEXTURE_TAIL),
    ("bind_material_texture",
     "material_id: i32, quantity: i32, resource_id: i32, fallback_kind: i32 = 0, fallback_value: f32 = 0.0"),
    # Optical turbid media.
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
    # Emitter, sensor, sky, repetition and measurement plane.
    ("set_emitter", (POSITIONAL, "type: i32, direction: f32[], spectral_offset: i32")),
    ("update_emitter_direction", (POSITIONAL, "direction: f32[]")),
    ("num_emitters", ""),
    ("set_sensor",
     "type: i32, width: i32, height: i32, ortho_w: f32, ortho_h: f32, cam_xform: f32[], fov: f32 = 60.0, "
     "projection_type: i32 = 0, terrain_following: bool = False"),
    ("set_sky", "spectral_offset: i32"),
    ("set_directional_sky", "spectral_offset: i32"),
    ("set_hw_sky", "spectral_offset: i32, sun_x: f32, sun_y: f32, sun_z: f32"),
    ("set_repetitive", "num_repetitions: i32, scene_x_size: f32, scene_y_size: f32"),
    ("set_measurement_plane", "height: f32"),
    ("set_field_program_requirements",
     "workflow: str, profile: str, value_types: u64, representations: u64, mappings: u64, filters: u64, "
     "wraps: u64, quantities: u64, models: u64, domains: u64, requires_footprint: bool, semantic_version: u32, "
     "identity_sha256: str"),
    # Thermal mode, primitive arrays and SIF inputs.
    ("set_thermal_mode", "enabled: bool, wavelengths: list"),
    ("thermal_mode", ""),
    ("band_wavelengths", ""),
    ("set_populate_primitive_soa", "enabled: bool"),
    ("is_populate_primitive_soa", ""),
    ("n_primitives", ""),
    ("get_instance_primitive_offsets", ""),
    ("get_primitive_areas", ""),
    ("get_primitive_normals", ""),
    ("get_primitive_mat_ids", ""),
    ("set_primitive_temperatures", "temperatures: f32[]"),
    ("clear_primitive_temperatures", ""),
    ("get_primitive_temperatures", ""),
    ("set_primitive_emissivities", "emissivities: f32[]"),
    ("clear_primitive_emissivities", ""),
    ("set_instance_turbid_thermal_state",
     "temperature_sunlit: f32[], temperature_shaded: f32[], sunlit_fraction: f32[], emissivity: f32[]"),
    ("clear_instance_turbid_thermal_state", ""),
    ("set_primitive_sif_spectra", "spectra: f32[], n_sif_bands: i32"),
    ("set_primitive_sif_spectra_sided", "normal_face: f32[], reverse_face: f32[], n_sif_bands: i32"),
    ("set_primitive_fluorescence_state_sided",
     "normal_face: f32[], reverse_face: f32[], n_sif_bands: i32, apar: f32[], n_apar_bands: i32, "
     "absorption_partition: f32[], fluorescence_yield: f32[], matrix_set_id: i32"),
    ("clear_primitive_sif_spectra", ""),
    ("set_instance_sif_spectra", "spectra: f32[], n_sif_bands: i32"),
    ("clear_instance_sif_spectra", ""),
    ("set_instance_sif_source_fields",
     "spatial_spectra: f32[], orientation_spectra: f32[], joint_spectra: f32[], direct_joint_spectra: f32[], "
     "bounds_min: f32[], bounds_max: f32[], grid_dims: i32[], n_sif_bands: i32, spatial_cell_stride: i32, "
     "orientation_theta_bins: i32, orientation_phi_bins: i32"),
    ("clear_instance_sif_source_fields", ""),
    ("set_sif_only_mode", "enabled: bool"),
]

MICROWAVE_TABLES = ("mw_soil_params: f32[] = EMPTY_F32, mw_veg_params: f32[] = EMPTY_F32, "
                    "mw_trunk_params: f32[] = EMPTY_F32, material_map: i32[] = EMPTY_I32, "
                    "mw_veg_mueller_luts: list = [], mw_trunk_mueller_luts: list = []")
SUN_DIRECTION = "sun_dir_x: f32 = 0.0, sun_dir_y: f32 = 0.0, sun_dir_z: f32 = 1.0"

SIMULATOR_METHODS = [
    ("__init__", (POSITIONAL, "context: OptiXContext, program_dir: str")),
    ("init", ""),
    ("simulate", "scene: SceneManager, spp: i32 = 16, max_depth: i32 = 16, progress: object = None, "
                 "outputs: iterable = ('radiance',), max_output_order: i32 = 0"),
    ("simulate_forward",
     "scene: SceneManager, nx: i32 = 1, ny: i32 = 1, layer_heights: f32[], num_photons: i64 = 10000000, "
     "num_bands: i32 = 1, per_leaf: bool = False, brf_directions: f32[] = EMPTY_F32, num_brf_dirs: i32 = 0, "
     "prob_sun: f32 = 1.0, max_depth: i32 = 16, terrain_instance_id: i32 = -1, track_incident: bool = False, "
     "decompose: bool = False, progress: object = None"),
    ("simulate_flux",
     "scene: SceneManager, nx: i32, ny: i32, num_photons: i64, num_bands: i32, prob_sun: f32 = 1.0, "
     "max_bounces: i32 = 0, max_depth: i32 = 16, rr_depth: i32 = 5, decompose: bool = False, "
     "progress: object = None"),
    ("simulate_four_component", "scene: SceneManager, num_samples: i32 = 64, terrain_instance_id: i32 = -1"),
    ("run_energy_balance",
     "scene: SceneManager, band_type: i32 = 0, n_samples: i32 = 64, sun_irradiance: f32 = 0.0, "
     "sky_diffuse_radiance: f32 = 0.0, sky_lw_radiance: f32 = 0.0, " + SUN_DIRECTION + ", two_sided: bool = True, "
     "sw_albedos: object = None"),
    ("run_energy_balance_multiband",
     "scene: SceneManager, n_bands: i32, n_samples: i32 = 64, max_depth: i32 = 8, sun_irradiance: f32[] = EMPTY_F32, "
     "sky_diffuse_radiance: f32[] = EMPTY_F32, sky_directional_table: object = None, " + SUN_DIRECTION + ", "
     "two_sided: bool = True, sw_albedos: object = None, sw_reflectance: object = None, "
     "sw_back_reflectance: object = None, sw_transmittance: object = None"),
    ("run_turbid_leaf_rrt",
     "scene: SceneManager, positions: f32[], normals: f32[], medium_ids: i32[], instance_ids: i32[], "
     "active_medium_offsets: i32[], active_medium_ids: i32[], active_instance_ids: i32[], n_bands: i32, "
     "rays_per_sample: i32 = 64, max_depth: i32 = 8, sun_irradiance: f32[] = EMPTY_F32, "
     "sky_diffuse_radiance: f32[] = EMPTY_F32, sky_directional_table: object = None, "
     "medium_reflectance: f32[] = EMPTY_F32, medium_back_reflectance: f32[] = EMPTY_F32, "
     "medium_transmittance: f32[] = EMPTY_F32, thermal_mode: bool = False, instance_lw_radiance: f32[] = EMPTY_F32, "
     "instance_emissivity: f32[] = EMPTY_F32, " + SUN_DIRECTION),
    ("simulate_lidar",
     "scene: SceneManager, pulse_origins: f32[], pulse_directions: f32[], pulse_times: f64[], num_pulses: i32, "
     "beam_half_angle_rad: f32 = 0.0005 (f32), beam_samples_per_dim: i32 = 10, pulse_energy: f32 = 1.0, "
     "sensor_area: f32 = 0.1 (f32), range_resolution: f32 = 0.15 (f32), min_range: f32 = 0.0, "
     "max_range: f32 = 100.0, num_wavelengths: i32 = 1, pulse_fwhm_ns: f32 = 4.0, "
     "peak_threshold: f32 = 1e-8 (f32), max_returns_per_pulse: i32 = 5, direct_mode: bool = False"),
    ("simulate_microwave",
     "scene: SceneManager, frequency: f32 = 1400000000.0, n_channels: i32 = 2, spp: i32 = 64, max_depth: i32 = 8, "
     "air_temperature: f32 = 293.0, include_atmosphere: bool = True, atm_tau: f32 = 0.01 (f32), "
     + MICROWAVE_TABLES + ", _mw_veg_lut_dims: object = None"),
    ("simulate_active_microwave",
     "scene: SceneManager, frequency: f32 = 435000000.0, n_channels: i32 = 4, spp: i32 = 64, max_depth: i32 = 1, "
     "air_temperature: f32 = 293.0, atm_tau: f32 = 0.005 (f32), " + MICROWAVE_TABLES),
]

# The functions of the native models, by model id in byte order (the order
# the module installs them), then the module's own two; the Turbid domain
# model also adds TURBID_MAX_SAMPLE_BUDGET before its functions.
MODEL_FUNCTIONS = [
    "_debug_homogeneous_water_lidar_optix",
    "_classify_lidar_trace_event", "_classify_lidar_surface_event", "_classify_lidar_volume_event",
    "_compile_lidar_return_timeline",
    "_compile_homogeneous_spectrum",
    "_medium_region_stack_transitions",
    "solve_physiology_optix", "execute_photosynthesis_process_static_optix", "extract_absorbed_par_optix",
    "execute_photosynthesis_process_dynamic_optix", "execute_energy_balance_process_optix",
    "_fail_next_joint_generation_optix", "_fail_next_joint_result_validation_optix",
    "_fail_next_joint_thermal_stage_allocation_optix", "_debug_joint_thermo_physiology_optix",
    "_debug_joint_thermal_publication_optix", "_debug_joint_thermal_host_publication_optix",
    "_debug_joint_thermal_allocation_identity_optix", "_execute_joint_thermo_physiology_optix",
    "finalize_sif_process_optix", "assemble_sif_source_optix", "assemble_mesh_sif_source_optix",
    "_execute_turbid_energy_balance_optix",
    "_execute_turbid_radiation_field_optix",
    "_execute_turbid_static_physiology_optix",
    "compile_lidar_survey",
    "_irradiance_receiver_contract",
    "_integrate_srf",
    "_evaluate_microwave_soil", "_evaluate_microwave_soil_reflectivity", "_evaluate_microwave_trunk_ground",
    "_evaluate_microwave_trunk",
    "_test_passive_source_contract_optix",
    "TURBID_MAX_SAMPLE_BUDGET", "_test_turbid_domain_id_exhaustion", "_preflight_turbid_sampling_optix",
    "_set_turbid_commit_failure_optix", "_debug_turbid_residency_optix", "_build_turbid_domains_optix",
    "_build_turbid_domain_optix", "_extend_turbid_samples_optix", "_turbid_domain_revisions_optix",
    "_debug_turbid_domain_samples_optix", "_debug_turbid_scene_relations_optix",
    "_build_turbid_field_optix", "_lookup_turbid_field_optix", "_debug_turbid_field_optix",
    "_debug_turbid_field_residency_optix", "_build_turbid_thermal_source_optix", "_build_turbid_sif_source_optix",
    "_build_turbid_state_optix", "_aggregate_turbid_state_optix", "_debug_turbid_state_residency_optix",
    "_validate_turbid_state_token_optix", "_test_turbid_weighted_reduction_optix",
]
MODULE_ATTRIBUTES = MODEL_FUNCTIONS + [
    "__version__", "HAS_VULKAN", "HAS_OPTIX", "OptiXContext", "SceneManager", "Simulator",
    "_debug_turbid_samples_optix", "device_info", "HAS_EMBREE",
]

MODULE_FUNCTIONS = [
    ("_debug_turbid_samples_optix",
     "context: OptiXContext, scene: SceneManager, ptx_path: str, request: dict, quality: str, seed: u64, "
     "sample_budget: u32 = 0, max_candidates: u64 = 0"),
    ("device_info", "device_id: i32 = 0"),
]

# What the CPU scene manager has that SceneManager has not, and the reverse.
CPU_ONLY = {"primitive_geometry", "get_primitive_emissivities", "repetitive_config", "sensor_config", "trace_closest"}
NV_ONLY = {"num_emitters", "clear_primitive_emissivities", "update_spectral_params"}

CLASSES = {"OptiXContext": CONTEXT_METHODS, "SceneManager": SCENE_METHODS, "Simulator": SIMULATOR_METHODS}


def parameter_fault(function, params, method=True):
    """What differs between a callable and its row, or None."""
    positional, expected = expected_parameters(params)
    registered = registered_signature(function, method)
    got = [(n, category_of_annotation(a), d) for n, a, d in registered]
    want = [(n, category_of_kind(k), d) for n, k, d in expected]
    faults = [] if got == want else [f"parameters {got} != {want}"]
    faults.append(calling_fault(function, positional, method))
    return "; ".join(f for f in faults if f) or None


def surface_report(module):
    """{check: fault text or None} of every check of the surface on `module`."""
    report = {}
    for cls_name, rows in CLASSES.items():
        cls = getattr(module, cls_name, None)
        if cls is None:
            report[f"{cls_name} order"] = "class missing"
            continue
        got = registered_methods(cls)
        want = [name for name, _ in rows]
        report[f"{cls_name} order"] = None if got == want else f"{got} != {want}"
        for name, params in rows:
            method = vars(cls).get(name)
            report[f"{cls_name}.{name}"] = ("missing" if method is None
                                            else parameter_fault(method, params))
        instance = cls.__new__(cls)
        try:
            instance.anything = 1
            report[f"{cls_name} attributes"] = "an instance took a new attribute"
        except AttributeError:
            report[f"{cls_name} attributes"] = None
    for name, params in MODULE_FUNCTIONS:
        function = getattr(module, name, None)
        report[f"module.{name}"] = ("missing" if function is None
                                    else parameter_fault(function, params, method=False))
    names = [name for name in vars(module) if not (name.startswith("__") and name != "__version__")]
    for name in MODEL_FUNCTIONS:
        report[f"module has {name}"] = None if name in names else "missing"
    present = [name for name in names if name in MODULE_ATTRIBUTES]
    report["module order"] = None if present == [n for n in MODULE_ATTRIBUTES if n in names] else str(present)
    extra = [name for name in names if name not in MODULE_ATTRIBUTES]
    report["module has nothing else"] = f"unexpected {extra}" if extra else None
    flags = {name: getattr(module, name, None) for name in ("HAS_OPTIX", "HAS_VULKAN", "HAS_EMBREE")}
    report["flags"] = None if flags == {"HAS_OPTIX": True, "HAS_VULKAN": False, "HAS_EMBREE": False} and all(
        type(v) is bool for v in flags.values()) else str(flags)
    identity = (module.__doc__, getattr(module, "__version__", None))
    report["identity"] = (None if identity == ("ORVIK - multi-backend 3D Radiative Transfer Model", "3.0.7")
                          else str(identity))
    report["TURBID_MAX_SAMPLE_BUDGET"] = (None if getattr(module, "TURBID_MAX_SAMPLE_BUDGET", None) == 4194303
                                          else str(getattr(module, "TURBID_MAX_SAMPLE_BUDGET", None)))
    return report


def checks():
    names = []
    for cls_name, rows in CLASSES.items():
        names += [f"{cls_name} order", f"{cls_name} attributes"] + [f"{cls_name}.{name}" for name, _ in rows]
    names += [f"module.{name}" for name, _ in MODULE_FUNCTIONS] + [f"module has {n}" for n in MODEL_FUNCTIONS]
    return names + ["module order", "module has nothing else", "flags", "identity", "TURBID_MAX_SAMPLE_BUDGET"]


# For every int width: a value it takes and values it refuses (a float too).
WIDTHS = {"i32": (2**31 - 1, [2**31, -2**31 - 1]), "i64": (2**40, [2**63, -2**63 - 1]),
          "u32": (2**32 - 1, [2**32, -1]), "u64": (2**63, [2**64, -1])}
ELEMENT_TYPES = {"f32": "float32", "f64": "float64", "i32": "int32"}


def conversion_refused(call):
    """True when the binding library refused the arguments; any other
    outcome (a result, or an error of the body) means they converted."""
    try:
        call()
    except TypeError as e:
        return "incompatible function arguments" in str(e)
    except Exception:  # noqa: BLE001 - the body's own refusal
        return False
    return False


def width_report(module):
    """{callable.parameter: fault} of the int parameters, probed on objects
    that refuse any work at once (an empty scene, a Simulator without
    programs): each takes its width's range and nothing beyond, never a
    float. Needs a device: the emulation build."""
    context = module.OptiXContext()

    def benign(kind):
        if kind.endswith("[]"):
            return __import__("numpy").zeros(3, ELEMENT_TYPES[kind[:-2]])
        made = {"OptiXContext": lambda: context, "SceneManager": lambda: module.SceneManager(context)}
        if kind in made:
            return made[kind]()
        return {"i32": 1, "i64": 1, "u32": 1, "u64": 1, "f32": 1.0, "bool": False, "str": "", "list": [], "dict": {},
                "object": None, "iterable": ()}[kind]

    owners = {"OptiXContext": lambda: None, "SceneManager": lambda: module.SceneManager(context),
              "Simulator": lambda: module.Simulator(context, "/nonexistent/")}
    rows = [(cls, name, params) for cls, table in CLASSES.items() for name, params in table if name != "__init__"]
    rows += [(None, name, params) for name, params in MODULE_FUNCTIONS]
    faults = {}
    for cls, name, params in rows:
        positional, expected = expected_parameters(params)
        for index, (pname, kind, _) in enumerate(expected):
            if kind not in WIDTHS:
                continue

            def call(value, cls=cls, name=name, expected=expected, index=index, positional=positional):
                args = [benign(k) for _, k, _ in expected]
                args[index] = value
                target = getattr(module, name) if cls is None else getattr(owners[cls]() or context, name)
                if positional:
                    return lambda: target(*args)
                return lambda: target(**{p[0]: a for p, a in zip(expected, args)})

            taken, refused = WIDTHS[kind]
            wrong = [v for v in refused + [1.0] if not conversion_refused(call(v))]
            if conversion_refused(call(taken)):
                wrong.append(f"refuses {taken}")
            if wrong:
                faults[f"{cls or 'module'}.{name}.{pname}"] = f"{kind}: {wrong}"
    return faults


REPORTS = {}


def build_report(request, build):
    if build not in REPORTS:
        if build == "device":
            REPORTS[build] = [surface_report(import_backend("_trace_nv")), None]
        else:
            emulated = request.getfixturevalue("nv_emulation")
            support = str(pathlib.Path(__file__).parents[2] / "support")
            REPORTS[build], _ = emulated.run(f"""
                import importlib.util
                sys.path[1:1] = [{support!r}]
                spec = importlib.util.spec_from_file_location("surface", {__file__!r})
                surface = importlib.util.module_from_spec(spec)
                spec.loader.exec_module(surface)
                import _trace_nv
                result = [surface.surface_report(_trace_nv), surface.width_report(_trace_nv)]
            """)
    return REPORTS[build]


@pytest.fixture(params=["device", "emulation"])
def report(request):
    return build_report(request, request.param)


@pytest.mark.parametrize("check", checks())
def test_the_surface_is_the_table(report, check):
    assert report[0][check] is None, f"{check}: {report[0][check]}"


def test_every_int_parameter_has_its_native_width(request):
    # Probed where objects can be made: the emulation build.
    assert build_report(request, "emulation")[1] == {}


def test_the_scene_manager_has_the_cpu_scene_methods_but_its_own(trace_cpu):
    cpu = {name for name in vars(trace_cpu.EmbreeSceneManager) if not name.startswith("_")}
    nv = {name for name, _ in SCENE_METHODS if not name.startswith("_")}
    assert len(nv) == 71
    assert nv == (cpu - CPU_ONLY) | NV_ONLY
