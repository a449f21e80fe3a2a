"""Calls from several Python threads: calls on different scenes run at once
(on one context or on two) and each returns, bit for bit, what it returns
alone; a scene serves one call at a time, and an edit from another thread
while its call runs is refused without touching the run; a scene or context
dropped while its call runs stays alive until the call returns; a progress
function that raises ends only its own call.

A run is held mid-way by a progress function that waits on a threading
Event, which only a call that released the interpreter lock lets the test's
main thread set. The waits' timeouts only keep a broken build from hanging
the run; no result depends on them."""

import gc
import importlib
import importlib.util
import os
import pathlib
import threading

import numpy as np
import pytest

from backend_modules import vulkan_program_path
from call_threads import WAIT, CallThread, Held
from interrupts import ctrl_c_while_waiting, served_after
from leaf_transfer_requests import canopy_samples, vegetation_scene
from process_edges import RESULTS, exit_status_and_file, reports_after_the_modules_exit
from scenes import FRESH_CONTEXTS_VARIABLE, down_camera, lambertian_ground
from vulkan_validation import fail_on_logged_errors

# The robustness table's rows: every mode with its scene and call.
_spec = importlib.util.spec_from_file_location("vulkan_robustness_rows",
                                               pathlib.Path(__file__).parent / "test_vulkan_robustness.py")
_robustness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_robustness)


def ground(m, context, rho):
    """A small ground of reflectance rho with its two bands' wavelengths."""
    scene = lambertian_ground(m, rho, size=8, context=context, build=False)
    scene.set_thermal_mode(False, [550.0, 650.0])
    scene.build()
    return scene


def image(scene, progress=None):
    return scene.simulate_backward(spp=4, max_depth=2, progress=progress)["payload"]


def closest(scene):
    origins = np.float32([[x, 2.0, 5.0] for x in np.linspace(0.5, 9.5, 16)])
    directions = np.tile(np.float32([0.1, 0.0, -1.0]), (16, 1))
    hits = scene.trace_closest(origins, directions)
    return np.concatenate([hits["t"], hits["reflectance"].ravel()])


def four_component(scene):
    return scene.simulate_four_component(num_samples=4)["fractions"]


def longwave(scene):
    return np.concatenate([np.ravel(a) for a in scene.run_energy_balance_gpu(1, 8, 0.0, 0.0, 300.0, 0.0, 0.0, 1.0,
                                                                             True)])


# Calls of several kinds, each (name, run(scene)).
CALLS = [
    ("backward image", image),
    ("trace_closest", closest),
    ("four-component image", four_component),
    ("energy balance", longwave),
]


@pytest.fixture(scope="module")
def four_lavapipe_threads(trace_vk, _missing_device_reason, validation_log):
    """A second context, on which lavapipe runs four threads (it reads
    LP_NUM_THREADS when a context opens): the mode table repeats on it, and
    the tests of two contexts take it as their second, so that it makes
    each program once for the module. What the layer finds left on its
    device when it closes fails the module's last test."""
    if _missing_device_reason:
        pytest.skip(_missing_device_reason)
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("LP_NUM_THREADS", "4")
        context = trace_vk.VulkanContext()
    yield context
    del context
    gc.collect()
    fail_on_logged_errors(validation_log)


@pytest.fixture
def second_context(trace_vk, four_lavapipe_threads):
    """A context other than the shared one: the module's, or a fresh one
    with ORVIK_VULKAN_FRESH_CONTEXTS=1, so that a test leaving objects on
    it fails."""
    if os.environ.get(FRESH_CONTEXTS_VARIABLE) == "1":
        return trace_vk.VulkanContext()
    return four_lavapipe_threads


@pytest.fixture
def two_contexts(context, second_context):
    """The shared context for both scenes, or a second one for the second."""
    return {"one context": (context, context), "two contexts": (context, second_context)}


