"""Calls of the host-emulation build of _trace_nv from several Python threads.

Every launch mode of the robustness table (its rows' scenes and calls) runs
on two scenes from two threads at once, on one Simulator and on two, and
returns what each call returns alone; on a team of four threads the same
call repeats bit for bit. The rule of a Simulator and a scene
(a second call waits for the first; an edit from another thread while a
call runs is refused and the call is unaffected; a scene dropped meanwhile
stays alive; a progress function that raises ends only its own call) is
checked by holding a call mid-run in its progress function, which waits for
an event of the test: possible only because the call runs without the
interpreter lock. Each test, or the rows of a table, runs in a child process
(support/nv_emulation.py, support/child_rows.py).
"""

import importlib.util
import pathlib
import textwrap

import pytest

from child_rows import row_result, rows_source, selected
from nv_emulation import child_geometry
from process_edges import (FORK_WHILE_A_THREAD_HOLDS_A_SCENE, FORKS_DURING_ANOTHER_THREADS_CALLS, RESULTS,
                           exit_status_and_file, fork_outcome, reports_after_the_modules_exit)
from sanitizers import UNDER_ADDRESS_SANITIZER

TESTS = str(pathlib.Path(__file__).parent)

# The robustness table's rows: every launch mode with two scenes and a call.
_spec = importlib.util.spec_from_file_location("nv_robustness_rows", pathlib.Path(TESTS) / "test_nv_robustness.py")
_robustness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_robustness)
COMMON, ROWS = _robustness.COMMON, _robustness.ROWS

START = child_geometry(TESTS) + """
        import gc, os, threading
        from _trace_nv import Simulator
        programs = os.path.join(sys.argv[1], "_trace_nv_programs")
        ctx = _trace_nv.OptiXContext()
        # A safety net against a deadlock, not a measure: every wait below
        # ends at once when the rule holds.
        NET = 120

        def identical(x, y):
            return len(x) == len(y) and all(a.shape == b.shape and a.dtype == b.dtype and
                                            np.array_equal(a, b, equal_nan=True) for a, b in zip(x, y))

        def in_threads(*calls):
            # Runs the calls at once, one thread each; [(result, error)] in order.
            out = [None] * len(calls)

            def body(i):
                try:
                    out[i] = (calls[i](), None)
                except Exception as e:
                    out[i] = (None, [type(e).__name__, str(e)])

            threads = [threading.Thread(target=body, args=(i,)) for i in range(len(calls))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(NET)
                assert not t.is_alive(), "a call did not return"
            return out

        class Meeting:
            # A progress function whose first report waits until every
            # other Meeting of its barrier reported too: their calls are
            # all mid-run at once.
            def __init__(self, barrier, then=None):
                self.barrier = barrier
                self.then = then
                self.met = False

            def __call__(self, *report):
                if not self.met:
                    self.met = True
                    self.barrier.wait(NET)
                    if self.then is not None:
                        self.then()

        class Held:
            # A progress function that holds its call at its first report
            # until the test lets it go.
            def __init__(self):
                self.reached = threading.Event()
                self.go = threading.Event()
                self.reports = 0

            def __call__(self, *report):
                self.reports += 1
                self.reached.set()
                if not self.go.wait(NET):
                    raise RuntimeError("never let go")
"""

