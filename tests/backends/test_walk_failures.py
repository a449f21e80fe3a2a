"""Walks that cannot finish raise the CPU's error on every module that runs
them, instead of returning what the other rays gathered: a crossing into a
ninth nested region (the region stack holds eight) and a walk across more
than 128 medium boundaries. One box or a few slabs fewer, the same walks run
and their balances close. The _trace_nv cases run on its host-emulation
build in a child process (support/nv_emulation.py)."""

import functools
import math
import pathlib
import sys

import numpy as np
import pytest
from backend_modules import Backend
from scenes import nested_boxes, stacked_slabs
from vulkan_validation import (  # noqa: F401  (the Vulkan fixtures of this module)
    _missing_device_reason,
    context,
    validation_log,
    vulkan_device,
    vulkan_validation,
)

CAPACITY = "native transport aborted; active region capacity (8 regions) exceeded"
CROSSINGS = "native transport aborted; boundary traversal limit exceeded"
SUN = 800.0  # W m-2 on the energy-balance grounds
SAMPLES = 1024  # per ground triangle: some fall under the innermost box
SLAB_SAMPLES = 64  # per triangle: every sample under the slabs crosses them all


def homogeneous_ground(module, count, workflow, context):
    return nested_boxes(module, count, context, workflow, ground=True)


def vegetation_ground(module, count, workflow, context):
    return nested_boxes(module, count, context, workflow, homogeneous=False, ground=True)


def slabs(module, count, workflow, context):
    return stacked_slabs(module, count, context, workflow)


# Scene: (builder, count that fails, count that runs, the failure's message
# and flag, samples per triangle of the energy-balance walks). Thirty slabs
# keep a photon's way down and back up under 128 crossings.
SCENES = {
    "nested homogeneous boxes": (homogeneous_ground, 9, 8, CAPACITY, 2, SAMPLES),
    "nested vegetation boxes": (vegetation_ground, 9, 8, CAPACITY, 2, SAMPLES),
    "65 slabs": (slabs, 65, 30, CROSSINGS, 4, SLAB_SAMPLES),
}


def ground_transmittance(count):
    """The mean transmittance of the zenith sun over the 10 x 10 ground under
    `count` nested boxes of 0.01 / m (box k, 0.5 + 0.5 k m around the
    centre): each box a point lies under adds its height to the path."""
    halves = [0.5 + 0.5 * k for k in range(count)]
    mean, inner = 0.0, 0.0
    for h in halves + [5.0]:
        tau = 0.01 * sum(2 * g for g in halves if g >= h)
        mean += ((2 * h) ** 2 - (2 * inner) ** 2) * math.exp(-tau) / 100.0
        inner = h
    return mean


def ground(values):
    """The two ground triangles, the last primitives of the scene."""
    return np.asarray(values, np.float64).reshape(-1)[-2:]


# Each walk: (the workflow of its scenes, run(backend, scene) -> what the
# balance reads). The faces of a medium boundary receive nothing.
def radiation_field(backend, scene, samples=SAMPLES):
    sun, sky = np.float32([SUN]), np.float32([0.0])
    if backend.name == "_trace_cpu":
        r = backend.module.run_energy_balance_multiband_cpu(scene, 1, samples, sun_irradiance=sun)
    elif backend.name == "_trace_vk":
        scene.set_thermal_mode(False, [550.0])
        r = scene.run_energy_balance_multiband_gpu(1, samples, sun, sky, 0.0, 0.0, 1.0, True)
    else:
        scene.set_populate_primitive_soa(True)  # the per-primitive tables the launch reads
        scene.build()
        r = backend.simulator().run_energy_balance_multiband(scene, 1, samples, sun_irradiance=sun,
                                                             sky_diffuse_radiance=sky)
    return {"sunlit": ground(r["payload"][4]).tolist(), "direct": ground(r["payload"][2]).tolist()}