@pytest.mark.parametrize("contexts", ["one context", "two contexts"])
@pytest.mark.parametrize("name,run", CALLS, ids=[c[0] for c in CALLS])
def test_calls_on_two_scenes_from_two_threads_return_what_each_returns_alone(trace_vk, vulkan_device, two_contexts,
                                                                             contexts, name, run):
    scenes = [ground(trace_vk, c, rho) for c, rho in zip(two_contexts[contexts], (0.3, 0.6))]
    alone = [run(s) for s in scenes]
    start = threading.Barrier(2, timeout=WAIT)
    threads = [CallThread(lambda s=s: (start.wait(), run(s))[1]) for s in scenes]
    for t, expected in zip(threads, alone):
        np.testing.assert_array_equal(t.outcome(), expected)


@pytest.mark.parametrize("contexts", ["one context", "two contexts"])
def test_two_images_run_at_once(trace_vk, vulkan_device, two_contexts, contexts):
    # Both runs wait in their progress functions at the same time: neither
    # call keeps the other out of its context.
    scenes = [ground(trace_vk, c, rho) for c, rho in zip(two_contexts[contexts], (0.3, 0.6))]
    alone = [image(s) for s in scenes]
    both_inside = threading.Barrier(2, timeout=WAIT)
    threads = [CallThread(lambda s=s: image(s, lambda *_: both_inside.wait())) for s in scenes]
    for t, expected in zip(threads, alone):
        np.testing.assert_array_equal(t.outcome(), expected)


def test_threads_that_need_one_new_pipeline_share_its_creation(trace_vk, context, vulkan_device):
    # A fresh context makes the image's program inside the calls: both
    # threads ask for it at once, and one creation serves them.
    alone = [image(ground(trace_vk, context, rho)) for rho in (0.3, 0.6)]
    fresh = trace_vk.VulkanContext()
    scenes = [ground(trace_vk, fresh, rho) for rho in (0.3, 0.6)]
    vulkan_seam = importlib.import_module("_orvik_vulkan_seam")
    made_before = vulkan_seam.pipeline_count(fresh)
    start = threading.Barrier(2, timeout=WAIT)
    threads = [CallThread(lambda s=s: (start.wait(), image(s))[1]) for s in scenes]
    for t, expected in zip(threads, alone):
        np.testing.assert_array_equal(t.outcome(), expected)
    made = vulkan_seam.pipeline_count(fresh) - made_before
    image(ground(trace_vk, fresh, 0.3))
    assert vulkan_seam.pipeline_count(fresh) - made_before == made


def test_a_second_call_on_the_scene_waits_for_the_first(trace_vk, context, vulkan_device):
    scene = ground(trace_vk, context, 0.3)
    alone = image(scene)
    events = []
    held = Held()

    def first():
        result = image(scene, held)
        events.append("first returned")
        return result

    def second():
        result = image(scene, lambda *_: events.append("second reported"))
        events.append("second returned")
        return result

    a = CallThread(first)
    held.wait_reached()
    b = CallThread(second)
    # However long the second call is given, it does not run beside the first.
    b.join(0.5)
    assert events == []
    held.go.set()
    np.testing.assert_array_equal(a.outcome(), alone)
    np.testing.assert_array_equal(b.outcome(), alone)
    assert events[0] == "first returned" and events[-1] == "second returned"


# Calls and reads that wait for another thread's run on their scene.
WAITING = CALLS + [("areas", lambda s: s.get_primitive_areas())]


@pytest.mark.parametrize("real_signal", [False, True], ids=["seam", "SIGINT"])
@pytest.mark.parametrize("name,call", WAITING, ids=[c[0] for c in WAITING])
def test_ctrl_c_ends_a_call_waiting_for_the_scene_and_leaves_the_run_its_scene(trace_vk, context, vulkan_device, seam,
                                                                                name, call, real_signal):
    scene = ground(trace_vk, context, 0.3)
    alone = image(scene)
    waited = call(scene)
    result = ctrl_c_while_waiting(seam, lambda held: image(scene, held), lambda: call(scene), real_signal)
    np.testing.assert_array_equal(result, alone)
    # The interrupted wait holds nothing: another thread's call goes in.
    np.testing.assert_array_equal(served_after(lambda: call(scene)), waited)


