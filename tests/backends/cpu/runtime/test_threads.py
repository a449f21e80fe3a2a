"""Calls of _trace_cpu from several Python threads. Their native work runs
without the interpreter lock, so calls on different scenes run at once and
each returns, bit for bit, what it returns alone; a scene serves one call at
a time (a call from another thread waits for it), refuses an edit from
another thread while a call runs, and stays alive while a call uses it.

A call is held mid-run by a progress function that waits for an event: the
released lock lets the test's own thread go on meanwhile, so every order is
made by the mechanism, never by timing."""

import gc
import importlib.util
import os
import pathlib
import random
import select
import signal
import threading
import warnings
import weakref

import numpy as np
import pytest

from call_threads import WAIT, CallThread, Held
from exact_results import assert_same_numbers
from interrupts import ctrl_c_while_waiting, served_after
from process_edges import (FORK_IN_PROGRESS, FORK_WHILE_A_THREAD_HOLDS_A_SCENE, RESULTS, exit_status_and_file,
                           fork_outcome, reports_after_the_modules_exit)
from scenes import add_mesh, down_camera, lambertian_ground, quad
from turbid_chain import box_scene, build_domain, radiation_request

LAYERS = np.array([0.0, 1.0], np.float32)
LEAVES = dict(temperature=298.15, co2=400.0, relative_humidity=0.5, vpd=1000.0, pressure=101325.0, wind=1.5,
              vcmax25=60.0, jmax25=120.0, rd25=1.0, ball_berry_slope=9.0, ball_berry_intercept=0.01,
              quantum_yield=0.3, absorbed_shortwave=500.0, absorbed_longwave=650.0, air_temperature=298.15,
              vapor_pressure=1500.0, emissivity=0.97, sidedness=2.0, leaf_width=0.05, stomata_sides=1.0)
IN_USE = "the scene is in use by a running query"


def leaves(n):
    request = {key: np.full(n, value, np.float32) for key, value in LEAVES.items()}
    return dict(request, apar=np.full((n, 2), 300.0, np.float32), max_iterations=50, tolerance=1e-4,
                dynamic_energy_balance=True)


def rays(n, seed):
    rng = np.random.default_rng(seed)
    origins = np.column_stack([rng.uniform(0, 10, n), rng.uniform(0, 10, n), np.full(n, 5.0)]).astype(np.float32)
    return origins, np.tile(np.float32([0.0, 0.0, -1.0]), (n, 1))


def ground(m, rho=0.3):
    return lambertian_ground(m, rho, size=16)


def radiation_groups(m, scene):
    """The radiation stage on a domain of the scene's own (its token's ids
    are the process's counters; its groups are the numbers)."""
    domain_id = build_domain(m, scene, samples=500)
    return m._execute_turbid_radiation_field_embree(scene, domain_id, radiation_request(rays_per_sample=4))["groups"]


# (name, scene maker, call(module, scene, progress)); the calls with a
# progress function report it between their passes.
CALLS = [
    ("backward image", ground, lambda m, s, p: m.simulate_cpu(s, spp=8, progress=p)),
    ("BRF", ground, lambda m, s, p: m.simulate_brf_cpu(s, np.float32([0.0, 0.0, 1.0, 0.5, 0.0, 0.8]), 20000,
                                                       progress=p)),
    ("forward photons", ground,
     lambda m, s, p: m.simulate_forward_cpu(s, layer_heights=LAYERS, num_bands=2, num_photons=20000, progress=p)),
    ("flux photons", ground, lambda m, s, p: m.simulate_flux_cpu(s, 4, 4, 20000, 2, progress=p)),
    ("radiation-field process", ground, lambda m, s, p: m.run_energy_balance_multiband_cpu(s, 2, n_samples=8)),
    ("closest hits", ground, lambda m, s, p: m.EmbreeSceneManager.trace_closest(s, *rays(5000, 1))),
    ("physiology solve", ground, lambda m, s, p: m.solve_physiology_cpu(s, leaves(2000))),
    ("Turbid radiation stage", box_scene, lambda m, s, p: radiation_groups(m, s)),
]
WITH_PROGRESS = [c for c in CALLS if c[0] in ("backward image", "BRF", "forward photons", "flux photons")]


@pytest.fixture
def passes(seam):
    """Every pass one unit, so that every run with a progress function
    reports it many times; the results do not depend on the split."""
    seam.force_pass_units(1)
    yield
    seam.reset()


