"""The forward (fPAR, BRF) and flux (irradiance-map) photon launches of the
host-emulation build of _trace_nv (Simulator.simulate_forward and
simulate_flux): closed forms on a tiled ground, batches and progress, the
result keys, the refusals before any device work, the depth override,
device faults that leave the Simulator usable, spectra past the programs'
own 128 bands and failed walks that raise the CPU's error; each test, or
the rows of a table, run in a child process (see support/nv_emulation.py and
support/child_rows.py)."""

import math
import pathlib
import re

import numpy as np
import pytest
import scenes
from agreement import agree_tallies
from child_rows import row_result, rows_source, selected
from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)

CHILD = child_geometry(TESTS) + """
        import os
        programs = os.path.join(sys.argv[1], "_trace_nv_programs")
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, programs)
        H = np.float32([-1.0, 1.0])

        def ground(rho):
            # Every photon lands on the 10 x 10 tile (repeated 100 times) under the sun alone.
            return scenes.lambertian_ground(_trace_nv, rho, sky=None, tiles=100, extent=10.0, context=ctx)
"""

# The sun power on the 10 x 10 tile, per band: irradiance x cos 30 x area.
POWER = [e * math.cos(math.radians(30.0)) * 100.0 for e in (1000.0, 500.0)]


def one_child(test, param, values, source_of):
    """A module fixture: {repr(value): result} of the cases of `test` (by
    their parameter `param`) that this session runs, all in one child, each
    row's source_of(value) in a function of its own that starts as a new
    child does (passes at their largest size)."""

    @pytest.fixture(scope="module")
    def results(nv_emulation, request):
        chosen = selected(request, test, param, key=repr)
        bodies = {repr(v): source_of(v) for v in values if repr(v) in chosen}
        start = "import _orvik_interrupt_seam\n_orvik_interrupt_seam.force_pass_units(2**62)"
        return nv_emulation.run(CHILD + rows_source(bodies, start=start))[0]

    return results


def close(measured, expected, tolerance=1e-4):
    return all(abs(m - e) <= tolerance * abs(e) + 1e-9 for m, e in zip(measured, expected))


def test_closed_forms_on_a_tiled_ground(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        grey = ground(0.3)
        flux = sim.simulate_flux(grey, 4, 4, 4000, 2, decompose=True)
        half = ground(0.5)
        fwd = sim.simulate_forward(half, 2, 2, layer_heights=H, num_photons=4000, num_bands=2,
                                   brf_directions=np.float32([0, 0, 1, 0.6427876, 0, 0.7660444]), num_brf_dirs=2)
        result = {
            "down": flux["downwelling"].sum(axis=(0, 1)).tolist(), "up": flux["upwelling"].sum(axis=(0, 1)).tolist(),
            "direct": flux["downwelling_direct"].sum(axis=(0, 1)).tolist(),
            "diffuse": float(flux["downwelling_diffuse"].sum()), "flux_keys": list(flux),
            "grid": fwd["grid"].sum(axis=(0, 1, 2)).tolist(), "albedo": fwd["albedo"].tolist(),
            "brf": fwd["brf"].tolist(), "record": fwd["_execution"],
        }
    """)
    assert result["flux_keys"] == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse",
                                   "_execution"]
    assert close(result["down"], POWER) and close(result["direct"], POWER) and result["diffuse"] == 0.0
    assert close(result["up"], [0.3 * p for p in POWER])
    assert close(result["grid"], [0.5 * p for p in POWER])
    assert close(result["albedo"], [0.5 * p for p in POWER])
    for k, zenith in enumerate((0.0, 40.0)):
        expected = [0.5 / math.pi * math.cos(math.radians(zenith)) * p for p in POWER]
        assert close(result["brf"][k], expected, 2e-2), zenith
    record = result["record"]
    assert (record["workflow"], record["executor"]) == ("optical_brf", "optix.cuda.optical_brf")
    assert "pipeline_create_jit_seconds" not in record and "dispatch_seconds" not in record


def test_batches_drop_the_surplus_threads_of_the_last_row(nv_emulation):
    # 1,500 photons: a batch of 1,024, then 476 in a row of 1,024; a black
    # ground absorbs exactly what falls on it.
    result, _ = nv_emulation.run(CHILD + """
        black = ground(0.0)
        calls = []
        fwd = sim.simulate_forward(black, layer_heights=H, num_photons=1500, num_bands=2,
                                   progress=lambda *a: calls.append(a[:2]))
        flux = sim.simulate_flux(black, 2, 2, 1500, 2)
        result = {"grid": fwd["grid"].sum(axis=(0, 1, 2)).tolist(),
                  "down": flux["downwelling"].sum(axis=(0, 1)).tolist(), "calls": calls}
    """)
    assert result["calls"] == [[1024, 1500], [1500, 1500]]
    assert close(result["grid"], POWER) and close(result["down"], POWER)


def test_forward_result_keys(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        scene = ground(0.3)
        plain = sim.simulate_forward(scene, 3, 2, layer_heights=[0.0, 0.5, 2.0], num_photons=500, num_bands=2,
                                     brf_directions=np.zeros((2, 3), np.float32), decompose=True,
                                     track_incident=True, terrain_instance_id=0)
        result = {"plain": sorted(plain), "workflow": plain["_execution"]["workflow"],
                  "grid": list(plain["grid"].shape), "terrain": plain["terrain"].tolist()}
    """)
    assert result["plain"] == sorted(["grid", "grid_direct", "grid_diffuse", "terrain", "escaped", "incident",
                                      "_execution"])
    assert result["workflow"] == "optical_forward"
    assert result["grid"] == [2, 2, 3, 2]
    assert close(result["terrain"], [0.7 * p for p in POWER], 0.1)


