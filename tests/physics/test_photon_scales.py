"""Forward and flux photons whatever the unit of the source's power and
wherever the scene lies.

The scene: a Lambertian ground of reflectance 0.3 on a 10 x 10 tile under a
sun at 30 degrees of irradiance E. Every photon meets the ground once, so the
ground absorbs 0.7 of the E cos(30) A that comes in and 0.3 leaves upwards:
over E cos(30) A, the forward grid and escaped power read 0.7 and 0.3, the
flux map's downwelling and upwelling 1 and 0.3, up to float sums.

- Source units: E from 1e-10 to 1e10. No cut of the walk may read a
  photon's power in the source's unit, and no tally may wrap or drop it.
- Far grounds: the ground at heights from -1e7 to 1e9 (coordinates are
  accepted up to 1e9), alone (the photons start over its box) and as a
  repeated tile (over the tile's top). A start that rounds onto the ground
  lets the photon through it.
"""

import math

import numpy as np

from reference_cases import Case, bind, check, deterministic, parametrize
from scenes import LAMBERTIAN, add_mesh, down_camera, finish, needs_normals, new_scene, quad, requirements, \
    sun_direction

TILE = 10.0
RHO = 0.3
COS_SUN = math.cos(math.radians(30.0))
PHOTONS = 2000
# One photon may land within float rounding of the ground's edge, which a
# ray query may miss: 1 / 2000 of the light beyond the float sums.
RTOL = 6e-4

SOURCES = [1e-10, 1e-6, 1e-3, 1.0, 1e3, 1e6, 1e10]
HEIGHTS = [3e6, 1e7, -1e7, 1e9]


def ground(module, sun_e=1.0, z=0.0, tiles=4):
    """The ground at height z under the sun of irradiance sun_e; tiles > 0
    repeats it, else an orthographic sensor of the tile's extent sets the
    photons' area."""
    scene = new_scene(module)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([RHO, sun_e], np.float32))
    add_mesh(scene, quad(0, 0, TILE, TILE, z=z), normals=needs_normals(module))
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.set_emitter(0, sun_direction(30.0), 1)
    if tiles:
        scene.set_repetitive(tiles, TILE, TILE)
    else:
        scene.set_sensor(0, 4, 4, TILE, TILE, down_camera(z=5.0))
    return finish(scene, True, requirements(), True)


def fractions(backend, scene, sun_e):
    """Forward grid and escaped power, flux downwelling and upwelling, over E cos(30) A."""
    power = sun_e * COS_SUN * TILE * TILE
    forward = backend.run("forward_tallies", scene, nx=2, ny=2, layer_heights=np.float32([-2e9, 2e9]),
                          num_photons=PHOTONS, num_bands=1)
    flux = backend.run("flux_tallies", scene, 2, 2, PHOTONS, 1)
    values = [forward["grid"].sum(), forward["escaped"].sum(), flux["downwelling"].sum(), flux["upwelling"].sum()]
    return np.asarray(values, np.float64) / power


EXPECTED = np.array([1 - RHO, RHO, 1.0, RHO])


def source_units(backend):
    """The fractions at every source irradiance."""
    return np.array([fractions(backend, ground(backend.module, sun_e), sun_e) for sun_e in SOURCES])


def far_grounds(tiles, backend):
    """The fractions of the ground at every height of HEIGHTS."""
    return np.array([fractions(backend, ground(backend.module, z=z, tiles=tiles), 1.0) for z in HEIGHTS])


def rows(expected):
    return lambda measured, _: deterministic(RTOL)(measured, np.broadcast_to(expected, np.shape(measured)))


CASES = [
    Case("source_units", "forward_tallies", "absorbed, escaped, downwelling and upwelling scale with the sun's "
         "irradiance from 1e-10 to 1e10", source_units, EXPECTED, rows(EXPECTED)),
    Case("far_ground_alone", "forward_tallies", "a ground far from the origin, photons over its box, gets its light",
         bind(far_grounds, 0), EXPECTED, rows(EXPECTED)),
    Case("far_ground_repeated", "forward_tallies", "a ground far from the origin, photons over its tile, gets its "
         "light", bind(far_grounds, 4), EXPECTED, rows(EXPECTED)),
]


@parametrize(CASES)
def test_photon_scales(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
