"""Values that can only be mistakes, answered alike by every module: optics
outside [0, 1] (a percentage for a fraction) refused when a run starts,
material types and texture codes that no model reads refused by their
setter, each leaving the scene as it was, and a request key the function
does not know warned about with the nearest known one. The host-emulation
build of _trace_nv answers its rows in a child process."""

import pathlib
import warnings

import numpy as np
import pytest

import parity_table
import scenes

MODULES = ("_trace_cpu", "_trace_vk", "_trace_nv")
SUN, SKY = (1000.0, 500.0), (20.0, 10.0)
LAMBERTIAN, TRANSMITTER = "surface.lambertian", "surface.diffuse_transmitter"
MATERIAL = "add_material: material 0 "

# (row, surface, blocks of two bands, energy policy, refusal or None).
OPTICS = [
    ("reflectance 12 (a percentage)", LAMBERTIAN, [(12.0, 0.3)], 0,
     MATERIAL + "(surface.lambertian) reflectance must lie in [0, 1]: band 0 = 12 at spectral offset 0"),
    ("negative reflectance", LAMBERTIAN, [(0.3, -0.1)], 0,
     MATERIAL + "(surface.lambertian) reflectance must lie in [0, 1]: band 1 = -0.1 at spectral offset 1"),
    ("back reflectance 50", TRANSMITTER, [(0.1, 0.1), (50.0, 0.1), (0.2, 0.2)], 0,
     MATERIAL + "(surface.diffuse_transmitter) back reflectance must lie in [0, 1]: band 0 = 50 at spectral offset 2"),
    ("transmittance 1.5", TRANSMITTER, [(0.1, 0.1), (0.1, 0.1), (0.2, 1.5)], 0,
     MATERIAL + "(surface.diffuse_transmitter) transmittance must lie in [0, 1]: band 1 = 1.5 at spectral offset 5"),
    ("transmittance 1.5 under energy policy 1", TRANSMITTER, [(0.1, 0.1), (0.1, 0.1), (0.2, 1.5)], 1,
     MATERIAL + "(surface.diffuse_transmitter) transmittance must lie in [0, 1]: band 1 = 1.5 at spectral offset 5"),
    ("front reflectance plus transmittance 1.1", TRANSMITTER, [(0.6, 0.1), (0.1, 0.1), (0.5, 0.1)], 0,
     MATERIAL + "(surface.diffuse_transmitter) front reflectance plus transmittance must not exceed 1 "
     "(energy_policy 1 rescales them): band 0 = 0.6 + 0.5"),
    ("back reflectance plus transmittance 1.1", TRANSMITTER, [(0.1, 0.1), (0.1, 0.7), (0.1, 0.4)], 0,
     MATERIAL + "(surface.diffuse_transmitter) back reflectance plus transmittance must not exceed 1 "
     "(energy_policy 1 rescales them): band 1 = 0.7 + 0.4"),
    ("reflectance exactly 1", LAMBERTIAN, [(1.0, 0.0)], 0, None),
    ("reflectance plus transmittance exactly 1", TRANSMITTER, [(0.5, 0.25), (0.25, 0.5), (0.5, 0.5)], 0, None),
    ("sum above 1 rescaled by energy policy 1", TRANSMITTER, [(0.6, 0.1), (0.1, 0.1), (0.5, 0.1)], 1, None),
]

TYPE_REFUSAL = "add_material: type {} is not a material type (0, 1, 11, 13 or 14)"
# The numbered types read their registered Surface's blocks but scatter no
# light: black on _trace_cpu and _trace_nv, refused by _trace_vk's images.
# (row, type, blocks, the compiler record's model bits: the models whose blocks it reads).
NUMBERED = [("type 0", 0, 1, 1), ("type 1", 1, 5, 2), ("type 13", 13, 3, 1)]
NOT_SHADED = ["RuntimeError", "Vulkan optical transport does not support this surface property"]