def test_refusals_come_before_any_device_work(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        scene = ground(0.3)
        bare = scenes.lambertian_ground(_trace_nv, 0.3, sky=None, extent=0.0, context=ctx)
        unbuilt = scenes.lambertian_ground(_trace_nv, 0.3, context=ctx, build=False)
        sim.simulate_flux(scene, 1, 1, 10, 2)
        before = seam.live_allocations()
        seam.reset()
        cases = [
            lambda: sim.simulate_flux(scene, 2, 2, 0, 2),
            lambda: sim.simulate_flux(scene, 0, 2, 10, 2),
            lambda: sim.simulate_flux(scene, 50000, 50000, 10, 2),
            lambda: sim.simulate_forward(scene, layer_heights=[1.0], num_photons=10, num_bands=2),
            lambda: sim.simulate_forward(scene, layer_heights=H, num_photons=0, num_bands=2),
            lambda: sim.simulate_flux(unbuilt, 2, 2, 10, 2),
            lambda: sim.simulate_forward(unbuilt, layer_heights=H, num_photons=10, num_bands=2),
        ]
        refused = [error(c) for c in cases]
        counters = seam.counters()
        quiet = {k: counters[k] for k in ("cudaMalloc", "cudaMemset", "optixLaunch")}
        extent = error(lambda: sim.simulate_flux(bare, 2, 2, 10, 2))
        result = {"refused": refused, "quiet": quiet, "live": seam.live_allocations() == before, "extent": extent}
    """)
    assert result["refused"] == [
        ["RuntimeError", "simulate_flux: num_photons must be > 0"],
        ["ValueError", "irradiance-map grid dimensions and band count must be positive"],
        ["OverflowError", "irradiance-map grid element count exceeds signed device index range"],
        ["RuntimeError", "layer_heights needs at least 2 values"],
        ["RuntimeError", "simulate_forward: num_photons must be > 0"],
        ["RuntimeError", "Scene not built."],
        ["RuntimeError", "Scene not built."],
    ]
    assert result["quiet"] == {"cudaMalloc": 0, "cudaMemset": 0, "optixLaunch": 0}
    assert result["live"] is True
    assert result["extent"] == ["ValueError",
                                "irradiance-map scene extent must be at least the minimum normalized float"]


FLUX_CALL = "sim.simulate_flux(scene, 2, 2, 10, 2, {})"
FORWARD_CALL = "sim.simulate_forward(scene, layer_heights=H, num_photons=10, num_bands=2, {})"
BRF_CALL = FORWARD_CALL.format("brf_directions=np.float32([0, 0, 1, {}]), num_brf_dirs=2")
# The depths and the BRF directions, refused in the CPU tracers' words.
DEPTH_AND_DIRECTION_REFUSALS = [
    (FLUX_CALL.format("max_depth=0"), "max_depth must be positive"),
    (FLUX_CALL.format("max_depth=-1"), "max_depth must be positive"),
    (FLUX_CALL.format("rr_depth=-1"), "rr_depth must not be negative"),
    (FLUX_CALL.format("max_bounces=-1"), "max_bounces must not be negative (0: no limit)"),
    (FORWARD_CALL.format("max_depth=0"), "max_depth must be positive"),
    (FORWARD_CALL.format("max_depth=-1"), "max_depth must be positive"),
    (FORWARD_CALL.format("num_brf_dirs=-1"), "num_brf_dirs must not be negative"),
    (BRF_CALL.format("0, 0, 0"), "BRF observation directions must be nonzero"),
    (BRF_CALL.format("0, np.nan, 1"), "BRF observation directions must be nonzero"),
    (BRF_CALL.format("0, 0, np.inf"), "BRF observation directions must point upward"),
    (BRF_CALL.format("0, 0, -1"), "BRF observation directions must point upward"),
    (BRF_CALL.format("1, 0, 0.0005"), "BRF observation directions must point upward"),
]


def test_depths_and_brf_directions_are_refused_before_any_device_work(nv_emulation):
    calls = [call for call, _ in DEPTH_AND_DIRECTION_REFUSALS]
    result, _ = nv_emulation.run(CHILD + f"""
        import io, contextlib
        scene = ground(0.3)
        sim.simulate_flux(scene, 1, 1, 10, 2)
        sim.simulate_forward(scene, layer_heights=H, num_photons=10, num_bands=2)
        seam.reset()
        # The override replaces a depth the caller may give, not a refused one.
        os.environ["ORVIK_MAX_DEPTH"] = "7"
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            refused = [error(lambda: eval(call)) for call in {calls!r}]
        counters = seam.counters()
        quiet = {{k: counters[k] for k in ("cudaMalloc", "cudaMemset", "optixLaunch")}}
        result = {{"refused": refused, "quiet": quiet, "printed": printed.getvalue()}}
    """)
    assert result["refused"] == [["ValueError", message] for _, message in DEPTH_AND_DIRECTION_REFUSALS]
    assert result["quiet"] == {"cudaMalloc": 0, "cudaMemset": 0, "optixLaunch": 0}
    assert result["printed"] == ""


def test_no_bounce_limit_and_unit_brf_directions(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        canopy = scenes.leaf_canopy(_trace_nv, 200, leaf_size=1.0, size=8)
        down = {b: sim.simulate_flux(canopy, 2, 2, 4000, 2, max_bounces=b, max_depth=6)["downwelling"].sum()
                for b in (0, 6, 1)}
        # One run: every photon adds the same power to a direction and its
        # rescaled copies.
        unit = [0, 0, 1, 0.70710677, 0, 0.70710677]
        scaled = [0, 0, 2, 2, 0, 2, 0, 0, 1e20, 1e-20, 0, 1e-20]
        brf = sim.simulate_forward(ground(0.3), layer_heights=H, num_photons=4000, num_bands=2,
                                   brf_directions=np.float32(unit + scaled), num_brf_dirs=6)["brf"]
        result = {"down": {str(b): float(v) for b, v in down.items()}, "brf": brf.tolist()}
    """)
    down = result["down"]
    # f64 atomics add in launch order: the sums agree to rounding.
    assert close([down["0"]], [down["6"]], 1e-6) and down["1"] < 0.99 * down["0"]
    brf = result["brf"]
    assert all(brf[0]) and all(brf[1])
    assert brf[2:] == [brf[0], brf[1], brf[0], brf[1]]