MODES = """
        # The emulated grids run on the thread team: several threads, so that
        # sums made in the order the threads finish would show.
        os.environ["OMP_NUM_THREADS"] = "4"
        problems = []
        built = [make(0), make(1)]

        def alone(k):
            return arrays(run(Simulator(ctx, programs), built[k]))

        reference = [alone(0), alone(1)]
        again = [alone(0), alone(1)]
        exact = all(identical(a, b) for a, b in zip(reference, again))
        if not exact:
            problems.append("the same call alone differs from call to call")

        def check(label, outcomes, scenes=(0, 1)):
            for k, (result, failure) in zip(scenes, outcomes):
                if failure is not None:
                    problems.append(f"{label}: the call on scene {k} raised {failure}")
                elif not identical(arrays(result), reference[k]):
                    problems.append(f"{label}: the call on scene {k} differs from its call alone")

        shared = Simulator(ctx, programs)
        pair = [Simulator(ctx, programs), Simulator(ctx, programs)]
        for round in range(3):
            check(f"one Simulator, round {round}",
                  in_threads(lambda: run(shared, built[0]), lambda: run(shared, built[1])))
            check(f"two Simulators, round {round}",
                  in_threads(lambda: run(pair[0], built[0]), lambda: run(pair[1], built[1])))
            check(f"one scene, two Simulators, round {round}",
                  in_threads(lambda: run(pair[0], built[1]), lambda: run(pair[1], built[1])), scenes=(1, 1))

        if TAKES_PROGRESS:
            # Two Simulators: both calls are mid-run at once.
            met = threading.Barrier(2)
            check("two Simulators, both mid-run",
                  in_threads(lambda: run(pair[0], built[0], progress=Meeting(met)),
                             lambda: run(pair[1], built[1], progress=Meeting(met))))
            # One Simulator: the second call starts only once the first returned.
            first, second = Held(), Held()
            outcomes = [None, None]

            def start(i, held):
                t = threading.Thread(target=lambda: outcomes.__setitem__(i, in_threads(
                    lambda: run(shared, built[i], progress=held))[0]))
                t.start()
                return t

            a = start(0, first)
            first.reached.wait(NET)
            b = start(1, second)
            b.join(0.5)
            if second.reports or not b.is_alive():
                problems.append("a second call on a held Simulator ran before the first returned")
            second.go.set()
            first.go.set()
            a.join(NET)
            b.join(NET)
            check("one Simulator, the second waiting", outcomes)
        result = {"problems": problems, "exact": exact}
"""


def rows_in_one_child(nv_emulation, request, test, prelude, body):
    """{row name: result} of the rows of `test` this session runs, all in one
    child, each in a function of its own that starts as a new child does
    (passes at their largest size) and runs the row's source, then body;
    prelude (shared builders) runs once before them."""
    chosen = selected(request, test, "row", key=lambda row: row.name)
    bodies = {row.name: f"TAKES_PROGRESS = {row.takes_progress!r}\n" + textwrap.dedent(row.source)
              + textwrap.dedent(body) for row in ROWS if row.name in chosen}
    results, _ = nv_emulation.run(START + prelude + rows_source(
        bodies, start="import _orvik_interrupt_seam\n_orvik_interrupt_seam.force_pass_units(2**62)"))
    return results


@pytest.fixture(scope="module")
def two_threads(nv_emulation, request):
    return rows_in_one_child(nv_emulation, request, "test_two_scenes_from_two_threads_return_what_they_return_alone",
                             COMMON, MODES)


@pytest.mark.parametrize("row", [pytest.param(r, id=r.name) for r in ROWS])
def test_two_scenes_from_two_threads_return_what_they_return_alone(two_threads, row):
    result = row_result(two_threads, row.name)
    assert result["problems"] == [], f"{row.name}: " + "; ".join(result["problems"])


# Each row's call made on the running Simulator from inside a call's progress
# function, on the same thread: refused, and the running call returns, bit
# for bit, what it returns alone; made on another Simulator, it runs.
NESTED_REFUSAL = "OptiX: the Simulator is in use by a running call"
NESTED = """
        import _orvik_interrupt_seam
        # Every pass one unit: the progress functions report between passes.
        _orvik_interrupt_seam.force_pass_units(1)
        image_ground, photon_ground = ground(0), ground(0, tiles=100)
        OUTER = {
            "image": lambda sim, p: sim.simulate(image_ground, spp=2, max_depth=3, progress=p),
            # A pass a photon: the running call goes on for 99 passes after the nested one.
            "forward": lambda sim, p: sim.simulate_forward(photon_ground, layer_heights=H, num_photons=100,
                                                           num_bands=2, progress=p),
            "flux": lambda sim, p: sim.simulate_flux(photon_ground, 2, 2, 100, 2, progress=p),
        }
        scene = make(0)
        problems = []
        for name, outer in OUTER.items():
            alone = arrays(outer(Simulator(ctx, programs), None))
            for where in ("same", "other"):
                sim, other = Simulator(ctx, programs), Simulator(ctx, programs)
                target = sim if where == "same" else other
                seen = []

                def nested(*report):
                    if not seen:
                        seen.append(error(lambda: run(target, scene)))

                got = arrays(outer(sim, nested))
                if not identical(got, alone):
                    problems.append(f"{name}, {where} Simulator: the running call differs from its call alone")
                if not seen:
                    problems.append(f"{name}: no progress was reported")
                elif where == "same" and (seen[0] is None or not seen[0][1].startswith(NESTED_REFUSAL)):
                    problems.append(f"{name}: the nested call on its Simulator gave {seen[0]}")
                elif where == "other" and seen[0] is not None:
                    problems.append(f"{name}: the nested call on another Simulator raised {seen[0]}")
                # The Simulator serves calls again once the running one returned.
                if error(lambda: run(sim, scene)) is not None:
                    problems.append(f"{name}, {where} Simulator: a call after the running one was refused")
        result = problems
"""


