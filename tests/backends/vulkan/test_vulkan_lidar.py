"""VulkanSceneManager.simulate_lidar: point clouds and waveforms on the
device, against the CPU module's simulate_lidar_cpu."""


import numpy as np
import pytest
from backend_modules import import_backend, vulkan_program_digest
from refusals import assert_refusal
from scenes import LAMBERTIAN, add_mesh, box, new_scene, quad, requirements

C = 299792458.0
# rho / pi x E x A / R^2 for rho 0.5, E 1, A 0.1 (single precision), R 10 m.
GROUND_INTENSITY = 0.5 / np.pi * 0.1 / 100.0
KEYS = ["waveform", "points", "num_bins", "num_returns", "_transient_timeline", "_execution"]


def ground_scene(module, *, rho=0.5, wavelengths=(905.0,), record=None, medium=False, canopy=0):
    """A 400 x 400 m Lambertian quad of reflectance rho at z = 0 (one band);
    with medium, a box of spherical leaves over it; with canopy, that many
    random leaf triangles of reflectance 0.3 between 1 and 4 m."""
    scene = new_scene(module)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([rho, 0.3], np.float32))
    if wavelengths is not None:
        scene.set_thermal_mode(False, list(wavelengths))
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    add_mesh(scene, quad(-200, -200, 200, 200), normals=True)
    if canopy:
        leaf = scene.add_material(LAMBERTIAN, 1, [], 0, "surface.lambertian")
        rng = np.random.default_rng(5)
        centres = rng.uniform((-3, -3, 1), (3, 3, 4), (canopy, 3))
        corners = rng.normal(size=(canopy, 3, 3))
        corners *= 0.3 / np.linalg.norm(corners, axis=2, keepdims=True)
        v = (centres[:, None, :] + corners).reshape(-1, 3).astype(np.float32)
        add_mesh(scene, (v, np.arange(3 * canopy, dtype=np.int32).reshape(-1, 3)), material_id=leaf, normals=True)
    if medium:
        box_material = scene.add_material(LAMBERTIAN, 1, [], 0, "surface.lambertian")
        add_mesh(scene, box((-5, -5, 1), (5, 5, 3)), material_id=box_material)
        materials = [-1] * box_material + [0]
        scene.set_optical_turbid_media([1.0], [0], [1], [0.1], materials)
    scene.set_field_program_requirements(**(record or requirements(domains=3 if medium else 1)))
    scene.build()
    return scene


def pulses(n=1, origin=(0.0, 0.0, 10.0), direction=(0.0, 0.0, -1.0), time=0.0):
    o = np.tile(np.array(origin, np.float32), n)
    d = np.tile(np.array(direction, np.float32), n)
    return o, d, np.full(n, time, np.float64)


@pytest.fixture(scope="module")
def ground(trace_vk, _missing_device_reason):
    if _missing_device_reason:
        pytest.skip(_missing_device_reason)
    return ground_scene(trace_vk)


def test_direct_mode_first_hit(ground, vulkan_device):
    r = ground.simulate_lidar(*pulses(), 1, direct_mode=True)
    assert list(r) == KEYS
    np.testing.assert_allclose(r["points"], [[0, 0, 0, GROUND_INTENSITY, 1, 1, 10, 0]], rtol=1e-5, atol=1e-6)
    assert r["num_returns"] == 1 and r["num_bins"] == 667
    # Direct mode records no waveform: an empty array, not undefined values.
    assert r["waveform"].shape == (0, 667, 1) and r["waveform"].dtype == np.float32
    e = r["_execution"]
    assert (e["backend"], e["workflow"], e["executor"], e["native"]) == (
        "vulkan", "lidar_point_cloud", "vulkan.ray_query.lidar_point_cloud", True)
    assert e["field_program_profile"] == "constant"
    assert e["field_program_source_sha256"] == vulkan_program_digest("time_resolved_active_direct_constant.spv")
    assert e["pipeline_create_jit_seconds"] >= 0.0 and e["dispatch_seconds"] >= 0.0


