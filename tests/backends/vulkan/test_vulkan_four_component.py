"""VulkanSceneManager.simulate_four_component: sunlit/shaded soil/leaf labels
and fractions of an orthographic view, its refusals and edges, and its
agreement with simulate_four_component_cpu."""

import math

import numpy as np
import pytest
from agreement import agree_images
from scenes import add_mesh, down_camera, leaf_canopy, new_scene, quad
from surface_tables import description

# The CPU imager's scene: 16 x 16 pixels over a 10 m ground square, sun 30
# degrees from the zenith towards -x; a leaf at height 4 over x < 5 casts
# its shadow over x in (5, 7.31).
SIZE, EXTENT = 16, 10.0
SUN = np.array([-math.sin(math.radians(30)), 0.0, math.cos(math.radians(30))], np.float32)


def ground_scene(module, context=None, leaf=False):
    scene = new_scene(module, context) if context is not None else new_scene(module)
    add_mesh(scene, quad(0, 0, 10, 10))  # instance 0: the terrain
    if leaf:
        add_mesh(scene, quad(0, 0, 5, 10, 4.0))
    view(scene)
    scene.build()
    return scene


def view(scene, size=(SIZE, SIZE), sensor_type=0, camera=None):
    scene.set_emitter(0, SUN, 0)
    scene.set_sensor(sensor_type, size[0], size[1], EXTENT, EXTENT, down_camera(z=10.0) if camera is None else camera)
    scene.set_repetitive(0, 0.0, 0.0)


@pytest.fixture(scope="module")
def flat(trace_vk, context):
    return ground_scene(trace_vk, context)


@pytest.fixture(scope="module")
def leafy(trace_vk, context):
    return ground_scene(trace_vk, context, leaf=True)


def test_flat_terrain_is_sunlit_soil(flat, vulkan_device):
    view(flat)
    result = flat.simulate_four_component(num_samples=8, terrain_instance_id=0)
    assert list(result) == ["labels", "fractions", "_execution"]
    labels, fractions = result["labels"], result["fractions"]
    assert labels.dtype == np.uint8 and labels.shape == (SIZE, SIZE)
    assert fractions.dtype == np.float32 and fractions.shape == (SIZE, SIZE, 4)
    assert (labels == 1).all()
    np.testing.assert_array_equal(fractions, np.broadcast_to([1, 0, 0, 0], (SIZE, SIZE, 4)))
    execution = result["_execution"]
    assert (execution["backend"], execution["workflow"], execution["executor"], execution["native"]) == (
        "vulkan", "four_component_classification", "vulkan.rayquery.four_component", True)
    # Without a terrain every hit is leaf.
    assert (flat.simulate_four_component(num_samples=2)["labels"] == 2).all()


def test_leaf_and_its_shadow(leafy, vulkan_device):
    view(leafy)
    result = leafy.simulate_four_component(num_samples=8, terrain_instance_id=0)
    labels, fractions = result["labels"], result["fractions"]
    assert (labels[:, :8] == 2).all()
    assert (labels[:, 8:11] == 3).all()
    assert (labels[:, 12:] == 1).all()
    np.testing.assert_array_equal(fractions[:, 8:11], np.broadcast_to([0, 0, 1, 0], (SIZE, 3, 4)))
    np.testing.assert_allclose(fractions[:, 11].sum(axis=1), 1.0)


def test_partial_tiles_and_the_repetitive_tile(flat, vulkan_device):
    # 9 x 9 pixels run in 2 x 2 tiles of 8 x 8: the pixels past the image
    # write nothing (the validation layer watches the buffers).
    view(flat, size=(9, 9))
    assert (flat.simulate_four_component(num_samples=2, terrain_instance_id=0)["labels"] == 1).all()
    # A camera over the neighbouring tile misses, unless the scene repeats.
    view(flat, camera=down_camera(cx=15.0, z=10.0))
    assert (flat.simulate_four_component(num_samples=2)["labels"] == 0).all()
    flat.set_repetitive(1, 10.0, 10.0)
    assert (flat.simulate_four_component(num_samples=2, terrain_instance_id=0)["labels"] == 1).all()