def energy_balance(backend, scene, samples=SAMPLES):
    if backend.name == "_trace_cpu":
        top, _ = backend.module.run_energy_balance_cpu(scene, samples, sun_irradiance=[SUN])
    elif backend.name == "_trace_vk":
        scene.set_thermal_mode(False, [550.0])
        top, _ = scene.run_energy_balance_gpu(0, samples, SUN, 0.0, 0.0, 0.0, 0.0, 1.0, True)
    else:
        scene.set_populate_primitive_soa(True)  # the per-primitive tables the launch reads
        scene.build()
        top, _ = backend.simulator().run_energy_balance(scene, 0, samples, SUN, 0.0, 0.0, 0.0, 0.0, 1.0, True)
    return {"top": ground(top).tolist()}


def lidar(backend, scene, direct_mode=False):
    # Pulses straight down from 20 m over the centre, through every box.
    pulses = dict(pulse_origins=np.tile(np.float32([5.0, 5.0, 20.0]), 2),
                  pulse_directions=np.tile(np.float32([0.0, 0.0, -1.0]), 2), pulse_times=np.zeros(2), num_pulses=2,
                  beam_samples_per_dim=2, beam_half_angle_rad=0.001, max_range=40.0, direct_mode=direct_mode)
    if backend.name == "_trace_cpu":
        r = backend.module.simulate_lidar_cpu(scene, **pulses)
    elif backend.name == "_trace_vk":
        scene.set_thermal_mode(False, [550.0])
        r = scene.simulate_lidar(**pulses)
    else:
        r = backend.simulator().simulate_lidar(scene, **pulses)
    if direct_mode:
        return {"ranges": np.asarray(r["points"], np.float64)[:, 6].tolist()}
    waveform = np.asarray(r["waveform"]).sum(axis=(0, 2))
    return {"peak_range": float(waveform.argmax()) * 0.15, "energy": float(waveform.sum())}


def lidar_direct(backend, scene):
    return lidar(backend, scene, direct_mode=True)


def camera(backend, scene):
    # A footprint of 0.5 x 0.5 m over the centre: every ray goes through every box.
    scene.set_sensor(0, 2, 2, 0.5, 0.5, np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 20, 0, 0, 0, 1], np.float64))
    if backend.name == "_trace_cpu":
        r = backend.module.simulate_cpu(scene, spp=4, max_depth=1)
    elif backend.name == "_trace_vk":
        r = scene.simulate_backward(spp=4, max_depth=1)
    else:
        r = backend.simulator().simulate(scene, spp=4, max_depth=1)
    return {"radiance": np.asarray(r["payload"], np.float64).reshape(-1).tolist()}


def flux_photons(backend, scene):
    if backend.name == "_trace_cpu":
        r = backend.module.simulate_flux_cpu(scene, 2, 2, 400, 1)
    elif backend.name == "_trace_vk":
        r = scene.simulate_flux(2, 2, 400, 1)
    else:
        r = backend.simulator().simulate_flux(scene, 2, 2, 400, 1)
    return {"down": float(np.sum(r["downwelling"])), "up": float(np.sum(r["upwelling"]))}


WALKS = {
    "radiation field": ("energy_balance", radiation_field),
    "energy balance": ("energy_balance", energy_balance),
    "lidar": ("optical_surface", lidar),
    "lidar direct": ("optical_surface", lidar_direct),
    "camera": ("optical_surface", camera),
    "flux photons": ("optical_surface", flux_photons),
}

MODULES = ("_trace_cpu", "_trace_vk", "_trace_nv")
# (walk, scene, the modules that run the walk)
CASES = [
    ("radiation field", "nested homogeneous boxes", MODULES),
    ("radiation field", "nested vegetation boxes", MODULES),
    ("radiation field", "65 slabs", MODULES),
    ("energy balance", "nested homogeneous boxes", MODULES),
    ("lidar", "nested vegetation boxes", MODULES),
    ("lidar", "65 slabs", MODULES),
    ("lidar direct", "nested vegetation boxes", MODULES),
    ("lidar direct", "65 slabs", MODULES),
    ("camera", "nested vegetation boxes", MODULES),
    ("camera", "65 slabs", MODULES),
    ("flux photons", "65 slabs", MODULES),
]


