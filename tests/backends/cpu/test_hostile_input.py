"""_trace_cpu under hostile input: each case must end with a clean Python
exception or a correct result, never a crash, a hang or an allocation the
output does not need. The cases that could crash run one after another in a
child process; a case it dies or hangs in fails, and the cases after it run
in a new one."""

import os
import subprocess
import sys
import textwrap
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from child_rows import selected
from sanitizers import SLOWDOWN
from scenes import down_camera, lambertian_ground

# Every child starts with a built 4 x 4 two-band Lambertian ground `s` of
# reflectance 0.3 (a 64 x 64 one where the case needs a longer run).
PRELUDE = """
import numpy as np, _trace_cpu as m
from scenes import lambertian_ground, quad, NO_NORMALS, LAMBERTIAN
def ground(size=4):
    return lambertian_ground(m, 0.3, size=size)
s = ground()
"""

# (name, code, what the last line printed must start with)
CHILD_CASES = [
    # A scene manager whose __init__ never ran.
    ("new, simulate", "m.simulate_cpu(m.EmbreeSceneManager.__new__(m.EmbreeSceneManager))", "TypeError"),
    ("new, set_thermal_mode",
     "m.EmbreeSceneManager.__new__(m.EmbreeSceneManager).set_thermal_mode(True, [1.0])", "TypeError"),
    ("new subclass, build",
     "class S(m.EmbreeSceneManager):\n    pass\nS.__new__(S).build()", "TypeError"),
    # A progress callback that edits the scene.
    ("callback builds", "s = ground(64)\nm.simulate_cpu(s, spp=16, max_depth=4, progress=lambda *a: s.build())",
     "RuntimeError"),
    ("callback adds a material",
     "s = ground(64)\nm.simulate_cpu(s, spp=16, max_depth=4, progress=lambda *a: s.add_material(0, 0))",
     "RuntimeError"),
    ("callback uploads parameters",
     "m.simulate_forward_cpu(s, layer_heights=np.array([0, 1], np.float32), num_bands=2, num_photons=10**5,"
     " progress=lambda *a: s.upload_spectral_params(np.zeros(8, np.float32)))", "RuntimeError"),
    ("callback rebuilds during flux",
     "m.simulate_flux_cpu(s, 2, 2, 3 * 10**6, 2, progress=lambda *a: s.build_reuse_geometry())", "RuntimeError"),
    # Huge repetition counts.
    ("repetitions, image",
     "s.set_repetitive(2**31 - 1, 10, 10)\nprint('ok', m.simulate_cpu(s, spp=1)['payload'].shape)", "ok"),
    ("repetitions, flux",
     "s.set_repetitive(10**6, 10, 10)\nprint('ok', m.simulate_flux_cpu(s, 2, 2, 2000, 2)['downwelling'].shape)", "ok"),
    ("repetitions, level sun",
     "s.set_emitter(0, np.array([1.0, 0.3, 0.0]), 2)\ns.set_repetitive(2**31 - 1, 10, 10)\n"
     "print('ok', m.simulate_cpu(s, spp=1)['payload'].shape)", "ok"),
    # Absurd sizes from small arguments.
    ("spp 2^31-1, raising progress", "m.simulate_cpu(s, spp=2**31 - 1, progress=lambda *a: 1 / 0)",
     "ZeroDivisionError"),
    ("max_output_order 2^31-1",
     "m.simulate_cpu(s, spp=1, outputs=['radiance', 'scattering_order'], max_output_order=2**31 - 1)",
     "OverflowError"),
    ("lidar num_wavelengths", "o = np.array([5, 5, 5], np.float32)\nd = np.array([0, 0, -1], np.float32)\n"
     "m.simulate_lidar_cpu(s, o, d, np.zeros(1), 1, num_wavelengths=10**6)", "ValueError"),
    ("four-component width", "s.set_sensor(0, 2**31 - 1, 2, 1.0, 1.0, np.eye(4).ravel())\n"
     "m.simulate_four_component_cpu(s, 1)", "ValueError"),
    ("energy-balance bands", "m.run_energy_balance_multiband_cpu(s, 2**31 - 1)", "ValueError"),
]