@pytest.fixture(scope="module")
def nested(nv_emulation, request):
    return rows_in_one_child(nv_emulation, request, "test_a_call_from_inside_a_running_call_on_its_simulator_is_refused",
                             f"        NESTED_REFUSAL = {NESTED_REFUSAL!r}\n" + COMMON, NESTED)


@pytest.mark.parametrize("row", [pytest.param(r, id=r.name) for r in ROWS])
def test_a_call_from_inside_a_running_call_on_its_simulator_is_refused(nested, row):
    problems = row_result(nested, row.name)
    assert problems == [], f"{row.name}: " + "; ".join(problems)


# The module functions that take a Simulator, each made from inside a running
# image on it: refused before any of its arguments is read.
NESTED_FUNCTIONS = COMMON + """
        import _orvik_interrupt_seam
        _orvik_interrupt_seam.force_pass_units(1)
        g = ground(0)
        N = _trace_nv
        CALLS = {
            "init": lambda sim: sim.init(),
            "Turbid radiation": lambda sim: N._execute_turbid_radiation_field_optix(sim, g, 1, {}),
            "Turbid static physiology": lambda sim: N._execute_turbid_static_physiology_optix(sim, g, 1, {}),
            "Turbid energy balance": lambda sim: N._execute_turbid_energy_balance_optix(sim, g, 1, {}),
            "joint thermo-physiology": lambda sim: N._execute_joint_thermo_physiology_optix(sim, g, {}),
            "physiology solve": lambda sim: N.solve_physiology_optix(sim, {}),
            "static photosynthesis": lambda sim: N.execute_photosynthesis_process_static_optix(sim, g, {}),
            "absorbed PAR": lambda sim: N.extract_absorbed_par_optix(sim, g, {}),
            "dynamic photosynthesis": lambda sim: N.execute_photosynthesis_process_dynamic_optix(sim, g, {}),
            "energy balance process": lambda sim: N.execute_energy_balance_process_optix(sim, g, {}),
            "SIF finalization": lambda sim: N.finalize_sif_process_optix(sim, g, {}),
            "SIF source": lambda sim: N.assemble_sif_source_optix(sim, {}),
            "mesh SIF source": lambda sim: N.assemble_mesh_sif_source_optix(sim, {}),
        }
        alone = arrays(Simulator(ctx, programs).simulate(g, spp=2, max_depth=3))
        problems = []
        for name, call in CALLS.items():
            sim = Simulator(ctx, programs)
            seen = []

            def nested(*report):
                if not seen:
                    seen.append(error(lambda: call(sim)))

            if not identical(arrays(sim.simulate(g, spp=2, max_depth=3, progress=nested)), alone):
                problems.append(f"{name}: the running image differs from its image alone")
            if not seen or seen[0] is None or not seen[0][1].startswith(NESTED_REFUSAL):
                problems.append(f"{name}: the nested call gave {seen}")
            outside = error(lambda: call(sim))
            if outside is not None and outside[1].startswith(NESTED_REFUSAL):
                problems.append(f"{name}: refused outside a running call")
        result = problems
"""


def test_every_function_that_takes_a_simulator_refuses_a_nested_call(nv_emulation):
    problems, _ = nv_emulation.run(START + f"        NESTED_REFUSAL = {NESTED_REFUSAL!r}\n" + NESTED_FUNCTIONS)
    assert problems == []


