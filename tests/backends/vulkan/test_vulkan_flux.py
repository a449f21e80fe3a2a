"""VulkanSceneManager.simulate_flux and simulate_forward_radiation:
closed-form grounds, batches and the fixed-point sums, refusals in their
order, the result keys, and agreement with the CPU photon tracers.

lavapipe traces about a thousand times slower than Embree: the scenes stay
small; the canopy comparison with the CPU is marked slow."""

import math

import numpy as np
import pytest
import scenes
from agreement import agree_tallies
from scenes import (LAMBERTIAN, SUN, add_mesh, down_camera, lambertian_ground, leaf_canopy, new_scene, quad,
                    requirements, tiled_canopy, vegetation_over_black_ground)
from stats import compare_deterministic, compare_fraction

COS_SUN = math.cos(math.radians(30.0))
TILE_AREA = 100.0
HEIGHTS = np.array([-1.0, 1.0], np.float32)


@pytest.fixture(scope="module")
def g03(trace_vk, context):
    return lambertian_ground(trace_vk, 0.3, sky=None, tiles=100, extent=10.0)


def band_sums(values):
    return values.reshape(-1, values.shape[-1]).sum(axis=0)


# --- closed-form grounds ---------------------------------------------------------------------------


def test_ground_flux_is_the_sun_on_the_tile_and_its_reflection(g03, vulkan_device):
    r = g03.simulate_flux(4, 4, 20000, 2, decompose=True)
    down = np.array(SUN) * COS_SUN * TILE_AREA
    assert compare_deterministic(band_sums(r["downwelling"]), down, 1e-4)
    assert compare_deterministic(band_sums(r["upwelling"]), 0.3 * down, 1e-4)
    assert np.array_equal(r["downwelling_direct"], r["downwelling"])
    assert not r["downwelling_diffuse"].any()
    # Instance 0 is the terrain: it absorbs 0.7 of the sun, the rest escapes.
    assert compare_deterministic(r["terrain"], 0.7 * down, 1e-4)
    assert compare_deterministic(r["escaped"], 0.3 * down, 1e-4)
    assert compare_deterministic(r["incident"], down, 1e-6)


def test_ground_flux_under_a_uniform_sky_is_all_diffuse(trace_vk, context, vulkan_device):
    scene = lambertian_ground(trace_vk, 0.3, sky=(20.0, 10.0), tiles=100, extent=10.0)
    r = scene.simulate_flux(4, 4, 20000, 2, prob_sun=0.0, decompose=True)
    down = math.pi * np.array([20.0, 10.0]) * TILE_AREA
    assert compare_deterministic(band_sums(r["downwelling"]), down, 1e-4)
    assert compare_deterministic(band_sums(r["upwelling"]), 0.3 * down, 1e-4)
    assert np.array_equal(r["downwelling_diffuse"], r["downwelling"])
    assert not r["downwelling_direct"].any()
    # No sun photon was traced: none of the sun's power entered.
    assert compare_deterministic(r["incident"], down, 1e-6)


def test_radiation_field_of_the_ground_is_its_absorption(g03, vulkan_device):
    r = g03.simulate_forward_radiation(5, 5, HEIGHTS, 200000, 2)
    absorbed = 0.7 * np.array(SUN) * COS_SUN * TILE_AREA
    assert r["grid"].shape == (1, 5, 5, 2)
    assert compare_deterministic(band_sums(r["grid"]), absorbed, 1e-4)
    assert np.array_equal(r["grid_direct"], r["grid"])
    assert compare_deterministic(r["escaped"], r["incident"] - absorbed, 1e-4)


def test_without_a_sky_every_photon_carries_the_sun_whatever_prob_sun(trace_cpu, g03, vulkan_device):
    half = g03.simulate_flux(4, 4, 20000, 2, prob_sun=0.5)
    full = g03.simulate_flux(4, 4, 20000, 2)
    cpu = trace_cpu.simulate_flux_cpu(lambertian_ground(trace_cpu, 0.3, sky=None, tiles=100, extent=10.0), 4, 4,
                                      20000, 2, prob_sun=0.5)
    for key in ("downwelling", "upwelling"):
        assert np.array_equal(half[key], full[key])
        assert compare_deterministic(band_sums(half[key]), band_sums(cpu[key]), 1e-5)


# --- batches and sums -------------------------------------------------------------------------------


