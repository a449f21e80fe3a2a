"""simulate_forward_cpu and simulate_flux_cpu on a repetitive Lambertian ground."""

import math
import os

import numpy as np
import pytest

from scenes import SUN, SUN_ZENITH_DEG, lambertian_ground, leaf_canopy
from scenes import vegetation_over_black_ground as vegetation_box

SUN_ZENITH = math.radians(SUN_ZENITH_DEG)
COS_SUN = math.cos(SUN_ZENITH)
TILE_AREA = 100.0  # the 10 x 10 tile
BRF_DIRECTIONS = np.array([0, 0, 1, 0.5, 0, 0.8660254], np.float32)
# Power of the sun on the tile per band: E cos(theta_s) A.
INCIDENT = np.array(SUN) * COS_SUN * TILE_AREA
# 200,000 photons keep a run well under a second; with a sun-only
# Lambertian ground every photon carries the same power and is absorbed or
# reflected in the same proportions, so sums are exact up to float rounding.
PHOTONS = 200000


def ground(trace_cpu, rho, *, sky=None, repetitive=True, record=True, build=True, ortho=10.0):
    """G_rep(rho): a 10 x 10 Lambertian ground of reflectance rho tiled 100
    times, sun at 30 degrees zenith, optionally a uniform sky."""
    return lambertian_ground(trace_cpu, rho, sky=sky, tiles=100 if repetitive else 0, extent=ortho, record=record,
                             build=build)


@pytest.fixture(autouse=True)
def no_depth_override(monkeypatch):
    monkeypatch.delenv("ORVIK_MAX_DEPTH", raising=False)


@pytest.fixture(scope="module")
def g03(trace_cpu):
    return ground(trace_cpu, 0.3)


def forward(trace_cpu, scene, **kw):
    args = dict(nx=5, ny=5, layer_heights=[-1, 1], num_photons=PHOTONS, num_bands=2, per_leaf=True)
    args.update(kw)
    return trace_cpu.simulate_forward_cpu(scene, **args)


# --- forward ---

def test_forward_absorption_albedo_and_brf_of_a_lambertian_ground(trace_cpu, g03, capfd):
    r = forward(trace_cpu, g03, brf_directions=BRF_DIRECTIONS, num_brf_dirs=2)
    assert list(r) == ["grid", "leaf", "brf", "albedo", "escaped", "incident", "_execution"]
    assert r["grid"].shape == (1, 5, 5, 2) and r["grid"].dtype == np.float32
    # What enters the scene is absorbed or escapes, here all of it upwards.
    np.testing.assert_allclose(r["incident"], INCIDENT, rtol=1e-5)
    np.testing.assert_allclose(r["escaped"], r["albedo"], rtol=1e-6)
    # 1e-5: float32 sums of 200,000 equal deposits.
    np.testing.assert_allclose(r["grid"].sum(axis=(0, 1, 2)), 0.7 * INCIDENT, rtol=1e-5)
    np.testing.assert_allclose(r["albedo"], 0.3 * INCIDENT, rtol=1e-5)
    # The two ground triangles hold everything the grid holds.
    assert r["leaf"].shape == (2, 2)
    np.testing.assert_allclose(r["leaf"].sum(0), r["grid"].sum(axis=(0, 1, 2)), rtol=1e-5)
    # pi brf / (cos_v E cos_s A) is the reflectance, for every view direction.
    cos_v = np.array([[1.0], [0.8660254]])
    np.testing.assert_allclose(math.pi * r["brf"] / (cos_v * INCIDENT), 0.3, rtol=1e-5)
    ex = r["_execution"]
    assert (ex["workflow"], ex["executor"]) == ("optical_brf", "embree.cpu.optical_brf")
    assert "dispatch_seconds" not in ex  # both timings are -1
    out = capfd.readouterr().out
    assert out.startswith("Forward fPAR (CPU): 200000 photons, grid 5x5x1, 2 bands, ")


