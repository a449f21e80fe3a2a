"""Ctrl-C ends a long Vulkan run between its passes, and the scene gives a
fresh scene's result on the next call."""

import numpy as np

from interrupts import PROMPT_SECONDS, seconds_to_interrupt
from scenes import lambertian_ground


def test_ctrl_c_ends_a_long_image_run_and_leaves_the_scene_usable(trace_vk, context, vulkan_device):
    scene = lambertian_ground(trace_vk, 0.3, size=4, context=context)
    assert seconds_to_interrupt(lambda: scene.simulate_backward(spp=2**30, max_depth=1)) < PROMPT_SECONDS
    fresh = lambertian_ground(trace_vk, 0.3, size=4, context=context)
    np.testing.assert_array_equal(scene.simulate_backward(spp=2, max_depth=1)["payload"],
                                  fresh.simulate_backward(spp=2, max_depth=1)["payload"])
