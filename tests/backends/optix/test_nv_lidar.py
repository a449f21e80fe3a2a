"""The LiDAR launch of the host-emulation build of _trace_nv
(Simulator.simulate_lidar): point clouds and waveforms, also through optical
turbid media, against the CPU module's simulate_lidar_cpu on the same scenes,
the timeline summary, the program variant, the refusals before any device
work, the clamp of the direct-mode counter, what a second call reuses, device
faults that leave the Simulator usable and shader binding tables that follow
a new scene at a freed one's address; each run in a child process (see
support/nv_emulation.py)."""

import pathlib
import re
import textwrap

import numpy as np
import pytest
import scenes
from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)
KEYS = ["waveform", "points", "num_bins", "num_returns", "_transient_timeline", "_execution"]

# Pulses straight down from 30 m over the 10 x 10 ground, one per metre
# along a diagonal; `times` gives each an emission time.
PULSES = """
def pulses(n=6, height=30.0):
    xy = np.linspace(1.5, 8.5, n)
    o = np.stack([xy, xy[::-1], np.full(n, height)], axis=1).astype(np.float32).ravel()
    d = np.tile(np.float32([0.0, 0.0, -1.0]), n)
    t = np.arange(n, dtype=np.float64) * 1e-3
    return o, d, t
"""

CHILD = child_geometry(TESTS) + """
        import os
        programs = os.path.join(sys.argv[1], "_trace_nv_programs")
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, programs)

        def ground(rho=0.3):
            return scenes.lambertian_ground(_trace_nv, rho, context=ctx)

        def plain(r):
            return {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in r.items()}
""" + "\n".join("        " + line for line in PULSES.splitlines()) + "\n"


def pulses(n=6, height=30.0):
    namespace = {"np": np}
    exec(PULSES, namespace)
    return namespace["pulses"](n, height)


def by_pulse(points):
    points = np.asarray(points, np.float64).reshape(-1, 8)
    return points[np.lexsort((points[:, 6], points[:, 7]))]


def test_direct_points_are_the_cpu_first_hits(nv_emulation, trace_cpu):
    result, _ = nv_emulation.run(CHILD + """
        o, d, t = pulses()
        r = sim.simulate_lidar(ground(), o, d, t, 6, direct_mode=True)
        result = {"keys": list(r), "dtypes": [str(r["waveform"].dtype), str(r["points"].dtype)],
                  "waveform_shape": list(r["waveform"].shape), **plain(r)}
    """)
    assert result["keys"] == KEYS
    assert result["dtypes"] == ["float32", "float32"]
    assert result["waveform_shape"] == [0, 667, 1]
    points = by_pulse(result["points"])
    assert result["num_returns"] == 6 and points.shape == (6, 8)
    np.testing.assert_allclose(points[:, 2], 0.0, atol=1e-4)
    np.testing.assert_allclose(points[:, 6], 30.0, rtol=1e-4)
    np.testing.assert_array_equal(points[:, 4:6], 1.0)
    np.testing.assert_array_equal(points[:, 7], np.arange(6))
    o, d, t = pulses()
    cpu = trace_cpu.simulate_lidar_cpu(scenes.lambertian_ground(trace_cpu, 0.3), o, d, t, 6, direct_mode=True)
    np.testing.assert_allclose(points, by_pulse(cpu["points"]), rtol=1e-4, atol=1e-7)
    # The summary is the timeline of the returned points.
    summary = trace_cpu._compile_lidar_return_timeline(np.float32(result["points"]), t)["summary"]
    assert result["_transient_timeline"] == dict(summary)
    execution = result["_execution"]
    assert (execution["backend"], execution["workflow"], execution["executor"], execution["native"]) == (
        "optix", "lidar_point_cloud", "optix.cuda.lidar_point_cloud", True)
    assert execution["field_program_profile"] == "constant"