def test_forward_without_brf_directions(trace_cpu, g03):
    r = forward(trace_cpu, g03)
    assert list(r) == ["grid", "leaf", "escaped", "incident", "_execution"]
    ex = r["_execution"]
    assert (ex["backend"], ex["workflow"], ex["executor"]) == ("embree", "optical_forward",
                                                               "embree.cpu.optical_forward")
    assert ex["field_program_key"] == "embree:optical_surface:mesh:constant:2500:v1"
    assert list(forward(trace_cpu, g03, per_leaf=False)) == ["grid", "escaped", "incident", "_execution"]


def test_forward_terrain_takes_the_terrain_instance_absorption(trace_cpu, g03):
    r = forward(trace_cpu, g03, terrain_instance_id=0)
    np.testing.assert_allclose(r["terrain"], 0.7 * INCIDENT, rtol=1e-5)
    assert not r["grid"].any() and not r["leaf"].any()


def test_forward_layers_and_cells(trace_cpu, g03):
    # Ground at z = 0 lies in the layer [0, 1) of three; the 10 x 10 tile
    # spreads over 2 x 5 cells, each holding about a tenth.
    r = forward(trace_cpu, g03, nx=2, ny=5, layer_heights=[-2, 0, 1, 3])
    assert r["grid"].shape == (3, 5, 2, 2)
    assert not r["grid"][0].any() and not r["grid"][2].any()
    # Binomial spread of 20,000 expected photons per cell: 3 sigma is about 2 %.
    np.testing.assert_allclose(r["grid"][1, :, :, 0], 0.07 * INCIDENT[0], rtol=0.025)


def test_forward_without_a_sky_ignores_the_sun_share(trace_cpu, g03):
    # Every photon of a sky-less scene is a sun photon: prob_sun must not
    # rescale its power.
    r = forward(trace_cpu, g03, prob_sun=0.25)
    np.testing.assert_allclose(r["grid"].sum(axis=(0, 1, 2)), 0.7 * INCIDENT, rtol=1e-5)


def test_forward_progress_per_chunk(trace_cpu, g03):
    calls = []
    # max_depth 1 ends every photon at the ground: cheap chunks.
    r = forward(trace_cpu, g03, num_photons=2500000, max_depth=1, progress=lambda *a: calls.append(a))
    assert [c[:2] for c in calls] == [(1000000, 2500000), (2000000, 2500000), (2500000, 2500000)]
    assert all(b[2] >= a[2] for a, b in zip(calls, calls[1:]))
    np.testing.assert_allclose(r["incident"], INCIDENT, rtol=1e-5)


def test_forward_progress_error_ends_the_call(trace_cpu, g03):
    def fail(*_):
        raise KeyError("stop")

    with pytest.raises(KeyError):
        forward(trace_cpu, g03, num_photons=1500000, max_depth=1, progress=fail)


@pytest.mark.parametrize("kw, error, message", [
    (dict(layer_heights=[0.0]), RuntimeError, "layer_heights must have at least 2 entries"),
    (dict(layer_heights=[[0.0, 1.0]]), ValueError,
     "array has incorrect number of dimensions: 2; expected 1: layer_heights must have shape (n,), got shape (1, 2)"),
    (dict(nx=0), ValueError, "fPAR grid dimensions and band count must be positive"),
    (dict(nx=50000, ny=50000), OverflowError, "fPAR grid element count exceeds signed device index range"),
    (dict(layer_heights=[1, 0]), ValueError, "layer_heights must be finite and strictly increasing"),
    (dict(layer_heights=[0, np.nan]), ValueError, "layer_heights must be finite and strictly increasing"),
    (dict(brf_directions=[0, 0, 1], num_brf_dirs=2), ValueError,
     "brf_directions must hold 3 values per BRF direction"),
    (dict(num_brf_dirs=1), ValueError, "brf_directions must hold 3 values per BRF direction"),
    (dict(brf_directions=np.zeros((2, 3)), num_brf_dirs=2), ValueError,
     "array has incorrect number of dimensions: 2; expected 1: brf_directions must have shape (3 * num_brf_dirs,),"
     " got shape (2, 3)"),
    (dict(prob_sun=1.5), ValueError, "prob_sun must lie in [0, 1]"),
    (dict(num_bands=3), ValueError, "num_bands must equal the scene's band count"),
    # No photon or no interaction would return empty tallies as a result.
    (dict(num_photons=0), ValueError, "num_photons must be positive"),
    (dict(num_photons=-1), ValueError, "num_photons must be positive"),
    (dict(max_depth=0), ValueError, "max_depth must be positive"),
    (dict(max_depth=-1), ValueError, "max_depth must be positive"),
    (dict(num_brf_dirs=-1), ValueError, "num_brf_dirs must not be negative"),
])
def test_forward_argument_errors(trace_cpu, g03, kw, error, message):
    with pytest.raises(error) as info:
        forward(trace_cpu, g03, **kw)
    assert str(info.value) == message


