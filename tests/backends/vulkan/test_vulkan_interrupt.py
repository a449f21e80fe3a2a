"""Ctrl-C ends a long Vulkan run between its passes, and the scene gives a
fresh scene's result on the next call."""

import numpy as np
import pytest

from backend_modules import vulkan_program_path
from interrupts import PROMPT_SECONDS, seconds_to_interrupt
from scenes import lambertian_ground, turbid_box_request

# The largest sample budget a Turbid request may ask for.
LARGEST_BUDGET = 4194303


def turbid_domain(m, c, scene, budget):
    config = {"quality": "preview", "sample_budget": budget, "seed": 1, "orientation_theta_bins": 4,
              "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64}
    return m._build_turbid_domain_vulkan(c, scene, vulkan_program_path("turbid_sampling.spv"),
                                         turbid_box_request(), config)


# (name, the long run, a short run whose result is compared)
RUNS = [
    ("backward image", lambda m, c, s: s.simulate_backward(spp=2**30, max_depth=1),
     lambda m, c, s: s.simulate_backward(spp=2, max_depth=1)["payload"]),
    # Pixels of many samples each.
    ("four-component image", lambda m, c, s: s.simulate_four_component(num_samples=2**31 - 1),
     lambda m, c, s: s.simulate_four_component(num_samples=4)["fractions"]),
]


@pytest.mark.parametrize("name,long_run,short_run", RUNS, ids=[r[0] for r in RUNS])
def test_ctrl_c_ends_a_long_run_and_leaves_the_scene_usable(trace_vk, context, vulkan_device, name, long_run,
                                                            short_run):
    # The fresh scene's run comes first: it compiles the program, which a
    # signal cannot cut short, so the timed run measures the passes alone.
    fresh = lambertian_ground(trace_vk, 0.3, size=4, context=context)
    expected = short_run(trace_vk, context, fresh)
    scene = lambertian_ground(trace_vk, 0.3, size=4, context=context)
    # A pass takes well under a second alone, but lavapipe's threads share
    # the machine with the other test workers: the bound shows the run ends
    # after a pass rather than after all its samples.
    assert seconds_to_interrupt(lambda: long_run(trace_vk, context, scene)) < 5 * PROMPT_SECONDS
    np.testing.assert_array_equal(short_run(trace_vk, context, scene), expected)
