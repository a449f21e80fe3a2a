"""Exact answers of the Turbid radiation and energy-balance stages, the
fluorescence image and the dynamic process, on every module that offers
each.

- Turbid radiation: black spherical leaves under a zenith sun of E per
  band. A leaf at depth d of a layer of leaf area density LAD is sunlit
  with probability exp(-G LAD d), G = 1/2, and then absorbs E |n.s| on
  its lit face, whatever its depth: both hold sample by sample.
- Turbid energy balance: black leaves inside a black-body sky at the air's
  temperature, in exchange with that air and without sunlight, settle at
  the air's temperature, each absorbing what it emits.
- Fluorescence: a ground emitting L_s under an infinite leaf layer that
  emits L_n and L_r from its faces, reflects rho_l and transmits tau: the
  radiance seen from above is L_n + tau (L_s + rho_g L_r) / (1 - rho_g rho_l),
  and between the two the sum of the reflections of each in the other.
- The dynamic photosynthesis relaxes to the steady state of the coupled
  leaf solve, given the longwave the sky gives a leaf in the open."""

import math

import numpy as np

from plant_requests import dynamic_request, physiology_request
from reference_cases import Case, check, deterministic, parametrize
from scenes import (LAMBERTIAN, SIGMA, add_mesh, down_camera, flat_scene, new_scene, quad, requirements,
                    shared_vulkan_context, up_camera)
from stats import compare_deterministic, compare_estimates
import turbid_chain

AIR = turbid_chain.AIR


# --- Turbid stages ------------------------------------------------------------------------------

def turbid_stage(backend, samples):
    """The 2 m vegetation box (LAD 1) of black leaves and a committed domain
    of one owner in it; the module's context, scene and domain id."""
    m = backend.module
    if backend.name == "_trace_vk":
        context = shared_vulkan_context(m)
        scene = turbid_chain.vulkan_box_scene(m, context)
    elif backend.name == "_trace_nv":
        # The OptiX stages read the instance tables of the per-primitive arrays.
        context = backend.context()
        scene = turbid_chain.box_scene(m, context=context, build=False)
        scene.set_populate_primitive_soa(True)
        scene.build()
    else:
        context = None
        scene = turbid_chain.box_scene(m)
    return scene, turbid_chain.build_domain(m, scene, samples=samples, context=context)


def turbid_call(backend, name, *args):
    """A Turbid stage of the module; _trace_nv's processes take its Simulator first."""
    simulator = [backend.simulator()] if backend.name == "_trace_nv" and name.startswith("execute") else []
    return getattr(backend.module, f"_{name}_{turbid_chain.module_suffix(backend.module)}")(*simulator, *args)


SUN = np.array([100.0, 50.0])


def turbid_radiation(backend):
    scene, domain = turbid_stage(backend, 400)
    r = turbid_call(backend, "execute_turbid_radiation_field", scene, domain,
                    turbid_chain.radiation_request(direct=list(SUN)))
    s = turbid_chain.samples(backend.module, scene, r["state_token"], ["absorbed_sw_direct"])
    pool = turbid_call(backend, "debug_turbid_domain_samples", scene, domain)
    depth = 2.0 - pool["position"][:, 2].astype(np.float64)
    lit = np.abs(pool["normal"][:, 2].astype(np.float64)) * SUN.sum()
    p_sun = np.asarray(s["p_sun"], np.float64)
    sunlit = np.asarray(s["absorbed_sw_direct"]["sunlit"], np.float64)
    shaded = np.asarray(s["absorbed_sw_direct"]["shaded"], np.float64)
    return np.array([np.abs(p_sun - np.exp(-0.5 * depth)).max(), np.abs(sunlit - lit).max() / SUN.sum(),
                     np.abs(shaded).max() / SUN.sum()])


BLACK_BODY_SKY = SIGMA * AIR ** 4 / math.pi


def turbid_energy_balance(backend):
    scene, domain = turbid_stage(backend, 200)
    dark = turbid_call(backend, "execute_turbid_radiation_field", scene, domain,
                       turbid_chain.radiation_request(direct=[0.0, 0.0]))
    # Black leaves: every longwave ray returns sigma T^4 / pi, so each
    # sample's exchange is exact, not a Monte Carlo estimate.
    owner = turbid_chain.energy_balance_owner(emissivity=1.0, latent_coefficient=0.0)
    request = turbid_chain.energy_balance_request(dark["state_token"], owners=[owner], sky_lw_radiance=BLACK_BODY_SKY,
                                                  convergence_tolerance=1e-4, max_iterations=50)
    r = turbid_call(backend, "execute_turbid_energy_balance", scene, domain, request)
    s = turbid_chain.samples(backend.module, scene, r["state_token"],
                             ["temperature", "absorbed_lw_top", "emitted_longwave"])
    rows = [np.asarray(s["temperature"][side], np.float64) for side in ("sunlit", "shaded")]
    rows += [np.asarray(s["absorbed_lw_top"]["sunlit"], np.float64), np.asarray(s["emitted_longwave"]["shaded"])]
    return np.array([[row.min(), row.max()] for row in rows])


# Each face of a leaf in the black-body sky absorbs sigma T_air^4.
TURBID_BALANCE = np.array([[AIR, AIR], [AIR, AIR], [2 * SIGMA * AIR ** 4] * 2, [2 * SIGMA * AIR ** 4] * 2])


# --- fluorescence between a ground and a leaf layer ------------------------------------------------

GROUND_RHO, LEAF_RHO, LEAF_TAU = 0.5, 0.3, 0.4
GROUND_SIF, LEAF_SIF_TOP, LEAF_SIF_BOTTOM = 2.0, 0.5, 1.0