# Directions with no upward unit vector, and what simulate_brf_cpu says of each.
HOSTILE_VIEWS = [
    ([0, 0, 0], "BRF observation directions must be nonzero"),
    ([0, np.nan, 1], "BRF observation directions must be nonzero"),
    ([np.inf, 0, np.nan], "BRF observation directions must be nonzero"),
    ([0, 0, np.inf], "BRF observation directions must point upward"),
    ([-np.inf, 0, 1], "BRF observation directions must point upward"),
    ([0, 0, -1], "BRF observation directions must point upward"),
    ([1, 0, 0.0005], "BRF observation directions must point upward"),
]


@pytest.mark.parametrize("direction, message", HOSTILE_VIEWS)
def test_forward_refuses_a_brf_direction_as_the_brf_run_does(trace_cpu, g03, direction, message):
    views = np.float32([0, 0, 1, *direction])
    with pytest.raises(ValueError) as info:
        forward(trace_cpu, g03, num_photons=10, brf_directions=views, num_brf_dirs=2)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        trace_cpu.simulate_brf_cpu(g03, np.float32(direction), 1000, max_depth=1)
    assert str(info.value) == message


def test_forward_brf_directions_are_read_as_unit_vectors(trace_cpu, g03):
    # One run: every photon adds the same power to a direction and to its
    # rescaled copies, in the same order.
    unit = [0, 0, 1, 0.70710677, 0, 0.70710677]
    scaled = [0, 0, 2, 2, 0, 2, 0, 0, 1e20, 1e-20, 0, 1e-20]
    r = forward(trace_cpu, g03, num_photons=20000, brf_directions=np.float32(unit + scaled), num_brf_dirs=6)
    brf = r["brf"]
    assert brf[0].all() and brf[1].all()
    for k, of in enumerate((0, 1, 0, 1), start=2):
        np.testing.assert_array_equal(brf[k], brf[of], err_msg=str(scaled[3 * k - 6:3 * k - 3]))


def test_forward_ignores_brf_directions_without_a_count(trace_cpu, g03):
    r = forward(trace_cpu, g03, num_photons=10, brf_directions=np.zeros((2, 3)), num_brf_dirs=0)
    assert "brf" not in r


# --- scene-side errors of both tracers ---

def run_both(trace_cpu, scene):
    yield lambda: forward(trace_cpu, scene, num_photons=10)
    yield lambda: trace_cpu.simulate_flux_cpu(scene, 4, 4, 10, 2)


