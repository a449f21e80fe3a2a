"""simulate_cpu and simulate_brf_cpu on small analytic scenes."""

import math
import threading

import numpy as np
import pytest

from orvik._runtime.backends.interfaces import BackendFeatureUnavailableError

from scenes import IDENTITY_SHA256 as IDENT
from scenes import SUN, SUN_ZENITH_DEG, add_mesh, black_body_ground, down_camera, planck_nm, quad, requirements
from scenes import expected_ground_radiance as expected_radiance
from scenes import lambertian_ground as ground_scene

REQUIREMENTS = requirements()
CPU_SOURCE = "522bbda4b3e8b04fbc4c1070f56191d00c7a1350855c4b02ad27fd2ee1287669"

SUN_ZENITH = math.radians(SUN_ZENITH_DEG)
OUTPUTS = ("radiance", "standard_error", "event_aov", "scattering_order")


@pytest.fixture(autouse=True)
def no_depth_override(monkeypatch):
    monkeypatch.delenv("ORVIK_MAX_DEPTH", raising=False)


def test_requirements_are_needed(trace_cpu):
    scene = ground_scene(trace_cpu, 0.3, record=False)
    with pytest.raises(RuntimeError) as info:
        trace_cpu.simulate_cpu(scene, spp=1)
    assert str(info.value) == ("Field program requirement mismatch: native scene has no compiler Field "
                               "requirements. No fallback was performed.")


def test_lambertian_plane_matches_the_closed_form(trace_cpu):
    # The cosine-weighted sampler makes every sample of a one-bounce path of
    # a uniform sky exactly rho L, and the sun term is deterministic, so every
    # pixel equals the closed form to float rounding.
    # Depth 2: the sun at the first hit, the sky after one bounce.
    result = trace_cpu.simulate_cpu(ground_scene(trace_cpu, 0.3), spp=4, max_depth=2)
    image = result["payload"]
    assert image.shape == (8, 8, 2) and image.dtype == np.float32
    np.testing.assert_allclose(image.reshape(-1, 2), np.tile(expected_radiance(0.3), (64, 1)), rtol=1e-5)
    assert expected_radiance(0.3) == pytest.approx([88.699, 44.350], abs=1e-3)


def test_every_output_in_order_and_consistent(trace_cpu):
    scene = ground_scene(trace_cpu, 0.3)
    result = trace_cpu.simulate_cpu(scene, spp=4, outputs=OUTPUTS, max_output_order=1)
    assert list(result) == ["payload", "standard_error", "event_aov", "scattering_order", "_execution"]
    payload = result["payload"]
    aov = result["event_aov"]
    assert list(aov) == ["surface", "medium", "environment", "emission"]
    # Sums in float64 of float32 planes: equal to a few float32 ulps.
    np.testing.assert_allclose(sum(a.astype(np.float64) for a in aov.values()), payload, rtol=1e-5)
    assert not aov["medium"].any() and not aov["emission"].any()
    orders = result["scattering_order"]
    assert orders.shape == (3, 8, 8, 2)
    np.testing.assert_allclose(orders.astype(np.float64).sum(0), payload, rtol=1e-5)
    assert not orders[0].any(), "nothing reaches an orthographic camera looking down without a hit"


def test_one_pass_has_zero_standard_error(trace_cpu):
    result = trace_cpu.simulate_cpu(ground_scene(trace_cpu, 0.3), spp=1, outputs=["standard_error"])
    assert result["standard_error"].shape == (8, 8, 2)
    assert not result["standard_error"].any()


@pytest.mark.parametrize("outputs, order, message", [
    (["Radiance"], 0, "unknown optical output name: Radiance"),
    (["scattering_order"], -1, "max_output_order must be non-negative"),
])
def test_output_name_errors(trace_cpu, outputs, order, message):
    with pytest.raises(ValueError) as info:
        trace_cpu.simulate_cpu(ground_scene(trace_cpu, 0.3), spp=1, outputs=outputs, max_output_order=order)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs, error, message", [
    ({"spp": 0}, ValueError, "spp must be positive"),
    ({"spp": -5}, ValueError, "spp must be positive"),
    ({"max_depth": 0}, ValueError, "max_depth must be positive"),
])
def test_counts_must_be_positive(trace_cpu, kwargs, error, message):
    with pytest.raises(error) as info:
        trace_cpu.simulate_cpu(ground_scene(trace_cpu, 0.3), **kwargs)
    assert str(info.value) == message