@pytest.mark.parametrize("name,make,call", CALLS, ids=[c[0] for c in CALLS])
def test_calls_on_two_scenes_from_two_threads_return_what_each_returns_alone(trace_cpu, passes, name, make, call):
    scenes = [make(trace_cpu), make(trace_cpu)]
    alone = [call(trace_cpu, s, None) for s in scenes]
    # The runs that report progress meet mid-run: each holds at its first
    # report until the other has reached its own, so both are under way at
    # once; the others start together.
    held = [Held(), Held()]
    start = threading.Barrier(2)

    def run(k):
        start.wait(WAIT)
        return call(trace_cpu, scenes[k], held[k])

    threads = [CallThread(lambda k=k: run(k)) for k in range(2)]
    if (name, make, call) in WITH_PROGRESS:
        for h in held:
            h.wait_reached()
    for h in held:
        h.go.set()
    for thread, expected in zip(threads, alone):
        assert_same_numbers(thread.outcome(), expected)


@pytest.mark.parametrize("name,make,call", WITH_PROGRESS, ids=[c[0] for c in WITH_PROGRESS])
def test_a_second_call_on_a_scene_waits_for_the_running_one(trace_cpu, passes, name, make, call):
    scene = make(trace_cpu)
    expected = call(trace_cpu, scene, None)
    held = Held()
    first = CallThread(lambda: call(trace_cpu, scene, held))
    held.wait_reached()
    second = CallThread(lambda: call(trace_cpu, scene, None))
    # However long it is given, the second cannot finish while the first
    # holds the scene.
    second.join(0.5)
    assert second.is_alive()
    held.go.set()
    assert_same_numbers(first.outcome(), expected)
    assert_same_numbers(second.outcome(), expected)


# Calls and reads that wait for another thread's run on their scene, each
# (name, call(module, scene)).
WAITING = [
    ("backward image", lambda m, s: m.simulate_cpu(s, spp=8)),
    ("flux photons", lambda m, s: m.simulate_flux_cpu(s, 4, 4, 2000, 2)),
    ("radiation-field process", lambda m, s: m.run_energy_balance_multiband_cpu(s, 2, n_samples=2)),
    ("closest hits", lambda m, s: m.EmbreeSceneManager.trace_closest(s, *rays(50, 1))),
    ("areas", lambda m, s: s.get_primitive_areas()),
]


@pytest.mark.parametrize("real_signal", [False, True], ids=["seam", "SIGINT"])
@pytest.mark.parametrize("name,call", WAITING, ids=[c[0] for c in WAITING])
def test_ctrl_c_ends_a_call_waiting_for_the_scene_and_leaves_the_run_its_scene(trace_cpu, passes, seam, name, call,
                                                                                real_signal):
    scene = ground(trace_cpu)
    expected = trace_cpu.simulate_cpu(scene, spp=8)
    waited = call(trace_cpu, scene)
    result = ctrl_c_while_waiting(seam, lambda held: trace_cpu.simulate_cpu(scene, spp=8, progress=held),
                                  lambda: call(trace_cpu, scene), real_signal)
    assert_same_numbers(result, expected)
    # The interrupted wait holds nothing: another thread's call goes in.
    assert_same_numbers(served_after(lambda: call(trace_cpu, scene)), waited)


# (name, edit(module, scene)): edits from another thread during a run.
EDITS = [
    ("add_mesh", lambda m, s: add_mesh(s, quad(0, 0, 1, 1, z=1.0), normals=True)),
    ("add_instance", lambda m, s: s.add_instance(0)),
    ("set_num_bands", lambda m, s: s.set_num_bands(3)),
    ("set_sensor", lambda m, s: s.set_sensor(0, 4, 4, 8.0, 8.0, down_camera())),
    ("set_emitter", lambda m, s: s.set_emitter(0, np.float32([0.0, 0.0, 1.0]), 2)),
    ("update_emitter_direction", lambda m, s: s.update_emitter_direction(np.float32([0.3, 0.0, 1.0]))),
    ("upload_spectral_params", lambda m, s: s.upload_spectral_params(np.zeros(6, np.float32))),
    ("set_primitive_temperatures", lambda m, s: s.set_primitive_temperatures(np.full(2, 300.0, np.float32))),
    ("build", lambda m, s: s.build()),
    ("refit_ias", lambda m, s: s.refit_ias()),
    ("clear_for_reuse", lambda m, s: s.clear_for_reuse()),
]


