"""VulkanSceneManager.simulate_brf: refusals before and during the runs, the
sensor put back, the executor of wavefront runs, and agreement with
simulate_brf_cpu on a Lambertian ground (exact) and a small canopy."""

import numpy as np
import pytest
from refusals import assert_refusal
from scenes import LAMBERTIAN, SKY, SUN, leaf_canopy, new_scene, quad, requirements, sun_direction, vertex_normals

# Five views: nadir, two zeniths in the principal plane, one across it, one
# low from the back.
VIEWS = np.float32([[0, 0, 1], [0.5, 0, 1], [-0.7, 0, 1], [0, 0.6, 1], [0.3, -1.2, 1]])


def ground(module, context=None, rho=0.3, *, tile=True):
    """A 10 x 10 Lambertian ground of reflectance rho under the sun at 30
    degrees and a uniform sky (two bands); the tile sizes give the BRF its
    extent unless tile is False, when a 4 x 4 orthographic sensor of extent
    0 leaves it unknown."""
    scene = new_scene(module, context) if context else new_scene(module)
    v, i = quad(0, 0, 10, 10)
    scene.add_instance(scene.add_mesh(v, vertex_normals(v, i), i), 0.0, 0.0, 0.0)
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([rho, rho, *SUN, *SKY], np.float32))
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.set_emitter(0, sun_direction(30.0), 2)
    scene.set_sky(4)
    if tile:
        # Sizes without repetitions: the extent of the views, and runs that
        # may take the wavefront program.
        scene.set_repetitive(0, 10.0, 10.0)
    camera = np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 5, 0, 0, 0, 1], np.float32)
    scene.set_sensor(0, 4, 4, 10.0 if tile else 0.0, 10.0, camera)
    scene.set_field_program_requirements(**requirements())
    scene.build()
    return scene


@pytest.fixture(scope="module")
def shared_ground(trace_vk, context):
    return ground(trace_vk, context)


REFUSALS = [
    pytest.param(np.zeros(0, np.float32), 1000, ValueError, "Vulkan BRF requires at least one observation direction",
                 "", id="no_direction"),
    pytest.param(np.float32([0, 0, 1]), 0, ValueError, "Vulkan BRF photon count must be positive", "",
                 id="no_photons"),
    pytest.param(np.zeros((2, 3), np.float32), 1000, ValueError, "directions must be a flat float3 array",
                 "got shape (2, 3)", id="two_dimensional"),
    pytest.param(np.float32([0, 0, 1, 0]), 1000, ValueError, "directions must be a flat float3 array",
                 "got shape (4,)", id="not_triples"),
]


@pytest.mark.parametrize("directions, photons, error, message, detail", REFUSALS)
def test_refusals_before_any_run(shared_ground, vulkan_device, directions, photons, error, message, detail):
    with pytest.raises(error) as info:
        shared_ground.simulate_brf(directions, photons, max_depth=1)
    assert_refusal(info.value, message, detail)


def test_unknown_extent_is_refused(trace_vk, context, vulkan_device):
    scene = ground(trace_vk, context, tile=False)
    with pytest.raises(RuntimeError, match="^Vulkan BRF scene extent is unknown$"):
        scene.simulate_brf(np.float32([0, 0, 1]), 1000, max_depth=1)


def test_a_zero_direction_raises_after_the_earlier_ones_ran(shared_ground, vulkan_device):
    reports = []
    with pytest.raises(ValueError, match="^Vulkan BRF observation directions must be nonzero$"):
        shared_ground.simulate_brf(np.float32([0, 0, 1, 0.2, 0, 1, 0, 0, 0]), 1000, max_depth=1,
                                   progress=lambda done, total, ms: reports.append((done, total)))
    assert reports == [(1000, 1000), (1000, 1000)]
    # The caller's 4 x 4 sensor is back.
    assert shared_ground.simulate_backward(spp=1, max_depth=1)["payload"].shape == (4, 4, 2)


# Directions with no upward unit vector: refused as simulate_brf_cpu refuses them.
HOSTILE_VIEWS = [
    ([0, 0, 0], "BRF observation directions must be nonzero"),
    ([0, np.nan, 1], "BRF observation directions must be nonzero"),
    ([0, 0, np.inf], "BRF observation directions must point upward"),
    ([0, 0, -1], "BRF observation directions must point upward"),
    ([1, 0, 0.0005], "BRF observation directions must point upward"),
]