# (type, width, height, ortho_w, ortho_h, fov): the sensors whose image has no
# pixels or whose rays start on one point or line; the extent counts only for
# the camera models that read it.
SENSOR_REFUSALS = [
    ((0, 0, 4, 8.0, 8.0, 60.0), "sensor image size must be positive, got 0 x 4"),
    ((1, 4, 0, 0.0, 0.0, 60.0), "sensor image size must be positive, got 4 x 0"),
    ((0, 4, 4, 0.0, 8.0, 60.0), "orthographic sensor extent must be positive"),
    ((0, 4, 4, 8.0, -1.0, 60.0), "orthographic sensor extent must be positive"),
    ((3, 4, 4, 8.0, 0.0, 40.0), "orthographic sensor extent must be positive"),
]


@pytest.mark.parametrize("sensor, message", SENSOR_REFUSALS, ids=[str(s) for s, _ in SENSOR_REFUSALS])
def test_sensors_without_an_image_are_refused(trace_cpu, sensor, message):
    scene = ground_scene(trace_cpu, 0.3, size=4)
    kind, width, height, ortho_w, ortho_h, fov = sensor
    scene.set_sensor(kind, width, height, ortho_w, ortho_h, down_camera(), fov)
    with pytest.raises(ValueError) as info:
        trace_cpu.simulate_cpu(scene, spp=1, max_depth=1)
    assert str(info.value) == message
    scene.set_sensor(0, 4, 4, 8.0, 8.0, down_camera())
    assert trace_cpu.simulate_cpu(scene, spp=1, max_depth=1)["payload"].all()


@pytest.mark.parametrize("kind, ortho_w, ortho_h, fov", [(1, 0.0, 0.0, 40.0), (3, 0.0, 10.0, 40.0),
                                                         (4, -1.0, 0.0, 120.0), (6, 0.0, 0.0, 20.0)],
                         ids=["perspective", "pushbroom", "fisheye", "radiometer"])
def test_cameras_that_read_no_extent_take_any(trace_cpu, kind, ortho_w, ortho_h, fov):
    scene = ground_scene(trace_cpu, 0.3, size=4)
    scene.set_sensor(kind, 4, 4, ortho_w, ortho_h, down_camera(z=20.0), fov)
    assert trace_cpu.simulate_cpu(scene, spp=1, max_depth=1)["payload"].any()


def test_an_unbuilt_scene_is_refused(trace_cpu):
    scene = ground_scene(trace_cpu, 0.3, build=False)
    with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
        trace_cpu.simulate_cpu(scene, spp=1)


def test_progress_reports_each_pass_on_the_calling_thread(trace_cpu):
    calls = []
    caller = threading.get_ident()
    trace_cpu.simulate_cpu(ground_scene(trace_cpu, 0.3), spp=3,
                           progress=lambda *args: calls.append((args, threading.get_ident())))
    assert [c[0][:2] for c in calls] == [(1, 3), (2, 3), (3, 3)]
    assert all(thread == caller for _, thread in calls)
    times = [c[0][2] for c in calls]
    assert all(isinstance(t, float) for t in times) and times == sorted(times)


def test_a_progress_exception_ends_the_run(trace_cpu):
    class Stop(Exception):
        pass

    def progress(done, total, ms):
        raise Stop(done)

    with pytest.raises(Stop) as info:
        trace_cpu.simulate_cpu(ground_scene(trace_cpu, 0.3), spp=40, progress=progress)
    assert info.value.args == (1,)


