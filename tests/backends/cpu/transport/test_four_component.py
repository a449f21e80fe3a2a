"""simulate_four_component_cpu: sunlit/shaded soil/leaf labels and fractions
of an orthographic view, on flat ground with and without an opaque leaf."""

import gc
import math

import numpy as np
import pytest

from scenes import add_mesh, down_camera, quad
from surface_tables import description

# 16 x 16 pixels over a 10 m square: 0.625 m per pixel.
SIZE, EXTENT = 16, 10.0
# Sun 30 degrees from the zenith, towards -x: a leaf at height 4 casts its
# shadow 4 tan 30 = 2.31 m towards +x.
SUN = (-math.sin(math.radians(30)), 0.0, math.cos(math.radians(30)))
LEAF_HEIGHT = 4.0


def make_scene(trace_cpu, leaf=False, sensor_type=0, extent=EXTENT, camera=None):
    scene = trace_cpu.EmbreeSceneManager()
    add_mesh(scene, quad(0, 0, 10, 10))  # instance 0: the terrain
    if leaf:
        # Opaque leaf over the half x < 5 of the ground.
        add_mesh(scene, quad(0, 0, 5, 10, LEAF_HEIGHT))
    scene.set_emitter(0, np.array(SUN, np.float32), 0)
    scene.set_sensor(sensor_type, SIZE, SIZE, extent, extent, down_camera(z=10.0) if camera is None else camera)
    scene.build()
    return scene


def test_flat_terrain_is_sunlit_soil(trace_cpu):
    result = trace_cpu.simulate_four_component_cpu(make_scene(trace_cpu), num_samples=8, terrain_instance_id=0)
    assert list(result) == ["labels", "fractions", "_execution"]
    labels, fractions = result["labels"], result["fractions"]
    assert labels.dtype == np.uint8 and labels.shape == (SIZE, SIZE)
    assert fractions.dtype == np.float32 and fractions.shape == (SIZE, SIZE, 4)
    assert (labels == 1).all()
    np.testing.assert_array_equal(fractions, np.broadcast_to([1, 0, 0, 0], (SIZE, SIZE, 4)))
    execution = result["_execution"]
    assert execution["backend"] == "embree"
    assert execution["workflow"] == "four_component_classification"
    assert execution["executor"] == "embree.cpu.four_component"
    assert execution["native"] is True
    assert "dispatch_seconds" not in execution


def test_the_arrays_outlive_the_scene_and_later_calls(trace_cpu):
    # The arrays hold the run's own storage: a later call writing its own, or
    # the scene going, leaves them as they were.
    scene = make_scene(trace_cpu, leaf=True)
    first = trace_cpu.simulate_four_component_cpu(scene, num_samples=8, terrain_instance_id=0)
    labels, fractions = first["labels"].copy(), first["fractions"].copy()
    second = trace_cpu.simulate_four_component_cpu(scene, num_samples=8, terrain_instance_id=0)
    second["labels"][:] = 0
    second["fractions"][:] = -1.0
    del scene, second
    gc.collect()
    for name, kept in (("labels", labels), ("fractions", fractions)):
        assert first[name].flags.c_contiguous and first[name].flags.writeable
        np.testing.assert_array_equal(first[name], kept)
    assert set(np.unique(labels)) == {1, 2, 3}


def test_without_terrain_every_hit_is_leaf(trace_cpu):
    result = trace_cpu.simulate_four_component_cpu(make_scene(trace_cpu), num_samples=4)
    assert (result["labels"] == 2).all()


def test_leaf_and_its_shadow(trace_cpu):
    result = trace_cpu.simulate_four_component_cpu(make_scene(trace_cpu, leaf=True), num_samples=8,
                                                   terrain_instance_id=0)
    labels, fractions = result["labels"], result["fractions"]
    # Columns (x) 0-7 lie under the leaf; its shadow covers x in (5, 7.31), so
    # columns 8-10 are wholly shaded and column 11 is mixed; 12-15 are lit.
    assert (labels[:, :8] == 2).all()
    assert (labels[:, 8:11] == 3).all()
    assert (labels[:, 12:] == 1).all()
    np.testing.assert_array_equal(fractions[:, 8:11], np.broadcast_to([0, 0, 1, 0], (SIZE, 3, 4)))
    mixed = fractions[:, 11]
    assert ((mixed[:, 0] > 0) | (mixed[:, 2] > 0)).all()
    np.testing.assert_allclose(mixed.sum(axis=1), 1.0)