@pytest.mark.parametrize("size", [(0, 10), (10, 0)])
def test_an_image_of_no_pixels_is_refused(flat, vulkan_device, size):
    # Its empty arrays were returned as success, where the other modules refuse.
    view(flat, size=size)
    with pytest.raises(RuntimeError, match=r"^FourComponentImager requires a sensor with a positive image size\.$"):
        flat.simulate_four_component(num_samples=4)
    view(flat)
    assert (flat.simulate_four_component(num_samples=2, terrain_instance_id=0)["labels"] == 1).all()


@pytest.mark.parametrize("arguments, sensor_type, error, message", [
    ({"num_samples": 0}, 0, ValueError, "^Vulkan FourComponent num_samples must be positive$"),
    ({"num_samples": -3}, 0, ValueError, "^Vulkan FourComponent num_samples must be positive$"),
    # Only an orthographic view is imaged; a perspective or fisheye sensor
    # would be classified as if it were one.
    ({}, 1, ValueError, "needs an orthographic sensor"),
    ({}, 4, ValueError, "needs an orthographic sensor"),
    ({"terrain_instance_id": 1}, 0, ValueError, "terrain_instance_id 1 is neither -1 nor an instance"),
    ({"num_samples": 2**31}, 0, TypeError, ""),
    ({"num_samples": 2.0}, 0, TypeError, ""),
])
def test_refusals(flat, vulkan_device, arguments, sensor_type, error, message):
    view(flat, sensor_type=sensor_type)
    with pytest.raises(error, match=message):
        flat.simulate_four_component(**arguments)


def test_unbuilt_scene_is_refused_first(trace_vk, context, vulkan_device):
    scene = new_scene(trace_vk, context)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before FourComponent classification$"):
        scene.simulate_four_component(num_samples=0)


def test_docstring(trace_vk):
    assert description(trace_vk.VulkanSceneManager.simulate_four_component)


def canopy_agreement(trace_vk, trace_cpu, size, samples):
    """Fractions pass the image rule per class with binomial standard errors
    sqrt(p (1 - p) / n); labels agree wherever both backends' leading
    fraction exceeds the next by 3 standard errors of that difference."""
    # 1,500 leaves with the leaf area of 3,000 of 0.3 m: lavapipe's rays cross half as many.
    scenes = [leaf_canopy(m, 1500, leaf_size=0.3 * np.sqrt(2.0), tiles=2, size=size) for m in (trace_vk, trace_cpu)]
    vulkan = scenes[0].simulate_four_component(num_samples=samples, terrain_instance_id=0)
    cpu = trace_cpu.simulate_four_component_cpu(scenes[1], num_samples=samples, terrain_instance_id=0)
    fv, fc = vulkan["fractions"].astype(np.float64), cpu["fractions"].astype(np.float64)
    assert 0.05 < fv[..., 1].mean() < 0.95  # both soil and leaf in view

    def se(p):
        return np.sqrt(p * (1 - p) / samples)

    verdict = agree_images(fv, se(fv), fc, se(fc))
    assert verdict, verdict.detail

    def clear(f):
        top = np.sort(f, axis=-1)
        lead, second = top[..., -1], top[..., -2]
        return lead - second > 3 * np.sqrt((lead + second - (lead - second) ** 2) / samples)

    both = clear(fv) & clear(fc)
    assert both.sum() >= 100  # enough clear pixels to test the labels
    np.testing.assert_array_equal(vulkan["labels"][both], cpu["labels"][both])


def test_canopy_agrees_with_the_cpu_imager(trace_vk, trace_cpu, vulkan_device):
    # 64 x 64 pixels, 16 samples each: a few seconds on lavapipe.
    canopy_agreement(trace_vk, trace_cpu, 64, 16)


@pytest.mark.slow
def test_canopy_agrees_with_the_cpu_imager_at_many_samples(trace_vk, trace_cpu, vulkan_device):
    # Twice the samples of the quick case: a bias of 2.5 % in any class's mean
    # fraction lies beyond 3 combined standard errors.
    canopy_agreement(trace_vk, trace_cpu, 64, 32)