def test_photons_run_in_batches_and_report_after_each(g03, vulkan_device):
    reports = []
    g03.simulate_flux(1, 1, 2097153, 2, max_depth=1, progress=lambda done, total, ms: reports.append((done, total)))
    assert reports == [(2097152, 2097153), (2097153, 2097153)]


def test_fixed_point_sums_carry_between_words(trace_vk, context, vulkan_device):
    # 10^6 sun photons at the zenith over a 125 m tile: each brings
    # 125^2 / 10^6 x 16 = 0.25 exactly to the one column of a black ground.
    scene = new_scene(trace_vk, context)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.0, 16.0], np.float32))
    add_mesh(scene, quad(0, 0, 125, 125), normals=True)
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.set_emitter(0, np.array([0, 0, 1], np.float32), 1)
    scene.set_repetitive(1, 125.0, 125.0)
    scene.set_sensor(0, 8, 8, 125.0, 125.0, down_camera(62.5, 62.5))
    scene.set_field_program_requirements(**requirements())
    scene.build()
    r = scene.simulate_flux(1, 1, 1000000, 1, max_depth=1)
    assert r["downwelling"].item() == 250000.0


def test_no_bounce_limit_records_every_interaction(trace_vk, context, vulkan_device):
    # A photon has at most max_depth interactions: a limit of max_depth
    # records them all, as 0 does, and a limit of 1 fewer.
    canopy = leaf_canopy(trace_vk, 200, leaf_size=1.0, size=8)
    down = {b: canopy.simulate_flux(2, 2, 2000, 2, max_bounces=b, max_depth=6)["downwelling"] for b in (0, 6, 1)}
    assert np.array_equal(down[0], down[6])
    assert down[1].sum() < 0.99 * down[0].sum()


def test_extent_falls_back_to_the_orthographic_sensor(trace_vk, context, vulkan_device):
    scene = lambertian_ground(trace_vk, 0.3, sky=None, extent=10.0)
    r = scene.simulate_flux(2, 2, 20000, 2)
    # The sun enters through the top of the scene box over the 10 x 10 sensor extent.
    assert compare_deterministic(r["incident"], np.array(SUN) * COS_SUN * TILE_AREA, 1e-6)
    scene.set_sensor(0, 8, 8, 0.0, 0.0, down_camera())
    scene.build()
    with pytest.raises(ValueError, match="irradiance-map scene extent must be at least the minimum normalized float"):
        scene.simulate_flux(2, 2, 10, 2)


# --- result keys --------------------------------------------------------------------------------------


def test_result_keys_follow_the_options(g03, vulkan_device):
    flux = g03.simulate_flux(2, 2, 100, 2)
    assert list(flux) == ["downwelling", "upwelling", "grid", "leaf", "terrain", "escaped", "incident",
                          "grid_direct", "grid_diffuse", "_execution"]
    assert flux["leaf"].shape == (2, 2)
    assert flux["_execution"]["executor"] == "vulkan.ray_query.optical_flux"
    assert flux["_execution"]["dispatch_seconds"] >= 0.0
    field = g03.simulate_forward_radiation(2, 2, HEIGHTS, 100, 2)
    assert list(field) == ["grid", "escaped", "incident", "grid_direct", "grid_diffuse", "_execution"]
    execution = field["_execution"]
    assert execution["executor"] == "vulkan.ray_query.optical_forward"
    # The field does not time itself: both timings are -1 and stay out of the record.
    assert "pipeline_create_jit_seconds" not in execution and "dispatch_seconds" not in execution
    both = g03.simulate_forward_radiation(2, 2, HEIGHTS, 100, 2, per_leaf=True, terrain_instance_id=0)
    assert list(both)[:3] == ["grid", "leaf", "terrain"]
    # The ground is the terrain: its absorption leaves the grid.
    assert not both["grid"].any() and both["terrain"].all()


# --- refusals -------------------------------------------------------------------------------------------

