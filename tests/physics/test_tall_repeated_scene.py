"""Backward modes and the sun's shadow rays in tall repeated scenes at few
repetitions.

A Lambertian ground of reflectance 0.3 on a 10 m tile under a sun of
irradiance E at 70 degrees, no sky. Light crosses the periodic scene on its
way to its first interaction whatever the repetition count: a camera or
view ray coming down, and a shadow ray climbing to the sun, cross
30 tan 70 / 10 = 8 walls in a 30 m scene, more than the 4 repetitions a
user may pick.

- The speck: a black 1 cm2 speck 30 m up, the scene's top. The ground's
  radiance is 0.3 E cos 70 / pi in every view, its reflectance factor 0.3,
  its direct sun E cos 70: nothing shades it.
- The roof: a black roof over the whole tile 25 m up. The ground lies in its
  shadow (a shadow ray meets it after 7 walls): radiance and direct sun 0.
"""

import math

import numpy as np

from reference_cases import Case, check, deterministic, parametrize
from scenes import LAMBERTIAN, add_mesh, down_camera, finish, needs_normals, new_scene, quad, requirements, \
    sun_direction

TILE = 10.0
RHO = 0.3
SUN_E = 1000.0
ZENITH = 70.0
COS_SUN = math.cos(math.radians(ZENITH))
SPECK = 30.0
ROOF = 25.0
# (occluder, repetitions): the speck lets every shadow ray through, the roof none.
LAYOUTS = [("speck", 4), ("speck", 1000), ("roof", 4), ("roof", 1000)]
LIT = np.array([1.0, 1.0, 0.0, 0.0])
# Unit view directions: nadir, and 70 degrees off towards the sun (the
# ground's view ray comes down across 8 walls).
VIEWS = np.array([0, 0, 1, *sun_direction(ZENITH)], np.float32)
COS_VIEWS = VIEWS[2::3]


def tall_ground(module, occluder, repetitions, camera_z, balance=False):
    """The ground under the speck or the roof, seen by an 8 x 8 orthographic
    camera of extent 8 looking down from camera_z."""
    scene = new_scene(module)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([RHO, 0.0, SUN_E], np.float32))
    normals = needs_normals(module)
    add_mesh(scene, quad(0, 0, TILE, TILE), material_id=0, normals=normals)
    if occluder == "speck":
        add_mesh(scene, quad(0, 0, 0.01, 0.01, z=SPECK), material_id=1, normals=normals)
    else:
        add_mesh(scene, quad(0, 0, TILE, TILE, z=ROOF), material_id=1, normals=normals)
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.add_material(LAMBERTIAN, 1, [], 0, "surface.lambertian")
    scene.set_emitter(0, sun_direction(ZENITH), 2)
    scene.set_repetitive(repetitions, TILE, TILE)
    scene.set_sensor(0, 8, 8, 8.0, 8.0, down_camera(z=camera_z))
    if balance:
        # The band's wavelength, which the Vulkan energy balance reads.
        scene.set_thermal_mode(False, [550.0])
        if hasattr(scene, "set_populate_primitive_soa"):
            scene.set_populate_primitive_soa(True)
    return finish(scene, True, requirements(), True)


def camera_z(occluder):
    """Over the speck, the camera looks down from above the scene; under the roof, from below it."""
    return SPECK + 5.0 if occluder == "speck" else 5.0


def ground_image(backend):
    """The image's mean radiance over that of the lit ground."""
    lit = RHO * SUN_E * COS_SUN / math.pi
    return np.array([backend.run("camera", tall_ground(backend.module, occluder, reps, camera_z(occluder)), spp=4,
                                 max_depth=2)["payload"].mean() / lit for occluder, reps in LAYOUTS])


def ground_brf(backend):
    """The reflectance factor of every view under the speck."""
    rows = []
    for reps in (4, 1000):
        r = backend.run("brf", tall_ground(backend.module, "speck", reps, camera_z("speck")), VIEWS, 1, max_depth=2)
        factor = math.pi * np.asarray(r["brf"], np.float64) / (COS_VIEWS[:, None] * TILE * TILE * SUN_E * COS_SUN)
        rows.append(factor.ravel())
    return np.array(rows)


def ground_direct_sun(backend):
    """The power the ground absorbs (its two triangles) in the multiband
    energy balance over (1 - 0.3) E cos 70: its direct sun over E cos 70, as
    nothing sends light back to it."""
    rows = []
    for occluder, reps in LAYOUTS:
        scene = tall_ground(backend.module, occluder, reps, camera_z(occluder), balance=True)
        sun = sun_direction(ZENITH)
        r = backend.run("radiation_field", scene, 1, n_samples=16, max_depth=1, sun_irradiance=np.float32([SUN_E]),
                        sky_diffuse_radiance=np.float32([0.0]), two_sided=True, sun_dir_x=float(sun[0]),
                        sun_dir_y=float(sun[1]), sun_dir_z=float(sun[2]))
        rows.append(np.asarray(r["payload"][0], np.float64).reshape(-1)[:2].mean() / ((1 - RHO) * SUN_E * COS_SUN))
    return np.array(rows)


# Every sample is exact but for float sums; a shaded ground reads 0.
CASES = [
    Case("tall_ground_image", "camera", "a ground at the foot of a tall scene is lit past a speck and shaded by a "
         "roof under a sun at 70 degrees", ground_image, LIT, deterministic(rtol=1e-4, atol=1e-6)),
    Case("tall_ground_brf", "brf", "a ground's reflectance factor seen from 70 degrees through a tall scene",
         ground_brf, np.full((2, 2), RHO), deterministic(rtol=1e-4)),
    Case("tall_ground_direct_sun", "radiation_field", "a ground's direct sun at the foot of a tall scene, past a "
         "speck and under a roof", ground_direct_sun, LIT, deterministic(rtol=1e-4, atol=1e-6)),
]


@parametrize(CASES)
def test_tall_repeated_scene(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
