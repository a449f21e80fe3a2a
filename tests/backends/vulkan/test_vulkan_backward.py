"""VulkanSceneManager.simulate_backward: closed-form images, passes and
progress, the optional outputs, the wavefront path, refusals in their order,
pipeline timing lines, and agreement with the CPU module's image.

lavapipe traces about a thousand times slower than Embree: scenes stay small
and sample counts low; one scene manager serves the module (its pipelines are
made once) through clear_for_reuse."""

import numpy as np
import pytest
from scenes import (LAMBERTIAN, NO_NORMALS, SUN, add_mesh, down_camera, expected_ground_radiance, leaf_canopy, new_scene,
                    planck_nm, quad, random_leaves, requirements, sun_direction, surface_model_scene,
                    thermal_leaf_canopy, vertex_normals)
from agreement import agree_images
from stats import compare_deterministic

GROUND = quad(0, 0, 10, 10)
# Every pixel of the first-light scene: rho E cos 30 / pi + rho L for rho 0.3.
FIRST_LIGHT = expected_ground_radiance(0.3)


@pytest.fixture(scope="module")
def shared_scene(trace_vk, context):
    """A 10 x 10 ground with normals, kept for the module."""
    scene = new_scene(trace_vk, context)
    v, i = GROUND
    scene.add_instance(scene.add_mesh(v, vertex_normals(v, i), i), 0.0, 0.0, 0.0)
    scene.build()
    return scene


def ground(scene, rho=0.3, *, size=32, sky=(20.0, 10.0), thermal_k=None, record=None):
    """Turns the shared ground into a Lambertian of reflectance rho (two
    bands) under the sun at 30 degrees and a uniform sky, seen straight down
    by a size x size orthographic camera over the whole quad; with
    thermal_k, a black body at that temperature seen at 10 um instead."""
    scene.clear_for_reuse()
    if thermal_k is None:
        scene.set_num_bands(2)
        scene.upload_spectral_params(np.array([rho, rho, *SUN, *sky], np.float32))
        scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
        scene.set_emitter(0, sun_direction(30.0), 2)
        scene.set_sky(4)
        record = record or requirements()
    else:
        scene.set_num_bands(1)
        scene.upload_spectral_params(np.array([1.0, 0.0], np.float32))  # emissivity, sky
        scene.add_material(LAMBERTIAN, 0, [0, 0, thermal_k], 0, "surface.lambertian")
        scene.set_thermal_mode(True, [10000.0])
        scene.set_sky(1)
        record = record or requirements(workflow="thermal_surface", models=4)
    scene.set_sensor(0, size, size, 10.0, 10.0, np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 5, 0, 0, 0, 1],
                                                         np.float32))
    scene.set_field_program_requirements(**record)
    scene.build_reuse_geometry()
    return scene


def test_first_light_is_exact_in_every_pixel(shared_scene, vulkan_device):
    # The sun term is deterministic and every cosine-sampled sky bounce
    # returns rho L: float rounding only.
    r = ground(shared_scene).simulate_backward(spp=2, max_depth=2)
    assert r["payload"].shape == (32, 32, 2)
    assert compare_deterministic(r["payload"], np.tile(FIRST_LIGHT, (32, 32, 1)), 1e-5)
    assert r["_execution"]["executor"] == "vulkan.wavefront.optical_backward"


def test_ray_query_and_wavefront_agree(shared_scene, vulkan_device):
    # Selecting standard_error takes the ray-query program; both are exact here.
    scene = ground(shared_scene, size=8)
    wavefront = scene.simulate_backward(spp=3, max_depth=3)
    ray_query = scene.simulate_backward(spp=3, max_depth=3, outputs=("radiance", "standard_error"))
    assert ray_query["_execution"]["executor"] == "vulkan.ray_query.optical_backward"
    for key in ("field_program_key", "field_program_source_sha256", "field_program_profile"):
        assert wavefront["_execution"][key] == ray_query["_execution"][key]
    assert "vulkan:optical_surface:mesh:constant:2" in ray_query["_execution"]["field_program_key"]
    np.testing.assert_allclose(wavefront["payload"], ray_query["payload"], rtol=1e-6)
    np.testing.assert_array_equal(ray_query["standard_error"], np.zeros((8, 8, 2), np.float32))


