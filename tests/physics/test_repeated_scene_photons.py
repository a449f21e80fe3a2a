"""Forward and flux photons in a repeated scene against exact answers.

Photons light every surface from above the scene's top, whatever the
measurement plane and, once it covers the light's lateral reach inside the
scene, whatever the repetition count. Each case runs one scene and one
photon mode over every plane and repetition count of PLACEMENTS.

The leaf quad: a horizontal Lambertian quad of reflectance rho at 2 m over
the half x < 5 of a black ground on a 10 m tile, sun at 30 degrees. A sun
photon meets the leaf with probability 1/2; the leaf absorbs 1 - rho of it
and sends rho up into the open sky, where nothing meets it again; the other
half of the photons end in the black ground. So the leaf layer absorbs
(1 - rho) / 2 of the sun, the tile's albedo is rho / 2 and so is its nadir
BRF; each is rho or 1 - rho times a fraction of photons with p = 1/2.

The flat ground: a Lambertian ground of reflectance 0.3 on a 10 m tile
under the sun or a uniform sky: every photon meets it once, so it absorbs
0.7 of what comes in and 0.3 leaves upwards, up to float sums. The tall
ground adds a speck 30 m up, the scene's top: the light crosses tile walls
inside the scene on its way down (8 under a sun at 70 degrees), which spend
no repetition before the light's first interaction, so that a few
repetitions light the ground as many do.
"""

import math
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

from backend_modules import backends_offering
from scenes import LAMBERTIAN, add_mesh, finish, needs_normals, new_scene, quad, requirements, sun_direction
from stats import compare_deterministic, compare_fraction

ALPHA = 1e-3
TILE = 10.0
LEAF_HEIGHT = 2.0
LEAF_RHO = np.array([0.05, 0.25, 0.45])
SUN_E = 1.0
SKY_L = 1.0
COS_SUN = math.cos(math.radians(30.0))
# (measurement plane above the scene top or None for never set, repetitions)
PLACEMENTS = [(None, 4), (None, 1000), (0.0, 4), (0.0, 1000), (100.0, 4), (100.0, 1000)]
TALL = 30.0
LOW_SUN = 70.0  # degrees: its light crosses 30 tan 70 / 10 = 8 walls of the tall scene


def leaf_quad(module, plane, repetitions):
    """The leaf quad over half a black ground (three bands)."""
    scene = new_scene(module)
    scene.set_num_bands(3)
    # Ground 0 at 0, leaf at 3, sun at 6.
    scene.upload_spectral_params(np.array([0, 0, 0, *LEAF_RHO, SUN_E, SUN_E, SUN_E], np.float32))
    normals = needs_normals(module)
    add_mesh(scene, quad(0, 0, TILE, TILE), material_id=0, normals=normals)
    add_mesh(scene, quad(0, 0, TILE / 2, TILE, z=LEAF_HEIGHT), material_id=1, normals=normals)
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.add_material(LAMBERTIAN, 3, [], 0, "surface.lambertian")
    scene.set_emitter(0, sun_direction(30.0), 6)
    return placed(scene, plane, LEAF_HEIGHT, repetitions)


def flat_ground(module, plane, repetitions, sky, top=None, zenith=30.0):
    """A ground of reflectance 0.3 (one band) under the sun at `zenith` or a uniform sky;
    with a top, a black speck of 1 cm2 at that height in a corner of the
    tile raises the scene's top, so that the light crosses tile walls inside
    the scene on its way down."""
    scene = new_scene(module)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.3, SUN_E, SKY_L, 0.0], np.float32))
    normals = needs_normals(module)
    add_mesh(scene, quad(0, 0, TILE, TILE), normals=normals)
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    if top is not None:
        add_mesh(scene, quad(0, 0, 0.01, 0.01, z=top), material_id=1, normals=normals)
        scene.add_material(LAMBERTIAN, 3, [], 0, "surface.lambertian")
    scene.set_emitter(0, sun_direction(zenith), 1)
    if sky:
        scene.set_sky(2)
    return placed(scene, plane, top or 0.0, repetitions)


