"""The fapar task of examples/tasks.py divides by the power of sun and sky,
so its run must send photons from both: its fractions must match a reference
made of a sun-only run (prob_sun 1) plus a sky-only run (prob_sun 0), each
the whole of its source's light. The default prob_sun, which leaves the sky
out, misses the sky's part (about a tenth in the crown layer's red band)."""

import numpy as np
import pytest

import _trace_cpu
import tasks
from stats import compare_estimates

PHOTONS = 100000
HEIGHTS = np.array([0.0, 2.0, 5.0], np.float32)
ALPHA = 1e-3


def absorbed_by_layer(prob_sun):
    """Absorbed power per layer and band of the task's scene and run."""
    scene = tasks.leaf_scene(crown=True)
    r = _trace_cpu.simulate_forward_cpu(scene, nx=2, ny=2, layer_heights=HEIGHTS, num_photons=PHOTONS,
                                        num_bands=2, prob_sun=prob_sun, max_depth=8, terrain_instance_id=0)
    return np.asarray(r["grid"], np.float64).sum(axis=(1, 2))


def bound(fraction, largest_share, photons):
    """A standard error bound of a mean of `photons` deposits each between 0
    and largest_share of P: variance <= largest_share x mean."""
    return np.sqrt(largest_share * np.maximum(fraction, 1e-12) / photons)


@pytest.fixture(scope="module")
def runs():
    power = tasks.incoming_power()
    sun, sky = tasks.sun_power(), power - tasks.sun_power()
    p = tasks.sun_share()
    example, _, _ = tasks.absorbed_fractions(PHOTONS)
    sun_part = absorbed_by_layer(1.0) / power
    sky_part = absorbed_by_layer(0.0) / power
    # The largest share of P one photon carries (in any band) bounds its deposits.
    split_error = bound(example, max(np.max(sun / p / power), np.max(sky / (1 - p) / power)), PHOTONS)
    reference_error = np.hypot(bound(sun_part, np.max(sun / power), PHOTONS), bound(sky_part, np.max(sky / power),
                                                                                     PHOTONS))
    return example, sun_part, sky_part, np.hypot(split_error, reference_error)


def test_the_task_counts_sun_and_sky(runs):
    example, sun_part, sky_part, error = runs
    verdict = compare_estimates(example.ravel(), error.ravel(), (sun_part + sky_part).ravel(), 0.0, ALPHA)
    assert verdict, f"the task's fAPAR {example.round(4).tolist()} against sun + sky {(sun_part + sky_part).round(4)}"


def test_the_default_share_would_miss_the_sky(runs):
    """The fault the case guards shows: the sky's part of the crown layer's
    red fAPAR, which the default leaves out, lies far outside the error."""
    _, _, sky_part, error = runs
    assert sky_part[1, 0] > 5 * error[1, 0], (sky_part[1, 0], error[1, 0])