DEPTH_OVERRIDES = [("12", True), ("12abc", True), ("0", False), ("-3", False), ("abc", False)]

depth_overrides = one_child("test_the_depth_override_of_the_flux_launch", "value", [v for v, _ in DEPTH_OVERRIDES],
                            lambda value: f"""
        os.environ["ORVIK_MAX_DEPTH"] = {value!r}
        scene = ground(0.3)
        r, w = os.pipe()
        saved = os.dup(1)
        os.dup2(w, 1)
        sim.simulate_flux(scene, 1, 1, 10, 2)
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(w)
        text = os.read(r, 65536).decode()
        result = text
    """)


@pytest.mark.parametrize("value, printed", DEPTH_OVERRIDES)
def test_the_depth_override_of_the_flux_launch(depth_overrides, value, printed):
    lines = row_result(depth_overrides, repr(value)).splitlines()
    assert ("[GPU flux] ORVIK_MAX_DEPTH=12" in lines) is printed
    assert "Forward flux (GPU): 10 photons, grid 1x1, 2 bands, max_bounces_record=-1" in lines


def test_the_run_summaries_go_through_sys_stdout(nv_emulation):
    # A caller that redirects sys.stdout (a notebook, contextlib) receives the
    # lines in order with its own; file descriptor 1 receives none of them.
    result, _ = nv_emulation.run(CHILD + """
        import io, contextlib
        os.environ["ORVIK_MAX_DEPTH"] = "12"
        scene = ground(0.3)
        r, w = os.pipe()
        saved = os.dup(1)
        os.dup2(w, 1)
        captured = io.StringIO()
        with contextlib.redirect_stdout(captured):
            print("before")
            sim.simulate_flux(scene, 1, 1, 10, 2)
            sim.simulate_forward(scene, layer_heights=H, num_photons=10, num_bands=2)
            print("after")
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(w)
        result = {"captured": captured.getvalue(), "descriptor": os.read(r, 65536).decode()}
    """)
    lines = result["captured"].splitlines()
    assert lines[:3] == ["before", "[GPU flux] ORVIK_MAX_DEPTH=12",
                         "Forward flux (GPU): 10 photons, grid 1x1, 2 bands, max_bounces_record=-1"]
    assert re.fullmatch(r"Forward flux \(GPU\): 10 photons \(1 batches\) = [0-9.]+ ms", lines[3])
    assert re.fullmatch(r"Forward: 10 photons \(1 batches\), 1x1x1 grid, 2 bands = [0-9.]+ ms", lines[4])
    assert lines[5:] == ["after"]
    assert result["descriptor"] == ""