def test_black_body_is_planck_radiance_without_spread(shared_scene, vulkan_device):
    r = ground(shared_scene, thermal_k=300.0, size=4).simulate_backward(spp=2, max_depth=3,
                                                                         outputs=("radiance", "standard_error"))
    # Single-precision Planck against the double formula: 1e-4.
    np.testing.assert_allclose(r["payload"], planck_nm(10000.0, 300.0), rtol=1e-4)
    np.testing.assert_array_equal(r["standard_error"], 0.0)
    assert "backward_optical_thermal" not in r["_execution"]["executor"]
    assert r["_execution"]["field_program_profile"] == "constant"


# Primitive SIF spectra publish process StateFields: the state program runs.
@pytest.mark.parametrize("store, expected", [
    (lambda s: s.set_primitive_sif_spectra(np.float32([3, 3, 4, 4]), 2), [3, 4]),
    # The camera sees the front faces.
    (lambda s: s.set_primitive_sif_spectra_sided(np.float32([5, 5, 6, 6]), np.float32([7, 7, 8, 8]), 2), [5, 6]),
], ids=["spectra", "sided"])
def test_sif_only_images_show_the_primitive_spectra(trace_vk, context, vulkan_device, store, expected):
    # A black ground: nothing but its fluorescence reaches the camera.
    scene = new_scene(trace_vk, context)
    v, i = GROUND
    scene.add_instance(scene.add_mesh(v, vertex_normals(v, i), i), 0.0, 0.0, 0.0)
    scene.build()
    ground(scene, rho=0.0, size=4)
    store(scene)
    scene.set_sif_only_mode(True)
    r = scene.simulate_backward(spp=1, max_depth=2)
    assert r["_execution"]["field_program_profile"] == "state"
    np.testing.assert_allclose(r["payload"], np.broadcast_to(expected, (4, 4, 2)), rtol=1e-6)
    scene.clear_primitive_sif_spectra()
    np.testing.assert_array_equal(scene.simulate_backward(spp=1, max_depth=2)["payload"], 0.0)


def test_passes_report_progress_and_a_raising_progress_ends_the_call(shared_scene, vulkan_device):
    scene = ground(shared_scene, size=4)
    reports = []
    scene.simulate_backward(spp=20, max_depth=1, progress=lambda done, total, ms: reports.append((done, total, ms)))
    assert [(done, total) for done, total, _ in reports] == [(16, 20), (20, 20)]
    assert all(ms >= 0.0 for _, _, ms in reports)

    def stop(done, total, ms):
        raise ValueError("stop after the first pass")

    with pytest.raises(ValueError, match="stop after the first pass"):
        scene.simulate_backward(spp=20, max_depth=1, progress=stop)
    assert scene.simulate_backward(spp=1, max_depth=1)["payload"].shape == (4, 4, 2)


def test_optional_outputs_decompose_the_radiance(shared_scene, vulkan_device):
    scene = ground(shared_scene, size=4)
    r = scene.simulate_backward(spp=1, max_depth=4, outputs=("radiance", "standard_error", "event_aov",
                                                              "scattering_order"), max_output_order=2)
    np.testing.assert_array_equal(r["standard_error"], 0.0)
    events = r["event_aov"]
    assert list(events) == ["surface", "medium", "environment", "emission"]
    assert r["scattering_order"].shape == (4, 4, 4, 2)
    np.testing.assert_allclose(sum(events.values()), r["payload"], rtol=1e-5)
    # A Lambertian ground: the sun and the sky seen after one bounce, both
    # of order 1; nothing else reaches the camera.
    np.testing.assert_allclose(r["scattering_order"].sum(axis=0), r["payload"], rtol=1e-5)
    np.testing.assert_allclose(r["scattering_order"][1], r["payload"], rtol=1e-5)
    assert not events["medium"].any() and not events["emission"].any()
    plain = scene.simulate_backward(spp=1, max_depth=4)
    assert set(plain) == {"payload", "_execution"}


