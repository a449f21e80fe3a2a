"""Ctrl-C ends every long CPU run at the look for it that sees it, with or
without a progress function, no pass starts after it, and the scene gives a
fresh scene's result on the next call; the results of the pass loops do not
depend on how their passes split."""

import os

import numpy as np
import pytest

from interrupts import ends_on_signal, interrupted_at_poll, passes_of, seconds_to_interrupt
from exact_results import assert_same_numbers
from joint_requests import joint_request
from plant_requests import absorption_request, static_request
from scenes import lambertian_ground, requirements, turbid_box_request
from sif_requests import random_finalize_request, random_mesh_request, random_source_request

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
                dynamic_energy_balance=True)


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


# The third look: the two before it find nothing pending.
ARMED_POLL = 3


@pytest.mark.parametrize("name,long_run,short_run", RUNS, ids=[r[0] for r in RUNS])
def test_ctrl_c_ends_a_long_run_at_its_look_and_leaves_the_scene_usable(trace_cpu, seam, workers, name, long_run,
                                                                        short_run):
    scene = lambertian_ground(trace_cpu, 0.3, size=4)
    polls, _, passes_after = interrupted_at_poll(seam, lambda: long_run(trace_cpu, scene), ARMED_POLL)
    assert (polls, passes_after) == (ARMED_POLL, 0)
    fresh = lambertian_ground(trace_cpu, 0.3, size=4)
    np.testing.assert_array_equal(short_run(trace_cpu, scene), short_run(trace_cpu, fresh))


def lidar(m, s, samples_per_dim):
    """A waveform of one pulse of samples_per_dim^2 footprint sub-rays."""
    return m.simulate_lidar_cpu(s, np.float32([5.0, 5.0, 30.0]), np.float32([0.0, 0.0, -1.0]), np.zeros(1), 1,
                                min_range=0.0, max_range=100.0, beam_samples_per_dim=samples_per_dim,
                                beam_half_angle_rad=0.02)["waveform"]


# Runs whose set-up before the first pass is seconds of work: (name, the long
# run, a short run whose result is compared).
SET_UP_RUNS = [
    # The footprint of 13 million sub-rays, made before the beam is traced.
    ("lidar waveform, 4096^2 beam", lambda m, s: lidar(m, s, 4096), lambda m, s: lidar(m, s, 2)),
]

# The set-up looks hundreds of times here (at every chunk while the seam is
# loaded); the trace after it looks once per 100 ms, so without the set-up's
# looks this one would come some 20 s into the trace, after its end.
SET_UP_LOOK = 200


@pytest.mark.parametrize("name,long_run,short_run", SET_UP_RUNS, ids=[r[0] for r in SET_UP_RUNS])
def test_ctrl_c_during_the_set_up_ends_a_run_before_its_first_pass(trace_cpu, seam, name, long_run, short_run):
    scene = lambertian_ground(trace_cpu, 0.3, size=4)
    counts = interrupted_at_poll(seam, lambda: long_run(trace_cpu, scene), SET_UP_LOOK)
    assert counts == (SET_UP_LOOK, 0, 0)
    fresh = lambertian_ground(trace_cpu, 0.3, size=4)
    np.testing.assert_array_equal(short_run(trace_cpu, scene), short_run(trace_cpu, fresh))


def test_a_signal_from_another_process_ends_a_long_run(trace_cpu):
    scene = lambertian_ground(trace_cpu, 0.3, size=4)
    ends_on_signal(lambda: trace_cpu.simulate_cpu(scene, spp=HUGE))


PAR = absorption_request()
# The absorbed-PAR example's element columns, for 200 elements.
PAR_ELEMENTS = {k: PAR[k] * 200 for k in ("absorbed_top", "absorbed_bottom", "absorbed_direct", "sunlit_fraction",
                                          "material_ids")}


def rng():
    return np.random.default_rng(7)


def sif_scene(m):
    s = m.EmbreeSceneManager()
    s.set_field_program_requirements(**requirements(workflow="sif", models=8))
    return s


# (name, the call over the module and a scene): each runs the loops named,
# whose items write their own outputs only, so that any split gives the same
# bits.
SPLITS = [
    ("physiology solve (leaves)", lambda m, s: m.solve_physiology_cpu(s, leaves(300))["payload"]),
    ("static photosynthesis (elements)",
     lambda m, s: m.execute_photosynthesis_process_static_cpu(s, static_request(elements=(0,) * 200))["payload"]),
    ("absorbed PAR (elements)",
     lambda m, s: m.extract_absorbed_par_cpu(s, absorption_request(**PAR_ELEMENTS))),
    ("SIF sources (instances)",
     lambda m, s: m.assemble_sif_source_cpu(sif_scene(m), random_source_request(rng(), samples=500))["payload"]),
    ("mesh SIF sources (elements)",
     lambda m, s: m.assemble_mesh_sif_source_cpu(sif_scene(m), random_mesh_request(rng(), elements=500))["payload"]),
    ("SIF finalisation (elements)",
     lambda m, s: m.finalize_sif_process_cpu(sif_scene(m), random_finalize_request(rng(), elements=500))["payload"]),
    # Candidates drawn, blanked and read in passes.
    ("turbid samples (candidates)",
     lambda m, s: m._debug_turbid_samples_embree(m.EmbreeSceneManager(), turbid_box_request(), "preview", 1)),
]


@pytest.mark.parametrize("name,run", SPLITS, ids=[r[0] for r in SPLITS])
def test_many_passes_give_the_bits_of_one(trace_cpu, seam, name, run):
    one, passes_one = passes_of(seam, lambda: run(trace_cpu, lambertian_ground(trace_cpu, 0.3, size=4)), 2**62)
    many, passes_many = passes_of(seam, lambda: run(trace_cpu, lambertian_ground(trace_cpu, 0.3, size=4)), 1)
    assert passes_many > passes_one
    assert_same_numbers(many, one)


def test_a_call_that_returns_before_the_signal_is_reported_as_such():
    # The signal then comes while the helper waits for its sender: the failure
    # must name the early return, not a sender that failed.
    with pytest.raises(pytest.fail.Exception, match=r"^the call ended before the signal, 0\.05 s in"):
        seconds_to_interrupt(lambda: None, after=0.05)