# Cameras above the layer, and between it and the ground looking down and up.
FLUORESCENCE_CAMERAS = (down_camera(z=5.0), down_camera(z=0.5), up_camera(z=0.5))


def fluorescence(backend):
    scene = new_scene(backend.module, backend.context() if backend.name == "_trace_nv" else None)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([GROUND_RHO, LEAF_RHO, LEAF_RHO, LEAF_TAU], np.float32))
    add_mesh(scene, quad(0, 0, 10, 10), material_id=0, normals=True)
    add_mesh(scene, quad(0, 0, 10, 10, 1.0), material_id=1, normals=True)
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.add_material(LAMBERTIAN, 1, [], 0, "surface.diffuse_transmitter")
    scene.set_repetitive(1000, 10.0, 10.0)
    scene.set_field_program_requirements(**requirements(workflow="sif"))
    scene.set_sif_only_mode(True)
    images = []
    for camera in FLUORESCENCE_CAMERAS:
        scene.set_sensor(0, 4, 4, 8.0, 8.0, camera)
        scene.build()
        scene.set_primitive_sif_spectra_sided(np.float32([GROUND_SIF, GROUND_SIF, LEAF_SIF_TOP, LEAF_SIF_TOP]),
                                              np.float32([0.0, 0.0, LEAF_SIF_BOTTOM, LEAF_SIF_BOTTOM]), 1)
        r = backend.run("camera", scene, spp=64, outputs=("radiance", "standard_error"))
        images.append([r["payload"][..., 0], r["standard_error"][..., 0]])
    return np.array(images)


# Below the layer: L_up = L_s + rho_g L_down and L_down = L_r + rho_l L_up.
UPWARD = (GROUND_SIF + GROUND_RHO * LEAF_SIF_BOTTOM) / (1 - GROUND_RHO * LEAF_RHO)
FLUORESCENCE = [LEAF_SIF_TOP + LEAF_TAU * UPWARD, UPWARD, LEAF_SIF_BOTTOM + LEAF_RHO * UPWARD]


def against_exact(measured, expected):
    radiance, error = measured[:, 0], measured[:, 1]
    return compare_estimates(radiance, error, np.broadcast_to(np.reshape(expected, (-1, 1, 1)), radiance.shape), 0.0)


# --- the dynamic process and its steady state ------------------------------------------------------

def dynamic_steady_state(backend):
    # One leaf in the open, its closure held to 1e-4 K; then the coupled
    # solve of the same leaf given the longwave the sky gives it.
    leaf = dict(absorbed_shortwave=[250.0], apar=[450.0], active=(1,))
    request = dynamic_request(convergence_tolerance=1e-4, physiology_tolerance=1e-4, max_iterations=200, **leaf)
    context = backend.context() if backend.name == "_trace_nv" else None
    scene = flat_scene(backend.module, 1, build=False, context=context)
    scene.set_populate_primitive_soa(True)
    scene.build()
    simulator = [backend.simulator()] if backend.name == "_trace_nv" else []
    dynamic = getattr(backend.module, backend.modes["dynamic_photosynthesis"])(*simulator, scene, request)["payload"]
    sky = float(request["sidedness"][0] * request["emissivity"][0]) * math.pi * request["sky_lw_radiance"]
    keys = ("vcmax25", "jmax25", "rd25", "ball_berry_slope", "ball_berry_intercept", "quantum_yield",
            "emissivity", "sidedness", "leaf_width", "stomata_sides")
    row = {k: float(request[k][0]) for k in keys}
    row.update(temperature=float(request["initial_temperature"][0]), co2=request["co2"],
               relative_humidity=request["relative_humidity"], pressure=request["pressure"], wind=request["wind"],
               vpd=0.0, absorbed_shortwave=250.0, absorbed_longwave=sky, air_temperature=request["air_temperature"],
               vapor_pressure=request["vapor_pressure"])
    steady = physiology_request([row], apar=(450.0,), dynamic_energy_balance=True)
    steady.update(max_iterations=200, tolerance=1e-4)
    steady_scene = [] if backend.name == "_trace_nv" else [scene]
    solved = getattr(backend.module, backend.modes["leaf_physiology"])(*simulator, *steady_scene, steady)["payload"]
    return np.array([[dynamic[k][0] for k in ("temperature", "an", "gs")],
                     [solved[k][0] for k in ("temperature", "an", "gs")]])


def same_rows(rtol, atol):
    return lambda measured, expected: compare_deterministic(measured[0], measured[1], rtol, atol)


CASES = [
    # The sun ray starts 2e-4 m up-sun of the leaf: p_sun is 1e-4 high at
    # most; the absorbed light holds to float32 sums (1e-7).
    Case("turbid_radiation", "turbid_radiation",
         "each leaf of a black canopy is sunlit by Beer-Lambert and then absorbs E |n.s|",
         turbid_radiation, np.zeros(3), deterministic(rtol=0.0, atol=1.2e-4)),
    # The closure stops within 1e-4 K; every ray returns sigma T^4 / pi.
    Case("turbid_energy_balance", "turbid_energy_balance",
         "black leaves in a black-body sky at the air's temperature settle at it, sample by sample",
         turbid_energy_balance, TURBID_BALANCE, deterministic(rtol=1e-5, atol=2e-3)),
    Case("fluorescence", "camera", "a fluorescing ground under a fluorescing, translucent leaf layer, seen from "
         "above and from between them",
         fluorescence, FLUORESCENCE, against_exact),
    # Both held to 1e-4 K; the photosynthesis rates within 1e-4.
    Case("dynamic_steady_state", "dynamic_photosynthesis",
         "the dynamic photosynthesis of a leaf in the open settles at its coupled steady state",
         dynamic_steady_state, None, same_rows(rtol=1e-4, atol=1e-3)),
]


@parametrize(CASES)
def test_other_mode(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
