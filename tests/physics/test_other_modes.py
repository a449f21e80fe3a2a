"""Exact answers of the Turbid radiation and energy-balance stages, the
fluorescence image and the dynamic process, on every module that offers
each.

- Turbid radiation: black spherical leaves under a zenith sun of E per
  band. A leaf at depth d of a layer of leaf area density LAD is sunlit
  with probability exp(-G LAD d), G = 1/2, and then absorbs E |n.s| on
  its lit face, whatever its depth: both hold sample by sample. Leaves
  whose medium material reflects rho absorb (1 - rho) E |n.s| of the
  direct sun, whatever the request's owner optics. Under a uniform sky
  of radiance L, which shines from above the horizon only, a leaf at
  depth d of a laterally infinite layer absorbs pi L E2(G LAD d) per unit
  leaf area (pi L (1 - 2 E3(tau)) per unit ground area over the whole
  layer of optical depth tau), and an isolated box absorbs L times the
  integral, over the directions of the upper hemisphere and the box's
  surface lit from them, of 1 - exp(-G LAD chord).
- Turbid energy balance: black leaves inside a black-body sky at the air's
  temperature, in exchange with that air and without sunlight, settle at
  the air's temperature, each absorbing what it emits.
- Fluorescence: a ground emitting L_s under an infinite leaf layer that
  emits L_n and L_r from its faces, reflects rho_l and transmits tau: the
  radiance seen from above is L_n + tau (L_s + rho_g L_r) / (1 - rho_g rho_l),
  and between the two the sum of the reflections of each in the other.
- The dynamic photosynthesis relaxes to the steady state of the coupled
  leaf solve, given the longwave the sky gives a leaf in the open."""

import functools
import math

import numpy as np

from plant_requests import dynamic_request, physiology_request
from reference_cases import Case, check, deterministic, parametrize, with_error, within_error
from scenes import (LAMBERTIAN, SIGMA, add_mesh, down_camera, flat_scene, new_scene, quad, requirements,
                    shared_vulkan_context, up_camera)
from stats import compare_deterministic, compare_estimates
import turbid_chain
from turbid_layers import diffuse_transmittance

AIR = turbid_chain.AIR


# --- Turbid stages ------------------------------------------------------------------------------

def turbid_stage(backend, samples, reflectance=0.0, tiles=0, lo=(1, 1, 0), hi=(9, 9, 2)):
    """The 10 x 10 x 2 m vegetation box (LAD 1) of leaves of the given
    reflectance (black by default), repeated over `tiles` walls when given,
    and a committed domain of one owner in lo-hi; the module's scene and
    domain id."""
    m = backend.module
    if backend.name == "_trace_vk":
        context = shared_vulkan_context(m)
        scene = turbid_chain.vulkan_box_scene(m, context, reflectance=reflectance, tiles=tiles)
    elif backend.name == "_trace_nv":
        # The OptiX stages read the instance tables of the per-primitive arrays.
        context = backend.context()
        scene = turbid_chain.box_scene(m, reflectance=reflectance, context=context, build=False, tiles=tiles)
        scene.set_populate_primitive_soa(True)
        scene.build()
    else:
        context = None
        scene = turbid_chain.box_scene(m, reflectance=reflectance, tiles=tiles)
    return scene, turbid_chain.build_domain(m, scene, samples=samples, lo=lo, hi=hi, context=context)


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


LEAF_RHO_MATERIAL = 0.4


def material_optics(backend):
    """Leaves whose material reflects 0.4 under the zenith sun, the owner
    claiming reflectance, back reflectance and transmittance 0.4: the largest
    departure of what a sunlit leaf absorbs beyond a shaded one (the direct
    sun) from (1 - rho) E |n.s|, over E."""
    scene, domain = turbid_stage(backend, 200, reflectance=LEAF_RHO_MATERIAL)
    owner = turbid_chain.radiation_owner(optics=0.4)
    r = turbid_call(backend, "execute_turbid_radiation_field", scene, domain,
                    turbid_chain.radiation_request(direct=list(SUN), owners=[owner]))
    s = turbid_chain.samples(backend.module, scene, r["state_token"], ["absorbed_sw_direct"])
    pool = turbid_call(backend, "debug_turbid_domain_samples", scene, domain)
    lit = np.abs(pool["normal"][:, 2].astype(np.float64)) * SUN.sum()
    direct = np.asarray(s["absorbed_sw_direct"]["sunlit"], np.float64) - np.asarray(
        s["absorbed_sw_direct"]["shaded"], np.float64)
    return np.array([np.abs(direct - (1.0 - LEAF_RHO_MATERIAL) * lit).max() / SUN.sum()])


SKY_L = np.array([10.0, 5.0])  # W m-2 sr-1 per band, no sun
LEAF_G = 0.5  # G x LAD: the extinction of the box's leaves per metre