def test_waveform_mode(trace_vk, ground, vulkan_device):
    r = ground.simulate_lidar(*pulses(), 1)
    wf = r["waveform"]
    assert wf.shape == (1, 667, 1) and wf.dtype == np.float32
    assert wf.sum() == pytest.approx(GROUND_INTENSITY, rel=1e-3)
    assert r["num_returns"] == 1
    row = r["points"][0]
    # The peak is the ground's bin, int(10 / 0.15) = 66, centred at 9.975 m.
    assert row[6] == pytest.approx(9.975, abs=1e-5)
    np.testing.assert_allclose(row[[0, 1, 2, 4, 5, 7]], [0, 0, 10 - 9.975, 1, 1, 0], atol=1e-5)
    assert row[3] == pytest.approx(wf[0, 66, 0])
    e = r["_execution"]
    assert (e["workflow"], e["executor"]) == ("lidar_waveform", "vulkan.ray_query.lidar_waveform")
    assert e["field_program_source_sha256"] == vulkan_program_digest("time_resolved_active_constant.spv")


def test_timeline_of_a_delayed_pulse(ground, vulkan_device):
    tl = ground.simulate_lidar(*pulses(time=1.0), 1, direct_mode=True)["_transient_timeline"]
    assert tl["num_returns"] == 1
    assert tl["min_emission_seconds"] == tl["max_emission_seconds"] == 1.0
    assert tl["min_arrival_seconds"] == pytest.approx(1.0 + 2 * 10 / C, abs=1e-15)


def test_range_window_of_eleven_bins(ground, vulkan_device):
    r = ground.simulate_lidar(*pulses(), 1, min_range=0.0, max_range=2.5, range_resolution=0.25)
    assert r["num_bins"] == 11 and r["waveform"].shape == (1, 11, 1)
    # The ground lies beyond the window.
    assert r["num_returns"] == 0 and not r["waveform"].any()


@pytest.mark.parametrize("arguments, error, message, detail", [
    (dict(pulse_origins=np.zeros(2, np.float32)), ValueError,
     "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values",
     "pulse_origins has 2 values, num_pulses = 1"),
    (dict(pulse_directions=np.zeros((1, 3), np.float32)), ValueError,
     "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values",
     "pulse_directions is not one-dimensional, num_pulses = 1"),
    (dict(pulse_times=np.zeros(2)), ValueError, "pulse_times must have num_pulses values",
     "pulse_times has 2 values, num_pulses = 1"),
    (dict(pulse_origins=np.zeros(0, np.float32), pulse_directions=np.zeros(0, np.float32),
          pulse_times=np.zeros(0), num_pulses=0), ValueError, "Vulkan LiDAR num_pulses must be positive", ""),
    (dict(pulse_times=np.array([np.inf])), ValueError, "transient pulse emission times must be finite", ""),
    (dict(num_wavelengths=0), ValueError, "Vulkan LiDAR num_wavelengths must be positive", ""),
    (dict(range_resolution=0.0), ValueError, "Vulkan LiDAR range_resolution must be positive", ""),
    (dict(min_range=5.0, max_range=5.0), ValueError, "Vulkan LiDAR max_range must exceed min_range", ""),
    (dict(max_range=np.inf), ValueError, "LiDAR min_range and max_range must be finite", ""),
    (dict(pulse_fwhm_ns=0.0), ValueError, "LiDAR pulse_fwhm_ns must be positive and finite", ""),
    (dict(pulse_fwhm_ns=-4.0), ValueError, "LiDAR pulse_fwhm_ns must be positive and finite", ""),
    (dict(num_wavelengths=2), ValueError, "Vulkan LiDAR requires one physical wavelength per band", ""),
])
def test_refusals(ground, vulkan_device, arguments, error, message, detail):
    o, d, t = pulses()
    call = dict(pulse_origins=o, pulse_directions=d, pulse_times=t, num_pulses=1)
    call.update(arguments)
    with pytest.raises(error) as raised:
        ground.simulate_lidar(**call)
    assert_refusal(raised.value, message, detail)