FAULTS = [("progress", "ValueError"), ("optixLaunch", "OptiX: launch fwd ("), ("cudaMalloc", "CUDA: forward tallies - "),
          ("cudaMalloc", "CUDA: flux tallies - "), ("cudaMemcpy", "CUDA: download brf")]


def fault_source(fault):
    kind, text = fault
    return f"""
        scene = ground(0.3)
        dirs = np.float32([0, 0, 1])
        def run(progress=None):
            if {text!r}.startswith("CUDA: flux"):
                d = sim.simulate_flux(scene, 2, 2, 3000, 2, progress=progress)
                return [d["downwelling"].tolist(), d["upwelling"].tolist()]
            d = sim.simulate_forward(scene, layer_heights=H, num_photons=3000, num_bands=2, brf_directions=dirs,
                                     num_brf_dirs=1, progress=progress)
            return [d["grid"].tolist(), d["brf"].tolist(), d["albedo"].tolist()]
        first = run()
        own = seam.live_allocations()
        failure = None
        if {kind!r} == "progress":
            def stop(*a):
                raise ValueError("stop here")
            failure = error(lambda: run(stop))
        else:
            for after in range(16):
                seam.reset()
                seam.fail_next({kind!r}, after)
                failure = error(run)
                if failure and failure[1].startswith({text!r}):
                    break
        left = seam.live_allocations()
        again = run()
        # Fixed-point tallies: the same bits whatever order the photons add in.
        same = all(np.array_equal(a, b) for a, b in zip(again, first))
        result = {{"failure": failure, "own": own, "left": left, "same": bool(same)}}
    """


faults = one_child("test_a_fault_ends_the_call_and_keeps_the_simulator", "fault", FAULTS, fault_source)


@pytest.mark.parametrize("fault", FAULTS, ids=["progress", "launch", "forward tallies", "flux tallies", "brf download"])
def test_a_fault_ends_the_call_and_keeps_the_simulator(faults, fault):
    kind, text = fault
    result = row_result(faults, repr(fault))
    assert result["failure"][0] == "ValueError" if kind == "progress" else result["failure"][1].startswith(text)
    # The call's own buffers go with it.
    assert result["left"] == result["own"]
    assert result["same"] is True


def test_a_long_run_reports_each_batch_and_its_time(nv_emulation):
    # A black ground ends every photon at its first hit: the run stays cheap.
    result, _ = nv_emulation.run(CHILD + """
        r, w = os.pipe()
        saved = os.dup(1)
        os.dup2(w, 1)
        calls = []
        fwd = sim.simulate_forward(ground(0.0), layer_heights=H, num_photons=2500000, num_bands=2,
                                   progress=lambda *a: calls.append(a))
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(w)
        result = {"calls": calls, "text": os.read(r, 65536).decode(), "grid": fwd["grid"].sum(axis=(0, 1, 2)).tolist()}
    """)
    calls = result["calls"]
    assert [c[:2] for c in calls] == [[2097152, 2500000], [2500000, 2500000]]
    assert 0.0 <= calls[0][2] <= calls[1][2]
    assert re.search(r"^Forward: 2500000 photons \(2 batches\), 1x1x1 grid, 2 bands = [0-9.]+ ms$", result["text"],
                     re.MULTILINE)
    assert close(result["grid"], POWER)