# (scene source of the child, of the parent, num_wavelengths); the turbid
# scenes put a leaf box over a ground below it and on its bottom (a medium
# boundary on a surface).
WAVEFORM_SCENES = {
    "ground": ("ground()", lambda m: scenes.lambertian_ground(m, 0.3), 2),
    "leaf_canopy": ("scenes.leaf_canopy(_trace_nv, 60, leaf_size=0.8, size=8)",
                    lambda m: scenes.leaf_canopy(m, 60, leaf_size=0.8, size=8), 1),
    "media over ground": ("scenes.vegetation_on_ground(_trace_nv, -0.5)",
                          lambda m: scenes.vegetation_on_ground(m, -0.5), 2),
    "media on ground": ("scenes.vegetation_on_ground(_trace_nv, 0.0)",
                        lambda m: scenes.vegetation_on_ground(m, 0.0), 2),
}


@pytest.mark.parametrize("name", WAVEFORM_SCENES)
def test_waveforms_and_returns_are_the_cpu_ones(nv_emulation, trace_cpu, name):
    child_scene, parent_scene, wavelengths = WAVEFORM_SCENES[name]
    arguments = f"min_range=0.0, max_range=100.0, range_resolution=0.15, beam_samples_per_dim=4, " \
                f"num_wavelengths={wavelengths}, beam_half_angle_rad=0.02"
    result, _ = nv_emulation.run(CHILD + f"""
        o, d, t = pulses()
        r = sim.simulate_lidar({child_scene}, o, d, t, 6, {arguments})
        result = plain(r)
    """)
    o, d, t = pulses()
    cpu = eval(f"lambda f, s: f(s, o, d, t, 6, {arguments})", {"o": o, "d": d, "t": t})(
        trace_cpu.simulate_lidar_cpu, parent_scene(trace_cpu))
    waveform = np.asarray(result["waveform"])
    assert result["num_bins"] == 667 and waveform.shape == (6, 667, wavelengths)
    peak = cpu["waveform"].max()
    assert peak > 0
    # Atomic adds change only the order of each bin's sum.
    np.testing.assert_allclose(waveform, cpu["waveform"], rtol=0, atol=1e-4 * peak)
    if name == "ground":
        assert (np.abs(waveform.sum(axis=2).argmax(axis=1) - 200) <= 1).all()
    assert result["num_returns"] == cpu["num_returns"] > 0
    np.testing.assert_allclose(np.asarray(result["points"]).reshape(-1, 8), cpu["points"], rtol=1e-4,
                               atol=1e-4 * peak)
    summary = trace_cpu._compile_lidar_return_timeline(np.float32(result["points"]).reshape(-1, 8), t)["summary"]
    assert result["_transient_timeline"] == dict(summary)
    execution = result["_execution"]
    assert (execution["workflow"], execution["executor"]) == ("lidar_waveform", "optix.cuda.lidar_waveform")


# `count` nested boxes (no two faces in one plane) bounding one homogeneous
# medium over a Lambertian ground, with pulses down from inside all of them:
# eight regions are the most a sub-ray's stack holds.
NESTED = """
def nested_slabs(module, count, context=None):
    scene = scenes.new_scene(module, context)
    scene.set_num_bands(1)
    # Homogeneous medium at 0 (absorption, scattering, g, source), the ground's reflectance at 4.
    scene.upload_spectral_params(np.float32([0.05, 0.0, 0.0, 0.0, 0.3]))
    scene.add_material(scenes.LAMBERTIAN, 4, [], 0, "surface.lambertian")
    scene.add_material(scenes.LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scenes.add_mesh(scene, scenes.ground_quad(-0.5), material_id=0)
    for k in range(count):
        lo, hi = 0.5 * k, 10 - 0.5 * k
        scenes.add_mesh(scene, scenes.box((lo, lo, lo), (hi, hi, 20 - k)), material_id=1)
    scene.set_optical_turbid_media([0.0], [scenes.SPHERICAL], [1], [0.0], [-1, 0])
    scene.set_homogeneous_medium(0, 0, 300.0, 0.05, 0.0)
    scene.set_emitter(0, np.float32([0.6, 0.0, 0.8]), 4)
    scene.set_sensor(0, 2, 2, 8.0, 8.0, scenes.down_camera())
    scene.set_field_program_requirements(**scenes.requirements(domains=3))
    scene.build()
    return scene

def inner_pulses(n=3):
    o = np.tile(np.float32([5.0, 5.0, 10.0]), n)
    return o, np.tile(np.float32([0.0, 0.0, -1.0]), n), np.arange(n, dtype=np.float64) * 1e-3
"""


