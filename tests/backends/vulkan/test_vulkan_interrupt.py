"""Ctrl-C ends a long Vulkan run between its passes, and the scene gives a
fresh scene's result on the next call; a run gives the same result however
its passes are sized.

The interrupt seam (_orvik_interrupt_seam) makes the Ctrl-C at a chosen look
and counts the passes, so the rows check the mechanism on a machine of any
speed and load; one row sends a real SIGINT."""

import gc
import importlib

import numpy as np
import pytest

from backend_modules import vulkan_program_path
from interrupts import ends_on_signal, interrupted_at_poll, passes_of
from joint_requests import MESH, TERRAIN, element, joint_request, leaves_over_ground
from leaf_transfer_requests import canopy_samples, vegetation_scene
from plant_requests import eb_request
from scenes import (flat_scene, lambertian_ground, microwave_arguments, microwave_scene, turbid_box_request,
                    vegetation_box)
from turbid_chain import build_domain, energy_balance_request, radiation_request, vulkan_box_scene

# The largest sample budget a Turbid request may ask for.
LARGEST_BUDGET = 4194303


def turbid_domain(m, c, scene, budget):
    config = {"quality": "preview", "sample_budget": budget, "seed": 1, "orientation_theta_bins": 4,
              "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64}
    return m._build_turbid_domain_vulkan(c, scene, vulkan_program_path("turbid_sampling.spv"),
                                         turbid_box_request(), config)


def turbid_samples(m, c, s, budget):
    return m._debug_turbid_samples_vulkan(c, s, vulkan_program_path("turbid_sampling.spv"), turbid_box_request(),
                                          "preview", 1, budget)


def shortwave(scene, bands):
    """The scene with the band wavelengths the shortwave transport reads."""
    scene.set_thermal_mode(False, [550.0] * bands)
    scene.build()
    return scene


def ground(m, c):
    return shortwave(lambertian_ground(m, 0.3, size=4, context=c, build=False), 2)


def plate(m, c):
    return shortwave(flat_scene(m, triangles=1, build=False, context=c), 1)


def arrays(values):
    return np.concatenate([np.ravel(v) for v in values])


def longwave(s, samples):
    return arrays(s.run_energy_balance_gpu(1, samples, 0.0, 0.0, 300.0, 0.0, 0.0, 1.0, True))


def multiband(s, samples):
    payload = s.run_energy_balance_multiband_gpu(
        n_bands=2, n_samples=samples, max_depth=2, sun_irradiance=np.float32([800, 400]),
        sky_diffuse_radiance=np.float32([50, 25]), sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=0.866, two_sided=True)
    return arrays(payload["payload"])


def energy_balance_process(m, s, samples):
    return m.execute_energy_balance_process_vulkan(s, eb_request(n_samples=samples))["payload"]["temperature"]


def leaf_transfer(s, rays):
    scene, instance = s
    # Four samples: the passes of one sample's rays hold one workgroup each
    # at any pass size, since a pass holds one part of each (sample, band).
    return arrays(scene.run_turbid_leaf_rrt_gpu(**canopy_samples(4, instance, 1, rays))["payload"])


def canopy(m, c):
    """The vegetation box on the test's context after a short run: a scene's
    first run prepares its pipeline and tables for about a second on
    lavapipe, so the signal would come before the first pass and not
    between passes."""
    scene = vegetation_scene(m, context=c)
    leaf_transfer(scene, 4)
    return scene


def turbid_box(m, c):
    """The Turbid vegetation box with a domain of few samples."""
    scene = vulkan_box_scene(m, c)
    return scene, build_domain(m, scene, samples=16, context=c)


def radiated_box(m, c):
    """turbid_box with a radiation state of few rays."""
    scene, domain_id = turbid_box(m, c)
    return scene, domain_id, radiation(m, (scene, domain_id), 2)["state_token"]


def radiation(m, s, rays):
    scene, domain_id = s[:2]
    return m._execute_turbid_radiation_field_vulkan(scene, domain_id, radiation_request(rays_per_sample=rays))


def turbid_energy_balance(m, s, rays):
    scene, domain_id, source = s
    return m._execute_turbid_energy_balance_vulkan(scene, domain_id,
                                                   energy_balance_request(source, rays_per_sample=rays))


def radiation_groups(result):
    fields = ["leaf_area", "p_sun", "absorbed_sw_direct", "absorbed_sw_diffuse"]
    return arrays([g[f] for g in result["groups"] for f in fields])


def temperature_groups(result):
    return arrays([g["fields"][f][m] for g in result["groups"] for f in ["temperature", "emitted_longwave"]
                   for m in ("mean", "sunlit_mean", "shaded_mean")])


def joint(m, s, rays):
    request = joint_request(element(TERRAIN), element(MESH, 2), terrain=(0, 1), rays_per_element=rays)
    return m._execute_joint_thermo_physiology_vulkan(s, request)["temperature"]


# The layer heights of the forward runs around the ground.
HEIGHTS = np.float32([-1.0, 1.0])


def photon_maps(result):
    """Every map of a photon run, the record left out."""
    return arrays([result[k] for k in sorted(result) if not k.startswith("_")])


def flux(s, photons):
    return s.simulate_flux(2, 2, photons, 2)


def forward(s, photons):
    return s.simulate_forward_radiation(2, 2, HEIGHTS, photons, 2, per_leaf=True)


# (name, the scene, the long run, a short run whose result is compared)
RUNS = [
    ("backward image", ground, lambda m, c, s: s.simulate_backward(spp=2**30, max_depth=1),
     lambda m, c, s: s.simulate_backward(spp=2, max_depth=1)["payload"]),
    # Pixels of many samples each.
    ("four-component image", ground, lambda m, c, s: s.simulate_four_component(num_samples=2**31 - 1),
     lambda m, c, s: s.simulate_four_component(num_samples=4)["fractions"]),
    # Candidate batches of the largest budget.
    ("turbid domain", ground, lambda m, c, s: turbid_domain(m, c, s, LARGEST_BUDGET),
     lambda m, c, s: m._debug_turbid_domain_samples_vulkan(s, turbid_domain(m, c, s, 64)["domain_id"])["position"]),
    ("turbid samples", ground, lambda m, c, s: turbid_samples(m, c, s, LARGEST_BUDGET),
     lambda m, c, s: turbid_samples(m, c, s, 64)["payload"]["position"]),
    # Primitives of many samples each, in passes that carry their sums.
    ("energy balance", ground, lambda m, c, s: longwave(s, 2**31 - 1), lambda m, c, s: longwave(s, 4)),
    ("multiband energy balance", ground, lambda m, c, s: multiband(s, 2**31 - 1), lambda m, c, s: multiband(s, 4)),
    ("energy-balance process", plate, lambda m, c, s: energy_balance_process(m, s, 2**31 - 1),
     lambda m, c, s: energy_balance_process(m, s, 4)),
    ("joint thermo-physiology", lambda m, c: leaves_over_ground(m, c), lambda m, c, s: joint(m, s, 2**31 - 1),
     lambda m, c, s: joint(m, s, 4)),
    # One sample of many rays: the rays go in passes, as they do in the
    # Turbid radiation and energy-balance processes.
    ("leaf reverse transfer", canopy, lambda m, c, s: leaf_transfer(s, 2**27), lambda m, c, s: leaf_transfer(s, 4)),
    # The scenes have run a short radiation, so the signal comes in the passes
    # and not in the scene's first preparation.
    ("turbid radiation field", radiated_box, lambda m, c, s: radiation(m, s, 2**23),
     lambda m, c, s: radiation_groups(radiation(m, s, 2))),
    ("turbid energy balance", radiated_box, lambda m, c, s: turbid_energy_balance(m, s, 2**23),
     lambda m, c, s: temperature_groups(turbid_energy_balance(m, s, 2))),
    # Photons of many batches, each batch seconds of lavapipe work.
    ("flux", ground, lambda m, c, s: flux(s, 2**32 - 1), lambda m, c, s: photon_maps(flux(s, 1000))),
    ("forward", ground, lambda m, c, s: forward(s, 2**32 - 1), lambda m, c, s: photon_maps(forward(s, 1000))),
]


def canopy_brf(m, c):
    """The vegetation box: paths of several scattering events."""
    return vegetation_box(m, 1.0, reflectance=0.3, sun=1.0, context=c)


def brf(s, samples_per_pixel):
    """One view of samples_per_pixel samples in each pixel of its image: 4096
    make tens of seconds of lavapipe work."""
    return s.simulate_brf(np.float32([0.2, 0.0, 1.0]), samples_per_pixel * 32 * 32, max_depth=2)["brf"]


# A crown that scatters: each ray's walk draws from its own stream.
SCATTERING_CROWN = dict(vegetation_parameters=np.float32([0.5, 0.5, 300, 0, 0, 0, 0, 0]),
                        lut_info=np.uint32([0, 0, 0, 1, 1, 1, 0, 0] + [0] * 8),
                        mueller_lut=np.full(16, 0.01, np.float32), cosine_cdf=np.ones(1, np.float32),
                        azimuth_cdf=np.ones(1, np.float32))


def microwave(s, rays, **changes):
    """The wavefront of rays downward rays through the crown, made ready:
    the arrays are made before the run starts; `changes` replace arguments."""
    origins = np.tile(np.float32([2.0, 5.0, 10.0, 0.0]), (rays, 1))
    directions = np.tile(np.float32([0.0, 0.0, -1.0, 0.0]), (rays, 1))
    arguments = microwave_arguments(origins=origins, directions=directions, max_depth=8, **changes)
    return lambda: s.run_microwave_wavefront(**arguments)


def lidar(s, samples_per_dim, pulses=1):
    """A waveform of pulses pulses of samples_per_dim^2 footprint sub-rays."""
    return s.simulate_lidar(np.tile(np.float32([5.0, 5.0, 30.0]), pulses),
                            np.tile(np.float32([0.0, 0.0, -1.0]), pulses), np.zeros(pulses), pulses, min_range=0.0,
                            max_range=100.0, beam_samples_per_dim=samples_per_dim, beam_half_angle_rad=0.02)["waveform"]


# Runs whose passes once grew to many seconds of lavapipe work: (name, the
# scene, the long run made ready, a short run whose result is compared).
SHORT_PASS_RUNS = [
    ("brf", canopy_brf, lambda s: lambda: brf(s, 4096), lambda s: brf(s, 16)),
    # A footprint made without a look (under 2^16 grid points), so that the
    # looks are the passes'.
    ("lidar waveform", ground, lambda s: lambda: lidar(s, 255, pulses=256), lambda s: lidar(s, 2)),
]


class Finalized:
    """Cyclic garbage whose collection runs Python code."""

    def __del__(self):
        pass


def backward_leaving_garbage(scene, spp):
    """An image entered with cyclic garbage that has a finalizer and a
    collection due: the run's first look for Ctrl-C, after its first pass,
    finds both."""
    saved = gc.get_threshold()
    gc.set_threshold(1)
    gc.disable()
    try:
        for _ in range(8):
            item = Finalized()
            item.cycle = item
        del item
        gc.enable()
        return scene.simulate_backward(spp=spp, max_depth=1)
    finally:
        gc.enable()
        gc.set_threshold(*saved)


# Rows of the tests alone, as SHORT_PASS_RUNS: a microwave wavefront of rays
# that fit one chunk of its set-up (which makes no look), so that the looks
# are the passes', and too short for the benchmark's signal.
PASS_ONLY_RUNS = [
    ("microwave wavefront", microwave_scene, lambda s: microwave(s, 2**18), lambda s: microwave(s, 4)()),
]

# Every row of these tables, as (name, the scene, the long run, the short
# run), each run taking (module, context, scene).
INTERRUPTED_RUNS = ([(name, make, long_run, short_run) for name, make, long_run, short_run in RUNS] +
                    [(name, make, lambda m, c, s, long_run=long_run: long_run(s)(),
                      lambda m, c, s, short_run=short_run: short_run(s))
                     for name, make, long_run, short_run in SHORT_PASS_RUNS + PASS_ONLY_RUNS])


# The second look: the first finds nothing pending.
ARMED_POLL = 2


@pytest.mark.parametrize("name,make_scene,long_run,short_run", INTERRUPTED_RUNS, ids=[r[0] for r in INTERRUPTED_RUNS])
def test_ctrl_c_ends_a_long_run_at_its_look_and_leaves_the_scene_usable(trace_vk, context, vulkan_device, seam, name,
                                                                        make_scene, long_run, short_run):
    # The fresh scene's run comes first and makes the program.
    expected = short_run(trace_vk, context, make_scene(trace_vk, context))
    scene = make_scene(trace_vk, context)
    polls, started, passes_after = interrupted_at_poll(seam, lambda: long_run(trace_vk, context, scene), ARMED_POLL)
    assert (polls, passes_after) == (ARMED_POLL, 0)
    assert started >= 1
    np.testing.assert_array_equal(short_run(trace_vk, context, scene), expected)


# Runs whose set-up before the first pass is seconds of work, as
# SHORT_PASS_RUNS.
SET_UP_RUNS = [
    # The footprint of 13 million sub-rays, made and uploaded before the beam
    # is traced.
    ("lidar waveform, 4096^2 beam", ground, lambda s: lambda: lidar(s, 4096), lambda s: lidar(s, 2)),
    # 2^22 rays: their copies into host vectors and buffers, 128 MiB each
    # way, come before the first pass.
    ("microwave wavefront", microwave_scene, lambda s: microwave(s, 2**22), lambda s: microwave(s, 4)()),
]


@pytest.mark.parametrize("name,make_scene,long_run,short_run", SET_UP_RUNS, ids=[r[0] for r in SET_UP_RUNS])
def test_ctrl_c_during_the_set_up_ends_a_run_before_its_first_pass(trace_vk, context, vulkan_device, seam, name,
                                                                   make_scene, long_run, short_run):
    expected = short_run(make_scene(trace_vk, context))
    scene = make_scene(trace_vk, context)
    counts = interrupted_at_poll(seam, long_run(scene), ARMED_POLL)
    assert counts == (ARMED_POLL, 0, 0)
    np.testing.assert_array_equal(short_run(scene), expected)


def test_ctrl_c_from_another_process_ends_a_long_run(trace_vk, context, vulkan_device):
    # End to end, without the seam: a real signal ends an image of hours of
    # work.
    scene = ground(trace_vk, context)
    scene.simulate_backward(spp=2, max_depth=1)
    ends_on_signal(lambda: scene.simulate_backward(spp=2**30, max_depth=1))


BIT_FOR_BIT = {"rtol": 0}
# Whole workgroups add their sums with float atomics, in an order that
# changes with the passes: equal to float rounding.
ROUNDING = {"rtol": 1e-5}

# Runs with several units in each pass loop: (name, the scene, the run, how
# the results of passes of one unit and of the loop's largest pass compare).
SPLIT_RUNS = [
    # Submits of rows in passes of 16 samples: a pixel's sums keep their order.
    ("backward image", ground, lambda m, c, s: s.simulate_backward(spp=20, max_depth=1)["payload"], BIT_FOR_BIT),
    ("brf", canopy_brf, lambda m, c, s: brf(s, 1), BIT_FOR_BIT),
    # A pixel's stream and counts go on from pass to pass.
    ("four-component image", ground, lambda m, c, s: s.simulate_four_component(num_samples=4)["fractions"],
     BIT_FOR_BIT),
    # Independent candidates (the domain's sampling is the same launch).
    ("turbid samples", ground, lambda m, c, s: turbid_samples(m, c, s, 64)["payload"]["position"], BIT_FOR_BIT),
    # Ranges of primitives, each with all its samples.
    ("energy balance", ground, lambda m, c, s: longwave(s, 4), BIT_FOR_BIT),
    ("multiband energy balance", ground, lambda m, c, s: multiband(s, 4), BIT_FOR_BIT),
    # Rounds of a primitive's lanes, whose sums are carried between passes:
    # the leaves shade the ground and face it, so the samples' terms differ.
    ("joint thermo-physiology", lambda m, c: leaves_over_ground(m, c), lambda m, c, s: joint(m, s, 4096),
     BIT_FOR_BIT),
    ("energy-balance process", plate, lambda m, c, s: energy_balance_process(m, s, 4096), BIT_FOR_BIT),
    ("leaf reverse transfer", canopy, lambda m, c, s: leaf_transfer(s, 256), ROUNDING),
    ("turbid radiation field", radiated_box, lambda m, c, s: radiation_groups(radiation(m, s, 64)), ROUNDING),
    ("turbid energy balance", radiated_box, lambda m, c, s: temperature_groups(turbid_energy_balance(m, s, 64)),
     ROUNDING),
    # Whole workgroups of rays, each ray's stream following its index.
    ("microwave wavefront", microwave_scene, lambda m, c, s: microwave(s, 256, **SCATTERING_CROWN)(), BIT_FOR_BIT),
    # Sub-rays added to the waveform in footprint order.
    ("lidar waveform", ground, lambda m, c, s: lidar(s, 4), BIT_FOR_BIT),
    # Photons whose streams follow their index in the run, not in the pass,
    # adding to fixed-point tallies.
    ("flux", ground, lambda m, c, s: photon_maps(flux(s, 100)), BIT_FOR_BIT),
    ("forward", ground, lambda m, c, s: photon_maps(forward(s, 100)), BIT_FOR_BIT),
]


@pytest.mark.parametrize("name,make_scene,run,tolerance", SPLIT_RUNS, ids=[r[0] for r in SPLIT_RUNS])
def test_a_run_in_passes_of_one_unit_gives_the_result_of_its_largest_passes(trace_vk, context, vulkan_device, seam,
                                                                            name, make_scene, run, tolerance):
    # A scene each: a Turbid energy balance moves its state on.
    one, passes_one = passes_of(seam, lambda: run(trace_vk, context, make_scene(trace_vk, context)), 2**62)
    many, passes_many = passes_of(seam, lambda: run(trace_vk, context, make_scene(trace_vk, context)), 1)
    assert passes_many > passes_one
    np.testing.assert_allclose(many, one, **tolerance)


def image_of_two_samples(scene):
    return scene.simulate_backward(spp=2, max_depth=1)["payload"]


def next_call_gives_the_image(trace_vk, context, made, vulkan_seam):
    fresh, scene = made
    vulkan_seam.hold_pipeline_creations(fresh, False)
    np.testing.assert_array_equal(image_of_two_samples(scene), image_of_two_samples(ground(trace_vk, context)))


def context_closes(trace_vk, context, made, vulkan_seam):
    # Still held: closing lets the creation go and waits for it before the
    # device goes, and the layer finds nothing left.
    made.clear()
    gc.collect()


@pytest.mark.parametrize("then", [next_call_gives_the_image, context_closes])
def test_ctrl_c_while_a_pipeline_is_made(trace_vk, context, vulkan_device, seam, then):
    # A fresh context makes its programs inside the first call: a minute on
    # lavapipe with a cold shader cache, which the hold stands for here.
    vulkan_seam = importlib.import_module("_orvik_vulkan_seam")
    made = [trace_vk.VulkanContext()]
    made.append(ground(trace_vk, made[0]))
    vulkan_seam.hold_pipeline_creations(made[0])
    interrupted_at_poll(seam, lambda: image_of_two_samples(made[1]), 1)
    # The call ended before the driver began the creation.
    assert vulkan_seam.held_pipeline_creations(made[0]) == 1
    then(trace_vk, context, made, vulkan_seam)


def test_ctrl_c_is_not_lost_to_a_collection_inside_the_run(trace_vk, context, vulkan_device, seam):
    # A finalizer that ran with the signal pending would take the
    # KeyboardInterrupt, and Python drops what a finalizer raises: the run
    # would go on to its end, a few seconds of work here.
    scene = shortwave(lambertian_ground(trace_vk, 0.3, size=16, context=context, build=False), 2)
    scene.simulate_backward(spp=1, max_depth=1)
    _, _, passes_after = interrupted_at_poll(seam, lambda: backward_leaving_garbage(scene, spp=4096), 1)
    assert passes_after == 0


@pytest.mark.parametrize("run", [flux, forward], ids=["flux", "forward"])
def test_a_photon_runs_first_pass_is_at_most_1024_photons(trace_vk, context, vulkan_device, seam, run):
    # Ctrl-C waits for the first pass, which runs before the pass sizer has
    # a time to go by: a sixteenth of a batch kept a loaded machine seconds.
    passes = []
    for photons in (1024, 1025):
        scene = ground(trace_vk, context)
        seam.reset()
        try:
            run(scene, photons)
            passes.append(seam.passes_started())
        finally:
            seam.reset()
    assert passes[1] == passes[0] + 1