def test_stale_primitive_inputs_are_refused(trace_vk, context, vulkan_device):
    # Temperatures set for two triangles, then a second instance: the
    # program would read past the end of their buffer.
    scene = new_scene(trace_vk, context)
    v, i = GROUND
    mesh = scene.add_mesh(v, vertex_normals(v, i), i)
    scene.add_instance(mesh, 0.0, 0.0, 0.0)
    scene.build()
    scene.set_primitive_temperatures(np.full(2, 300.0, np.float32))
    scene.add_instance(mesh, 20.0, 0.0, 0.0)
    scene.build()
    ground(scene)
    with pytest.raises(RuntimeError, match="^Vulkan primitive temperatures have an invalid length$"):
        scene.simulate_backward(spp=1, max_depth=1)


# The sensor types without a program (2, 5) and spectra past the table never
# reach the image: the setters and the scene's settings check refuse them
# first.
REFUSALS = [
    ("orthographic extent", lambda s: s.set_sensor(0, 4, 4, 0.0, 10.0, np.eye(4, dtype=np.float32).ravel()),
     ValueError, "Vulkan: orthographic sensor extent must be positive"),
    ("bands", lambda s: s.set_num_bands(0), ValueError, "^num_bands must be positive$"),
    ("lidar workflow", lambda s: s.set_field_program_requirements(**requirements(workflow="lidar")), RuntimeError,
     "Vulkan backward surface pipeline received workflow 'lidar'"),
    ("emitter type 77", lambda s: s.set_emitter(77, sun_direction(30.0), 2), ValueError,
     "^set_emitter: type 77 is not an emitter type"),
    ("NaN tile", lambda s: s.set_repetitive(1, float("nan"), 10.0), ValueError, "^set_repetitive"),
    ("repetitions -5", lambda s: s.set_repetitive(-5, 10.0, 10.0), ValueError, "^set_repetitive"),
]


@pytest.mark.parametrize("name, change, error, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(shared_scene, vulkan_device, name, change, error, message):
    scene = ground(shared_scene, size=4)
    with pytest.raises(error, match=message):
        change(scene)  # refused by the setter itself, or
        scene.simulate_backward(spp=1, max_depth=1)


# (type, width, height, ortho_w, ortho_h, fov): images without pixels or whose
# rays start on one point or line (a pushbroom reads the height of its
# extent, along the track), as the other modules refuse them.
SENSOR_REFUSALS = [
    ((0, 0, 4, 8.0, 8.0, 60.0), "Vulkan: sensor image dimensions must be positive"),
    ((1, 4, 0, 0.0, 0.0, 60.0), "Vulkan: sensor image dimensions must be positive"),
    ((0, 4, 4, 8.0, -1.0, 60.0), "Vulkan: orthographic sensor extent must be positive"),
    ((3, 4, 4, 8.0, 0.0, 40.0), "Vulkan: orthographic sensor extent must be positive"),
]


@pytest.mark.parametrize("sensor, message", SENSOR_REFUSALS, ids=[str(s) for s, _ in SENSOR_REFUSALS])
def test_sensors_without_an_image_are_refused(shared_scene, vulkan_device, sensor, message):
    scene = ground(shared_scene, size=4)
    scene.set_repetitive(0, 0.0, 0.0)  # as the refusals above may have left it
    kind, width, height, ortho_w, ortho_h, fov = sensor
    scene.set_sensor(kind, width, height, ortho_w, ortho_h, down_camera(), fov)
    with pytest.raises(ValueError) as info:
        scene.simulate_backward(spp=1, max_depth=1)
    assert str(info.value) == message
    scene.set_sensor(0, 4, 4, 8.0, 8.0, down_camera())
    assert scene.simulate_backward(spp=1, max_depth=1)["payload"].all()


@pytest.mark.parametrize("spp, max_depth, message", [
    (0, 1, "Vulkan: samples per pixel must be positive"),
    (1, 0, "Vulkan: maximum path depth must be positive"),
])
def test_counts_must_be_positive(shared_scene, vulkan_device, spp, max_depth, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        ground(shared_scene, size=4).simulate_backward(spp=spp, max_depth=max_depth)


@pytest.mark.parametrize("normals, medium, message", [
    (False, False, "Vulkan optical prototype requires one normal per vertex"),
    (True, True, "Vulkan optical transport does not support this surface property"),
])
def test_meshes_the_programs_cannot_shade_are_refused(trace_vk, context, vulkan_device, normals, medium, message):
    scene = new_scene(trace_vk, context)
    v, i = GROUND
    scene.add_instance(scene.add_mesh(v, vertex_normals(v, i) if normals else NO_NORMALS, i), 0.0, 0.0, 0.0)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.3, 1.0], np.float32))
    if medium:
        # A vegetation medium bound to a medium boundary material (type 11).
        scene.add_material(11, 0)
        scene.set_optical_turbid_media([1.0], [0], [1], [0.1], [0])
    else:
        scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.set_emitter(0, sun_direction(30.0), 1)
    scene.set_sensor(0, 4, 4, 10.0, 10.0, np.eye(4, dtype=np.float32).ravel())
    scene.set_field_program_requirements(**requirements(domains=3 if medium else 1))
    scene.build()
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        scene.simulate_backward(spp=1, max_depth=1)