@pytest.mark.parametrize("count", [8, 9])
def test_a_walk_that_fails_ends_the_call_as_on_the_cpu(nv_emulation, trace_cpu, count):
    arguments = "min_range=0.0, max_range=40.0, beam_samples_per_dim=2, beam_half_angle_rad=0.01"
    source = textwrap.indent(NESTED, " " * 8)
    result, _ = nv_emulation.run(CHILD + source + f"""
        o, d, t = inner_pulses()
        scene = nested_slabs(_trace_nv, {count}, ctx)
        runs = []
        failure = error(lambda: runs.append(sim.simulate_lidar(scene, o, d, t, 3, {arguments})))
        result = {{"failure": failure, "waveform": runs[0]["waveform"].tolist() if runs else None,
                   "returns": runs[0]["num_returns"] if runs else None}}
    """)
    namespace = {"np": np, "scenes": scenes}
    exec(NESTED, namespace)
    o, d, t = namespace["inner_pulses"]()
    scene = namespace["nested_slabs"](trace_cpu, count)
    cpu = eval(f"lambda: f(scene, o, d, t, 3, {arguments})",
               {"f": trace_cpu.simulate_lidar_cpu, "scene": scene, "o": o, "d": d, "t": t})
    if count == 8:
        expected = cpu()
        peak = expected["waveform"].max()
        assert result["failure"] is None and peak > 0
        np.testing.assert_allclose(result["waveform"], expected["waveform"], rtol=0, atol=1e-4 * peak)
        assert result["returns"] == expected["num_returns"] > 0
        return
    with pytest.raises(RuntimeError) as raised:
        cpu()
    assert result["failure"] == ["RuntimeError", str(raised.value)]