# Start each case and end each run of a case in a child's output.
CASE_START = "-- case --"
RUN_END = "-- end of run --"
# Runs of a case in the repeated test.
REPEATS = 20


def run_child(cases):
    """Runs the cases [(name, code, runs)] one after another in one child,
    each run PRELUDE + code anew (its own scene); each run's last line
    printed is its outcome: a result or the exception's type. Returns
    ({name: outcomes} of the cases that ended, the name of the case the
    child died or hung in or None, the child's standard error)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    script = "import sys, traceback\n"
    for i, (_, code, _) in enumerate(cases):
        script += (f"def run_{i}():\n    try:\n" + textwrap.indent(PRELUDE + code + "\n", " " * 8) +
                   "    except Exception as e:\n        print(type(e).__name__, e)\n")
    script += (f"for i, runs in enumerate({[runs for _, _, runs in cases]!r}):\n"
               f"    print({CASE_START!r}, flush=True)\n"
               f"    for _ in range(runs):\n        globals()[f'run_{{i}}']()\n"
               f"        print({RUN_END!r}, flush=True)\n")
    timeout = sum(runs for _, _, runs in cases) * 6 * SLOWDOWN + 60 * SLOWDOWN
    try:
        child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                               timeout=timeout)
        stdout, ended = child.stdout, child.returncode == 0
        stderr = child.stderr + f"\n(exit status {child.returncode})"
    except subprocess.TimeoutExpired as e:
        as_text = (lambda b: b.decode(errors="replace") if isinstance(b, bytes) else b or "")
        stdout, stderr, ended = as_text(e.output), as_text(e.stderr) + f"\n(hung for {timeout} s)", False
    outcomes = {}
    parts = stdout.split(CASE_START + "\n")[1:]
    assert parts, stderr[-2000:]
    for (name, _, runs), part in zip(cases, parts):
        finished = part.split(RUN_END)[:-1]
        if len(finished) < runs:
            return outcomes, name, stderr
        outcomes[name] = [run.strip().splitlines()[-1] if run.strip() else "" for run in finished]
    if not ended:
        # It died after the last case it started had ended.
        last = cases[len(parts) - 1][0]
        del outcomes[last]
        return outcomes, last, stderr
    return outcomes, None, stderr


@pytest.fixture(scope="module")
def outcomes(request):
    """(test, case name) -> outcomes of its runs, or the standard error of
    the child that died or hung in it: the cases this session runs, all in
    one child; after a death the cases not reached run in a new one."""
    once = selected(request, "test_hostile_case_ends_cleanly", "name")
    repeated = selected(request, "test_edits_from_a_callback_are_refused_in_repeated_runs", "case",
                        key=lambda case: case[0])
    pending = [(("once", name), code, 1) for name, code, _ in CHILD_CASES if name in once]
    pending += [(("repeated", name), code, REPEATS) for name, code, _ in CHILD_CASES if name in repeated]
    got = {}
    while pending:
        ended, died, stderr = run_child(pending)
        got.update(ended)
        if died is not None:
            before = [key for key, _, _ in pending[:[key for key, _, _ in pending].index(died)]]
            got[died] = f"the child died or hung in this case after {before}:\n{stderr[-2000:]}"
        pending = [case for case in pending if case[0] not in got]
    return got


def case_outcomes(outcomes, key):
    runs = outcomes[key]
    assert not isinstance(runs, str), runs
    return runs


@pytest.mark.parametrize("name,code,expected", CHILD_CASES, ids=[c[0] for c in CHILD_CASES])
def test_hostile_case_ends_cleanly(outcomes, name, code, expected):
    (last,) = case_outcomes(outcomes, ("once", name))
    assert last.startswith(expected), last


@pytest.mark.slow
@pytest.mark.parametrize("case", [c for c in CHILD_CASES if c[0].startswith("callback")], ids=lambda c: c[0])
def test_edits_from_a_callback_are_refused_in_repeated_runs(outcomes, case):
    # Twenty runs in one process: a race between the edit and the workers
    # shows in any of them, and a run that corrupts memory in a later one.
    name, _, expected = case
    runs = case_outcomes(outcomes, ("repeated", name))
    assert [o for o in runs if not o.startswith(expected)] == []


def test_escaped_rays_leave_the_image_unchanged(trace_cpu):
    """A huge repetition count renders the tile the same as a small one."""
    images = []
    for count in (4, 2**31 - 1):
        scene = lambertian_ground(trace_cpu, 0.3, size=4)
        scene.set_repetitive(count, 10.0, 10.0)
        images.append(trace_cpu.simulate_cpu(scene, spp=4)["payload"])
    np.testing.assert_array_equal(images[0], images[1])


def test_an_edit_from_a_callback_ends_the_run_and_leaves_the_scene_usable(trace_cpu):
    scene = lambertian_ground(trace_cpu, 0.3, size=4)
    with pytest.raises(RuntimeError, match="in use by a running query"):
        trace_cpu.simulate_cpu(scene, spp=2, progress=lambda *a: scene.set_sky(0))
    scene.set_sky(4)
    scene.build()
    assert trace_cpu.simulate_cpu(scene, spp=1)["payload"].shape == (4, 4, 2)


def test_a_callback_may_read_the_scene(trace_cpu):
    scene = lambertian_ground(trace_cpu, 0.3, size=4)
    seen = []
    trace_cpu.simulate_cpu(scene, spp=2, progress=lambda *a: seen.append(
        (scene.thermal_mode(), scene.band_wavelengths(), scene.num_instances())))
    assert seen == [(False, [], 1)] * 2


def bad_setting(module, **change):
    scene = lambertian_ground(module, 0.3, size=4)
    for method, args in change.items():
        getattr(scene, method)(*args)
    # A geometry change unbuilds the scene, which the run would refuse first.
    if not scene.is_built():
        scene.build()
    return scene


# Settings stored as given that can only render a wrong image: refused before
# the run, naming the setter.
BAD_SETTINGS = [
    ("NaN sun", {"upload_spectral_params": (np.array([0.3, 0.3, np.nan, 1, 0, 0], np.float32),)}, "set_emitter"),
    ("NaN reflectance", {"upload_spectral_params": (np.array([np.nan, 0.3, 1, 1, 0, 0], np.float32),)},
     "add_material"),
    ("negative reflectance", {"upload_spectral_params": (np.array([-0.3, 0.3, 1, 1, 0, 0], np.float32),)},
     "add_material"),
    ("sky offset 10^6", {"set_sky": (10**6,)}, "set_sky"),
    ("emitter offset -7", {"set_emitter": (0, np.array([0, 0, 1.0]), -7)}, "set_emitter"),
    ("material offset -3", {"add_material": (14, -3, [], 0, "surface.lambertian")}, "add_material"),
    ("material offset 10^6", {"add_material": (14, 10**6, [], 0, "surface.lambertian")}, "add_material"),
    ("bands past the table", {"set_num_bands": (7,)}, "set_emitter"),
    ("material_id -5", {"add_mesh": (np.zeros((3, 3), np.float32), np.zeros((0, 3), np.float32),
                                     np.array([[0, 1, 2]], np.int32), -5)}, "add_mesh"),
    ("NaN transform", {"add_instance_xform": (0, np.full(12, np.nan, np.float32))}, "add_instance"),
    ("negative sensor", {"set_sensor": (0, -4, 4, 8.0, 8.0, down_camera())}, "set_sensor"),
    ("sensor type 99", {"set_sensor": (99, 4, 4, 8.0, 8.0, down_camera())}, "set_sensor"),
    ("NaN fov", {"set_sensor": (1, 4, 4, 8.0, 8.0, down_camera(), float("nan"))}, "set_sensor"),
    ("emitter type 77", {"set_emitter": (77, np.array([0, 0, 1.0]), 2)}, "set_emitter: type 77 is not an emitter type"),
    ("NaN tile", {"set_repetitive": (1, float("nan"), 10.0)}, "set_repetitive"),
    ("repetitions -5", {"set_repetitive": (-5, 10.0, 10.0)}, "set_repetitive"),
    ("tile -5", {"set_repetitive": (1, 10.0, -5.0)}, "set_repetitive"),
    ("nine thermal wavelengths for two bands", {"set_thermal_mode": (True, [10000.0] * 9)},
     r"set_thermal_mode: thermal mode needs one wavelength per band; the scene has 2 bands and 9 wavelengths"),
    # The band count changed after the wavelengths were set.
    ("thermal bands changed", {"set_thermal_mode": (True, [10000.0, 11000.0]), "set_num_bands": (1,)},
     r"set_thermal_mode: thermal mode needs one wavelength per band; the scene has 1 band and 2 wavelengths"),
]


# Spectral blocks past the table are refused as an index out of range, as
# every module refuses them.
PAST_THE_TABLE = {"sky offset 10^6", "emitter offset -7", "material offset -3", "material offset 10^6",
                  "bands past the table"}


@pytest.mark.parametrize("name,change,setter", BAD_SETTINGS, ids=[c[0] for c in BAD_SETTINGS])
def test_settings_that_give_a_wrong_image_are_refused_before_the_run(trace_cpu, name, change, setter):
    scene = bad_setting(trace_cpu, **change)
    with pytest.raises(IndexError if name in PAST_THE_TABLE else ValueError, match=setter):
        trace_cpu.simulate_cpu(scene, spp=1)


# Per-primitive and per-instance inputs that no physical scene has.
BAD_INPUTS = [
    ("set_primitive_emissivities", lambda n, i: (np.full(n, np.nan, np.float32),)),
    ("set_primitive_emissivities", lambda n, i: (np.full(n, np.inf, np.float32),)),
    ("set_instance_turbid_thermal_state", lambda n, i: (np.full(i, -5, np.float32), np.full(i, 300, np.float32),
                                                        np.full(i, 0.5, np.float32), np.full(i, 0.9, np.float32))),
    ("set_instance_turbid_thermal_state", lambda n, i: (np.full(i, 300, np.float32), np.full(i, 300, np.float32),
                                                        np.full(i, 7, np.float32), np.full(i, 0.9, np.float32))),
    ("set_instance_turbid_thermal_state", lambda n, i: (np.full(i, 300, np.float32), np.full(i, np.nan, np.float32),
                                                        np.full(i, 0.5, np.float32), np.full(i, np.inf, np.float32))),
    ("set_thermal_mode", lambda n, i: (True, [float("nan"), -1.0, float("inf")])),
]


@pytest.mark.parametrize("method,args", BAD_INPUTS, ids=[f"{m}-{k}" for k, (m, _) in enumerate(BAD_INPUTS)])
def test_non_physical_inputs_are_refused_and_change_nothing(trace_cpu, method, args):
    scene = lambertian_ground(trace_cpu, 0.3, size=4)
    before = (scene.get_primitive_emissivities().tolist(), scene.band_wavelengths(), scene.thermal_mode())
    with pytest.raises(ValueError):
        getattr(scene, method)(*args(scene.n_primitives(), scene.num_instances()))
    assert (scene.get_primitive_emissivities().tolist(), scene.band_wavelengths(), scene.thermal_mode()) == before


@pytest.mark.parametrize("call", [
    lambda m, s: m.simulate_forward_cpu(s, layer_heights=np.array([0, 1], np.float32), num_photons=10,
                                        num_brf_dirs=-1),
    lambda m, s: m.simulate_forward_cpu(s, layer_heights=np.array([0, 1], np.float32), num_photons=10,
                                        terrain_instance_id=2**31 - 1),
    lambda m, s: m.simulate_four_component_cpu(s, 1, terrain_instance_id=2**31 - 1),
    lambda m, s: m.simulate_four_component_cpu(s, 1, num_threads=-1),
], ids=["num_brf_dirs", "forward terrain", "four-component terrain", "num_threads"])
def test_negative_counts_and_unknown_instances_are_refused(trace_cpu, call):
    with pytest.raises(ValueError):
        call(trace_cpu, lambertian_ground(trace_cpu, 0.3, size=4))


# Array arguments that NumPy would convert with loss.
LOSSY = [
    ("int64 index past int32", lambda s: s.add_mesh(np.zeros((3, 3), np.float32), np.zeros((0, 3), np.float32),
                                                      np.array([[0, 1, 2**32 + 2]], np.int64))),
    ("fractional index", lambda s: s.add_mesh(np.zeros((3, 3), np.float32), np.zeros((0, 3), np.float32),
                                               np.array([[0, 1, 1.5]]))),
    ("complex values", lambda s: s.upload_spectral_params(np.ones(6, np.complex64))),
    ("None in an object array", lambda s: s.upload_spectral_params(np.array([1.0, None], dtype=object))),
    ("string validity", lambda s: s.add_texture2d(1, 1, 1, np.ones(1, np.float32), np.ones(1, np.float32), 0, 0, 0,
                                                  0.0, validity=np.array(["1"]))),
    ("date validity", lambda s: s.add_texture2d(1, 1, 1, np.ones(1, np.float32), np.ones(1, np.float32), 0, 0, 0,
                                                0.0, validity=np.array(["2020-01-01"], "datetime64[D]"))),
]


@pytest.mark.parametrize("name,call", LOSSY, ids=[c[0] for c in LOSSY])
def test_lossy_array_conversions_are_refused_and_change_nothing(trace_cpu, name, call):
    scene = lambertian_ground(trace_cpu, 0.3, size=4)
    before = scene.total_triangles()
    with pytest.raises(TypeError):
        call(scene)
    assert scene.total_triangles() == before
    # The unchanged scene still renders.
    assert trace_cpu.simulate_cpu(scene, spp=1)["payload"].shape == (4, 4, 2)


# Integer arguments: NumPy float scalars, Fractions and Decimals are numbers
# without __index__, refused like a Python float; NumPy integers are ints.
NOT_INTEGERS = [np.float32(4.9), np.float16(2.0), np.float64(4.0), 4.9, Fraction(9, 2), Decimal("4.9"), "4", None]


@pytest.mark.parametrize("value", NOT_INTEGERS, ids=[type(v).__name__ for v in NOT_INTEGERS])
def test_integer_arguments_refuse_numbers_without_index(trace_cpu, value):
    scene = lambertian_ground(trace_cpu, 0.3, size=4)
    with pytest.raises(TypeError):
        trace_cpu.simulate_cpu(scene, spp=value)
    with pytest.raises(TypeError):
        scene.set_num_bands(value)
    assert trace_cpu.simulate_cpu(scene, spp=1)["payload"].shape == (4, 4, 2)


@pytest.mark.parametrize("value", [np.int8(1), np.uint64(1), np.int64(1), True])
def test_integer_arguments_take_exact_integers(trace_cpu, value):
    scene = lambertian_ground(trace_cpu, 0.3, size=4)
    assert trace_cpu.simulate_cpu(scene, spp=value)["payload"].shape == (4, 4, 2)


def test_integer_arguments_refuse_values_outside_their_type(trace_cpu):
    scene = lambertian_ground(trace_cpu, 0.3, size=4)
    for value in (2**31, np.int64(-2**31 - 1), np.uint64(2**64 - 1)):
        with pytest.raises(TypeError):
            trace_cpu.simulate_cpu(scene, spp=value)


def test_unaligned_and_strided_arrays_read_like_their_copies(trace_cpu):
    raw = np.zeros(6 * 4 + 1, np.uint8)
    unaligned = raw[1:].view(np.float32)
    unaligned[:] = [0.3, 0.3, 1000, 500, 20, 10]
    assert not unaligned.flags.aligned
    images = []
    for params in (unaligned, np.ascontiguousarray(unaligned), np.repeat(unaligned, 2)[::2]):
        scene = lambertian_ground(trace_cpu, 0.3, size=4)
        scene.upload_spectral_params(params)
        scene.build()
        images.append(trace_cpu.simulate_cpu(scene, spp=2)["payload"])
    np.testing.assert_array_equal(images[0], images[1])
    np.testing.assert_array_equal(images[0], images[2])
