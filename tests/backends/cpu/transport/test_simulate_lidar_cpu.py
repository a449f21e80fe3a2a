"""simulate_lidar_cpu: point clouds and waveforms over a flat ground."""

import os

import numpy as np
import pytest

from scenes import add_mesh, box, quad, requirements
from surface_tables import signature_line

# A constant optical-surface record of a mesh scene of registered Surfaces.
REQUIREMENTS = requirements()
C = 299792458.0
# rho / pi x E x A / R^2 for rho 0.5, E 1, A 0.1 (single precision), R 10 m.
GROUND_INTENSITY = 0.5 / np.pi * 0.1 / 100.0


def ground_scene(trace_cpu, *, rho=0.5, model="surface.lambertian", height=0.0, requirements=True):
    """A 400 x 400 m quad at z = height, centred on the origin, of one Surface."""
    scene = trace_cpu.EmbreeSceneManager()
    scene.set_num_bands(1)
    if model == "surface.water":
        # weight, slope variances u and v, orientation (degrees), refractive index
        scene.upload_spectral_params(np.array([0.5, 0.1, 0.1, 0.0, 1.33], np.float32))
    else:
        scene.upload_spectral_params(np.array([rho], np.float32))
    add_mesh(scene, quad(-200, -200, 200, 200, height))
    scene.add_material(14, 0, [], 0, model)
    if requirements:
        # The Property-model mask names the Surface model in use (water: bit 4).
        models = 0x10 if model == "surface.water" else 0x1
        scene.set_field_program_requirements(**{**REQUIREMENTS, "models": models})
    scene.build()
    return scene


def pulses(n=1, origin=(0.0, 0.0, 10.0), direction=(0.0, 0.0, -1.0)):
    o = np.tile(np.array(origin, np.float32), n)
    d = np.tile(np.array(direction, np.float32), n)
    return o, d, np.zeros(n, np.float64)


@pytest.fixture
def ground(trace_cpu):
    return ground_scene(trace_cpu)


def test_direct_mode_first_hit(trace_cpu, ground, capfd):
    o, d, t = pulses()
    r = trace_cpu.simulate_lidar_cpu(ground, o, d, t, 1, direct_mode=True)
    assert list(r) == ["waveform", "points", "num_bins", "num_returns", "_transient_timeline", "_execution"]
    assert r["points"].dtype == np.float32
    np.testing.assert_allclose(r["points"], [[0, 0, 0, GROUND_INTENSITY, 1, 1, 10, 0]], rtol=1e-5, atol=1e-6)
    assert r["num_returns"] == 1 and r["num_bins"] == 667
    # Direct mode records no waveform: an empty array, not undefined values.
    assert r["waveform"].shape == (0, 667, 1) and r["waveform"].dtype == np.float32
    e = r["_execution"]
    assert (e["backend"], e["workflow"], e["executor"], e["native"]) == (
        "embree", "lidar_point_cloud", "embree.cpu.lidar_point_cloud", True)
    assert e["field_program_profile"] == "constant" and e["pipeline_create_jit_seconds"] == 0.0
    assert e["dispatch_seconds"] >= 0.0
    out = capfd.readouterr().out
    assert out.startswith("LiDAR (CPU): 1 pulses, 1 beam samples, direct mode, ")
    assert out.endswith(" threads\n")



@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity control")
@pytest.mark.parametrize("variable,pinned", [("3", False), ("2,1", True), (None, True), (None, False)])
def test_workers_follow_omp_num_threads_else_the_affinity_mask(trace_cpu, ground, capfd, monkeypatch, variable,
                                                                pinned):
    # The kernel prints its worker count; a variable set wins over the mask,
    # as it does for the OpenMP loops the team stands in for.
    if variable is None:
        monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("OMP_NUM_THREADS", variable)
    cpus = os.sched_getaffinity(0)
    try:
        if pinned:
            os.sched_setaffinity(0, {min(cpus)})
        trace_cpu.simulate_lidar_cpu(ground, *pulses(), 1, direct_mode=True)
    finally:
        os.sched_setaffinity(0, cpus)
    expected = int(variable.split(",")[0]) if variable else 1 if pinned else len(cpus)
    assert capfd.readouterr().out.endswith(f" mode, {expected} threads\n")