def sky_absorbed(backend, tiles, samples):
    """The box's leaves under the uniform sky alone (the domain filling the
    box), alone or repeated as a layer: each sample's absorbed radiation
    (both faces, both bands, W m-2 leaf area), its depth below the top and
    the domain's leaf area."""
    scene, domain = turbid_stage(backend, samples, tiles=tiles, lo=(0, 0, 0), hi=(10, 10, 2))
    r = turbid_call(backend, "execute_turbid_radiation_field", scene, domain,
                    turbid_chain.radiation_request(direct=[0.0, 0.0], sky=list(SKY_L)))
    s = turbid_chain.samples(backend.module, scene, r["state_token"], ["absorbed_sw_direct"])
    pool = turbid_call(backend, "debug_turbid_domain_samples", scene, domain)
    absorbed = np.asarray(s["absorbed_sw_direct"]["shaded"], np.float64)
    return absorbed, 2.0 - pool["position"][:, 2].astype(np.float64), r["groups"][0]["leaf_area"]


def box_under_sky(backend):
    """The isolated box's absorbed power (W, all bands) and its standard error."""
    absorbed, _, area = sky_absorbed(backend, 0, 400)
    return with_error([area * absorbed.mean()], [area * absorbed.std(ddof=1) / math.sqrt(absorbed.size)])


@functools.cache
def box_sky_absorption(size=(10.0, 10.0, 2.0), extinction=LEAF_G, points=64, directions=48):
    """The power a box of black leaves absorbs from a uniform sky of unit
    radiance above the horizon (W per W m-2 sr-1): midpoint rules over the
    directions (mu, phi in one quadrant, times four by symmetry) and over the
    faces they light (the top and two sides), of 1 - exp(-extinction x the
    chord from the entry point)."""
    xs, ys, zs = size
    mu = (np.arange(directions) + 0.5) / directions
    phi = (np.arange(directions) + 0.5) / directions * (math.pi / 2)
    mu, phi = (a.ravel() for a in np.meshgrid(mu, phi, indexing="ij"))
    d = np.stack([np.sqrt(1 - mu ** 2) * np.cos(phi), np.sqrt(1 - mu ** 2) * np.sin(phi), mu], axis=1)
    solid_angle = 4 * (1 / directions) * (math.pi / 2 / directions)

    def face(extent_u, extent_v, place, axis):
        u = (np.arange(points) + 0.5) / points * extent_u
        v = (np.arange(points) + 0.5) / points * extent_v
        entry = place(*(a.ravel() for a in np.meshgrid(u, v, indexing="ij")))  # (3, points^2)
        total = 0.0
        for k in range(len(d)):
            # The chord runs against d from the entry point to the first wall.
            with np.errstate(divide="ignore"):
                chord = np.min(entry / d[k][:, None], axis=0)
            total += d[k][axis] * np.sum(-np.expm1(-extinction * chord))
        return total * extent_u * extent_v / points ** 2

    top = face(xs, ys, lambda u, v: np.stack([u, v, np.full_like(u, zs)]), 2)
    side_x = face(ys, zs, lambda u, v: np.stack([np.full_like(u, xs), u, v]), 0)
    side_y = face(xs, zs, lambda u, v: np.stack([u, np.full_like(u, ys), v]), 1)
    return (top + side_x + side_y) * solid_angle


SLICES = np.linspace(0.0, 2.0, 5)  # depths below the layer's top


def layer_under_sky(backend):
    """The layer's mean absorbed radiation per unit leaf area in four depth
    slices, with standard errors."""
    absorbed, depth, _ = sky_absorbed(backend, 1000, 200 if backend.name == "_trace_vk" else 400)
    means, errors = [], []
    for top, bottom in zip(SLICES[:-1], SLICES[1:]):
        slice_values = absorbed[(depth >= top) & (depth < bottom)]
        means.append(slice_values.mean())
        errors.append(slice_values.std(ddof=1) / math.sqrt(slice_values.size))
    return with_error(means, errors)


def layer_slices_expected():
    """pi L E2(G LAD d) averaged over each slice: pi L (E3(tau_0) - E3(tau_1)) / (tau_1 - tau_0)."""
    e3 = np.array([diffuse_transmittance(LEAF_G * d) / 2 for d in SLICES])
    return math.pi * SKY_L.sum() * (e3[:-1] - e3[1:]) / (LEAF_G * np.diff(SLICES))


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
    # The sunlit and shaded leaves' difference holds to float32 sums.
    Case("turbid_radiation_material_optics", "turbid_radiation",
         "the medium's material gives the leaves' optics: a sunlit leaf absorbs (1 - rho) E |n.s| of the direct "
         "sun whatever the owner's optics", material_optics, np.zeros(1), deterministic(rtol=0.0, atol=1e-4)),
    Case("turbid_radiation_box_sky", "turbid_radiation",
         "a box of black leaves without a ground absorbs a uniform sky from above the horizon only",
         box_under_sky, lambda: np.array([SKY_L.sum() * box_sky_absorption()]), within_error),
    Case("turbid_radiation_layer_sky", "turbid_radiation",
         "each depth slice of a laterally infinite black layer absorbs pi L E2(G LAD d) of a sky above it",
         layer_under_sky, layer_slices_expected, within_error),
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