@pytest.mark.parametrize("edit_name,edit", EDITS, ids=[e[0] for e in EDITS])
def test_an_edit_from_another_thread_during_a_run_is_refused_and_the_run_keeps_its_scene(trace_cpu, passes,
                                                                                           edit_name, edit):
    scene = ground(trace_cpu)
    expected = trace_cpu.simulate_cpu(scene, spp=8)
    held = Held()
    run = CallThread(lambda: trace_cpu.simulate_cpu(scene, spp=8, progress=held))
    held.wait_reached()
    try:
        with pytest.raises(RuntimeError, match=IN_USE):
            edit(trace_cpu, scene)
    finally:
        held.go.set()
    assert_same_numbers(run.outcome(), expected)
    # Afterwards the edit is the scene's own again.
    edit(trace_cpu, scene)


def test_a_read_from_another_thread_waits_for_the_run_and_a_build_releases_the_lock(trace_cpu, passes, seam):
    scene = ground(trace_cpu)
    areas = scene.get_primitive_areas()
    held = Held()
    run = CallThread(lambda: trace_cpu.simulate_cpu(scene, spp=8, progress=held))
    held.wait_reached()
    read = CallThread(scene.get_primitive_areas)
    read.join(0.5)
    assert read.is_alive()
    held.go.set()
    run.outcome()
    np.testing.assert_array_equal(read.outcome(), areas)
    seam.reset()
    scene.build()
    assert seam.lock_releases() >= 1


def test_a_scene_dropped_by_its_thread_stays_alive_until_the_call_on_it_returns(trace_cpu, passes):
    expected = trace_cpu.simulate_cpu(ground(trace_cpu), spp=8)
    scene = ground(trace_cpu)
    gone = weakref.ref(scene)
    held = Held()
    run = CallThread(lambda box=[scene]: trace_cpu.simulate_cpu(box.pop(), spp=8, progress=held))
    held.wait_reached()
    del scene
    gc.collect()
    assert gone() is not None
    held.go.set()
    assert_same_numbers(run.outcome(), expected)
    del run
    gc.collect()
    assert gone() is None


def test_a_raising_progress_function_ends_only_its_own_call(trace_cpu, passes):
    scenes = [ground(trace_cpu), ground(trace_cpu, 0.5)]
    alone = [trace_cpu.simulate_cpu(s, spp=8) for s in scenes]

    def fail():
        raise ValueError("stop this run")

    held = [Held(then=fail), Held()]
    runs = [CallThread(lambda k=k: trace_cpu.simulate_cpu(scenes[k], spp=8, progress=held[k])) for k in range(2)]
    for h in held:
        h.wait_reached()
    held[0].go.set()
    with pytest.raises(ValueError, match="stop this run"):
        runs[0].outcome()
    # The other run is still held, untouched by the first one's end.
    assert runs[1].is_alive()
    held[1].go.set()
    assert_same_numbers(runs[1].outcome(), alone[1])
    assert_same_numbers(trace_cpu.simulate_cpu(scenes[0], spp=8), alone[0])


# The stress test's calls: (name, call(module, scene)); an edit may be
# refused while another thread's call runs on its scene.
STRESS = [
    ("image", lambda m, s: m.simulate_cpu(s, spp=2)),
    ("closest hits", lambda m, s: m.EmbreeSceneManager.trace_closest(s, *rays(500, 2))),
    ("radiation field", lambda m, s: m.run_energy_balance_multiband_cpu(s, 2, n_samples=2)),
    ("flux", lambda m, s: m.simulate_flux_cpu(s, 2, 2, 2000, 2)),
    ("areas", lambda m, s: m.EmbreeSceneManager.get_primitive_areas(s)),
]


def same_sensor(m, s):
    try:
        s.set_sensor(0, 16, 16, 8.0, 8.0, down_camera())
    except RuntimeError as e:
        assert IN_USE in str(e)


def test_threads_by_scenes_by_calls_return_the_results_of_one_thread(trace_cpu):
    scenes = [ground(trace_cpu, rho) for rho in (0.1, 0.3, 0.5)]
    expected = {(name, k): call(trace_cpu, s) for name, call in STRESS for k, s in enumerate(scenes)}
    errors = []

    def worker(seed):
        rng = random.Random(seed)
        for _ in range(12):
            k = rng.randrange(len(scenes))
            name, call = rng.choice(STRESS)
            try:
                same_sensor(trace_cpu, scenes[k])
                assert_same_numbers(call(trace_cpu, scenes[k]), expected[(name, k)], f"{name} on scene {k}")
            except BaseException as e:  # noqa: BLE001 - gathered for the test's thread
                errors.append(e)

    threads = [CallThread(lambda seed=seed: worker(seed)) for seed in range(4)]
    for thread in threads:
        thread.outcome()
    assert errors == []