def placed(scene, plane, top, repetitions):
    scene.set_repetitive(repetitions, TILE, TILE)
    if plane is not None:
        scene.set_measurement_plane(top + plane)
    return finish(scene, True, requirements(), True)


def over_placements(measure, placements=None):
    """measure(backend, plane, repetitions) for every placement, stacked."""
    return lambda backend: np.array([measure(backend, plane, reps) for plane, reps in placements or PLACEMENTS])


# Each measurement returns fractions of the sun's power over the tile.
SUN_POWER = SUN_E * COS_SUN * TILE * TILE
SKY_POWER = math.pi * SKY_L * TILE * TILE


def source_power(sky, zenith):
    return SKY_POWER if sky else SUN_E * math.cos(math.radians(zenith)) * TILE * TILE
LEAF_PHOTONS = 20000
GROUND_PHOTONS = 4000


def forward_call(backend):
    """The forward run of a backend: (mode entry point, its extra arguments)."""
    if backend.name == "_trace_vk":
        return "simulate_forward_radiation", {}
    return backend.modes["forward_brf"], {"brf_directions": np.array([0, 0, 1], np.float32), "num_brf_dirs": 1}


def leaf_forward(backend, plane, reps):
    name, extra = forward_call(backend)
    r = backend.call(name, leaf_quad(backend.module, plane, reps), nx=1, ny=1, layer_heights=[-1.0, 1.0, 3.0],
                     num_photons=LEAF_PHOTONS, num_bands=3, **extra)
    # Each a multiple (1 - rho or rho) of the share of photons that met the leaf.
    # The grid is [layer][y][x][band]; layer 1 (1 to 3 m) holds the leaf.
    shares = [np.asarray(r["grid"], np.float64)[1].sum(axis=(0, 1)) / SUN_POWER / (1 - LEAF_RHO)]
    if "brf" in r:
        shares.append(math.pi * np.asarray(r["brf"], np.float64)[0] / SUN_POWER / LEAF_RHO)
        shares.append(np.asarray(r["albedo"], np.float64) / SUN_POWER / LEAF_RHO)
    return np.array(shares)


def leaf_flux(backend, plane, reps):
    r = backend.call(flux_call(backend), leaf_quad(backend.module, plane, reps), 1, 1, LEAF_PHOTONS, 3)
    return np.asarray(r["upwelling"], np.float64).sum(axis=(0, 1)) / SUN_POWER / LEAF_RHO


def flux_call(backend):
    return "simulate_flux" if backend.name == "_trace_vk" else backend.modes["flux_map"]


def ground_forward(sky, top=None, zenith=30.0):
    def measure(backend, plane, reps):
        name, extra = forward_call(backend)
        power = source_power(sky, zenith)
        r = backend.call(name, flat_ground(backend.module, plane, reps, sky, top, zenith), nx=2, ny=2,
                         layer_heights=[-1.0, 1.0], num_photons=GROUND_PHOTONS, num_bands=1,
                         prob_sun=0.0 if sky else 1.0, **extra)
        # Layer 0 holds the ground; the speck takes 1e-6 of the light.
        values = [np.asarray(r["grid"], np.float64)[0].sum() / power]
        if "albedo" in r:
            values.append(float(np.asarray(r["albedo"], np.float64)[0]) / power)
        return np.array(values)
    return measure


def ground_flux(sky, top=None, zenith=30.0):
    def measure(backend, plane, reps):
        power = source_power(sky, zenith)
        r = backend.call(flux_call(backend), flat_ground(backend.module, plane, reps, sky, top, zenith), 2, 2,
                         GROUND_PHOTONS, 1, prob_sun=0.0 if sky else 1.0)
        return np.array([np.asarray(r["downwelling"], np.float64).sum(), np.asarray(r["upwelling"],
                                                                                    np.float64).sum()]) / power
    return measure


def fraction_of(trials, p=0.5):
    return lambda actual, expected: compare_fraction(actual, p, trials, ALPHA)