# Process calls that refuse this scene (it holds no Turbid medium): they take
# the scene's turn before they read it, so they wait for another thread's run
# (whose build would be writing what they read) and only then refuse.
REFUSING = [
    ("Turbid radiation stage", lambda m, s: m._execute_turbid_radiation_field_vulkan(s, 1, {})),
    ("Turbid static physiology", lambda m, s: m._execute_turbid_static_physiology_vulkan(s, 1, {})),
    ("Turbid energy balance", lambda m, s: m._execute_turbid_energy_balance_vulkan(s, 1, {})),
]


@pytest.mark.parametrize("name,call", REFUSING, ids=[c[0] for c in REFUSING])
def test_a_call_reads_the_scene_only_in_its_turn(trace_vk, context, vulkan_device, seam, name, call):
    scene = ground(trace_vk, context, 0.3)
    alone = image(scene)
    with pytest.raises(Exception) as refused:
        call(trace_vk, scene)
    # The Ctrl-C of the seam comes at the call's first look, inside its wait.
    result = ctrl_c_while_waiting(seam, lambda held: image(scene, held), lambda: call(trace_vk, scene))
    np.testing.assert_array_equal(result, alone)
    with pytest.raises(type(refused.value)) as again:
        served_after(lambda: call(trace_vk, scene))
    assert str(again.value) == str(refused.value)


# Edits of the scene from another thread, each (name, edit(scene)).
EDITS = [
    ("spectral parameters", lambda s: s.update_spectral_params(0, np.float32([0.9, 0.9]))),
    ("sensor", lambda s: s.set_sensor(0, 4, 4, 8.0, 8.0, down_camera())),
    ("build", lambda s: s.build()),
]


@pytest.mark.parametrize("name,edit", EDITS, ids=[e[0] for e in EDITS])
def test_an_edit_from_another_thread_is_refused_and_the_run_keeps_its_scene(trace_vk, context, vulkan_device, name,
                                                                           edit):
    scene = ground(trace_vk, context, 0.3)
    alone = image(scene)
    held = Held()
    run = CallThread(lambda: image(scene, held))
    held.wait_reached()
    try:
        with pytest.raises(RuntimeError, match="the scene is in use by a running query"):
            edit(scene)
    finally:
        held.go.set()
    np.testing.assert_array_equal(run.outcome(), alone)
    # Once the call returned, the edit goes through.
    edit(scene)


@pytest.mark.parametrize("fresh_context", [False, True], ids=["scene", "scene and its context"])
def test_a_scene_dropped_while_its_call_runs_stays_alive_until_the_call_returns(trace_vk, context, vulkan_device,
                                                                              fresh_context):
    expected = image(ground(trace_vk, context, 0.3))
    held = Held()
    holder = [ground(trace_vk, trace_vk.VulkanContext() if fresh_context else context, 0.3)]
    run = CallThread(lambda: image(holder[0], held))
    held.wait_reached()
    holder.clear()
    gc.collect()
    held.go.set()
    np.testing.assert_array_equal(run.outcome(), expected)
    gc.collect()
    # The context is whole for the next call.
    np.testing.assert_array_equal(image(ground(trace_vk, context, 0.3)), expected)


