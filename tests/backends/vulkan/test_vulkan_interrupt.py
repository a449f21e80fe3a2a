"""Ctrl-C ends a long Vulkan run between its passes, and the scene gives a
fresh scene's result on the next call."""

import numpy as np

from interrupts import PROMPT_SECONDS, seconds_to_interrupt
from scenes import lambertian_ground


def test_ctrl_c_ends_a_long_image_run_and_leaves_the_scene_usable(trace_vk, context, vulkan_device):
    # The fresh scene's run comes first: it compiles the program, which a
    # signal cannot cut short, so the timed run measures the passes alone.
    fresh = lambertian_ground(trace_vk, 0.3, size=4, context=context)
    expected = fresh.simulate_backward(spp=2, max_depth=1)["payload"]
    scene = lambertian_ground(trace_vk, 0.3, size=4, context=context)
    # A pass of this image takes about a millisecond alone, but lavapipe's
    # threads share the machine with the other test workers: the bound shows
    # the run ends after a pass rather than after its 2^30 samples.
    assert seconds_to_interrupt(lambda: scene.simulate_backward(spp=2**30, max_depth=1)) < 5 * PROMPT_SECONDS
    np.testing.assert_array_equal(scene.simulate_backward(spp=2, max_depth=1)["payload"], expected)