def test_a_turbid_scene_runs_the_turbid_module(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        import hashlib
        def identity(module):
            joined = b"".join(open(os.path.join(programs, n + ".optixir"), "rb").read()
                              for n in (module, "optical_hit", "optical_miss"))
            return hashlib.sha256(joined).hexdigest()
        o, d, t = pulses(2)
        box = scenes.vegetation_box(_trace_nv, 1.0, context=ctx)
        turbid = sim.simulate_lidar(box, o, d, t, 2, direct_mode=True)["_execution"]
        mesh = sim.simulate_lidar(ground(), o, d, t, 2, direct_mode=True)["_execution"]
        waveform = sim.simulate_lidar(box, o, d, t, 2, beam_samples_per_dim=2)["_execution"]
        result = {"turbid": [turbid["field_program_key"], turbid["field_program_source_sha256"]],
                  "mesh": [mesh["field_program_key"], mesh["field_program_source_sha256"]],
                  "waveform": [waveform["field_program_key"], waveform["field_program_source_sha256"]],
                  "identities": [identity("time_resolved_active"), identity("time_resolved_active_constant")]}
    """)
    active, constant = result["identities"]
    for mode in ("turbid", "waveform"):
        assert result[mode][1] == active and ":turbid:" in result[mode][0]
        assert ":reconstructed:" in result[mode][0]
    assert result["mesh"][1] == constant and ":mesh:" in result["mesh"][0] and ":constant:" in result["mesh"][0]


REFUSALS = [
    ("no pulses", "sim.simulate_lidar(g, np.float32([]), np.float32([]), np.float64([]), 0)",
     ["RuntimeError", "No pulses to simulate."]),
    ("times short", "sim.simulate_lidar(g, o, d, t[:-1], 2)",
     ["ValueError", "pulse_times must have num_pulses values: pulse_times has 1 values, num_pulses = 2"]),
    ("origins short", "sim.simulate_lidar(g, o[:-1], d, t, 2)",
     ["ValueError", "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values: "
                    "pulse_origins has 5 values, num_pulses = 2"]),
    ("origins not flat", "sim.simulate_lidar(g, o.reshape(2, 3), d, t, 2)",
     ["ValueError", "array has incorrect number of dimensions: 2; expected 1: pulse_origins must have shape "
                    "(3 * num_pulses,), got shape (2, 3)"]),
    ("nan time", "sim.simulate_lidar(g, o, d, np.float64([0, np.nan]), 2)",
     ["ValueError", "transient pulse emission times must be finite"]),
    ("zero resolution", "sim.simulate_lidar(g, o, d, t, 2, range_resolution=0.0)",
     ["ValueError", "LiDAR range_resolution must be positive and finite"]),
    ("window reversed", "sim.simulate_lidar(g, o, d, t, 2, min_range=50.0, max_range=10.0)",
     ["ValueError", "LiDAR max_range must be greater than min_range"]),
    ("no wavelengths", "sim.simulate_lidar(g, o, d, t, 2, num_wavelengths=0)",
     ["ValueError", "LiDAR num_wavelengths must be positive"]),
    # Two of the three waveform columns came back all zero, as success.
    ("wavelengths past the bands", "sim.simulate_lidar(g, o, d, t, 2, num_wavelengths=3)",
     ["ValueError", "LiDAR num_wavelengths (3) exceeds the scene's band count (2)"]),
    ("no beam samples", "sim.simulate_lidar(g, o, d, t, 2, beam_samples_per_dim=0)",
     ["ValueError", "LiDAR beam_samples_per_dim must be positive"]),
    ("no returns", "sim.simulate_lidar(g, o, d, t, 2, max_returns_per_pulse=0)",
     ["ValueError", "LiDAR max_returns_per_pulse must be positive"]),
    ("waveform past indexing", "sim.simulate_lidar(g, o, d, t, 2, range_resolution=1e-7, num_wavelengths=8)",
     ["ValueError", "LiDAR waveform element count exceeds native device indexing"]),
    ("slots past indexing", "sim.simulate_lidar(g, o, d, t, 2, max_returns_per_pulse=2**30 + 1)",
     ["ValueError", "LiDAR return slot count exceeds native device indexing"]),
    # A waveform that fits, but not a scratch row per sub-ray through media.
    ("media scratch past indexing", "sim.simulate_lidar(box, o, d, t, 2, range_resolution=1e-5, num_wavelengths=3)",
     ["ValueError", "LiDAR media scratch element count exceeds native device indexing"]),
    ("unbuilt", "sim.simulate_lidar(unbuilt, o, d, t, 2)", ["RuntimeError", "Scene not built."]),
]


def test_refusals_come_before_any_device_work(nv_emulation):
    calls = ",\n".join(f"            {name!r}: lambda: {call}" for name, call, _ in REFUSALS)
    result, _ = nv_emulation.run(CHILD + f"""
        g = ground()
        box = scenes.vegetation_box(_trace_nv, 1.0, context=ctx)
        unbuilt = scenes.lambertian_ground(_trace_nv, 0.3, context=ctx, build=False)
        o, d, t = pulses(2)
        calls = {{
{calls}
        }}
        before = seam.live_allocations()
        seam.reset()
        refused = {{name: error(call) for name, call in calls.items()}}
        counters = seam.counters()
        result = {{"refused": refused, "work": [counters[k] for k in ("cudaMalloc", "optixModuleCreate", "optixLaunch")],
                   "live": seam.live_allocations() == before}}
    """)
    assert result["refused"] == {name: expected for name, _, expected in REFUSALS}
    assert result["work"] == [0, 0, 0] and result["live"] is True


def test_a_second_call_reuses_what_the_first_made(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        g = ground()
        counts = {}
        for name, n in (("first", 6), ("fewer", 3), ("more", 12)):
            o, d, t = pulses(n)
            seam.reset()
            r = sim.simulate_lidar(g, o, d, t, n, beam_samples_per_dim=3)
            c = seam.counters()
            counts[name] = [c["cudaMalloc"], c["optixSbtRecordPackHeader"], r["num_returns"]]
        result = counts
    """)
    assert result["fewer"][:2] == [0, 0] and result["fewer"][2] == 3
    assert result["first"][0] > 0 and result["first"][1] > 0
    assert result["more"][0] > 0 and result["more"][1] == 0 and result["more"][2] == 12