FLUX_ARGS = dict(nx=2, ny=2, num_photons=10, num_bands=2)
FLUX_REFUSALS = [
    (dict(nx=0), ValueError, "Vulkan flux grid dimensions must be positive"),
    (dict(num_photons=0), ValueError, "Vulkan flux photon count must be positive"),
    (dict(num_photons=2**32), ValueError, "at most 2\\^32-1 photons per run"),
    (dict(num_bands=3), ValueError, "Vulkan flux band count must match the built scene"),
    (dict(nx=65536, ny=32768, num_bands=2), OverflowError,
     "irradiance-map grid element count exceeds signed device index range"),
    (dict(max_depth=0), ValueError, "Vulkan flux path depths are invalid"),
    (dict(max_depth=-1), ValueError, "Vulkan flux path depths are invalid"),
    (dict(rr_depth=-1), ValueError, "Vulkan flux path depths are invalid"),
    # Once sent as 0 (no limit): the other modules refuse it.
    (dict(max_bounces=-1), ValueError, "Vulkan flux path depths are invalid"),
    # 4097 x 4096 accumulators of 8 bytes cannot be bound by one descriptor.
    (dict(nx=4097, ny=4096, num_bands=2), RuntimeError, "maxStorageBufferRange"),
]


@pytest.mark.parametrize("change, error, message", FLUX_REFUSALS)
def test_flux_refuses_bad_arguments(g03, vulkan_device, change, error, message):
    with pytest.raises(error, match=message):
        g03.simulate_flux(**{**FLUX_ARGS, **change})


FIELD_ARGS = dict(nx=2, ny=2, layer_heights=HEIGHTS, num_photons=10, num_bands=2)
FIELD_REFUSALS = [
    (dict(layer_heights=np.array([0.5], np.float32)), ValueError, "Vulkan radiation-field grid is invalid"),
    (dict(ny=0), ValueError, "Vulkan radiation-field grid is invalid"),
    (dict(layer_heights=np.array([0, 1, 1], np.float32)), ValueError,
     "Vulkan radiation-field layer heights must be strictly increasing"),
    (dict(layer_heights=np.array([0, np.nan], np.float32)), ValueError,
     "Vulkan radiation-field layer heights must be strictly increasing"),
    (dict(layer_heights=np.array([0, np.inf], np.float32)), ValueError,
     "^layer_heights must be finite and strictly increasing$"),
    (dict(num_photons=0), ValueError, "Vulkan radiation-field photon count must be in \\[1, 2\\^32-1\\]"),
    (dict(num_photons=2**32), ValueError, "Vulkan radiation-field photon count must be in \\[1, 2\\^32-1\\]"),
    (dict(num_bands=1), ValueError, "Vulkan radiation-field band count must match the built scene"),
    (dict(nx=65536, ny=32768), OverflowError, "Vulkan radiation-field grid element count exceeds"),
    (dict(max_depth=0), ValueError, "Vulkan radiation-field path depths are invalid"),
    (dict(max_depth=-1), ValueError, "Vulkan radiation-field path depths are invalid"),
    (dict(rr_depth=-1), ValueError, "Vulkan radiation-field path depths are invalid"),
    (dict(terrain_instance_id=1), IndexError, "Vulkan terrain instance id is invalid"),
    (dict(terrain_instance_id=-2), ValueError, "^terrain_instance_id -2 is neither -1 nor an instance"),
    (dict(prob_sun=1.5), ValueError, "^prob_sun must lie in \\[0, 1\\]$"),
    (dict(prob_sun=-0.5), ValueError, "^prob_sun must lie in \\[0, 1\\]$"),
    # This method's own words, the shape after them.
    (dict(layer_heights=np.zeros((2, 2), np.float32)), ValueError, r"^layer_heights must be 1D: got shape \(2, 2\)$"),
    (dict(layer_heights=np.float32(1.0)), ValueError, r"^layer_heights must be 1D: got shape \(\)$"),
]


@pytest.mark.parametrize("change, error, message", FIELD_REFUSALS)
def test_radiation_field_refuses_bad_arguments(g03, vulkan_device, change, error, message):
    with pytest.raises(error, match=message):
        g03.simulate_forward_radiation(**{**FIELD_ARGS, **change})


SCENE_REFUSALS = [
    # The sun's block of two bands at 3 runs past the table of 4 values: the
    # map and the field's analytic incident power would read past it.
    ("sun", IndexError, "Vulkan flux sun spectrum is invalid", "Vulkan radiation-field sun spectrum is invalid"),
    ("material", RuntimeError, "Vulkan flux requires a registered surface model",
     "Vulkan radiation field requires a registered surface model"),
    ("normals", RuntimeError, "Vulkan flux requires one normal per vertex",
     "Vulkan radiation field requires one normal per vertex"),
]