# Every mode's good call of the refusal-order table, and the calls above.
_spec = importlib.util.spec_from_file_location("cpu_refusal_rows",
                                               pathlib.Path(__file__).parents[1] / "test_refusal_order.py")
_rows = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_rows)
REPEATED = [(name, make, lambda m, s, good=good: good(m, s)) for name, (make, good, *_) in _rows.MODES.items()] + [
    (name, make, lambda m, s, call=call: call(m, s, None)) for name, make, call in CALLS]


@pytest.mark.parametrize("name,make,call", REPEATED, ids=[c[0] for c in REPEATED])
def test_every_mode_repeats_bit_for_bit_on_several_threads(trace_cpu, monkeypatch, name, make, call):
    # Sums made in the order the workers finish would differ in their last
    # bits from call to call.
    monkeypatch.setenv("OMP_NUM_THREADS", "4")
    scene = make(trace_cpu)
    first = call(trace_cpu, scene)
    for _ in range(2):
        assert_same_numbers(call(trace_cpu, scene), first)


def test_a_child_forked_mid_run_runs_calls_on_threads_of_its_own(trace_cpu, monkeypatch):
    # The kernels' threads outlive their calls; a child forked while another
    # thread's call runs has none of them and must not wait for them.
    monkeypatch.setenv("OMP_NUM_THREADS", "4")
    scene, other = ground(trace_cpu, 0.3), ground(trace_cpu, 0.5)
    image = lambda m, s, p=None: m.simulate_cpu(s, spp=8, progress=p)  # noqa: E731
    expected = image(trace_cpu, scene)
    held = Held()
    running = CallThread(lambda: image(trace_cpu, other, held))
    held.wait_reached()
    read, write = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking a process with threads
        child = os.fork()
    if child == 0:
        os.close(read)
        try:
            assert_same_numbers(image(trace_cpu, scene), expected)
            os.write(write, b"same")
        except BaseException as e:  # noqa: BLE001 - told to the parent
            os.write(write, repr(e).encode())
        finally:
            os._exit(0)
    os.close(write)
    held.go.set()
    running.outcome()
    with os.fdopen(read, "rb") as answer:
        ready, _, _ = select.select([answer], [], [], WAIT)
        said = answer.read() if ready else b"hung"
    if said == b"hung":
        os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
    assert said == b"same"


# The scene and calls of the programs of support/process_edges.py.
EDGE_SETUP = """
        import _trace_cpu as m
        from scenes import lambertian_ground

        def make_scene():
            return lambertian_ground(m, 0.3, size=16)

        def long_call(scene, progress):
            return m.simulate_cpu(scene, spp=2**30, progress=progress)

        def short_call(scene):
            return m.simulate_cpu(scene, spp=2)["payload"]
"""


@pytest.mark.parametrize("threads", ["1", "4"])
def test_a_program_returning_with_a_daemon_thread_in_a_run_exits_0_with_its_files_closed(tmp_path, threads):
    # The module's exit handler stops the daemon thread's run before the
    # exit handlers of what it uses, and the thread waits for the process to end.
    status, stderr, text = exit_status_and_file(EDGE_SETUP, tmp_path,
                                                f"import os\nos.environ['OMP_NUM_THREADS'] = '{threads}'\n")
    assert status == 0, stderr[-4000:]
    # What it wrote, in order: what Python flushed of it on the way out.
    assert len(text) > 0 and RESULTS.startswith(text)

def test_a_daemon_threads_run_goes_no_further_once_the_modules_exit_handler_ran(tmp_path):
    # Else it runs on into the exit handlers that tear down what it uses.
    assert reports_after_the_modules_exit(EDGE_SETUP, tmp_path) <= 1


# (name, program, the refusal of the child's first call)
FORKS = [
    ("a fork inside a progress function", FORK_IN_PROGRESS, "the run was under way when the process forked"),
    ("a fork while another thread holds the scene", FORK_WHILE_A_THREAD_HOLDS_A_SCENE,
     "the scene was in use by another thread when the process forked"),
]


@pytest.mark.parametrize("name,program,refusal", FORKS, ids=[f[0] for f in FORKS])
def test_a_forked_child_is_refused_what_the_parents_threads_held_and_hears_ctrl_c(tmp_path, name, program, refusal):
    said = fork_outcome(EDGE_SETUP, program, tmp_path)
    assert said != "hung", "the child waited for a thread of its parent"
    assert said[0][0] == "RuntimeError" and said[0][1].startswith(refusal), said
    assert said[1][0] == "KeyboardInterrupt", said
    assert said[2:] in ([], [True]), said