@pytest.mark.parametrize("tracer", [0, 1], ids=["forward", "flux"])
@pytest.mark.parametrize("scene_kw, error, message", [
    (dict(record=False), RuntimeError,
     "Field program requirement mismatch: native scene has no compiler Field requirements. No fallback was performed."),
    (dict(build=False), RuntimeError, "Embree: build the scene before tracing rays"),
])
def test_scene_errors(trace_cpu, tracer, scene_kw, error, message):
    call = list(run_both(trace_cpu, ground(trace_cpu, 0.3, **scene_kw)))[tracer]
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_extent_errors_without_tile_or_window(trace_cpu):
    scene = ground(trace_cpu, 0.3, repetitive=False, ortho=0.0)
    with pytest.raises(ValueError, match="^fPAR grid scene extent must be at least the minimum normalized float$"):
        forward(trace_cpu, scene, num_photons=10)
    with pytest.raises(ValueError,
                       match="^irradiance-map scene extent must be at least the minimum normalized float$"):
        trace_cpu.simulate_flux_cpu(scene, 4, 4, 10, 2)


# --- flux ---

def test_flux_of_a_lambertian_ground(trace_cpu, g03, capfd):
    r = trace_cpu.simulate_flux_cpu(g03, 4, 4, PHOTONS, 2, decompose=True)
    assert list(r) == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse", "_execution"]
    down = r["downwelling"]
    assert down.shape == (4, 4, 2) and down.dtype == np.float32
    np.testing.assert_allclose(down.sum(axis=(0, 1)), INCIDENT, rtol=1e-5)
    np.testing.assert_allclose(r["upwelling"].sum(axis=(0, 1)), 0.3 * INCIDENT, rtol=1e-5)
    np.testing.assert_array_equal(r["downwelling_direct"], down)
    assert not r["downwelling_diffuse"].any()
    # 12,500 expected photons per column: 3 binomial sigma is about 2.6 %.
    np.testing.assert_allclose(down[:, :, 0], INCIDENT[0] / 16, rtol=0.03)
    ex = r["_execution"]
    assert (ex["workflow"], ex["executor"]) == ("optical_flux", "embree.cpu.optical_flux")
    assert ex["pipeline_create_jit_seconds"] == 0.0 and ex["dispatch_seconds"] >= 0.0
    assert capfd.readouterr().out.startswith(
        "Forward flux (CPU): 200000 photons, grid 4x4, 2 bands, max_bounces_record=0, ")
    assert list(trace_cpu.simulate_flux_cpu(g03, 4, 4, 1000, 2)) == ["downwelling", "upwelling", "_execution"]


def test_flux_of_a_uniform_sky(trace_cpu):
    scene = ground(trace_cpu, 0.3, sky=(20.0, 10.0))
    r = trace_cpu.simulate_flux_cpu(scene, 4, 4, PHOTONS, 2, prob_sun=0.0, decompose=True)
    # Irradiance of a uniform sky is pi L; 1e-3 covers float32 accumulation.
    np.testing.assert_allclose(r["downwelling"].sum(axis=(0, 1)), [math.pi * 20 * 100, math.pi * 10 * 100], rtol=1e-3)
    np.testing.assert_array_equal(r["downwelling_diffuse"], r["downwelling"])
    assert not r["downwelling_direct"].any()


def test_flux_max_bounces_records_only_the_first_hit(trace_cpu):
    # A white ground reflects everything: with one recorded interaction per
    # photon downwelling is the sun's power and upwelling the escape only.
    scene = ground(trace_cpu, 1.0)
    r = trace_cpu.simulate_flux_cpu(scene, 4, 4, 20000, 2, max_bounces=1)
    np.testing.assert_allclose(r["downwelling"].sum(axis=(0, 1)), INCIDENT, rtol=1e-5)
    np.testing.assert_allclose(r["upwelling"].sum(axis=(0, 1)), INCIDENT, rtol=1e-5)


def test_flux_without_a_sky_ignores_the_sun_share(trace_cpu, g03):
    r = trace_cpu.simulate_flux_cpu(g03, 4, 4, 20000, 2, prob_sun=0.5)
    np.testing.assert_allclose(r["downwelling"].sum(axis=(0, 1)), INCIDENT, rtol=1e-5)