@pytest.mark.parametrize("fault, error, flux_message, field_message", SCENE_REFUSALS)
def test_scenes_the_photons_cannot_trace_are_refused(trace_vk, context, vulkan_device, fault, error, flux_message,
                                                     field_message):
    scene = new_scene(trace_vk, context)
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([0.3, 0.3, *SUN], np.float32))
    add_mesh(scene, quad(0, 0, 10, 10), normals=fault != "normals")
    if fault == "material":
        scene.add_material(1, 0, [], 0, "")
    else:
        scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    # The photons check the sun's block themselves, ahead of the scene's checks.
    scene.set_emitter(0, np.array([0, 0, 1], np.float32), 3 if fault == "sun" else 2)
    scene.set_repetitive(1, 10.0, 10.0)
    # The compiler's record names the scene's material model, so the refusal is the photons' own.
    scene.set_field_program_requirements(**requirements(models=2 if fault == "material" else 1))
    scene.build()
    with pytest.raises(error, match=flux_message):
        scene.simulate_flux(2, 2, 10, 2)
    with pytest.raises(error, match=field_message):
        scene.simulate_forward_radiation(2, 2, HEIGHTS, 10, 2)


def test_an_unbuilt_scene_is_refused_first(trace_vk, context, vulkan_device):
    scene = new_scene(trace_vk, context)
    with pytest.raises(RuntimeError, match="build the scene before simulating flux"):
        scene.simulate_flux(0, 0, 0, 0)
    with pytest.raises(RuntimeError, match="build the scene before simulating a radiation field"):
        scene.simulate_forward_radiation(0, 0, HEIGHTS, 0, 0)


def test_a_raising_progress_ends_the_run(g03, vulkan_device):
    def stop(done, total, ms):
        raise ValueError("stop after the first batch")

    with pytest.raises(ValueError, match="stop after the first batch"):
        g03.simulate_flux(2, 2, 10, 2, progress=stop)
    with pytest.raises(ValueError, match="stop after the first batch"):
        g03.simulate_forward_radiation(2, 2, HEIGHTS, 10, 2, progress=stop)


# --- optical turbid media -----------------------------------------------------------------------------


@pytest.fixture
def with_normals(monkeypatch):
    """The scene builders' meshes with vertex normals, which the photon programs need."""
    add = scenes.add_mesh
    monkeypatch.setattr(scenes, "add_mesh", lambda scene, mesh, material_id=0, at=None, normals=False:
                        add(scene, mesh, material_id, at, normals=True))


def test_turbid_photons_close_the_energy_budget_and_follow_the_cpu(trace_cpu, trace_vk, with_normals,
                                                                     vulkan_device):
    # Black leaves over a black ground: each photon ends in the medium, the
    # ground (instance 0) or escaped, and is counted once entering.
    vk = vegetation_over_black_ground(trace_vk).simulate_flux(2, 2, 20000, 2)
    cpu = trace_cpu.simulate_flux_cpu(vegetation_over_black_ground(trace_cpu), 2, 2, 20000, 2)
    medium = vk["leaf"][-1]
    assert compare_deterministic(medium + vk["terrain"] + vk["escaped"], vk["incident"], 1e-5)
    assert compare_deterministic(band_sums(vk["grid"]), medium, 1e-5)
    # Photons seeded alike take the CPU's paths: only float rounding differs.
    for key in ("terrain", "escaped", "incident", "leaf"):
        assert compare_deterministic(vk[key], cpu[key], 1e-3), key


def test_scattering_leaves_close_the_budget_of_the_radiation_field(trace_vk, with_normals, vulkan_device):
    scene = tiled_canopy(trace_vk, tile=1.0, leaf_reflectance=0.5)
    r = scene.simulate_forward_radiation(2, 2, np.array([0.0, 2.0], np.float32), 20000, 2, per_leaf=True,
                                         max_depth=64, rr_depth=1000, terrain_instance_id=0)
    assert compare_deterministic(band_sums(r["grid"]) + r["terrain"] + r["escaped"], r["incident"], 1e-5)
    assert compare_deterministic(band_sums(r["grid"]), r["leaf"][-1], 1e-5)
    assert compare_deterministic(r["grid_direct"] + r["grid_diffuse"], r["grid"], 1e-6)