@pytest.mark.parametrize("value", ["", "1", None])
def test_timing_lines_follow_the_variable(trace_vk, context, vulkan_device, capfd, monkeypatch, value):
    # A new scene manager asks its context for the pipeline again; a later
    # image of the same scene would not.
    if value is None:
        monkeypatch.delenv("ORVIK_VULKAN_TIMING_DIAGNOSTICS", raising=False)
    else:
        monkeypatch.setenv("ORVIK_VULKAN_TIMING_DIAGNOSTICS", value)
    scene = new_scene(trace_vk, context)
    v, i = GROUND
    scene.add_instance(scene.add_mesh(v, vertex_normals(v, i), i), 0.0, 0.0, 0.0)
    scene.build()
    ground(scene, size=2).simulate_backward(spp=1, max_depth=1)
    lines = [line for line in capfd.readouterr().err.splitlines() if line.startswith("ORVIK Vulkan timing")]
    if value is None:
        assert lines == []
    else:
        # The wavefront stages are created without timing lines.
        assert lines[0] == "ORVIK Vulkan timing: optical pipeline create begin backward_optical_constant.spv"
        assert lines[1].startswith("ORVIK Vulkan timing: optical pipeline create end ") and lines[1].endswith(" s")
        assert len(lines) == 2


# --- agreement with the CPU module ---------------------------------------------------------

def agree_with_cpu(trace_cpu, cpu, vk, spp, max_depth=4):
    outputs = ("radiance", "standard_error")
    a = trace_cpu.simulate_cpu(cpu, spp=spp, max_depth=max_depth, outputs=outputs)
    b = vk.simulate_backward(spp=spp, max_depth=max_depth, outputs=outputs)
    # Sunlit soil whose bounces all reach the sky is exact up to rounding:
    # the device keeps its running means in single precision (the host sums
    # in double), so each error gets a floor of a few float ulps (1e-6
    # relative) instead of a spread of rounding alone.
    floor = lambda image, se: np.maximum(se, 1e-6 * np.abs(image))
    return agree_images(b["payload"], floor(b["payload"], b["standard_error"]), a["payload"],
                        floor(a["payload"], a["standard_error"]))