@pytest.mark.parametrize("fault", [("cudaMalloc", "CUDA: lidar raw waveform - ", "ground()"),
                                   ("cudaMalloc", "CUDA: lidar return slots - ", "ground()"),
                                   ("optixLaunch", "OptiX: lidar_launch (", "ground()"),
                                   ("cudaMalloc", "CUDA: lidar media scratch - ",
                                    "scenes.vegetation_on_ground(_trace_nv, -0.5)")],
                         ids=["raw waveform", "return slots", "launch", "media scratch"])
def test_a_fault_ends_the_call_and_keeps_the_simulator(nv_emulation, fault):
    kind, text, scene = fault
    result, _ = nv_emulation.run(CHILD + f"""
        g = {scene}
        def run(simulator, n):
            o, d, t = pulses(n)
            r = simulator.simulate_lidar(g, o, d, t, n, beam_samples_per_dim=3)
            return [r["waveform"].tolist(), r["points"].tolist()]
        def prepared():
            simulator = _trace_nv.Simulator(ctx, programs)
            simulator.simulate_lidar(g, *pulses(2), 2, direct_mode=True)
            return simulator
        # Each attempt starts from the same state, so `after` counts the
        # same calls.
        failure = None
        for after in range(60):
            sim = None
            sim = prepared()
            own = seam.live_allocations()
            seam.reset()
            seam.fail_next({kind!r}, after)
            failure = error(lambda: run(sim, 6))
            if failure and failure[1].startswith({text!r}):
                break
        again = run(sim, 6)
        grown = [a - b for a, b in zip(seam.live_allocations(), own)]
        # The same two calls on a Simulator that met no fault.
        other = prepared()
        base = seam.live_allocations()
        fresh = run(other, 6)
        expected = [a - b for a, b in zip(seam.live_allocations(), base)]
        same = all(np.allclose(a, b, rtol=1e-5, atol=0) for a, b in zip(again, fresh))
        result = {{"failure": failure, "grown": [grown, expected], "same": bool(same)}}
    """)
    assert result["failure"][1].startswith(text)
    # The failed call leaves nothing beyond what the Simulator keeps anyway.
    assert result["grown"][0] == result["grown"][1]
    assert result["same"] is True


# The fill byte of the counter's clearing: above every pulse the counter
# stays above them; 0x80 leaves it negative after every pulse added one.
@pytest.mark.parametrize("byte", [0x7F, 0x80], ids=["above the pulses", "negative"])
def test_the_direct_counter_is_clamped_to_the_pulses(nv_emulation, byte):
    result, _ = nv_emulation.run(CHILD + f"""
        g = ground()
        o, d, t = pulses(6)
        first = sim.simulate_lidar(g, o, d, t, 6, direct_mode=True)
        seam.reset()
        seam.fill_next_memset({byte})
        r = sim.simulate_lidar(g, o, d, t, 6, direct_mode=True)
        result = {{"memsets": seam.counters()["cudaMemset"], "first": plain(first), "second": plain(r)}}
    """)
    # The call clears nothing but the counter, so the fill lands there.
    assert result["memsets"] == 1
    second = result["second"]
    if byte == 0x7F:
        # No slot was free, so the records are the first call's, read no
        # further than one per pulse.
        assert second["num_returns"] == 6
        assert second["points"] == result["first"]["points"]
    else:
        assert second["num_returns"] == 0 and second["points"] == []
    assert second["_transient_timeline"]["num_returns"] == second["num_returns"]