@pytest.mark.parametrize("direction, message", HOSTILE_VIEWS)
def test_a_direction_without_an_upward_unit_vector_is_refused(trace_cpu, shared_ground, vulkan_device, direction,
                                                             message):
    with pytest.raises(ValueError) as info:
        shared_ground.simulate_brf(np.float32(direction), 1000, max_depth=1)
    assert str(info.value) == "Vulkan " + message
    with pytest.raises(ValueError) as info:
        trace_cpu.simulate_brf_cpu(ground(trace_cpu), np.float32(direction), 1000, max_depth=1)
    assert str(info.value) == message


def test_a_direction_of_length_2_gives_the_brf_of_its_unit_vector(shared_ground, vulkan_device):
    brf = shared_ground.simulate_brf(np.float32([0, 0, 1, 0, 0, 2]), 2 * 1024 * 16, max_depth=2)["brf"]
    assert brf[0].all()
    np.testing.assert_array_equal(brf[1], brf[0])


def test_wavefront_runs_keep_the_brf_executor(shared_ground, vulkan_device):
    r = shared_ground.simulate_brf(np.float32([0, 0, 1]), 1000, max_depth=2)
    assert list(r) == ["brf", "_execution"]
    assert r["brf"].shape == (1, 2) and r["brf"].dtype == np.float32
    assert r["_execution"]["executor"] == "vulkan.ray_query.optical_brf"
    assert r["_execution"]["workflow"] == "optical_brf"
    # The runs took the wavefront program; the record names its ray-query file.
    plain = shared_ground.simulate_backward(spp=1, max_depth=1)["_execution"]
    assert plain["executor"] == "vulkan.wavefront.optical_backward"
    assert r["_execution"]["field_program_source_sha256"] == plain["field_program_source_sha256"]


def test_lambertian_ground_agrees_with_the_cpu_exactly(trace_cpu, shared_ground, vulkan_device):
    # Every view sees the sunlit ground and one sky bounce: no variance.
    vk = shared_ground.simulate_brf(VIEWS.ravel(), 5 * 1024 * 16, max_depth=3)["brf"]
    cpu = trace_cpu.simulate_brf_cpu(ground(trace_cpu), VIEWS.ravel(), 5 * 1024 * 16, max_depth=3)["brf"]
    np.testing.assert_allclose(vk, cpu, rtol=1e-4)


def test_canopy_agrees_with_the_cpu_within_three_sigma(trace_cpu, trace_vk, vulkan_device):
    # sigma per direction and band from backward images of the same oblique
    # views with standard errors: sigma_brf = a b dz sqrt(sum se^2) / 1024.
    spp = 16
    photons = len(VIEWS) * 1024 * spp
    cpu_scene = leaf_canopy(trace_cpu, 200, size=32, tiles=1)
    vk_scene = leaf_canopy(trace_vk, 200, size=32, tiles=1)
    cpu = trace_cpu.simulate_brf_cpu(cpu_scene, VIEWS.ravel(), photons, max_depth=4)["brf"]
    vk = vk_scene.simulate_brf(VIEWS.ravel(), photons, max_depth=4)["brf"]
    sigma = np.zeros_like(cpu, dtype=np.float64)
    for k, d in enumerate(VIEWS.astype(np.float64)):
        d = d / np.linalg.norm(d)
        reach = max(1.0 + 4.0, 20.0) / d[2]  # canopy height span + 1 against the camera height
        camera = np.array([1, 0, d[0], 5 + d[0] * reach, 0, 1, d[1], 5 + d[1] * reach, 0, 0, d[2], d[2] * reach,
                           0, 0, 0, 1], np.float32)
        for module, scene in ((trace_cpu, cpu_scene), (trace_vk, vk_scene)):
            scene.set_sensor(0, 32, 32, 10.0, 10.0, camera)
            if module is trace_cpu:
                se = module.simulate_cpu(scene, spp=spp, max_depth=4, outputs=("radiance", "standard_error"))
            else:
                se = scene.simulate_backward(spp=spp, max_depth=4, outputs=("radiance", "standard_error"))
            se = se["standard_error"].reshape(-1, 2).astype(np.float64)
            sigma[k] += (100.0 * d[2] / 1024.0) ** 2 * (se ** 2).sum(axis=0)
    z = (vk - cpu) / np.sqrt(sigma)
    assert np.abs(z).max() <= 3.0, z