def test_timeline_of_a_delayed_pulse(trace_cpu, ground):
    o, d, _ = pulses()
    tl = trace_cpu.simulate_lidar_cpu(ground, o, d, np.array([1.0]), 1, direct_mode=True)["_transient_timeline"]
    assert tl["num_returns"] == 1
    assert tl["min_emission_seconds"] == tl["max_emission_seconds"] == 1.0
    assert tl["min_arrival_seconds"] == pytest.approx(1.0 + 2 * 10 / C, abs=1e-15)
    assert tl["identity_xor"] != 0


def test_waveform_mode(trace_cpu, ground, capfd):
    o, d, t = pulses()
    r = trace_cpu.simulate_lidar_cpu(ground, o, d, t, 1)
    wf = r["waveform"]
    assert wf.shape == (1, 667, 1) and wf.dtype == np.float32
    # Convolution keeps the energy; the footprint's tilt (0.5 mrad) changes
    # range and incidence by parts in 1e7, far inside 1e-3.
    assert wf.sum() == pytest.approx(GROUND_INTENSITY, rel=1e-3)
    assert r["num_returns"] == 1
    row = r["points"][0]
    # The peak is the ground's bin, int(10 / 0.15) = 66, centred at 9.975 m.
    assert row[6] == pytest.approx(9.975, abs=1e-5)
    np.testing.assert_allclose(row[[0, 1, 2, 4, 5, 7]], [0, 0, 10 - 9.975, 1, 1, 0], atol=1e-5)
    assert row[3] == pytest.approx(wf[0, 66, 0])
    assert r["_execution"]["executor"] == "embree.cpu.lidar_waveform"
    assert r["_execution"]["workflow"] == "lidar_waveform"
    assert "1 pulses, 81 beam samples, waveform mode" in capfd.readouterr().out


@pytest.mark.parametrize("case", ["water", "upward", "beyond_max_range", "miss"])
def test_pulses_without_energy_or_row(trace_cpu, case):
    scene = ground_scene(trace_cpu, model="surface.water") if case == "water" else ground_scene(trace_cpu)
    direction = (0.0, 0.0, 1.0) if case == "upward" else (0.0, 0.0, -1.0)
    origin = (1000.0, 0.0, 10.0) if case == "miss" else (0.0, 0.0, 10.0)
    o, d, t = pulses(origin=origin, direction=direction)
    max_range = 5.0 if case == "beyond_max_range" else 100.0
    r = trace_cpu.simulate_lidar_cpu(scene, o, d, t, 1, max_range=max_range, direct_mode=True)
    if case == "water":
        # The water surface is hit but returns nothing.
        assert r["num_returns"] == 1 and r["points"][0, 3] == 0.0
    else:
        assert r["points"].shape == (0, 8) and r["num_returns"] == 0
        assert all(v == 0 for v in r["_transient_timeline"].values())
        w = trace_cpu.simulate_lidar_cpu(scene, o, d, t, 1, max_range=max_range)
        assert w["num_returns"] == 0 and not w["waveform"].any()


def test_rows_follow_pulse_order_and_do_not_depend_on_scheduling(trace_cpu, every_cpu, ground):
    # 1024 identical pulses (more than the worker count) must each give the
    # one-pulse row, with their own pulse index, in pulse order.
    one = trace_cpu.simulate_lidar_cpu(ground, *pulses(), 1, direct_mode=True)["points"]
    for direct in (True, False):
        single = trace_cpu.simulate_lidar_cpu(ground, *pulses(), 1, direct_mode=direct)["points"]
        many = trace_cpu.simulate_lidar_cpu(ground, *pulses(1024), 1024, direct_mode=direct)["points"]
        assert many.shape == (1024, 8)
        np.testing.assert_array_equal(many[:, 7], np.arange(1024))
        np.testing.assert_array_equal(many[:, :7], np.tile(single[0, :7], (1024, 1)))
    assert one.shape == (1, 8)
    # Two different pulses: a higher one first, then the reference; rows in
    # pulse order and identical across runs.
    o = np.array([5, 5, 20, 0, 0, 10], np.float32)
    d = np.array([0, 0, -1, 0, 0, -1], np.float32)
    runs = [trace_cpu.simulate_lidar_cpu(ground, o, d, np.zeros(2), 2, direct_mode=True)["points"] for _ in range(3)]
    np.testing.assert_array_equal(runs[0][:, 7], [0, 1])
    np.testing.assert_allclose(runs[0][:, 6], [20, 10])
    for other in runs[1:]:
        np.testing.assert_array_equal(other, runs[0])