MAPPING = "texture mapping must be 0 (mesh texture coordinates) or 1 (world x, y)"
FILTER = "texture filter must be 0 (nearest), 1 (bilinear) or 2 (bilinear with MIP levels)"
WRAP = "texture wrap must be 0 (clamp) or 1 (repeat)"
# (argument, its refusal, the first code past the valid ones).
CODES = [("mapping", MAPPING, 2), ("filter", FILTER, 3), ("wrap", WRAP, 2)]
TEXTURES = [(argument, code, f"{message}: {argument} = {code}")
            for argument, message, first in CODES for code in (64, -64, 65, -1, first)]

WATER_LIDAR = "_debug_homogeneous_water_lidar"
BATHYMETRY = {"air_path_m": 10.03, "water_depth_m": 5, "sample_depth_m": 2, "sample_thickness_m": 0.5,
              "absorption": 0.05, "scattering": 0.1, "bottom_projected_response": 0.2}
# (parity-table callable, the dictionary among its arguments (keys and list
# indices from the argument's name, joined by dots), misspelt key, its value,
# the key it suggests).
TYPOS = [
    ("solve_physiology", "request", "dynamic_energy_balanc", True, "dynamic_energy_balance"),
    ("extract_absorbed_par", "request", "sunlit_fracton", 0.5, "sunlit_fraction"),
    ("execute_photosynthesis_process_static", "request", "oxygn", 209.0, "oxygen"),
    ("execute_photosynthesis_process_dynamic", "request", "wnd", 1.5, "wind"),
    ("execute_energy_balance_process", "request", "newton_tolerence", 1e-3, "newton_tolerance"),
    ("finalize_sif_process", "request", "element_phi", 0.02, "element_phi_f"),
    ("assemble_sif_source", "request", "theta_bin", 1, "theta_bins"),
    ("assemble_mesh_sif_source", "request", "phi", 0.02, "phi_f"),
    ("_execute_turbid_radiation_field", "request", "sead", 1, "seed"),
    ("_execute_turbid_static_physiology", "request", "tolerence", 1e-4, "tolerance"),
    ("_execute_turbid_static_physiology", "request.radiation_token", "workflw", "x", "workflow"),
    ("_execute_turbid_energy_balance", "request", "dampng", 0.5, "damping"),
    ("_execute_joint_thermo_physiology", "request", "max_dept", 2, "max_depth"),
    ("_preflight_turbid_sampling", "config", "sample_budgt", 48, "sample_budget"),
    ("_build_turbid_domain", "config", "max_samples_per_cell", 8, "max_samples_per_leaf_cell"),
    ("_build_turbid_domain", "request", "domain_revison", 1, "domain_revision"),
    ("_build_turbid_domain", "request.components.0", "leaf_widht", 0.1, "leaf_width"),
    ("_build_turbid_domains", "descriptions.0", "scene_relation", None, "scene_relations"),
    ("_extend_turbid_samples", "config", "sead", 1, "seed"),
    ("_build_turbid_state", "state", "p_sunn", 0.5, "p_sun"),
    ("_build_turbid_state", "state.sunlit", "convergd", 1.0, "converged"),
    ("_validate_turbid_state_token", "token", "stat_id", 1, "state_id"),
    ("_aggregate_turbid_state", "token", "executr", "x", "executor"),
    ("_build_turbid_field", "channels", "difuse", "apar", "diffuse"),
    ("_build_turbid_thermal_source", "token", "stage_revision", 1, "state_revision"),
    ("_build_turbid_sif_source", "token", "domian_id", 1, "domain_id"),
    ("_lookup_turbid_field", "token", "field_revison", 1, "field_revision"),
    ("compile_lidar_survey", "declaration", "scene_widht", 10, "scene_width"),
    ("compile_lidar_survey", "declaration.scanner", "scan_frq", 10, "scan_freq"),
    ("compile_lidar_survey", "declaration.platform", "altitde", 800, "altitude"),
    (WATER_LIDAR, "request", "sample_depth", 2.0, "sample_depth_m"),
]


def answer(call):
    """["accepted", what it returned] or [exception type, message]."""
    try:
        return ["accepted", call()]
    except Exception as error:  # noqa: BLE001 - the type is the answer
        return [type(error).__name__, str(error)]