# One photon of GROUND_PHOTONS may land within float rounding of the tile
# wall where the ground ends, which a ray query may miss: 1 / 4000 of the
# light, hence 3e-4 beyond the float sums.
GROUND_RTOL = 3e-4


def deterministic(rtol=GROUND_RTOL):
    return lambda actual, expected: compare_deterministic(actual, expected, rtol)


@dataclass(frozen=True)
class Case:
    name: str
    mode: str  # a mode of backend_modules.BACKEND_MODES, or "vk_*" for _trace_vk's photon runs
    checks: str
    run: Callable
    expected: Callable  # (measured) -> expected values
    compare: Callable


CASES = [
    Case("leaf_quad_forward", "forward", "leaf absorption, nadir BRF and albedo of a leaf quad over a black ground",
         over_placements(leaf_forward), lambda m: np.full(m.shape, 0.5), fraction_of(LEAF_PHOTONS)),
    Case("leaf_quad_flux", "flux", "upwelling over a leaf quad",
         over_placements(leaf_flux), lambda m: np.full(m.shape, 0.5), fraction_of(LEAF_PHOTONS)),
    # Every photon meets the ground once: float sums only (GROUND_RTOL).
    Case("ground_sun_forward", "forward", "absorption and albedo of a ground under the sun",
         over_placements(ground_forward(False)), lambda m: np.broadcast_to([0.7, 0.3][:m.shape[1]], m.shape),
         deterministic()),
    Case("ground_sky_forward", "forward", "absorption and albedo of a ground under a uniform sky",
         over_placements(ground_forward(True)), lambda m: np.broadcast_to([0.7, 0.3][:m.shape[1]], m.shape),
         deterministic()),
    Case("ground_sun_flux", "flux", "downwelling and upwelling of a ground under the sun",
         over_placements(ground_flux(False)), lambda m: np.broadcast_to([1.0, 0.3], m.shape), deterministic()),
    Case("ground_sky_flux", "flux", "downwelling and upwelling of a ground under a uniform sky",
         over_placements(ground_flux(True)), lambda m: np.broadcast_to([1.0, 0.3], m.shape), deterministic()),
    # The light crosses walls on its way down through a 30 m scene (the
    # sky's grazing part thousands, of which kMaxTileWraps bound some 1e-5):
    # at any repetition count none may be lost before it meets the ground.
    Case("tall_ground_sky_forward", "forward", "absorption of a ground at the foot of a 30 m scene under a sky",
         over_placements(ground_forward(True, TALL)), lambda m: np.broadcast_to([0.7, 0.3][:m.shape[1]], m.shape),
         deterministic()),
    Case("tall_ground_sky_flux", "flux", "downwelling and upwelling at the foot of a 30 m scene under a sky",
         over_placements(ground_flux(True, TALL)), lambda m: np.broadcast_to([1.0, 0.3], m.shape),
         deterministic()),
    Case("tall_ground_low_sun_forward", "forward", "absorption and albedo of a ground at the foot of a 30 m scene "
         "under a sun at 70 degrees", over_placements(ground_forward(False, TALL, LOW_SUN)),
         lambda m: np.broadcast_to([0.7, 0.3][:m.shape[1]], m.shape), deterministic()),
    Case("tall_ground_low_sun_flux", "flux", "downwelling and upwelling at the foot of a 30 m scene under a sun at "
         "70 degrees", over_placements(ground_flux(False, TALL, LOW_SUN)), lambda m: np.broadcast_to([1.0, 0.3], m.shape),
         deterministic()),
]

PHOTON_BACKENDS = {"forward": backends_offering("forward_brf") + ["_trace_vk"],
                   "flux": backends_offering("flux_map") + ["_trace_vk"]}


@pytest.mark.parametrize("case, backend", [
    pytest.param(case, name, id=f"{case.name}-{name}") for case in CASES for name in PHOTON_BACKENDS[case.mode]
], indirect=["backend"])
def test_repeated_scene_photons(case, backend):
    measured = backend.measure(case)
    verdict = case.compare(measured, case.expected(measured))
    assert verdict, f"{case.checks}: {verdict}"