def test_defaults_are_single_precision(trace_cpu):
    doc = signature_line(trace_cpu.simulate_lidar_cpu)
    for text in ("0.0005000000237487257", "0.10000000149011612", "0.15000000596046448", "9.99999993922529e-09"):
        assert text in doc


ARRAY_ERRORS = [
    ("origins_2d", "array has incorrect number of dimensions: 2; expected 1: pulse_origins must have shape"
                   " (3 * num_pulses,), got shape (2, 3)"),
    ("directions_2d", "array has incorrect number of dimensions: 2; expected 1: pulse_directions must have shape"
                      " (3 * num_pulses,), got shape (2, 3)"),
    ("short_origins", "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values:"
                      " pulse_origins has 5 values, num_pulses = 2"),
    ("short_directions", "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values:"
                         " pulse_directions has 5 values, num_pulses = 2"),
    ("short_times", "pulse_times must have num_pulses values: pulse_times has 1 values, num_pulses = 2"),
    ("long_times", "pulse_times must have num_pulses values: pulse_times has 3 values, num_pulses = 2"),
    ("no_pulses", "transient timeline requires a non-empty pulse timeline"),
    ("nan_time", "transient pulse emission times must be finite"),
]


@pytest.mark.parametrize("case,message", ARRAY_ERRORS)
def test_argument_errors(trace_cpu, ground, case, message):
    o, d, t = pulses(2)
    n = 2
    if case == "origins_2d":
        o = o.reshape(2, 3)
    elif case == "directions_2d":
        d = d.reshape(2, 3)
    elif case == "short_origins":
        o = o[:-1]
    elif case == "short_directions":
        d = d[:-1]
    elif case == "short_times":
        t = t[:-1]
    elif case == "long_times":
        t = np.zeros(3)
    elif case == "no_pulses":
        o, d, t, n = o[:0], d[:0], t[:0], 0
    elif case == "nan_time":
        t[1] = np.nan
    with pytest.raises(ValueError) as info:
        trace_cpu.simulate_lidar_cpu(ground, o, d, t, n)
    assert str(info.value) == message


@pytest.mark.parametrize("settings,message", [
    (dict(pulse_fwhm_ns=0.0), "LiDAR pulse_fwhm_ns must be positive and finite"),
    (dict(pulse_fwhm_ns=-4.0), "LiDAR pulse_fwhm_ns must be positive and finite"),
    (dict(range_resolution=0.0), "LiDAR range_resolution must be positive and finite"),
    (dict(range_resolution=-0.15), "LiDAR range_resolution must be positive and finite"),
    (dict(min_range=50.0, max_range=50.0), "LiDAR max_range must be greater than min_range"),
    (dict(min_range=50.0, max_range=10.0), "LiDAR max_range must be greater than min_range"),
    (dict(num_wavelengths=0), "LiDAR num_wavelengths must be positive"),
    (dict(beam_samples_per_dim=0), None),
])
def test_undefined_run_settings_are_refused(trace_cpu, ground, settings, message):
    with pytest.raises(ValueError) as info:
        trace_cpu.simulate_lidar_cpu(ground, *pulses(), 1, **settings)
    if message is not None:
        assert str(info.value) == message


def test_window_narrower_than_one_bin_has_one_bin(trace_cpu, ground):
    r = trace_cpu.simulate_lidar_cpu(ground, *pulses(), 1, min_range=9.9, max_range=10.0, direct_mode=True)
    assert r["num_bins"] == 1 and r["num_returns"] == 1


def test_requirements_are_needed(trace_cpu):
    scene = ground_scene(trace_cpu, requirements=False)
    with pytest.raises(RuntimeError) as info:
        trace_cpu.simulate_lidar_cpu(scene, *pulses(), 1)
    assert str(info.value) == ("Field program requirement mismatch: native scene has no compiler Field "
                               "requirements. No fallback was performed.")