def test_a_progress_function_that_raises_ends_only_its_own_call(trace_vk, context, vulkan_device):
    scenes = [ground(trace_vk, context, rho) for rho in (0.3, 0.6)]
    alone = [image(s) for s in scenes]
    both_inside = threading.Barrier(2, timeout=WAIT)

    def raising(*_):
        both_inside.wait()
        raise ValueError("stop this run")

    failing = CallThread(lambda: image(scenes[0], raising))
    going_on = CallThread(lambda: image(scenes[1], lambda *_: both_inside.wait()))
    with pytest.raises(ValueError, match="stop this run"):
        failing.outcome()
    np.testing.assert_array_equal(going_on.outcome(), alone[1])
    np.testing.assert_array_equal(image(scenes[0]), alone[0])


def test_threads_on_several_scenes_and_contexts(trace_vk, context, second_context, vulkan_device):
    # Four scenes on two contexts, each called by two threads in turn with
    # every kind of call: every result is the one the scene gives alone.
    contexts = [context, second_context]
    scenes = [ground(trace_vk, contexts[i % 2], 0.2 + 0.1 * i) for i in range(4)]
    alone = {(i, name): run(s) for i, s in enumerate(scenes) for name, run in CALLS}
    start = threading.Barrier(8, timeout=WAIT)

    def calls(first):
        start.wait()
        found = []
        for k in range(len(CALLS)):
            name, run = CALLS[(first + k) % len(CALLS)]
            i = (first + k) % len(scenes)
            found.append(((i, name), run(scenes[i])))
        return found

    threads = [CallThread(lambda first=first: calls(first)) for first in range(8)]
    for t in threads:
        for key, result in t.outcome():
            np.testing.assert_array_equal(result, alone[key], err_msg=str(key))


# The table's rows and a leaf transfer whose (sample, band) pairs of 1000
# rays each span more than workgroups of 64 lanes.
REPEATED = [*_robustness.MODES,
            _robustness.Mode("leaf_rrt, pairs across workgroups", lambda m: vegetation_scene(m, bands=2)[0],
                             lambda s, p: s.run_turbid_leaf_rrt_gpu(**canopy_samples(4, 1, 2, 1000)))]


@pytest.mark.parametrize("mode", [pytest.param(m, id=m.name) for m in REPEATED])
def test_every_mode_repeats_bit_for_bit_on_several_lavapipe_threads(trace_vk, vulkan_device, four_lavapipe_threads,
                                                                    monkeypatch, mode):
    # Sums whose terms meet in the order the device's threads finish would
    # differ in their last bits from call to call.
    bench = _robustness.Bench(trace_vk, pathlib.Path(vulkan_program_path()).parent, monkeypatch)
    bench.context = four_lavapipe_threads
    try:
        first = _robustness.comparable(bench.run(mode, bench.make(mode)))
        for _ in range(2):
            assert _robustness.comparable(bench.run(mode, bench.make(mode))) == first
    finally:
        bench.close()


# The scene and calls of the programs of support/process_edges.py.
EDGE_SETUP = """
        import _trace_vk as m
        from scenes import lambertian_ground

        def make_scene():
            scene = lambertian_ground(m, 0.3, size=16, build=False)
            scene.set_thermal_mode(False, [550.0, 650.0])
            scene.build()
            return scene

        def long_call(scene, progress):
            return scene.simulate_backward(spp=2**20, max_depth=2, progress=progress)
"""


def test_a_program_returning_with_a_daemon_thread_in_a_run_exits_0_with_its_files_closed(tmp_path):
    # The module's exit handler stops the daemon thread's run before the
    # exit handlers of what it uses, and the thread waits for the process to end.
    status, stderr, text = exit_status_and_file(EDGE_SETUP, tmp_path)
    assert status == 0, stderr[-4000:]
    # What it wrote, in order: what Python flushed of it on the way out.
    assert len(text) > 0 and RESULTS.startswith(text)

def test_a_daemon_threads_run_goes_no_further_once_the_modules_exit_handler_ran(tmp_path):
    # Else it runs on into the exit handlers that tear down what it uses.
    assert reports_after_the_modules_exit(EDGE_SETUP, tmp_path) <= 1