# The rule of a scene under a call held mid-run, on the backward image.
RULE = START + """
        def ground(k):
            s = scenes.lambertian_ground(_trace_nv, (0.3, 0.6)[k], size=4, extent=10.0, context=ctx)
            return s

        def image(sim, s, progress=None):
            return arrays(sim.simulate(s, spp=2, max_depth=3, progress=progress))

        sim = Simulator(ctx, programs)
        reference = [image(Simulator(ctx, programs), ground(k)) for k in (0, 1)]
        problems = []

        def held_call(sim, box, held):
            # The scene leaves the box as the call's argument: no frame of
            # the thread holds it.
            out = {}
            def body():
                try:
                    out["result"] = arrays(sim.simulate(box.pop(), spp=2, max_depth=3, progress=held))
                except Exception as e:
                    out["error"] = [type(e).__name__, str(e)]
            t = threading.Thread(target=body)
            t.start()
            if not held.reached.wait(NET):
                problems.append("the held call never reported progress")
            return t, out

        def finish(label, t, held, out, k):
            held.go.set()
            t.join(NET)
            if "error" in out:
                problems.append(f"{label}: the held call raised {out['error']}")
            elif not identical(out["result"], reference[k]):
                problems.append(f"{label}: the held call differs from its call alone")

        # Edits from another thread while the call runs are refused; the
        # call's image is that of the scene at its start.
        scene = ground(0)
        held = Held()
        t, out = held_call(sim, [scene], held)
        edits = {
            "set_sensor": lambda: scene.set_sensor(0, 2, 2, 10.0, 10.0, scenes.down_camera()),
            "upload_spectral_params": lambda: scene.upload_spectral_params(np.float32([0.9, 0.9])),
            "add_material": lambda: scene.add_material(scenes.LAMBERTIAN, 0, [], 0, "surface.lambertian"),
            "build": lambda: scene.build(),
            "set_num_bands": lambda: scene.set_num_bands(1),
        }
        for name, edit in edits.items():
            e = error(edit)
            if e is None or "in use by a running query" not in e[1]:
                problems.append(f"{name} during the call: {e}")
        # A read of the scene from a third thread waits for the call.
        reads = {}
        reader = threading.Thread(target=lambda: reads.setdefault("offsets", scene.get_primitive_mat_ids()))
        reader.start()
        reader.join(0.5)
        if not reader.is_alive():
            problems.append("a read from a third thread did not wait for the held call")
        finish("edits", t, held, out, 0)
        reader.join(NET)
        if "offsets" not in reads:
            problems.append("the read from a third thread did not return")
        # The scene serves the next call, and takes edits again.
        if not identical(image(sim, scene), reference[0]):
            problems.append("the call after the refused edits differs")
        if error(lambda: scene.set_num_bands(2)) is not None:
            problems.append("an edit after the call was refused")

        # A scene dropped by its owner while the call runs stays alive until
        # the call returns, then goes.
        before = seam.live_allocations()
        dropped = ground(1)
        with_scene = seam.live_allocations()
        held = Held()
        t, out = held_call(sim, [dropped], held)
        del dropped
        gc.collect()
        finish("dropped scene", t, held, out, 1)
        del t
        gc.collect()
        if seam.live_allocations()[0] > before[0]:
            problems.append(f"the dropped scene's allocations stayed: {seam.live_allocations()} after, {before} before")
        if with_scene[0] <= before[0]:
            problems.append("the scene made no allocation to watch")

        # A progress function that raises ends its own call only, while
        # another call, on another Simulator, is mid-run beside it.
        met = threading.Barrier(2)

        def stop():
            raise ValueError("stop here")

        s0, s1 = ground(0), ground(1)
        outcomes = in_threads(lambda: image(sim, s0, progress=Meeting(met, then=stop)),
                              lambda: image(Simulator(ctx, programs), s1, progress=Meeting(met)))
        if outcomes[0][1] != ["ValueError", "stop here"]:
            problems.append(f"the raising progress function's call ended with {outcomes[0]}")
        if outcomes[1][1] is not None or not identical(outcomes[1][0], reference[1]):
            problems.append(f"the other call was disturbed: {outcomes[1][1]}")
        if not identical(image(sim, s0), reference[0]):
            problems.append("the Simulator of the stopped call differs after it")

        # Simulator.init from two threads at once, on one Simulator and on two.
        fresh = Simulator(ctx, programs)
        inits = in_threads(fresh.init, fresh.init, Simulator(ctx, programs).init)
        if any(e is not None for _, e in inits):
            problems.append(f"init from several threads: {inits}")
        if not identical(image(fresh, s1), reference[1]):
            problems.append("a Simulator initialised from two threads differs")
        result = problems
"""