def test_leaf_rows_span_every_instance_and_the_grid_falls_back_to_30_m(nv_emulation):
    # Black leaves of 10 and 5 triangles beside a black 10 x 10 quad (2), no
    # sensor and no repetition: 3 cells of 10 m put every absorption in the first.
    result, _ = nv_emulation.run(CHILD + """
        s = scenes.new_scene(_trace_nv, ctx)
        s.set_num_bands(2)
        s.upload_spectral_params(np.float32([0.0, 0.0, 1000.0, 500.0]))
        s.add_material(scenes.LAMBERTIAN, 0, [], 0, "surface.lambertian")
        rng = np.random.default_rng(1)
        for mesh in (scenes.random_leaves(rng, 10, (1, 1, 0.5), (9, 9, 2), 0.3), scenes.quad(0, 0, 10, 10),
                     scenes.random_leaves(rng, 5, (1, 1, 0.5), (9, 9, 2), 0.3)):
            scenes.add_mesh(s, mesh)
        s.set_emitter(0, scenes.sun_direction(0.0), 2)
        s.set_field_program_requirements(**scenes.requirements())
        s.build()
        def run(decompose):
            return sim.simulate_forward(s, 3, 3, layer_heights=[-1.0, 3.0], num_photons=4000, num_bands=2,
                                        per_leaf=True, decompose=decompose)
        run(False)  # the pipeline and launch buffers come once
        before = seam.counters()["cudaMalloc"]
        plain = run(False)
        between = seam.counters()["cudaMalloc"]
        split = run(True)
        after = seam.counters()["cudaMalloc"]
        grid = plain["grid"][0]
        result = {"keys": sorted(plain), "leaf": list(plain["leaf"].shape), "first": grid[0, 0].tolist(),
                  "rest": float(grid.sum() - grid[0, 0].sum()), "leaves": plain["leaf"].sum(axis=0).tolist(),
                  "split": sorted(split), "allocations": [between - before, after - between],
                  "same": bool(np.allclose(split["grid"], plain["grid"], rtol=1e-6, atol=0))}
    """)
    assert result["leaf"] == [17, 2]
    assert result["rest"] == 0.0 and all(v > 0 for v in result["first"])
    assert close(result["leaves"], result["first"], 1e-5)
    # Without decompose neither split tally is made; escaped and incident
    # always, as the other modules return them.
    assert result["keys"] == sorted(["grid", "leaf", "escaped", "incident", "_execution"])
    assert result["split"] == sorted(["grid", "grid_direct", "grid_diffuse", "leaf", "escaped", "incident",
                                      "_execution"])
    # Every tally of a call lives in its one buffer of fixed-point words.
    assert result["allocations"][1] == result["allocations"][0]
    assert result["same"] is True


# --- agreement with the CPU tracers ------------------------------------------------------------------

AGREEMENT_PHOTONS = 40000
CANOPY_HEIGHTS = [0.0, 1.5, 3.0, 4.5]
AGREEMENT_SCENES = {
    "ground": "scenes.lambertian_ground({module}, 0.3, sky=None, tiles=100, extent=10.0)",
    "canopy": "scenes.leaf_canopy({module}, 1000, size=8)",
}


def agreement_heights(name):
    return [-1.0, 1.0] if name == "ground" else CANOPY_HEIGHTS


agreement_runs = one_child("test_maps_and_grids_agree_with_the_cpu_tracers", "name", list(AGREEMENT_SCENES),
                           lambda name: f"""
        scene = {AGREEMENT_SCENES[name].format(module="_trace_nv")}
        flux = sim.simulate_flux(scene, 16, 16, {AGREEMENT_PHOTONS}, 2, prob_sun=0.7)
        fwd = sim.simulate_forward(scene, 16, 16, layer_heights=np.float32({agreement_heights(name)}),
                                   num_photons={AGREEMENT_PHOTONS}, num_bands=2, prob_sun=0.7)
        result = {{"downwelling": flux["downwelling"].tolist(), "upwelling": flux["upwelling"].tolist(),
                   "grid": fwd["grid"].tolist()}}
    """)


@pytest.mark.parametrize("name", list(AGREEMENT_SCENES))
def test_maps_and_grids_agree_with_the_cpu_tracers(agreement_runs, trace_cpu, name):
    build = AGREEMENT_SCENES[name]
    heights = agreement_heights(name)
    nv = row_result(agreement_runs, repr(name))
    scene = eval(build.format(module="trace_cpu"), {"scenes": scenes, "trace_cpu": trace_cpu})
    cpu = trace_cpu.simulate_flux_cpu(scene, 16, 16, AGREEMENT_PHOTONS, 2, prob_sun=0.7)
    cpu_fwd = trace_cpu.simulate_forward_cpu(scene, 16, 16, np.float32(heights), AGREEMENT_PHOTONS, 2, prob_sun=0.7)
    # The most one photon adds to a tally: its power with room for roulette.
    w = 2.0 * max(1.5, math.pi * 0.05, 1000.0) * 100.0 / AGREEMENT_PHOTONS
    for key, theirs in (("downwelling", cpu["downwelling"]), ("upwelling", cpu["upwelling"]),
                        ("grid", cpu_fwd["grid"])):
        assert agree_tallies(np.array(nv[key]), theirs, w), (name, key)