# The image rule needs 1,024 pixels: 32 x 32 at least. At 32 samples the
# canopy's band means have a relative error near 0.15 %: a bias of 1 % in
# the image, or of 10 % in the leaves' reflectance alone, lies beyond 3
# combined errors. The canopy's 2,000 leaves have the leaf area of 10,000 of
# the usual size, and its image the same band means and errors, at a fifth
# of lavapipe's time.
@pytest.mark.parametrize("leaves, leaf_size, spp", [
    pytest.param(200, 0.04, 4, id="small"),
    pytest.param(2000, 0.04 * np.sqrt(5.0), 32, id="canopy", marks=pytest.mark.slow),
])
def test_canopy_image_agrees_with_the_cpu(trace_cpu, trace_vk, vulkan_device, leaves, leaf_size, spp):
    verdict = agree_with_cpu(trace_cpu, leaf_canopy(trace_cpu, leaves, leaf_size=leaf_size, size=32),
                             leaf_canopy(trace_vk, leaves, leaf_size=leaf_size, size=32), spp)
    assert verdict, verdict


CAMERA = down_camera(5.0, 5.0, 20.0)
# Each sensor model looking down on the canopy: (type, ortho_w, ortho_h, fov, projection).
SENSORS = [
    pytest.param((0, 10.0, 10.0, 60.0, 0), id="orthographic"),
    pytest.param((1, 0.0, 0.0, 40.0, 0), id="perspective"),
    pytest.param((3, 0.0, 10.0, 40.0, 0), id="pushbroom"),
    pytest.param((4, 0.0, 0.0, 120.0, 1), id="fisheye"),
    pytest.param((6, 0.0, 0.0, 20.0, 0), id="radiometer"),
]


@pytest.mark.parametrize("sensor", SENSORS)
@pytest.mark.parametrize("terrain_following", [False, True], ids=["", "terrain_following"])
def test_every_sensor_agrees_with_the_cpu(trace_cpu, trace_vk, vulkan_device, sensor, terrain_following):
    kind, ortho_w, ortho_h, fov, projection = sensor
    scenes = [leaf_canopy(module, 100, size=32, build=False) for module in (trace_cpu, trace_vk)]
    for scene in scenes:
        scene.set_sensor(kind, 32, 32, ortho_w, ortho_h, CAMERA, fov, projection, terrain_following)
        scene.build()
    verdict = agree_with_cpu(trace_cpu, *scenes, spp=2, max_depth=3)
    assert verdict, verdict


@pytest.mark.parametrize("primitive_temperatures", [False, True], ids=["closures", "primitive_temperatures"])
def test_thermal_canopy_agrees_with_the_cpu(trace_cpu, trace_vk, vulkan_device, primitive_temperatures):
    cpu, vk = (thermal_leaf_canopy(leaf_canopy(module, 200, size=32)) for module in (trace_cpu, trace_vk))
    if primitive_temperatures:
        # Published as a process StateField: the state program reads them.
        temperatures = np.random.default_rng(5).uniform(290.0, 330.0, cpu.n_primitives()).astype(np.float32)
        cpu.set_primitive_temperatures(temperatures)
        vk.set_primitive_temperatures(temperatures)
    verdict = agree_with_cpu(trace_cpu, cpu, vk, spp=4)
    assert verdict, verdict


SURFACES = [
    # rho0, k, theta, hotspot under the Hosek-Wilkie sky (Property model bit 1).
    pytest.param("surface.rpv", [0.2, 0.8, -0.1, 0.2], 0x2, "hosek_wilkie", id="rpv_hosek_wilkie"),
    # weight, slope variances u and v, orientation (degrees), refractive
    # index under the tabulated sky (bit 4).
    pytest.param("surface.water", [0.5, 0.1, 0.1, 30.0, 1.33], 0x10, "table", id="water_table_sky"),
]


@pytest.mark.parametrize("model, params, model_bit, sky", SURFACES)
def test_surface_models_and_skies_agree_with_the_cpu(trace_cpu, trace_vk, vulkan_device, model, params, model_bit,
                                                     sky):
    cpu, vk = (surface_model_scene(module, model, params, model_bit, sky) for module in (trace_cpu, trace_vk))
    verdict = agree_with_cpu(trace_cpu, cpu, vk, spp=4)
    assert verdict, verdict