@pytest.mark.parametrize("media, threads", [(False, 2), (True, 1)], ids=["mesh", "turbid"])
def test_flux_tallies_of_a_huge_grid_take_fewer_threads(trace_cpu, monkeypatch, capfd, media, threads):
    # Each thread's row holds every whole-grid tally of the run, and the rows
    # together stay within 256 MiB: two grids (down, up) of 4,004,450 values
    # fit twice, the five of a scene with media (three more) once.
    scene = vegetation_box(trace_cpu) if media else ground(trace_cpu, 0.3)
    monkeypatch.setenv("OMP_NUM_THREADS", "2")
    r = trace_cpu.simulate_flux_cpu(scene, 1415, 1415, 1000, 2)
    assert r["downwelling"].shape == (1415, 1415, 2)
    assert capfd.readouterr().out.rstrip().endswith(f", {threads} threads")


@pytest.mark.parametrize("args, error, message", [
    ((0, 4, 10, 2), ValueError, "irradiance-map grid dimensions and band count must be positive"),
    ((4, 4, 10, 0), ValueError, "irradiance-map grid dimensions and band count must be positive"),
    ((50000, 50000, 10, 1), OverflowError, "irradiance-map grid element count exceeds signed device index range"),
    ((4, 4, 0, 2), ValueError, "Embree flux photon count must be positive"),
    ((4, 4, 10, 1), ValueError, "num_bands must equal the scene's band count"),
])
def test_flux_argument_errors(trace_cpu, g03, args, error, message):
    with pytest.raises(error) as info:
        trace_cpu.simulate_flux_cpu(g03, *args)
    assert str(info.value) == message


@pytest.mark.parametrize("kw, message", [
    (dict(max_depth=0), "max_depth must be positive"),
    (dict(max_depth=-1), "max_depth must be positive"),
    (dict(rr_depth=-1), "rr_depth must not be negative"),
    (dict(max_bounces=-1), "max_bounces must not be negative (0: no limit)"),
])
def test_flux_depth_errors(trace_cpu, g03, kw, message):
    with pytest.raises(ValueError) as info:
        trace_cpu.simulate_flux_cpu(g03, 4, 4, 10, 2, **kw)
    assert str(info.value) == message


def test_flux_max_bounces_0_records_every_interaction(trace_cpu):
    # A photon has at most max_depth interactions: a limit of max_depth
    # records them all, as 0 does, and a limit of 1 fewer.
    scene = leaf_canopy(trace_cpu, 200, leaf_size=1.0, size=8)
    down = {b: trace_cpu.simulate_flux_cpu(scene, 2, 2, 20000, 2, max_bounces=b, max_depth=6)["downwelling"]
            for b in (0, 6, 1)}
    # Only the order of the per-worker 64-bit sums may differ: float32 rounding.
    np.testing.assert_allclose(down[0], down[6], rtol=1e-6)
    assert down[1].sum() < 0.99 * down[0].sum()


# ORVIK_MAX_DEPTH replaces a depth the caller may give; it does not make a
# refused one acceptable.
@pytest.mark.parametrize("run, echo", [
    (lambda t, s: t.simulate_flux_cpu(s, 4, 4, 0, 2), "[CPU flux] ORVIK_MAX_DEPTH=7\n"),
    (lambda t, s: t.simulate_flux_cpu(s, 4, 4, 10, 2, max_depth=0), "[CPU flux] ORVIK_MAX_DEPTH=7\n"),
    (lambda t, s: forward(t, s, num_photons=10, max_depth=-1), "[CPU fwd] ORVIK_MAX_DEPTH=7\n"),
], ids=["flux photons", "flux depth", "forward depth"])
def test_refusals_come_before_the_depth_echo(trace_cpu, g03, monkeypatch, capfd, run, echo):
    monkeypatch.setenv("ORVIK_MAX_DEPTH", "7")
    with pytest.raises(ValueError):
        run(trace_cpu, g03)
    assert capfd.readouterr().out == ""
    trace_cpu.simulate_flux_cpu(g03, 4, 4, 10, 2)
    forward(trace_cpu, g03, num_photons=10)
    assert echo in capfd.readouterr().out