def test_tables_follow_a_new_scene_at_a_freed_address(nv_emulation):
    """A scene deleted and another made in its place can reuse its address
    and IAS handle; the cached tables must not serve the new one."""
    result, _ = nv_emulation.run(CHILD + """
        import gc
        o, d, t = pulses(4)
        def raised_ground(z, material, meshes):
            scene = scenes.new_scene(_trace_nv, ctx)
            scene.set_num_bands(1)
            scene.upload_spectral_params(np.float32([0.2, 0.6]))
            scene.add_material(scenes.LAMBERTIAN, 0, [], 0, "surface.lambertian")
            scene.add_material(scenes.LAMBERTIAN, 1, [], 0, "surface.lambertian")
            scenes.add_mesh(scene, scenes.quad(0, 0, 10, 10, z), material_id=material, normals=True)
            for k in range(1, meshes):
                scenes.add_mesh(scene, scenes.quad(20 * k, 20, 20 * k + 1, 21), normals=True)
            scene.set_emitter(0, np.float32([0.0, 0.0, 1.0]), 0)
            scene.set_sensor(0, 2, 2, 10.0, 10.0, scenes.down_camera(z=20.0))
            scene.set_field_program_requirements(**scenes.requirements())
            scene.build()
            return scene
        def points(simulator, scene):
            r = simulator.simulate_lidar(scene, o, d, t, 4, direct_mode=True)
            return sorted(r["points"].tolist(), key=lambda p: p[7])
        def classes(simulator, scene):
            r = simulator.simulate_four_component(scene, 4, 0)
            return r["fractions"].tolist()
        runs = []
        for z, material, meshes in ((0.0, 0, 1), (5.0, 1, 1), (2.0, 0, 1), (7.0, 1, 1), (1.0, 0, 3), (4.0, 1, 1)):
            scene = raised_ground(z, material, meshes)
            runs.append({"lidar": [points(sim, scene), points(_trace_nv.Simulator(ctx, programs), scene)],
                         "fc": [classes(sim, scene), classes(_trace_nv.Simulator(ctx, programs), scene)]})
            del scene
            gc.collect()
        result = runs
    """)
    for run in result:
        kept, fresh = run["lidar"]
        assert kept == fresh
        assert run["fc"][0] == run["fc"][1]
    heights = [[p[2] for p in run["lidar"][1]] for run in result]
    np.testing.assert_allclose(heights, [[z] * 4 for z in (0.0, 5.0, 2.0, 7.0, 1.0, 4.0)], atol=1e-4)


def test_the_method_follows_the_energy_balance_with_single_precision_defaults(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        names = [n for n in _trace_nv.Simulator.__dict__ if n.startswith(("simulate", "run_energy"))]
        result = {"names": names, "doc": _trace_nv.Simulator.simulate_lidar.__doc__.splitlines()[0]}
    """)
    names = result["names"]
    assert names.index("simulate_lidar") + 1 == names.index("simulate_microwave")
    assert names.index("run_energy_balance_multiband") < names.index("simulate_lidar")
    defaults = dict(re.findall(r"(\w+): [^=,]*= ([^,)]+)", result["doc"]))
    assert defaults == {
        "beam_half_angle_rad": "0.0005000000237487257", "beam_samples_per_dim": "10", "pulse_energy": "1.0",
        "sensor_area": "0.10000000149011612", "range_resolution": "0.15000000596046448", "min_range": "0.0",
        "max_range": "100.0", "num_wavelengths": "1", "pulse_fwhm_ns": "4.0",
        "peak_threshold": "9.99999993922529e-09", "max_returns_per_pulse": "5", "direct_mode": "False"}
