"""Ctrl-C ends every long CPU run promptly, with or without a progress
function, and the scene gives a fresh scene's result on the next call."""

import os

import numpy as np
import pytest

from interrupts import PROMPT_SECONDS, seconds_to_interrupt
from joint_requests import joint_request
from scenes import lambertian_ground

HUGE = 2**30
LAYERS = np.array([0.0, 1.0], np.float32)
LEAF = dict(temperature=298.15, co2=400.0, relative_humidity=0.5, vpd=1000.0, pressure=101325.0, wind=1.5,
            vcmax25=60.0, jmax25=120.0, rd25=1.0, ball_berry_slope=9.0, ball_berry_intercept=0.01,
            quantum_yield=0.3, absorbed_shortwave=500.0, absorbed_longwave=650.0, air_temperature=298.15,
            vapor_pressure=1500.0, emissivity=0.97, sidedness=2.0, leaf_width=0.05, stomata_sides=1.0)


def leaves(n):
    """n coupled leaf solves: seconds of work from a few megabytes."""
    request = {key: np.full(n, value, np.float32) for key, value in LEAF.items()}
    return dict(request, apar=np.full((n, 2), 300.0, np.float32), max_iterations=50, tolerance=1e-4,
                dynamic_energy_balance=True, solve_leaf_temperature=True)


# Converges never: every iteration exchanges longwave between the elements.
ENDLESS_JOINT = dict(max_iterations=2**31 - 1, convergence_tolerance=1e-30, energy_tolerance=1e-30,
                     physiology_tolerance=1e-30)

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
    # Pixels of many samples each.
    ("four-component image", lambda m, s: m.simulate_four_component_cpu(s, num_samples=2**31 - 1),
     lambda m, s: m.simulate_four_component_cpu(s, num_samples=4)["fractions"]),
    # Parallel loops over elements, and iterations of a joint solve.
    ("physiology solve", lambda m, s: m.solve_physiology_cpu(s, leaves(2**20)),
     lambda m, s: m.solve_physiology_cpu(s, leaves(4))["payload"]["temperature"]),
    ("joint iterations", lambda m, s: m._execute_joint_thermo_physiology_embree(s, joint_request(**ENDLESS_JOINT)),
     lambda m, s: m._execute_joint_thermo_physiology_embree(s, joint_request())["temperature"]),
    ("joint rays", lambda m, s: m._execute_joint_thermo_physiology_embree(s, joint_request(rays_per_element=2**30)),
     lambda m, s: m._execute_joint_thermo_physiology_embree(s, joint_request())["temperature"]),
]


@pytest.fixture(params=["one worker", "all workers"])
def workers(request, every_cpu):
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