# --- optical turbid media ------------------------------------------------------------------------------

TURBID_PHOTONS = 4000
# The box's footprint and the ground around it; the maps cover the ground.
TURBID_SCENES = {
    "ground apart": "scenes.vegetation_on_ground({module}, -0.5)",
    # A medium boundary on a surface: the box's bottom lies on the ground.
    "ground on the boundary": "scenes.vegetation_on_ground({module}, 0.0)",
}


TURBID_HEIGHTS = [-1.0, 1.0, 2.5]
TURBID_DIRECTIONS = [0.0, 0.0, 1.0, 0.6427876, 0.0, 0.7660444]

turbid_runs = one_child("test_turbid_maps_and_grids_agree_with_the_cpu_tracers", "name", list(TURBID_SCENES),
                        lambda name: f"""
        scene = {TURBID_SCENES[name].format(module="_trace_nv")}
        flux = sim.simulate_flux(scene, 16, 16, {TURBID_PHOTONS}, 2, prob_sun=0.7)
        fwd = sim.simulate_forward(scene, 16, 16, layer_heights=np.float32({TURBID_HEIGHTS}),
                                   num_photons={TURBID_PHOTONS}, num_bands=2, prob_sun=0.7,
                                   brf_directions=np.float32({TURBID_DIRECTIONS}), num_brf_dirs=2,
                                   track_incident=True)
        result = {{key: np.asarray(value).tolist() for key, value in
                   (("downwelling", flux["downwelling"]), ("upwelling", flux["upwelling"]),
                    ("grid", fwd["grid"]), ("brf", fwd["brf"]), ("albedo", fwd["albedo"]),
                    ("escaped", fwd["escaped"]), ("incident", fwd["incident"]))}}
    """)


@pytest.mark.parametrize("name", list(TURBID_SCENES))
def test_turbid_maps_and_grids_agree_with_the_cpu_tracers(turbid_runs, trace_cpu, name):
    build = TURBID_SCENES[name]
    heights = TURBID_HEIGHTS
    directions = TURBID_DIRECTIONS
    nv = row_result(turbid_runs, repr(name))
    scene = eval(build.format(module="trace_cpu"), {"scenes": scenes, "trace_cpu": trace_cpu})
    cpu = trace_cpu.simulate_flux_cpu(scene, 16, 16, TURBID_PHOTONS, 2, prob_sun=0.7)
    cpu_fwd = trace_cpu.simulate_forward_cpu(scene, 16, 16, np.float32(heights), TURBID_PHOTONS, 2, prob_sun=0.7,
                                             brf_directions=np.float32(directions), num_brf_dirs=2)
    # The most one photon adds to a tally: a sky photon's power (pi x
    # radiance over its probability 0.3) on its share of the 20 x 20 ground,
    # with room for roulette.
    w = 2.0 * math.pi / 0.3 * 400.0 / TURBID_PHOTONS
    for key, theirs in (("downwelling", cpu["downwelling"]), ("upwelling", cpu["upwelling"]),
                        ("grid", cpu_fwd["grid"])):
        assert agree_tallies(np.array(nv[key]), theirs, w), (name, key)
    # Photons seeded alike take the CPU's paths: the emitted power is the
    # same, and float rounding parts the paths of a few photons at most.
    assert close(np.ravel(nv["incident"]), np.ravel(cpu_fwd["incident"]), 1e-5), name
    for key in ("brf", "albedo", "escaped"):
        assert close(np.ravel(nv[key]), np.ravel(cpu_fwd[key]), 1e-2), (name, key, nv[key], cpu_fwd[key].tolist())


# --- spectra past the programs' own storage -----------------------------------------------------------