def test_a_held_call_keeps_its_scene_and_ends_alone(nv_emulation):
    problems, _ = nv_emulation.run(RULE)
    assert problems == []


# Several threads, scenes and Simulators at once, each call checked against
# its call alone, bit for bit.
STRESS = START + COMMON + """
        import random
        MODES = {
            "image": lambda sim, s: sim.simulate(s, spp=2, max_depth=3),
            "four_component": lambda sim, s: sim.simulate_four_component(s, 4, -1),
            "flux": lambda sim, s: sim.simulate_flux(s, 2, 2, 500, 2),
        }
        # Four scenes, two of each of the table's grounds.
        built = [ground(k % 2, tiles=100) for k in range(4)]
        reference = {(m, k): arrays(run(Simulator(ctx, programs), built[k])) for m, run in MODES.items()
                     for k in range(4)}
        sims = [Simulator(ctx, programs) for _ in range(2)]
        rng = random.Random(7)
        jobs = [(rng.choice(sorted(MODES)), rng.randrange(4), rng.randrange(2)) for _ in range(48)]
        problems = []

        def worker(mine):
            for m, k, j in mine:
                got = arrays(MODES[m](sims[j], built[k]))
                if not identical(got, reference[(m, k)]):
                    problems.append(f"{m} on scene {k}, Simulator {j}: differs from its call alone")

        outcomes = in_threads(*[lambda i=i: worker(jobs[i::4]) for i in range(4)])
        problems += [f"a worker raised {e}" for _, e in outcomes if e is not None]
        del sims, built
        gc.collect()
        if seam.live_allocations() != (0, 0):
            problems.append(f"{seam.live_allocations()} stay allocated")
        result = problems
"""


def test_threads_scenes_and_simulators_at_once(nv_emulation):
    problems, _ = nv_emulation.run(STRESS)
    assert problems == []


# Ctrl-C during a call's wait for a held call's Simulator or scene ends the
# waiting call only; the held call then returns its image alone.
CTRL_C_WHILE_WAITING = START + """
        import _orvik_interrupt_seam as interrupt_seam
        from interrupts import ctrl_c_while_waiting, served_after

        def image(sim, s, progress=None):
            return arrays(sim.simulate(s, spp=2, max_depth=3, progress=progress))

        def ground(rho):
            scene = scenes.lambertian_ground(_trace_nv, rho, size=4, extent=10.0, context=ctx, build=False)
            scene.set_populate_primitive_soa(True)
            scene.build()
            return scene

        sim, other = Simulator(ctx, programs), Simulator(ctx, programs)
        scene, elsewhere = ground(0.3), ground(0.6)
        alone = image(Simulator(ctx, programs), scene)
        WAITING = {
            "image, the held Simulator": lambda: image(sim, elsewhere),
            "image, the held scene": lambda: image(other, scene),
            "four-component image, the held Simulator": lambda: arrays(sim.simulate_four_component(elsewhere, 4, -1)),
            "areas": lambda: arrays(scene.get_primitive_areas()),
            "materials": lambda: arrays(scene.get_primitive_mat_ids()),
            "joint debug view": lambda: arrays(_trace_nv._debug_joint_thermo_physiology_optix(scene)),
        }
        problems = []
        for real_signal in (False, True):
            for name, call in WAITING.items():
                label = f"{name}, {'SIGINT' if real_signal else 'seam'}"
                waited = call()
                try:
                    got = ctrl_c_while_waiting(interrupt_seam, lambda held: image(sim, scene, held), call, real_signal)
                except BaseException as e:
                    problems.append(f"{label}: {type(e).__name__}: {e}")
                    continue
                if not identical(got, alone):
                    problems.append(f"{label}: the held call differs from its call alone")
                if not identical(served_after(call), waited):
                    problems.append(f"{label}: the call after differs from its call alone")
        result = problems
"""


def test_ctrl_c_ends_a_call_waiting_for_the_simulator_or_scene(nv_emulation):
    # A child of its own: a SIGINT that came late would end the next test's run.
    problems, _ = nv_emulation.run(CTRL_C_WHILE_WAITING, fresh=True)
    assert problems == []