@pytest.mark.parametrize("scene_changes, message", [
    (dict(wavelengths=None), "Vulkan LiDAR requires one physical wavelength per band"),
    # The scene's own record is checked before the program's coverage.
    (dict(record=requirements(profile="state")),
     "Field program requirement mismatch: compiler and native minimum profiles differ. No fallback was performed."),
])
def test_scene_refusals(trace_vk, vulkan_device, scene_changes, message):
    try:
        scene = ground_scene(trace_vk, **scene_changes)
    except RuntimeError as refused:  # a record the scene itself refuses never reaches the run
        pytest.skip(str(refused))
    with pytest.raises((ValueError, RuntimeError)) as raised:
        scene.simulate_lidar(*pulses(), 1, direct_mode=True)
    assert str(raised.value) == message


def test_unbuilt_scene_is_refused(trace_vk, vulkan_device):
    scene = new_scene(trace_vk)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before LiDAR simulation$"):
        scene.simulate_lidar(*pulses(), 1)


def test_direct_mode_over_a_turbid_medium_runs_the_general_program(trace_vk, vulkan_device):
    scene = ground_scene(trace_vk, medium=True)
    r = scene.simulate_lidar(*pulses(), 1, direct_mode=True)
    e = r["_execution"]
    assert e["field_program_source_sha256"] == vulkan_program_digest("time_resolved_active.spv")
    assert (e["workflow"], e["executor"]) == ("lidar_point_cloud", "vulkan.ray_query.lidar_point_cloud")
    assert e["field_program_profile"] == "reconstructed"
    # The pulse axis meets the top of the box first (the CPU does alike).
    cpu = import_backend("_trace_cpu")
    host = cpu.simulate_lidar_cpu(ground_scene(cpu, medium=True), *pulses(), 1, direct_mode=True)
    np.testing.assert_allclose(r["points"], host["points"], rtol=1e-5, atol=1e-6)


def test_pulse_order_does_not_depend_on_scheduling(ground, vulkan_device):
    # Records reach the device's return table in the order invocations
    # finish; the points come back in pulse order all the same.
    for direct in (True, False):
        single = ground.simulate_lidar(*pulses(), 1, direct_mode=direct, beam_samples_per_dim=2)["points"]
        many = ground.simulate_lidar(*pulses(300), 300, direct_mode=direct, beam_samples_per_dim=2)["points"]
        assert many.shape == (300, 8)
        np.testing.assert_array_equal(many[:, 7], np.arange(300))
        np.testing.assert_array_equal(many[:, :7], np.tile(single[0, :7], (300, 1)))


def test_a_waveform_in_passes_is_the_waveform_of_one_pass(trace_vk, vulkan_device):
    # The 7,845 sub-rays of a grid of 100 run in two passes when 40 pulses
    # share them (6,553 sub-rays of each pulse a pass) and in one for a lone
    # pulse; either way a pulse's sums run in footprint order.
    o, d, t = survey(40)
    scene = ground_scene(trace_vk, canopy=200)
    together = scene.simulate_lidar(o, d, t, 40, beam_samples_per_dim=100)["waveform"]
    alone = [scene.simulate_lidar(o[3 * k:3 * k + 3], d[3 * k:3 * k + 3], t[k:k + 1], 1,
                                  beam_samples_per_dim=100)["waveform"][0] for k in (0, 17, 39)]
    np.testing.assert_array_equal(together[[0, 17, 39]], alone)