def ground(kit, material_type, surface, blocks, policy=0, models=1):
    """A 10 x 10 ground of one material (its blocks from offset 0) under sun
    and sky, seen by a 2 x 2 camera looking down; the table, with sun and sky."""
    scene = kit.new_scene()
    scene.set_num_bands(2)
    values = [v for block in blocks for v in block]
    table = np.float32([*values, *SUN, *SKY])
    scene.upload_spectral_params(table)
    scenes.add_mesh(scene, scenes.quad(0, 0, 10, 10), normals=True)
    scene.add_material(material_type, 0, [], policy, surface)
    scene.set_thermal_mode(False, [550.0, 650.0])
    scene.set_emitter(0, scenes.sun_direction(30.0), len(values))
    scene.set_sky(len(values) + 2)
    scene.set_sensor(0, 2, 2, 8.0, 8.0, scenes.down_camera())
    scene.set_field_program_requirements(**scenes.requirements(models=models))
    scene.build()
    return scene, table


def image_sum(kit, scene):
    return float(np.asarray(kit.image(scene), np.float64).sum())


def optics(kit, surface, blocks, policy):
    """The first image's answer, then the sum of an image after the table is
    mended to reflectances of 0.1."""
    scene, table = ground(kit, 14, surface, blocks, policy)
    first = answer(lambda: image_sum(kit, scene))
    table[:-4] = 0.1
    scene.upload_spectral_params(table)
    return [first, image_sum(kit, scene)]


def texture(scene, **codes):
    args = {"mapping": 0, "filter": 0, "wrap": 0, **codes}
    return scene.add_texture2d(2, 2, 1, np.float32([0.1, 0.2, 0.3, 0.4]), np.float32([]), args["mapping"],
                               args["filter"], args["wrap"], 0.0)


def water_lidar(kit, request):
    """The bathymetric diagnostic of the module, which the parity table leaves
    out with the other diagnostics."""
    folder = pathlib.Path(kit.m.__file__).parent
    if kit.name == "_trace_cpu":
        return kit.m._debug_homogeneous_water_lidar_embree(request)
    if kit.name == "_trace_vk":
        program = folder / "_trace_vk_shaders" / "homogeneous_water_lidar.spv"
        return kit.m._debug_homogeneous_water_lidar_vulkan(kit.context(), str(program), request)
    program = folder / "_trace_nv_programs" / "homogeneous_water_lidar.ptx"
    return kit.m._debug_homogeneous_water_lidar_optix(kit.context(), str(program), request)


def with_key(value, path, key, added):
    """A copy of value with `key` added to the dictionary at `path` (keys and
    list indices joined by dots), the rest shared."""
    if not path:
        return dict(value, **{key: added})
    head, _, rest = path.partition(".")
    if isinstance(value, list):
        index = int(head)
        return value[:index] + [with_key(value[index], rest, key, added)] + value[index + 1:]
    return dict(value, **{head: with_key(value[head], rest, key, added)})


def requested(kit, name, where=None, typo=None, value=None):
    """The UserWarning texts of the callable's valid call, with `typo` added
    to the dictionary `where` among its arguments, and whether the call
    returned."""
    if name == WATER_LIDAR:
        args = {"request": dict(BATHYMETRY)}
        call = lambda: water_lidar(kit, args["request"])  # noqa: E731
    else:
        twin = next(t for t in parity_table.TWINS if t.name == name)
        scene = twin.scene(kit) if twin.scene is not None else None
        args = twin.valid(kit, scene)
        call = lambda: parity_table.call(kit, twin, scene, args)  # noqa: E731
    if typo is not None:
        args.update(with_key(args, where, typo, value))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        returned = answer(lambda: call() is not None)
    return [[str(w.message) for w in caught if issubclass(w.category, UserWarning) and "request key" in str(w.message)],
            returned[0]]


