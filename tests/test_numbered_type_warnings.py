"""An optical run over a surface of a numbered material type (0, 1 or 13),
which it scatters no light from, returns its result and warns once, naming
each such material; _trace_vk's runs that refuse these types refuse instead,
without a warning. Registered surfaces, the long wave, the microwave runs,
the four-component imager and caller-given optics do not warn. The
host-emulation build of _trace_nv answers its rows in a child process."""

import warnings

import numpy as np
import pytest

import parity_table
import scenes

MODULES = ("_trace_cpu", "_trace_vk", "_trace_nv")
# type: (blocks of two bands, the compiler record's model bits, the surface whose blocks it reads).
TYPES = {0: (1, 1, "surface.lambertian"), 1: (5, 2, "surface.rpv"), 13: (3, 1, "surface.diffuse_transmitter"),
         14: (1, 1, None)}
# (row, parity-table twin, argument changes); the runs that scatter sunlight and skylight from the surfaces.
SHORTWAVE = [
    ("image", "simulate", {}),
    ("BRF", "simulate_brf", {}),
    ("flux", "simulate_flux", {}),
    ("forward", "simulate_forward", {}),
    ("energy balance", "run_energy_balance", {}),
    ("multiband energy balance", "run_energy_balance_multiband", {}),
    ("LiDAR", "simulate_lidar", {}),
]
# Runs that read no shortwave optics of the scene's surfaces.
QUIET = [
    ("longwave energy balance", "run_energy_balance", {"band_type": 1}),
    ("energy balance with albedos", "run_energy_balance", {"sw_albedos": np.full(2, 0.2, np.float32)}),
    ("multiband energy balance with albedos", "run_energy_balance_multiband",
     {"sw_albedos": np.full(4, 0.2, np.float32)}),
    ("four components", "simulate_four_component", {}),
    ("microwave", "simulate_microwave", {}),
]
# _trace_vk's image and photon programs shade registered surfaces only and refuse the rest.
VK_REFUSES = {"image": "Vulkan optical transport does not support this surface property",
              "BRF": "Vulkan optical transport does not support this surface property",
              "flux": "Vulkan flux requires a registered surface model",
              "forward": "Vulkan radiation field requires a registered surface model"}
WARNED = "optical runs scatter no light from the numbered material types: "
ONE = (" absorbs all that reaches it; to shade it, add it as the registered surface named: "
       "add_material(14, offset, scalar_params, energy_policy, surface_id)")
MANY = (" absorb all that reaches them; to shade one, add it as the registered surface named: "
        "add_material(14, offset, scalar_params, energy_policy, surface_id)")


def named(index, material_type):
    return f'material {index} (type {material_type}, as "{TYPES[material_type][2]}")'


def ground(kit, material_type):
    """A 10 x 10 ground of one material at 300 K under sun and sky (two
    bands, one wavelength each), a 2 x 2 camera looking down."""
    blocks, models, _ = TYPES[material_type]
    scene = kit.new_scene()
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.float32([0.3] * (2 * blocks) + [*scenes.SUN, *scenes.SKY]))
    scenes.add_mesh(scene, scenes.quad(0, 0, 10, 10), normals=True)
    scene.add_material(material_type, 0, [0.0, 0.0, 300.0], 0, "surface.lambertian" if material_type == 14 else "")
    scene.set_thermal_mode(False, [550.0, 650.0])
    scene.set_emitter(0, scenes.sun_direction(30.0), 2 * blocks)
    scene.set_sky(2 * blocks + 2)
    scene.set_sensor(0, 2, 2, 8.0, 8.0, scenes.down_camera())
    scene.set_field_program_requirements(**scenes.requirements(models=models))
    scene.set_populate_primitive_soa(True)
    scene.build()
    return scene