# Calls large enough that the emulated grid's threads share the terms of
# their outputs, each repeated on a team of four threads.
REPEATED = START + COMMON + """
        from leaf_transfer_requests import canopy_samples, vegetation_scene
        os.environ["OMP_NUM_THREADS"] = "4"
        sim = Simulator(ctx, programs)
        vegetation = vegetation_scene(_trace_nv, bands=2, context=ctx)[0]
        leaves = canopy_samples(24, 1, 2, 64)
        one_band, two_bands, lidar = faces(1), faces(1, bands=2, record=True), ground(1)
        BANDS = dict(sun_irradiance=np.float32([800, 400]), sky_diffuse_radiance=np.float32([50, 25]))
        calls = {
            "leaf transfer": lambda: sim.run_turbid_leaf_rrt(vegetation, **leaves),
            "energy balance": lambda: sim.run_energy_balance(one_band, n_samples=512, sun_irradiance=800.0,
                                                             sky_diffuse_radiance=50.0),
            "multiband energy balance": lambda: sim.run_energy_balance_multiband(two_bands, 2, n_samples=512,
                                                                                 **BANDS),
            "LiDAR waveform": lambda: sim.simulate_lidar(lidar, *pulses(8), 8, beam_samples_per_dim=12),
            "LiDAR points": lambda: sim.simulate_lidar(lidar, *pulses(64), 64, direct_mode=True),
        }
        result = []
        for name, call in calls.items():
            first = arrays(call())
            if not all(identical(arrays(call()), first) for _ in range(3)):
                result.append(name)
"""


def test_the_summing_modes_repeat_bit_for_bit_on_several_threads(nv_emulation):
    # Sums made in the order the threads finish would differ in their last
    # bits from call to call.
    differing, _ = nv_emulation.run(REPEATED)
    assert differing == []


def edge_setup(nv_emulation):
    """The scene and calls of the programs of support/process_edges.py, on
    the emulation build (first on the path); each call makes its own
    Simulator, so that only the scene is shared."""
    return f"""
        import os
        sys.path.insert(0, {str(nv_emulation.folder)!r})
        import _trace_nv as m
        from scenes import lambertian_ground
        ctx = m.OptiXContext()
        PROGRAMS = os.path.join(os.path.dirname(m.__file__), "_trace_nv_programs")

        def make_scene():
            return lambertian_ground(m, 0.3, size=16, context=ctx)

        def long_call(scene, progress):
            return m.Simulator(ctx, PROGRAMS).simulate(scene, spp=2**30, progress=progress)

        def short_call(scene):
            return m.Simulator(ctx, PROGRAMS).simulate(scene, spp=2)["payload"]
    """


def test_a_program_returning_with_a_daemon_thread_in_a_run_exits_0_with_its_files_closed(nv_emulation, tmp_path):
    # The module's exit handler stops the daemon thread's run before the
    # exit handlers of what it uses, and the thread waits for the process to end.
    status, stderr, text = exit_status_and_file(edge_setup(nv_emulation), tmp_path)
    assert status == 0, stderr[-4000:]
    # What it wrote, in order: what Python flushed of it on the way out.
    assert len(text) > 0 and RESULTS.startswith(text)

def test_a_daemon_threads_run_goes_no_further_once_the_modules_exit_handler_ran(nv_emulation, tmp_path):
    # Else it runs on into the exit handlers that tear down what it uses.
    assert reports_after_the_modules_exit(edge_setup(nv_emulation), tmp_path) <= 1


def test_a_child_forked_while_another_thread_holds_a_scene_is_refused_it_and_hears_ctrl_c(nv_emulation, tmp_path):
    said = fork_outcome(edge_setup(nv_emulation), FORK_WHILE_A_THREAD_HOLDS_A_SCENE, tmp_path)
    assert said != "hung", "the child waited for a thread of its parent"
    assert said[0][0] == "RuntimeError", said
    assert said[0][1].startswith("the scene was in use by another thread when the process forked"), said
    assert said[1:] == [["KeyboardInterrupt", ""], True], said


@pytest.mark.skipif(UNDER_ADDRESS_SANITIZER, reason="the address sanitizer's allocator keeps a lock that "
                    "another thread held at the fork")
def test_children_forked_during_another_threads_calls_build_and_run_as_the_parent(nv_emulation, tmp_path):
    said = fork_outcome(edge_setup(nv_emulation), FORKS_DURING_ANOTHER_THREADS_CALLS, tmp_path)
    assert said == [True] * 8