def test_forward_extent_comes_from_the_sensor_when_the_tile_is_incomplete(trace_cpu):
    # Tile (0, 5) switches repetition off: the grid covers the sensor's 10 x 10
    # window and photons enter through the top of the scene box.
    scene = ground(trace_cpu, 0.3, repetitive=False, build=False)
    scene.set_repetitive(100, 0.0, 5.0)
    scene.build()
    r = forward(trace_cpu, scene, nx=2, ny=2)
    # Sun photons start 0.1 above the box top, up-sun of the point where they
    # cross it, so every one of them reaches the ground: float sums only.
    np.testing.assert_allclose(r["grid"].sum(axis=(0, 1, 2)), 0.7 * INCIDENT, rtol=1e-5)
    # 50,000 expected photons per cell: 3 binomial sigma is about 1.2 %.
    np.testing.assert_allclose(r["grid"][0, :, :, 0], np.full((2, 2), 0.7 * INCIDENT[0] / 4), rtol=0.015)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity control")
@pytest.mark.parametrize("media", [False, True], ids=["mesh", "turbid"])
@pytest.mark.parametrize("tracer", ["forward", "flux"])
def test_one_thread_and_all_threads_agree(trace_cpu, every_cpu, monkeypatch, tracer, media):
    # The tracers take one worker per CPU the process may use, or
    # OMP_NUM_THREADS. A scene with a sky and a second bounce surface makes
    # photons differ, so a photon traced with another photon's stream would
    # show, and so would tallies summed in the order the workers finished.
    scene = vegetation_box(trace_cpu) if media else ground(trace_cpu, 0.5, sky=(20.0, 10.0))

    def run():
        if tracer == "forward":
            r = forward(trace_cpu, scene, num_photons=50000, prob_sun=0.6, brf_directions=BRF_DIRECTIONS,
                        num_brf_dirs=2)
            return np.concatenate([r["grid"].ravel(), r["leaf"].ravel(), r["brf"].ravel(), r["albedo"]])
        r = trace_cpu.simulate_flux_cpu(scene, 4, 4, 50000, 2, prob_sun=0.6, decompose=True)
        return np.concatenate([r[k].ravel() for k in ("downwelling", "upwelling", "downwelling_direct")])

    cpus = os.sched_getaffinity(0)
    runs = {"every CPU": run()}
    for threads in ("3", "8"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        runs[f"{threads} threads"] = run()
    monkeypatch.delenv("OMP_NUM_THREADS")
    try:
        os.sched_setaffinity(0, {min(cpus)})
        runs["one CPU"] = run()
    finally:
        os.sched_setaffinity(0, cpus)
    # Row i mod n of n adds photon i of a chunk, in photon order, and the
    # row count follows the thread count: only the order of the rows' 64-bit
    # sums depends on it, which leaves these sums' float32 bits alone.
    for name, result in runs.items():
        np.testing.assert_array_equal(result, runs["every CPU"], err_msg=name)


def test_forward_reads_strided_and_float64_heights(trace_cpu, g03):
    # A reversed float64 view: converted and read in index order, (-1, 3).
    heights = np.array([3.0, 1.0, -1.0])[::-2]
    r = forward(trace_cpu, g03, num_photons=1000, layer_heights=heights)
    assert r["grid"].shape == (1, 5, 5, 2) and r["grid"].any()


@pytest.mark.slow
def test_flux_turbid_closure_and_beer_lambert(trace_cpu):
    r = trace_cpu.simulate_flux_cpu(vegetation_box(trace_cpu), 2, 2, 1000000, 2, decompose=True)
    assert list(r) == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse", "grid", "leaf",
                       "terrain", "escaped", "incident", "grid_direct", "grid_diffuse", "_execution"]
    incident = np.array(SUN) * TILE_AREA
    np.testing.assert_allclose(r["incident"], incident, rtol=1e-5)
    grid = r["grid"].sum(axis=(0, 1))
    np.testing.assert_allclose(grid + r["terrain"] + r["escaped"], incident, rtol=1e-5)
    # Spherical leaves: the ground receives exp(-1/2) of the sun (3 binomial
    # sigma of 10^6 photons: 0.0015).
    np.testing.assert_allclose(r["terrain"] / incident, math.exp(-0.5), atol=0.0015)
    # Rows: 2 ground and 12 box triangles absorb nothing, the medium row holds the grid.
    assert r["leaf"].shape == (15, 2) and not r["leaf"][:14].any()
    np.testing.assert_allclose(r["leaf"][14], grid, rtol=1e-5)
    np.testing.assert_array_equal(r["grid_direct"], r["grid"])
    # Every photon has one interaction (leaf or black ground) and is absorbed there.
    np.testing.assert_allclose(r["downwelling"].sum(axis=(0, 1)), incident, rtol=1e-5)
    assert not r["upwelling"].any() and not r["escaped"].any()