@pytest.mark.slow
def test_sun_photons_cross_a_turbid_layer_by_beer_lambert(trace_vk, with_normals, vulkan_device):
    # Optical depth G LAD h = 0.5 x 1 x 1 for the sun at the zenith; 400,000
    # photons tell an optical depth 1.5 % off.
    photons = 400000
    r = vegetation_over_black_ground(trace_vk).simulate_flux(2, 2, photons, 2)
    assert compare_deterministic(r["leaf"][-1] + r["terrain"] + r["escaped"], r["incident"], 1e-5)
    assert compare_fraction(r["terrain"] / r["incident"], math.exp(-0.5), photons)


# A photon entering a ninth nested region (the stack holds eight) ends with
# the CPU's error rather than vanishing from every tally.
@pytest.mark.parametrize("run", [
    lambda s: s.simulate_flux(2, 2, 400, 1),
    lambda s: s.simulate_forward_radiation(2, 2, np.float32([-1, 12]), 400, 1),
], ids=["flux", "forward"])
def test_a_photon_past_the_region_capacity_raises(trace_vk, context, vulkan_device, run):
    with pytest.raises(RuntimeError, match=r"^native transport aborted; active region capacity \(8 regions\) "
                                           r"exceeded$"):
        run(scenes.nested_boxes(trace_vk, 9))
    # Eight fit: the power the photons bring in is all accounted for.
    r = run(scenes.nested_boxes(trace_vk, 8))
    assert compare_deterministic(r["grid"].sum() + r["escaped"].sum(), r["incident"].sum(), 1e-5)


# --- agreement with the CPU tracers -----------------------------------------------------------------

# Five hundred leaves of 0.42 m have the leaf area of a thousand of 0.3 m,
# which intercept nearly five times the light of ten thousand of 0.04 m: at
# 30,000 photons every grid cell sums more photons than 100,000 gave it there
# and each leaf 28 times as many, so the z-bound tells as small a difference
# apart in the canopy's tallies (the flux maps, mostly sun on the ground, get
# a third of the photons), while lavapipe's rays cross a twentieth of the
# leaves.
CANOPY_LEAVES = 500
CANOPY_LEAF_SIZE = 0.3 * math.sqrt(2.0)
CANOPY_PHOTONS = 30000


def canopy(module):
    return leaf_canopy(module, CANOPY_LEAVES, leaf_size=CANOPY_LEAF_SIZE, size=8)


@pytest.mark.slow
def test_canopy_tallies_agree_with_the_cpu_tracers(trace_cpu, trace_vk, context, vulkan_device):
    vk = canopy(trace_vk)
    cpu = canopy(trace_cpu)
    # The most one photon adds to a tally: its power with room for roulette.
    w = 2.0 * max(1.5, math.pi * 0.05) * TILE_AREA / CANOPY_PHOTONS
    flux_vk = vk.simulate_flux(16, 16, CANOPY_PHOTONS, 2, prob_sun=0.7)
    flux_cpu = trace_cpu.simulate_flux_cpu(cpu, 16, 16, CANOPY_PHOTONS, 2, prob_sun=0.7)
    for key in ("downwelling", "upwelling"):
        assert agree_tallies(flux_vk[key], flux_cpu[key], w), key
    # The map's absorption is the one-layer field's with the ground (instance 0) as terrain.
    one_layer = trace_cpu.simulate_forward_cpu(cpu, 16, 16, np.array([-1, 10], np.float32), CANOPY_PHOTONS, 2,
                                               prob_sun=0.7, terrain_instance_id=0)
    assert agree_tallies(flux_vk["grid"], one_layer["grid"][0], w)
    heights = np.array([0.0, 1.5, 3.0, 4.5], np.float32)
    field_vk = vk.simulate_forward_radiation(16, 16, heights, CANOPY_PHOTONS, 2, per_leaf=True, prob_sun=0.7,
                                             rr_depth=3, terrain_instance_id=0)
    field_cpu = trace_cpu.simulate_forward_cpu(cpu, 16, 16, heights, CANOPY_PHOTONS, 2, per_leaf=True, prob_sun=0.7,
                                               terrain_instance_id=0)
    assert agree_tallies(field_vk["grid"], field_cpu["grid"], w)
    for layer in range(3):
        assert agree_tallies(field_vk["grid"][layer], field_cpu["grid"][layer], w), layer
    assert agree_tallies(field_vk["leaf"], field_cpu["leaf"], w)