def mixed(kit):
    """A type 0 ground, a type 13 leaf 1 m above it, and a type 1 material
    that no mesh has."""
    scene = kit.new_scene()
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.float32([0.3] * 10 + [*scenes.SUN, *scenes.SKY]))
    scenes.add_mesh(scene, scenes.quad(0, 0, 10, 10), material_id=0, normals=True)
    scenes.add_mesh(scene, scenes.quad(4, 4, 6, 6, 1.0), material_id=2, normals=True)
    for material_type in (0, 1, 13):
        scene.add_material(material_type, 0, [], 0, "")
    scene.set_thermal_mode(False, [550.0, 650.0])
    scene.set_emitter(0, scenes.sun_direction(30.0), 10)
    scene.set_sky(12)
    scene.set_field_program_requirements(**scenes.requirements(models=3))
    scene.set_populate_primitive_soa(True)
    scene.build()
    return scene


def run(kit, scene, twin_name, changes, action="always"):
    """[answer, the run's warnings of unshaded surfaces]: answer is
    "accepted" or [exception type, message]."""
    twin = next(t for t in parity_table.TWINS if t.name == twin_name)
    args = dict(twin.valid(kit, scene), **changes)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(action)
        try:
            parity_table.call(kit, twin, scene, args)
            answer = "accepted"
        except Exception as error:  # noqa: BLE001 - the type is the answer
            answer = [type(error).__name__, str(error)]
    return [answer, [str(w.message) for w in caught if WARNED in str(w.message)]]


def outcomes(module):
    """{row: [answer, warnings]} of every case the module offers."""
    kit = parity_table.Kit(module)
    found = {}
    for material_type in TYPES:
        for row, twin_name, changes in SHORTWAVE + QUIET:
            twin = next(t for t in parity_table.TWINS if t.name == twin_name)
            if kit.name in twin.calls:
                found[f"{row}, type {material_type}"] = run(kit, ground(kit, material_type), twin_name, changes)
    found["mixed"] = run(kit, mixed(kit), "run_energy_balance_multiband", {})
    found["as an error"] = run(kit, ground(kit, 0), "run_energy_balance_multiband", {}, action="error")
    return found


@pytest.fixture(scope="module")
def answers(nv_emulation):
    found = {"_trace_nv": nv_emulation.call_in_file(__file__, "outcomes", modules=["_trace_nv"])}
    for name in ("_trace_cpu", "_trace_vk"):
        found[name] = outcomes(pytest.importorskip(name))
    return found


def answer_of(answers, module, row):
    if row not in answers[module]:
        pytest.skip(f"{module} has no such run")
    return answers[module][row]


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("material_type", [0, 1, 13])
@pytest.mark.parametrize("row", [r[0] for r in SHORTWAVE])
def test_a_shortwave_run_warns_once_of_a_numbered_type(answers, module, material_type, row):
    answer, warned = answer_of(answers, module, f"{row}, type {material_type}")
    if module == "_trace_vk" and row in VK_REFUSES:
        assert answer == ["RuntimeError", VK_REFUSES[row]] and warned == []
    else:
        assert answer == "accepted"
        assert warned == [WARNED + named(0, material_type) + ONE]


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("row", [r[0] for r in SHORTWAVE + QUIET])
def test_a_registered_surface_does_not_warn(answers, module, row):
    assert answer_of(answers, module, f"{row}, type 14") == ["accepted", []]


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("material_type", [0, 1, 13])
@pytest.mark.parametrize("row", [r[0] for r in QUIET])
def test_runs_that_read_no_shortwave_optics_do_not_warn(answers, module, material_type, row):
    answer, warned = answer_of(answers, module, f"{row}, type {material_type}")
    assert answer == "accepted" and warned == []


@pytest.mark.parametrize("module", MODULES)
def test_the_warning_names_every_hit_surface_of_a_numbered_type_once(answers, module):
    # Material 1 has no mesh: nothing is hit that scatters nothing.
    assert answers[module]["mixed"] == ["accepted", [WARNED + named(0, 0) + ", " + named(2, 13) + MANY]]


@pytest.mark.parametrize("module", MODULES)
def test_a_warning_turned_into_an_error_raises_it(answers, module):
    assert answers[module]["as an error"] == [["UserWarning", WARNED + named(0, 0) + ONE], []]