def test_runs_are_reproducible_whatever_the_thread_count(trace_cpu, every_cpu, monkeypatch):
    # A canopy-like scene needs several bounces: two stacked planes, the upper
    # one a diffuse transmitter with holes between its quads.
    scene = ground_scene(trace_cpu, 0.3, size=16, build=False)
    leaves = []
    for i in range(4):
        for j in range(4):
            x, y = 1 + 2.5 * i, 1 + 2.5 * j
            leaves += [[x, y, 1], [x + 1, y, 1], [x, y + 1, 1], [x + 1, y + 1, 1.2]]
    v = np.array(leaves, np.float32)
    idx = np.array([[4 * k, 4 * k + 1, 4 * k + 2] for k in range(16)] +
                   [[4 * k + 1, 4 * k + 3, 4 * k + 2] for k in range(16)], np.int32)
    add_mesh(scene, (v, idx))
    scene.build()
    first = trace_cpu.simulate_cpu(scene, spp=4, outputs=OUTPUTS, max_output_order=2)
    second = trace_cpu.simulate_cpu(scene, spp=4, outputs=OUTPUTS, max_output_order=2)
    for key in ("payload", "standard_error", "scattering_order"):
        assert np.array_equal(first[key], second[key]), key
    # Workers claim rows whoever is free; each pixel still sums its passes in
    # pass order, whatever the number of workers (here up to one per row).
    for threads in ("1", "3", "64"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        other = trace_cpu.simulate_cpu(scene, spp=4, outputs=OUTPUTS, max_output_order=2)
        for key in ("payload", "standard_error", "scattering_order"):
            assert np.array_equal(first[key], other[key]), (threads, key)


def test_execution_record(trace_cpu):
    record = trace_cpu.simulate_cpu(ground_scene(trace_cpu, 0.3), spp=2)["_execution"]
    assert record["backend"] == "embree"
    assert record["workflow"] == "optical_backward"
    assert record["executor"] == "embree.cpu.optical_backward"
    assert record["native"] is True
    assert record["field_program_profile"] == "constant"
    assert record["field_program_key"] == "embree:optical_surface:mesh:constant:2500:v1"
    assert record["field_program_requirements"] == IDENT
    assert record["field_program_source_sha256"] == CPU_SOURCE
    assert record["pipeline_create_jit_seconds"] == 0.0
    assert record["dispatch_seconds"] > 0.0


@pytest.mark.parametrize("value, echoed", [("3", True), ("0", False), ("-3", False), ("abc", False)])
def test_depth_override(trace_cpu, monkeypatch, capfd, value, echoed):
    scene = ground_scene(trace_cpu, 0.3)
    monkeypatch.setenv("ORVIK_MAX_DEPTH", value)
    trace_cpu.simulate_cpu(scene, spp=1)
    out = capfd.readouterr().out
    assert out == ("[CPU bwd] ORVIK_MAX_DEPTH=3\n" if echoed else "")


def test_depth_override_replaces_the_depth(trace_cpu, monkeypatch):
    scene = ground_scene(trace_cpu, 0.3)
    monkeypatch.setenv("ORVIK_MAX_DEPTH", "1")
    orders = trace_cpu.simulate_cpu(scene, spp=2, max_depth=8, outputs=["scattering_order"],
                                    max_output_order=3)["scattering_order"]
    assert not orders[2:].any(), "one bounce only"


# --- simulate_brf_cpu ------------------------------------------------------------------------

def test_brf_of_a_lambertian_ground(trace_cpu):
    """Sun only: the image of every direction is rho E cos(theta_s) / pi, and
    the BRF record is that mean radiance times the tile area and the view
    cosine, so brf / cos(view) is the same for every view and linear in rho."""
    dirs = np.array([0, 0, 1, 0.5, 0, 1, 0, -0.7, 0.7], np.float32)
    cosines = dirs.reshape(-1, 3)[:, 2] / np.linalg.norm(dirs.reshape(-1, 3), axis=1)
    per_view = []
    for rho in (0.2, 0.4):
        scene = ground_scene(trace_cpu, rho, sky=None)
        scene.set_repetitive(1, 10.0, 10.0)
        result = trace_cpu.simulate_brf_cpu(scene, dirs, 1, max_depth=1)
        assert list(result) == ["brf", "_execution"]
        brf = result["brf"]
        assert brf.shape == (3, 2)
        per_view.append(brf / cosines[:, None])
        expected = expected_radiance(rho, sky=None) * 100.0
        # 16 samples x 1024 pixels per view; a ray through the tile's very
        # border can land a float ulp outside the quad and see nothing, which
        # is 1/16384 = 6e-5 of the mean: hence 1e-4.
        np.testing.assert_allclose(per_view[-1], np.tile(expected, (3, 1)), rtol=1e-4)
    np.testing.assert_allclose(per_view[1], 2 * per_view[0], rtol=1e-4)
    record = result["_execution"]
    assert record["workflow"] == "optical_brf" and record["executor"] == "embree.cpu.optical_brf"
    assert "dispatch_seconds" not in record


@pytest.mark.parametrize("dirs, photons, depth, message", [
    (np.array([0, 0, 1, 0], np.float32), 1, 1, "directions must be a nonempty flat float3 array"),
    (np.zeros((1, 3), np.float32), 1, 1, "directions must be a nonempty flat float3 array"),
    (np.zeros(0, np.float32), 1, 1, "directions must be a nonempty flat float3 array"),
    (np.array([0, 0, 1], np.float32), 0, 1, "BRF photon count and maximum depth must be positive"),
    (np.array([0, 0, 1], np.float32), 1, -1, "BRF photon count and maximum depth must be positive"),
    (np.array([0, 0, 1, 1, 0, 0.0005], np.float32), 1, 1, "BRF observation directions must point upward"),
    (np.array([0, 0, 0], np.float32), 1, 1, "BRF observation directions must be nonzero"),
])
def test_brf_argument_errors_keep_the_sensor(trace_cpu, dirs, photons, depth, message):
    scene = ground_scene(trace_cpu, 0.3)
    probe = trace_cpu.simulate_cpu(scene, spp=1)["payload"]
    with pytest.raises(ValueError) as info:
        trace_cpu.simulate_brf_cpu(scene, dirs, photons, max_depth=depth)
    assert str(info.value) == message
    assert np.array_equal(trace_cpu.simulate_cpu(scene, spp=1)["payload"], probe), "sensor restored"


def test_brf_progress_per_direction(trace_cpu):
    calls = []
    scene = ground_scene(trace_cpu, 0.3)
    # Two directions and 2^20 photons: 512 samples per pixel of 1024 pixels each.
    trace_cpu.simulate_brf_cpu(scene, [0, 0, 1, 0, 0, 1], 1048576, max_depth=1,
                               progress=lambda *a: calls.append(a))
    assert [c[:2] for c in calls] == [(524288, 1048576), (1048576, 1048576)]


# --- emission modes ----------------------------------------------------------------------------

def test_thermal_emission_of_a_black_body(trace_cpu):
    scene = black_body_ground(trace_cpu)
    result = trace_cpu.simulate_cpu(scene, spp=2, max_depth=3, outputs=["event_aov"])
    # Emissivity 1 reflects nothing: every pixel is Planck's radiance, in float32.
    np.testing.assert_allclose(result["payload"], planck_nm(10000.0, 300.0), rtol=1e-5)
    np.testing.assert_array_equal(result["event_aov"]["emission"], result["payload"])
    # A per-primitive temperature wins over the material's.
    scene.set_primitive_temperatures(np.full(2, 310.0, np.float32))
    np.testing.assert_allclose(trace_cpu.simulate_cpu(scene, spp=2, max_depth=3)["payload"],
                               planck_nm(10000.0, 310.0), rtol=1e-5)


def test_sif_only_emission_of_the_hit_face(trace_cpu):
    scene = ground_scene(trace_cpu, 0.3, build=False)
    scene.set_sif_only_mode(True)
    # Band-major per face: the camera sees the normal face (2, 1), not the reverse one.
    scene.set_primitive_sif_spectra_sided(np.array([2, 2, 1, 1], np.float32), np.array([5, 5, 6, 6], np.float32), 2)
    scene.set_field_program_requirements(**{**REQUIREMENTS, "workflow": "sif"})
    scene.build()
    result = trace_cpu.simulate_cpu(scene, spp=2, max_depth=4, outputs=["event_aov"])
    # Neither the sun nor the sky shines in SIF-only mode.
    np.testing.assert_array_equal(result["payload"], np.broadcast_to(np.float32([2, 1]), (8, 8, 2)))
    np.testing.assert_array_equal(result["event_aov"]["emission"], result["payload"])
    record = result["_execution"]
    # The published SIF StateFields raise the constant profile to "state".
    assert record["field_program_profile"] == "state"
    assert record["field_program_key"] == "embree:sif:mesh:state:2500:v1"


def test_a_camera_looking_at_the_sun_sees_the_disk(trace_cpu):
    scene = ground_scene(trace_cpu, 0.3, build=False)
    # An orthographic camera 1 m above the ground looking along the sun
    # direction s: camera z is -s, x is +y, y = z x x.
    s = np.array([math.sin(SUN_ZENITH), 0.0, math.cos(SUN_ZENITH)])
    z = -s
    x = np.array([0.0, 1.0, 0.0])
    y = np.cross(z, x)
    cam = np.array([[x[0], y[0], z[0], 5], [x[1], y[1], z[1], 5], [x[2], y[2], z[2], 1], [0, 0, 0, 1]])
    scene.set_sensor(0, 2, 2, 0.01, 0.01, cam.ravel())
    scene.build()
    image = trace_cpu.simulate_cpu(scene, spp=2)["payload"]
    # The sun's irradiance spread over its disk of 6.794e-5 sr.
    np.testing.assert_allclose(image, np.broadcast_to(np.array(SUN) / 6.794e-5, (2, 2, 2)), rtol=1e-6)


def test_materials_without_a_registered_surface_model_reflect_nothing(trace_cpu):
    scene = ground_scene(trace_cpu, 0.3, build=False)
    scene.add_material(0, 0)  # a legacy Lambertian type, not a registered Surface
    add_mesh(scene, quad(0, 0, 10, 10, z=1.0), material_id=1)
    scene.build()
    with pytest.warns(UserWarning, match=r"scatter no light .*material 1 \(type 0"):
        assert not trace_cpu.simulate_cpu(scene, spp=2)["payload"].any()