def spectral_ground(module, bands, context=None):
    """The tiled 10 x 10 Lambertian ground under a sun at 30 degrees alone,
    with `bands` bands of another reflectance and irradiance each."""
    scene = scenes.new_scene(module, context)
    scene.set_num_bands(bands)
    scene.upload_spectral_params(np.concatenate([band_reflectance(bands), band_irradiance(bands)]))
    scenes.add_mesh(scene, scenes.quad(0, 0, 10, 10), normals=True)
    scene.add_material(scenes.LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.set_emitter(0, scenes.sun_direction(30.0), bands)
    scene.set_repetitive(100, 10.0, 10.0)
    scene.set_sensor(0, 8, 8, 10.0, 10.0, scenes.down_camera())
    return scenes.finish(scene, True, scenes.requirements(), True)


def band_reflectance(bands):
    return np.linspace(0.05, 0.95, bands).astype(np.float32)


def band_irradiance(bands):
    return np.linspace(1000.0, 200.0, bands).astype(np.float32)


def spectral_canopy(module, bands, context=None):
    """200 random leaves (reflectance rising, soil falling across the bands)
    over the tiled ground under a sun and a sky of `bands` bands."""
    rng = np.random.default_rng(4)
    scene = scenes.new_scene(module, context)
    scene.set_num_bands(bands)
    leaf = np.linspace(0.05, 0.5, bands)
    soil = np.linspace(0.3, 0.1, bands)
    scene.upload_spectral_params(np.concatenate([soil, leaf, band_irradiance(bands), np.full(bands, 20.0)])
                                 .astype(np.float32))
    scene.add_material(scenes.LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.add_material(scenes.LAMBERTIAN, bands, [], 0, "surface.lambertian")
    scenes.add_mesh(scene, scenes.quad(0, 0, 10, 10), material_id=0, normals=True)
    scenes.add_mesh(scene, scenes.random_leaves(rng, 200, (0, 0, 0.5), (10, 10, 3.0), 0.4), material_id=1,
                    normals=True)
    scene.set_emitter(0, scenes.sun_direction(35.0), 2 * bands)
    scene.set_sky(3 * bands)
    scene.set_repetitive(4, 10.0, 10.0)
    scene.set_sensor(0, 8, 8, 10.0, 10.0, scenes.down_camera(z=20.0))
    return scenes.finish(scene, True, scenes.requirements(), True)


SPECTRAL_PHOTONS = 2000
SPECTRAL_DIRECTIONS = [0.0, 0.0, 1.0, 0.6427876, 0.0, 0.7660444]
SPECTRAL_RUNS = f"""
        flux = sim.simulate_flux(scene, 4, 4, {SPECTRAL_PHOTONS}, bands, prob_sun=prob_sun)
        fwd = sim.simulate_forward(scene, 4, 4, layer_heights=np.float32([-1.0, 3.5]), num_photons={SPECTRAL_PHOTONS},
                                   num_bands=bands, prob_sun=prob_sun,
                                   brf_directions=np.float32({SPECTRAL_DIRECTIONS}), num_brf_dirs=2)
        result = {{"down": flux["downwelling"].sum(axis=(0, 1)).tolist(),
                   "up": flux["upwelling"].sum(axis=(0, 1)).tolist(),
                   "grid": fwd["grid"].sum(axis=(0, 1, 2)).tolist(), "albedo": fwd["albedo"].tolist(),
                   "brf": fwd["brf"].tolist(), "escaped": fwd["escaped"].tolist(),
                   "key": fwd["_execution"]["field_program_key"]}}
"""


def emulated_spectral_runs(test, build, all_bands, prob_sun):
    """A module fixture: the flux and forward (BRF) runs of a scene of each
    selected count of bands on the emulated _trace_nv (as spectral_runs'),
    by repr(bands)."""
    return one_child(test, "bands", all_bands, lambda bands: f"""
        import test_nv_photons as t
        bands, prob_sun = {bands}, {prob_sun}
        scene = t.{build}(_trace_nv, bands, ctx)
""" + SPECTRAL_RUNS)


def spectral_runs(emulated, trace_cpu, build, bands, prob_sun):
    """The flux and forward (BRF) runs of a scene of `bands` bands on the
    emulated _trace_nv (its row of `emulated`) and on _trace_cpu, as the
    totals per band."""
    nv = row_result(emulated, repr(bands))
    scene = globals()[build](trace_cpu, bands)
    flux = trace_cpu.simulate_flux_cpu(scene, 4, 4, SPECTRAL_PHOTONS, bands, prob_sun=prob_sun)
    fwd = trace_cpu.simulate_forward_cpu(scene, 4, 4, np.float32([-1.0, 3.5]), SPECTRAL_PHOTONS, bands,
                                         prob_sun=prob_sun, brf_directions=np.float32(SPECTRAL_DIRECTIONS),
                                         num_brf_dirs=2)
    cpu = {"down": flux["downwelling"].sum(axis=(0, 1)), "up": flux["upwelling"].sum(axis=(0, 1)),
           "grid": fwd["grid"].sum(axis=(0, 1, 2)), "albedo": fwd["albedo"], "brf": fwd["brf"],
           "escaped": fwd["escaped"]}
    return nv, cpu


# 128 bands run the programs' own storage, more the dynamic-spectrum buffer.
GROUND_BANDS = [128, 129, 300]
ground_bands = emulated_spectral_runs("test_a_ground_of_many_bands_gives_each_band_its_closed_form", "spectral_ground",
                                      GROUND_BANDS, 1.0)


@pytest.mark.parametrize("bands", GROUND_BANDS)
def test_a_ground_of_many_bands_gives_each_band_its_closed_form(ground_bands, trace_cpu, bands):
    nv, cpu = spectral_runs(ground_bands, trace_cpu, "spectral_ground", bands, 1.0)
    # Every photon lands on the ground and leaves it upwards: the sun's power
    # on the tile per band, and its reflected share.
    power = band_irradiance(bands).astype(np.float64) * math.cos(math.radians(30.0)) * 100.0
    rho = band_reflectance(bands).astype(np.float64)
    for key, expected in (("down", power), ("up", rho * power), ("grid", (1.0 - rho) * power),
                          ("albedo", rho * power), ("escaped", rho * power)):
        assert close(nv[key], expected), (bands, key)
        # The CPU's photons, traced alike: equal to the f64 sums' rounding.
        np.testing.assert_allclose(nv[key], cpu[key], rtol=1e-6, err_msg=f"{bands} {key}")
    np.testing.assert_allclose(nv["brf"], cpu["brf"], rtol=1e-6)
    assert nv["key"].split(":")[4] == str(bands)


CANOPY_BANDS = [129, 300]
canopy_bands = emulated_spectral_runs("test_a_canopy_of_many_bands_agrees_with_the_cpu_per_band", "spectral_canopy",
                                      CANOPY_BANDS, 0.7)


@pytest.mark.parametrize("bands", CANOPY_BANDS)
def test_a_canopy_of_many_bands_agrees_with_the_cpu_per_band(canopy_bands, trace_cpu, bands):
    nv, cpu = spectral_runs(canopy_bands, trace_cpu, "spectral_canopy", bands, 0.7)
    # The most one photon adds to a band's total: a sky photon's power (pi
    # x 20 over its probability 0.3) or a sun photon's (1000 cos 35 / 0.7)
    # on its share of the tile, with room for roulette.
    w = 2.0 * max(math.pi * 20.0 / 0.3, 1000.0 / 0.7) * 100.0 / SPECTRAL_PHOTONS
    for key in ("down", "up", "grid", "albedo", "escaped"):
        v, c = np.asarray(nv[key]), np.asarray(cpu[key], np.float64)
        assert v.shape == (bands,) and (v > 0).all(), key
        # Within 3 combined standard errors in every band.
        limit = 3.0 * np.sqrt(w * (np.abs(v) + np.abs(c)))
        assert (np.abs(v - c) <= limit).all(), (key, int(np.argmax(np.abs(v - c) / limit)))


# --- failed walks ----------------------------------------------------------------------------------

PHOTON_CALLS = {
    "flux": "lambda s: sim.simulate_flux(s, 2, 2, 400, 1)",
    "forward": "lambda s: sim.simulate_forward(s, 2, 2, layer_heights=np.float32([-1, 12]), num_photons=400, "
               "num_bands=1)",
}


failed_walks = one_child("test_a_failed_walk_raises_the_cpu_error", "mode", list(PHOTON_CALLS), lambda mode: f"""
        call = {PHOTON_CALLS[mode]}
        nested = scenes.nested_boxes(_trace_nv, 9, ctx)
        eight = scenes.nested_boxes(_trace_nv, 8, ctx)
        failures = [error(lambda: call(nested))]
        # A region query that fails, through the seam.
        seam.fail_next_region_query(3)
        failures.append(error(lambda: call(eight)))
        # The status word starts clean for the next call.
        kept = call(eight)
        result = {{"failures": failures, "kept": {{k: np.asarray(v).tolist() for k, v in kept.items() if k[0] != "_"}}}}
    """)


@pytest.mark.parametrize("mode", list(PHOTON_CALLS))
def test_a_failed_walk_raises_the_cpu_error(failed_walks, trace_cpu, mode):
    result = row_result(failed_walks, repr(mode))
    call = {"flux": lambda s: trace_cpu.simulate_flux_cpu(s, 2, 2, 400, 1),
            "forward": lambda s: trace_cpu.simulate_forward_cpu(s, 2, 2, np.float32([-1, 12]), 400, 1)}[mode]
    with pytest.raises(RuntimeError) as cpu:
        call(scenes.nested_boxes(trace_cpu, 9))
    assert str(cpu.value) == "native transport aborted; active region capacity (8 regions) exceeded"
    assert result["failures"] == [["RuntimeError", str(cpu.value)],
                                  ["RuntimeError", "native transport aborted; boundary query capacity (128 "
                                                   "instances) exceeded"]]
    kept = call(scenes.nested_boxes(trace_cpu, 8))
    for key, values in result["kept"].items():
        np.testing.assert_allclose(values, kept[key], rtol=1e-5, err_msg=key)