def survey(n, seed=11):
    """n pulses from 10 to 12 m up over the canopy, tilted up to 20 degrees."""
    rng = np.random.default_rng(seed)
    o = np.column_stack([rng.uniform(-3, 3, n), rng.uniform(-3, 3, n), rng.uniform(10, 12, n)]).astype(np.float32)
    tilt = rng.uniform(-0.35, 0.35, (n, 2))
    d = np.column_stack([tilt, -np.ones(n)])
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    return o.ravel(), d.astype(np.float32).ravel(), np.linspace(0, 1e-3, n)


# A waveform's sub-rays are traced 64 at a time: 21 make one round, 97 (a
# grid of 10) two, the second one partly filled.
@pytest.mark.parametrize("direct, grid", [(True, 4), (False, 4), (False, 10)],
                         ids=["direct", "waveform", "waveform_two_rounds"])
def test_agreement_with_the_cpu_over_a_canopy(trace_vk, vulkan_device, direct, grid):
    n = 500 if direct else 40
    o, d, t = survey(n)
    cpu = import_backend("_trace_cpu")
    kwargs = dict(direct_mode=direct, beam_samples_per_dim=grid)
    device = ground_scene(trace_vk, canopy=200).simulate_lidar(o, d, t, n, **kwargs)
    host = cpu.simulate_lidar_cpu(ground_scene(cpu, canopy=200), o, d, t, n, **kwargs)
    assert device["num_returns"] == host["num_returns"] > 0
    # Hit points are formed from 12 m away: a distance one ulp apart moves
    # them by about 1e-6 m.
    np.testing.assert_allclose(device["points"], host["points"], rtol=1e-5, atol=1e-5)
    if not direct:
        np.testing.assert_allclose(device["waveform"], host["waveform"], rtol=1e-5, atol=1e-9)


def test_waveform_through_a_spherical_leaf_box(trace_vk, vulkan_device):
    # LAD 1 of spherical leaves (G = 1/2) from 1 to 3 m over the ground: the
    # leaves echo from 7 to 9 m, and the ground's echo at 10 m comes back
    # through an optical depth of about 0.5 x 1 x 2.
    o, d, t = pulses(3, origin=(0.5, -0.25, 10.0))
    device = ground_scene(trace_vk, medium=True).simulate_lidar(o, d, t, 3)
    cpu = import_backend("_trace_cpu")
    host = cpu.simulate_lidar_cpu(ground_scene(cpu, medium=True), o, d, t, 3)
    assert device["_execution"]["field_program_source_sha256"] == vulkan_program_digest("time_resolved_active.spv")
    wf = device["waveform"]
    np.testing.assert_allclose(wf, host["waveform"], rtol=1e-4, atol=1e-12)
    np.testing.assert_allclose(device["points"], host["points"], rtol=1e-4, atol=1e-5)
    bare = ground_scene(trace_vk).simulate_lidar(o, d, t, 3)["waveform"]
    # Bins 66 to 72 hold the ground's echo alone: the leaves' end at bin 59
    # and the pulse spreads six bins either way.
    ground = slice(66, 73)
    assert wf[:, ground].sum() / bare[:, ground].sum() == pytest.approx(np.exp(-0.5 * 1.0 * 2.0), rel=0.05)
    assert wf[:, 45:60].sum() > 0 and not bare[:, 45:60].any()


def test_a_window_that_starts_inside_the_leaf_box_agrees_with_the_cpu(trace_vk, vulkan_device):
    # The window from 8 m leaves out the box's first metre, which still
    # dims the rest of its echoes and the ground's.
    o, d, t = pulses(3, origin=(0.5, -0.25, 10.0))
    device = ground_scene(trace_vk, medium=True).simulate_lidar(o, d, t, 3, min_range=8.0)
    cpu = import_backend("_trace_cpu")
    host = cpu.simulate_lidar_cpu(ground_scene(cpu, medium=True), o, d, t, 3, min_range=8.0)
    np.testing.assert_allclose(device["waveform"], host["waveform"], rtol=1e-4, atol=1e-12)
    np.testing.assert_allclose(device["points"], host["points"], rtol=1e-4, atol=1e-5)
    assert host["num_returns"] > 0