def outcomes(module):
    """Every row's answer on the module, by row name."""
    kit = parity_table.Kit(module)
    found = {}
    for row, surface, blocks, policy, _ in OPTICS:
        found[row] = optics(kit, surface, blocks, policy)
    for row, material_type, blocks, models in NUMBERED:
        scene, _ = ground(kit, material_type, "", [(0.3, 0.3)] * blocks, models=models)
        found[row] = answer(lambda: image_sum(kit, scene))
    for material_type in (99, 15, -1, 11):
        scene = kit.new_scene()
        refused = answer(lambda: scene.add_material(material_type, 0, [], 0, ""))
        found[f"add_material {material_type}"] = [refused, scene.add_material(14, 0, [], 0, LAMBERTIAN)]
    for argument, code, _ in TEXTURES + [("valid", 0, "")]:
        scene = kit.new_scene()
        refused = answer(lambda: texture(scene, **({} if argument == "valid" else {argument: code})))
        found[f"texture {argument} {code}"] = [refused, texture(scene, mapping=1, filter=2)]
    for name, where, typo, value, _ in TYPOS:
        found[f"{name} {where} {typo}"] = requested(kit, name, where, typo, value)
    for name in dict.fromkeys(t[0] for t in TYPOS):
        found[f"{name} valid"] = requested(kit, name)
    return found


@pytest.fixture(scope="module")
def answers(request):
    """{module: {row: answer}}; the emulated _trace_nv's from its child."""
    found = {}
    emulated = request.getfixturevalue("nv_emulation")
    found["_trace_nv"], _ = emulated.run(f"""
        sys.path[1:1] = [{str(pathlib.Path(parity_table.__file__).parent)!r}, {str(pathlib.Path(__file__).parent)!r}]
        import _trace_nv, test_mistaken_values
        result = test_mistaken_values.outcomes(_trace_nv)
    """, fixed_passes=False)
    for name in ("_trace_cpu", "_trace_vk"):
        found[name] = outcomes(pytest.importorskip(name))
    return found


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("row, surface, blocks, policy, refusal", OPTICS, ids=[o[0] for o in OPTICS])
def test_optics_outside_their_range_are_refused_at_the_run(answers, module, row, surface, blocks, policy, refusal):
    first, mended = answers[module][row]
    if refusal is None:
        assert first[0] == "accepted" and first[1] > 0
    else:
        assert first == ["ValueError", refusal]
    # The scene is as it was: mended, it runs.
    assert mended > 0


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("row", [n[0] for n in NUMBERED])
def test_the_numbered_types_scatter_no_light(answers, module, row):
    assert answers[module][row] == (NOT_SHADED if module == "_trace_vk" else ["accepted", 0.0])


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("material_type", [99, 15, -1, 11])
def test_add_material_refuses_a_type_no_model_reads(answers, module, material_type):
    refused, next_index = answers[module][f"add_material {material_type}"]
    if material_type == 11:
        assert refused == ["accepted", 0] and next_index == 1
    else:
        assert refused == ["ValueError", TYPE_REFUSAL.format(material_type)]
        assert next_index == 0


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("argument, code, refusal", TEXTURES + [("valid", 0, "")],
                         ids=[f"{a} {c}" for a, c, _ in TEXTURES] + ["valid"])
def test_add_texture2d_refuses_codes_outside_the_documented_ones(answers, module, argument, code, refusal):
    refused, next_id = answers[module][f"texture {argument} {code}"]
    if argument == "valid":
        assert refused == ["accepted", 0] and next_id == 1
    else:
        assert refused == ["ValueError", refusal]
        assert next_id == 0


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("name, where, typo, value, nearest", TYPOS, ids=[f"{t[0]} {t[1]}" for t in TYPOS])
def test_an_unknown_request_key_warns_with_the_nearest_known_one(answers, module, name, where, typo, value, nearest):
    warned, returned = answers[module][f"{name} {where} {typo}"]
    assert len(warned) == 1 and warned[0].endswith(
        f" request key '{typo}' is unknown and ignored: did you mean '{nearest}'?"), warned
    assert returned == "accepted"
    # The valid request warns of nothing.
    assert answers[module][f"{name} valid"] == [[], "accepted"]