def test_pixels_whose_rays_all_miss(trace_cpu):
    # A 20 m view centred on the 10 m ground: the outer ring of 4 pixels sees nothing.
    result = trace_cpu.simulate_four_component_cpu(make_scene(trace_cpu, extent=20.0), num_samples=8,
                                                   terrain_instance_id=0)
    labels, fractions = result["labels"], result["fractions"]
    assert (labels[:4] == 0).all() and (labels[:, 12:] == 0).all()
    assert (fractions[:4] == 0).all()
    assert (labels[4:12, 4:12] == 1).all()


def test_repetitive_scene_brings_rays_into_the_tile(trace_cpu):
    # Camera over the neighbouring tile x in [10, 20]: without repetition the
    # rays miss; with one repetition they are moved into the tile and hit.
    scene = make_scene(trace_cpu, camera=down_camera(cx=15.0, z=10.0))
    assert (trace_cpu.simulate_four_component_cpu(scene, num_samples=2)["labels"] == 0).all()
    scene.set_repetitive(1, 10.0, 10.0)
    assert (trace_cpu.simulate_four_component_cpu(scene, num_samples=2, terrain_instance_id=0)["labels"] == 1).all()


@pytest.mark.parametrize("sensor_type", [0, 1, 4])
def test_threads_and_sensor_type_do_not_change_the_image(trace_cpu, sensor_type):
    # Every sensor type is imaged orthographically with its transform and extents.
    reference = trace_cpu.simulate_four_component_cpu(make_scene(trace_cpu, leaf=True), 8, 0, 1)
    scene = make_scene(trace_cpu, leaf=True, sensor_type=sensor_type)
    for threads in (1, 4, 0):
        result = trace_cpu.simulate_four_component_cpu(scene, num_samples=8, terrain_instance_id=0,
                                                       num_threads=threads)
        np.testing.assert_array_equal(result["labels"], reference["labels"])
        np.testing.assert_array_equal(result["fractions"], reference["fractions"])


@pytest.mark.parametrize("num_samples", [0, -1])
def test_no_samples_are_refused(trace_cpu, num_samples):
    # No ray per pixel classifies nothing: empty arrays were reported as success.
    with pytest.raises(ValueError, match="^num_samples must be positive$"):
        trace_cpu.simulate_four_component_cpu(make_scene(trace_cpu), num_samples=num_samples)


@pytest.mark.parametrize("width, height", [(0, 10), (10, 0)])
def test_an_image_of_no_pixels_is_refused(trace_cpu, width, height):
    # Its empty arrays were returned as success, where the other modules refuse.
    scene = make_scene(trace_cpu)
    scene.set_sensor(0, width, height, EXTENT, EXTENT, down_camera(z=10.0))
    with pytest.raises(RuntimeError, match=r"^FourComponentImager requires a sensor with a positive image size\.$"):
        trace_cpu.simulate_four_component_cpu(scene, num_samples=4)
    scene.set_sensor(0, SIZE, SIZE, EXTENT, EXTENT, down_camera(z=10.0))
    assert (trace_cpu.simulate_four_component_cpu(scene, num_samples=2, terrain_instance_id=0)["labels"] == 1).all()


def test_unbuilt_scene_and_bad_arguments(trace_cpu):
    scene = trace_cpu.EmbreeSceneManager()
    with pytest.raises(RuntimeError, match="build the scene before tracing rays"):
        trace_cpu.simulate_four_component_cpu(scene)
    with pytest.raises(TypeError):
        trace_cpu.simulate_four_component_cpu(None)
    with pytest.raises(TypeError):
        trace_cpu.simulate_four_component_cpu(make_scene(trace_cpu), num_samples=2**31)


def test_docstring(trace_cpu):
    assert description(trace_cpu.simulate_four_component_cpu)