def outcomes(walk, scene_name, name):
    """What the walk does on the failing scene and on the one that runs, on
    the named module: the error (type, message, native flags), or None, and
    what the balance reads."""
    build, failing, running, _, _, samples = SCENES[scene_name]
    workflow, run = WALKS[walk]
    if workflow == "energy_balance":
        run = functools.partial(run, samples=samples)
    backend = Backend(name)
    context = backend.context() if name == "_trace_nv" else None
    try:
        run(backend, build(backend.module, failing, workflow, context))
        error = None
    except Exception as e:  # noqa: BLE001  (the test compares what it was)
        error = [type(e).__name__, str(e), getattr(e, "native_error_flags", None)]
    return error, run(backend, build(backend.module, running, workflow, context))


def all_outcomes(cases, name):
    """{"walk, scene": outcomes(walk, scene, name) or the traceback of what it raised} of the cases."""
    import traceback
    found = {}
    for walk, scene_name in cases:
        try:
            found[f"{walk}, {scene_name}"] = [True, outcomes(walk, scene_name, name)]
        except Exception:  # noqa: BLE001  (the case reports it)
            found[f"{walk}, {scene_name}"] = [False, traceback.format_exc()]
    return found


@pytest.fixture(scope="module")
def emulated(request):
    """The _trace_nv cases this session runs, all in one child."""
    chosen = [(item.callspec.params["walk"], item.callspec.params["scene_name"]) for item in request.session.items
              if item.module is request.module and item.callspec.params.get("name") == "_trace_nv"]
    return request.getfixturevalue("nv_emulation").call_in_file(__file__, "all_outcomes", chosen, "_trace_nv")


@pytest.mark.parametrize("walk, scene_name, name", [
    pytest.param(walk, scene_name, name, id=f"{walk}, {scene_name}, {name}")
    for walk, scene_name, modules in CASES for name in modules
])
def test_a_walk_that_cannot_finish_raises_the_cpu_error(request, walk, scene_name, name):
    if name == "_trace_vk":
        request.getfixturevalue("vulkan_device")
    if name == "_trace_nv":
        ran, found = request.getfixturevalue("emulated")[f"{walk}, {scene_name}"]
        assert ran, f"the case raised in the child:\n{found}"
        error, measured = found
    else:
        error, measured = outcomes(walk, scene_name, name)
    _, _, _, message, flag, _ = SCENES[scene_name]
    assert error is not None, "the walk returned a result"
    kind, text, flags = error
    assert text == message
    # Where the mode's result carries native error flags, they come with the error.
    assert flags in (None, flag)
    if walk == "radiation field":
        assert kind == "BackendFeatureUnavailableError" and flags == flag
    else:
        assert kind == "RuntimeError" or flags == flag

    # The walks that fit run, and what they carry balances.
    if walk == "radiation field":
        expected = ground_transmittance(8) if scene_name == "nested homogeneous boxes" else 1.0
        # The sun's direct share is the ground's absorptance; the transmittance
        # of 1024 points each, within 4 standard errors.
        np.testing.assert_allclose(measured["direct"], 0.5 * SUN, rtol=1e-5)
        np.testing.assert_allclose(measured["sunlit"], expected, atol=0.015 if expected < 1.0 else 1e-5)
    elif walk == "energy balance":
        np.testing.assert_allclose(measured["top"], SUN * ground_transmittance(8), rtol=0.015)
    elif walk == "lidar":
        assert measured["energy"] > 0.0 and abs(measured["peak_range"] - 20.0) <= 0.3
    elif walk == "lidar direct":
        # One return a pulse, in the media or on the ground at 20 m.
        assert len(measured["ranges"]) == 2 and all(0.0 < r <= 20.0 + 1e-3 for r in measured["ranges"])
    elif walk == "camera":
        # The lit ground seen through leafless media: reflectance x irradiance / pi.
        np.testing.assert_allclose(measured["radiance"], 0.5 / math.pi, rtol=1e-4)
    else:
        # Every photon reaches the ground; half its power comes back up.
        assert measured["down"] > 0.0
        assert measured["up"] == pytest.approx(0.5 * measured["down"], rel=1e-4)
