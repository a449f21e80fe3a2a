"""The Turbid leaf transfer in a tall layer repeated few times, against the
laterally infinite layer.

A 10 x 10 x 30 m box of black spherical leaves (G = 1/2, leaf area density
0.04: optical depth 0.6) fills the 10 m tile, repeated 4 times, no ground.
A ray from a deep leaf crosses more tile walls than the 4 repetitions before
it leaves the layer; the periodic scene is the infinite layer whatever the
count, so the answers are the infinite layer's:

- Under a uniform sky L above the horizon, a leaf at depth s of random
  orientation absorbs on its two faces, on average, pi L E2(G u s) per unit
  leaf area (|n . w| averages 1/2 over the sphere of normals).
- In thermal mode, with black leaves of radiance B and a sky of L in every
  direction (what the layer's surroundings send), pi (2 B + (L - B) (E2(tau_up)
  + E2(tau_down))).
- Under a sun at 60 degrees, a leaf is sunlit with Beer's probability
  exp(-G u s / cos 60).

E2 is computed here by a midpoint rule in the direction cosine, and its mean
over a slice by a midpoint rule in depth; each slice's estimate is the mean of
its samples (random positions and normals, each on its own stream) with the
standard error of their spread.
"""

import math

import numpy as np

from reference_cases import Case, check, deterministic, parametrize, with_error, within_error
from scenes import finish, requirements, sun_direction, vegetation_box

TILE = 10.0
HEIGHT = 30.0
LAD = 0.04
G = 0.5
SKY = 10.0
LEAF_RADIANCE = 5.0
SLICES = 4  # 7.5 m each, from the top down
SUN_ZENITH = 60.0


def e2(tau):
    """E2(tau) = integral over mu in (0, 1] of exp(-tau / mu)."""
    mu = (np.arange(4000) + 0.5) / 4000
    return np.exp(-np.asarray(tau, np.float64)[..., None] / mu).mean(axis=-1)


def slice_depths(k, points=600):
    """Midpoints of `points` equal steps of depth over slice k."""
    step = HEIGHT / SLICES
    return k * step + (np.arange(points) + 0.5) * step / points


def expected_sky():
    return np.array([math.pi * SKY * e2(G * LAD * slice_depths(k)).mean() for k in range(SLICES)])


def expected_thermal():
    rows = []
    for k in range(SLICES):
        s = slice_depths(k)
        through = e2(G * LAD * s) + e2(G * LAD * (HEIGHT - s))
        rows.append(math.pi * (2 * LEAF_RADIANCE + (SKY - LEAF_RADIANCE) * through).mean())
    return np.array(rows)


def tall_layer(module):
    scene = vegetation_box(module, LAD, hi=(TILE, TILE, HEIGHT), sky=0.0, record=False, build=False)
    scene.set_repetitive(4, TILE, TILE)
    if hasattr(scene, "set_thermal_mode"):
        scene.set_thermal_mode(False, [550.0])  # the band's wavelength, which the Vulkan transfer reads
    return finish(scene, requirements(workflow="energy_balance", domains=3), None, True)


def samples_per_slice(backend):
    return 16 if backend.name == "_trace_vk" else 96


def leaf_samples(per_slice, seed=7):
    """per_slice samples in each slice, top slice first: uniform positions
    and normals; returns them with their depths."""
    rng = np.random.default_rng(seed)
    n = per_slice * SLICES
    depths = (np.repeat(np.arange(SLICES), per_slice) + rng.uniform(0.0, 1.0, n)) * HEIGHT / SLICES
    positions = np.column_stack([rng.uniform(0.0, TILE, (n, 2)), HEIGHT - depths]).astype(np.float32)
    normals = rng.normal(size=(n, 3))
    normals = (normals / np.linalg.norm(normals, axis=1, keepdims=True)).astype(np.float32)
    return positions, normals, depths


def transfer(backend, positions, normals, rays, **changes):
    n = len(positions)
    args = dict(positions=positions, normals=normals, medium_ids=np.zeros(n, np.int32),
                instance_ids=np.zeros(n, np.int32), active_medium_offsets=np.arange(n + 1, dtype=np.int32),
                active_medium_ids=np.zeros(n, np.int32), active_instance_ids=np.zeros(n, np.int32), n_bands=1,
                rays_per_sample=rays, max_depth=8, sun_irradiance=np.zeros(1, np.float32),
                sky_diffuse_radiance=np.full(1, SKY, np.float32), medium_reflectance=np.zeros((1, 1), np.float32),
                medium_back_reflectance=np.zeros((1, 1), np.float32),
                medium_transmittance=np.zeros((1, 1), np.float32), instance_lw_radiance=np.zeros(0, np.float32),
                instance_emissivity=np.zeros(0, np.float32))
    args.update(changes)
    return backend.run("leaf_transfer", tall_layer(backend.module), **args)["payload"]


def slice_means(backend, **changes):
    """Each slice's mean absorbed power (both faces) per unit leaf area, with its standard error."""
    per_slice = samples_per_slice(backend)
    positions, normals, _ = leaf_samples(per_slice)
    top, bottom = transfer(backend, positions, normals, 16 if backend.name == "_trace_vk" else 32, **changes)[:2]
    absorbed = (np.asarray(top, np.float64) + np.asarray(bottom, np.float64)).reshape(SLICES, per_slice)
    return with_error(absorbed.mean(axis=1), absorbed.std(axis=1, ddof=1) / math.sqrt(per_slice))


def layer_sky(backend):
    return slice_means(backend)


def layer_thermal(backend):
    return slice_means(backend, thermal_mode=True, sky_diffuse_radiance=np.full(1, SKY, np.float32),
                       instance_lw_radiance=np.array([LEAF_RADIANCE], np.float32),
                       instance_emissivity=np.ones(1, np.float32))


# Samples at depths 1.5, 3.5, ..., 29.5 m; the sun's azimuth crosses walls
# along x and y.
SUN_DEPTHS = np.arange(1.5, HEIGHT, 2.0)
SUN = sun_direction(SUN_ZENITH, 30.0)


def layer_sunlit(backend):
    n = len(SUN_DEPTHS)
    positions = np.column_stack([np.full(n, 3.0), np.full(n, 6.0), HEIGHT - SUN_DEPTHS]).astype(np.float32)
    normals = np.tile(np.float32([0, 0, 1]), (n, 1))
    return np.asarray(transfer(backend, positions, normals, 1, sun_irradiance=np.full(1, 1000.0, np.float32),
                               sun_dir_x=float(SUN[0]), sun_dir_y=float(SUN[1]), sun_dir_z=float(SUN[2]))[4],
                      np.float64).ravel()


CASES = [
    Case("tall_layer_sky", "leaf_transfer", "leaves of a tall layer repeated 4 times absorb the infinite layer's sky",
         layer_sky, expected_sky, within_error),
    Case("tall_layer_thermal", "leaf_transfer",
         "leaves of a tall layer repeated 4 times receive the infinite layer's longwave", layer_thermal,
         expected_thermal, within_error),
    # The sun's optical depth adds up segment by segment in single precision.
    Case("tall_layer_sunlit", "leaf_transfer", "a leaf deep in a tall layer repeated 4 times is sunlit by Beer's law",
         layer_sunlit, np.exp(-G * LAD * SUN_DEPTHS / math.cos(math.radians(SUN_ZENITH))),
         deterministic(rtol=1e-4)),
]


@parametrize(CASES)
def test_tall_repeated_layer(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