def test_several_wavelengths_read_their_bands(trace_cpu):
    # Two bands of reflectance 0.5 and 0.25: the second wavelength returns half.
    scene = trace_cpu.EmbreeSceneManager()
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([0.5, 0.25], np.float32))
    add_mesh(scene, quad(-50, -50, 50, 50))
    scene.add_material(14, 0, [], 0, "surface.lambertian")
    scene.set_field_program_requirements(**REQUIREMENTS)
    scene.build()
    wf = trace_cpu.simulate_lidar_cpu(scene, *pulses(), 1, num_wavelengths=2)["waveform"]
    assert wf.shape == (1, 667, 2)
    assert wf[0, :, 1].sum() == pytest.approx(0.5 * wf[0, :, 0].sum(), rel=1e-5)


def canopy_scene(trace_cpu, with_canopy):
    """The rho = 0.5 ground, and optionally a 100 x 100 x 2 m box of spherical
    leaves (LAD 1, leaf reflectance 0.4) from z = 1 to z = 3."""
    scene = trace_cpu.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.5, 0.4], np.float32))
    add_mesh(scene, quad(-200, -200, 200, 200))
    scene.add_material(14, 0, [], 0, "surface.lambertian")
    requirements = dict(REQUIREMENTS)
    if with_canopy:
        add_mesh(scene, box((-50, -50, 1), (50, 50, 3)), material_id=1)
        scene.add_material(14, 1, [], 0, "surface.lambertian")
        scene.set_optical_turbid_media(np.array([1.0], np.float32), np.array([0], np.int32),
                                       np.array([1], np.int32), np.array([0.0], np.float32),
                                       np.array([-1, 0], np.int32))
        requirements["domains"] = 3  # surface and volume events
    scene.set_field_program_requirements(**requirements)
    scene.build()
    return scene


def test_canopy_volume_returns_and_ground_attenuation(trace_cpu):
    # A short pulse (0.5 ns: the kernel spans one bin each side) keeps the
    # canopy echo (ranges 7 to 9 m, bins 46 to 59) apart from the ground's
    # (10 m, bin 66).
    settings = dict(pulse_fwhm_ns=0.5, beam_samples_per_dim=4)
    bare = trace_cpu.simulate_lidar_cpu(canopy_scene(trace_cpu, False), *pulses(), 1, **settings)["waveform"][0, :, 0]
    wf = trace_cpu.simulate_lidar_cpu(canopy_scene(trace_cpu, True), *pulses(), 1, **settings)["waveform"][0, :, 0]
    assert (wf[47:60] > 0).all()
    assert not wf[:45].any() and not bare[:60].any()
    # One-way optical depth G LAD h = 0.5 x 1 x 2; the bins hold 13 x 0.15 m
    # = 1.95 m of canopy, so the ratio is exp(-0.975) = 0.377, within 5% of
    # exp(-1).
    ratio = wf[62:71].sum() / bare[62:71].sum()
    assert ratio == pytest.approx(np.exp(-0.5 * 1 * 2), rel=0.05)
    assert ratio == pytest.approx(np.exp(-0.975), rel=1e-3)


def test_pulse_starting_inside_the_canopy(trace_cpu):
    # From z = 2.5 the pulse is inside the box for its first 1.5 m (bins 0
    # to 9, whose centres lie below 1.5 m): those bins echo, and the ground
    # at 2.5 m (bin 16) sees tau = 0.5 x 10 x 0.15 = 0.75.
    settings = dict(pulse_fwhm_ns=0.5, beam_samples_per_dim=4)
    o, d, t = pulses(origin=(0.0, 0.0, 2.5))
    bare = trace_cpu.simulate_lidar_cpu(canopy_scene(trace_cpu, False), o, d, t, 1, **settings)["waveform"][0, :, 0]
    wf = trace_cpu.simulate_lidar_cpu(canopy_scene(trace_cpu, True), o, d, t, 1, **settings)["waveform"][0, :, 0]
    assert (wf[:10] > 0).all()
    assert wf[14:19].sum() / bare[14:19].sum() == pytest.approx(np.exp(-0.75), rel=1e-3)
