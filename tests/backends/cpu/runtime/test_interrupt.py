"""Ctrl-C ends every long CPU run promptly, with or without a progress
function, and the scene gives a fresh scene's result on the next call."""

import os

import numpy as np
import pytest

from interrupts import PROMPT_SECONDS, seconds_to_interrupt
from scenes import lambertian_ground

HUGE = 2**30
LAYERS = np.array([0.0, 1.0], np.float32)

# (name, the long run, a short run whose result is compared)
RUNS = [
    ("backward image", lambda m, s: m.simulate_cpu(s, spp=HUGE), lambda m, s: m.simulate_cpu(s, spp=2)["payload"]),
    ("backward image with progress", lambda m, s: m.simulate_cpu(s, spp=HUGE, progress=lambda *a: None),
     lambda m, s: m.simulate_cpu(s, spp=2)["payload"]),
    ("forward photons", lambda m, s: m.simulate_forward_cpu(s, layer_heights=LAYERS, num_bands=2, num_photons=2**40),
     lambda m, s: m.simulate_forward_cpu(s, layer_heights=LAYERS, num_bands=2, num_photons=1000)["grid"]),
    # Process runs of one item per primitive: the interrupt reaches inside
    # the item's samples.
    ("radiation-field process", lambda m, s: m.run_energy_balance_multiband_cpu(s, 2, n_samples=2**31 - 1),
     lambda m, s: m.run_energy_balance_multiband_cpu(s, 2, n_samples=4)["payload"][0]),
    ("energy balance", lambda m, s: m.run_energy_balance_cpu(s, n_samples=2**31 - 1, sun_irradiance=[800.0]),
     lambda m, s: m.run_energy_balance_cpu(s, n_samples=4, sun_irradiance=[800.0])[0]),
]


@pytest.fixture(params=["one worker", "all workers"])
def workers(request):
    """The CPU kernels run one worker per CPU of the caller's affinity: one
    CPU runs the items on the calling thread itself."""
    saved = os.sched_getaffinity(0)
    if request.param == "one worker":
        os.sched_setaffinity(0, {min(saved)})
    yield request.param
    os.sched_setaffinity(0, saved)


@pytest.mark.parametrize("name,long_run,short_run", RUNS, ids=[r[0] for r in RUNS])
def test_ctrl_c_ends_a_long_run_and_leaves_the_scene_usable(trace_cpu, workers, name, long_run, short_run):
    scene = lambertian_ground(trace_cpu, 0.3, size=4)
    assert seconds_to_interrupt(lambda: long_run(trace_cpu, scene)) < PROMPT_SECONDS
    fresh = lambertian_ground(trace_cpu, 0.3, size=4)
    np.testing.assert_array_equal(short_run(trace_cpu, scene), short_run(trace_cpu, fresh))