@pytest.mark.slow
def test_forward_turbid_closure_and_beer_lambert(trace_cpu):
    r = forward(trace_cpu, vegetation_box(trace_cpu), nx=2, ny=2, layer_heights=[0, 2], num_photons=1000000,
                terrain_instance_id=0)
    assert list(r) == ["grid", "leaf", "terrain", "escaped", "incident", "grid_direct", "grid_diffuse", "_execution"]
    np.testing.assert_allclose(r["incident"], np.array(SUN) * TILE_AREA, rtol=1e-5)
    assert r["_execution"]["field_program_key"] == "embree:optical_surface:turbid:constant:2500:v1"
    # Rows: 2 ground triangles, 12 box triangles, then the medium.
    assert r["leaf"].shape == (15, 2) and not r["leaf"][:14].any()
    media = r["leaf"][14]
    np.testing.assert_allclose(media + r["terrain"] + r["escaped"], r["incident"], rtol=1e-5)
    # Spherical leaves project G = 1/2, so the ground sees exp(-G LAD h) of
    # the sun; 3 binomial sigma of 10^6 photons is 0.0015.
    np.testing.assert_allclose(r["terrain"] / r["incident"], math.exp(-0.5), atol=0.0015)
    np.testing.assert_allclose(r["grid"].sum(axis=(0, 1, 2)), media, rtol=1e-5)
    np.testing.assert_array_equal(r["grid_direct"], r["grid"])
    assert not r["grid_diffuse"].any()
    assert not forward(trace_cpu, vegetation_box(trace_cpu), num_photons=1000, per_leaf=False).get("leaf")


def test_forward_turbid_counts_the_incident_power_at_emission(trace_cpu):
    r = forward(trace_cpu, vegetation_box(trace_cpu), num_photons=1000, max_depth=1, terrain_instance_id=0)
    np.testing.assert_allclose(r["incident"], np.array(SUN) * TILE_AREA, rtol=1e-5)


# A photon entering a ninth nested region (the stack holds eight) was once
# dropped without a word, biasing every tally; now the run raises.
@pytest.mark.parametrize("run", [
    lambda t, s: t.simulate_flux_cpu(s, 2, 2, 400, 1),
    lambda t, s: t.simulate_forward_cpu(s, 2, 2, np.float32([-1, 12]), 400, 1),
], ids=["flux", "forward"])
def test_a_photon_past_the_region_capacity_raises(trace_cpu, run):
    from scenes import nested_boxes
    with pytest.raises(RuntimeError, match=r"^native transport aborted; active region capacity \(8 regions\) "
                                           r"exceeded$"):
        run(trace_cpu, nested_boxes(trace_cpu, 9))
    # Eight fit: the power the photons bring in is all accounted for.
    r = run(trace_cpu, nested_boxes(trace_cpu, 8))
    np.testing.assert_allclose(r["grid"].sum() + r["escaped"].sum(), r["incident"].sum(), rtol=1e-5)
