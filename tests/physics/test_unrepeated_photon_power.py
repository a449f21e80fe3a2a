"""Forward and flux photons of an unrepeated scene carry the power of the
light that crosses the scene's box, whatever area the sensor frames: the
photons start on the box's faces, so a camera framing the scene with a
margin changes no absolute tally. Each case runs its scene framed 10, 20 and
40 m wide (the grid spans the frame; the power must not).

- The ground: a 10 x 10 m Lambertian ground of reflectance 0.3 under a sun
  of irradiance 1 at 30 degrees, or a uniform sky of radiance 1 alone
  (prob_sun 0). Every photon meets it once: it absorbs 0.7 of the E cos(30)
  A (or pi L A) that comes in, 0.3 leaves upwards, up to float sums.
- The crown: a 10 x 10 x 6 m box of black spherical leaves (G 0.5, leaf area
  density 0.1 m-1) alone in the air, sun at 30 degrees. The sun enters its
  top and its sunward side; a path of length s through it is absorbed with
  probability 1 - exp(-G u s), integrated here over both faces.
"""

import math

import numpy as np

from reference_cases import Case, deterministic, incident_asked, parametrize, photons, check, with_error, \
    within_error
from scenes import LAMBERTIAN, SPHERICAL, add_mesh, box, down_camera, finish, needs_normals, new_scene, quad, \
    requirements, sun_direction

FRAMES = [10.0, 20.0, 40.0]
SIDE = 10.0
RHO = 0.3
ZENITH = 30.0
COS_SUN = math.cos(math.radians(ZENITH))
SIN_SUN = math.sin(math.radians(ZENITH))
GROUND_PHOTONS = 2000
# One photon may land within float rounding of the ground's edge, which a
# ray query may miss: 1 / 2000 of the light beyond the float sums.
GROUND_RTOL = 6e-4

CROWN_LOW, CROWN_HIGH = 2.0, 8.0
CROWN_DENSITY = 0.1
EXTINCTION = 0.5 * CROWN_DENSITY  # spherical leaves: G = 0.5
CROWN_PHOTONS = 20000


def framed(scene, frame):
    """A downward orthographic camera frame x frame wide over the scene's centre."""
    scene.set_sensor(0, 4, 4, frame, frame, down_camera(SIDE / 2, SIDE / 2, 20.0))


def ground(module, frame, sky):
    """The ground under the sun (sky False) or a uniform sky, framed."""
    scene = new_scene(module)
    scene.set_num_bands(1)
    # Reflectance at 0, sun at 1, sky at 2.
    scene.upload_spectral_params(np.array([RHO, 1.0, 1.0], np.float32))
    add_mesh(scene, quad(0, 0, SIDE, SIDE), normals=needs_normals(module))
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.set_emitter(0, sun_direction(ZENITH), 1)
    if sky:
        scene.set_sky(2)
    framed(scene, frame)
    return finish(scene, True, requirements(), True)


def crown(module, frame):
    """The box of black leaves alone under the sun, framed."""
    scene = new_scene(module)
    scene.set_num_bands(1)
    # Leaf reflectance at 0, sun at 1.
    scene.upload_spectral_params(np.array([0.0, 1.0], np.float32))
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    add_mesh(scene, box((0, 0, CROWN_LOW), (SIDE, SIDE, CROWN_HIGH)), normals=needs_normals(module))
    scene.set_optical_turbid_media([CROWN_DENSITY], [SPHERICAL], [1], [0.0], [0])
    scene.set_emitter(0, sun_direction(ZENITH), 1)
    framed(scene, frame)
    return finish(scene, True, requirements(domains=3), True)


def ground_power(sky):
    """What the ground receives: pi L A under the sky, E cos(30) A under the sun."""
    return math.pi * SIDE * SIDE if sky else COS_SUN * SIDE * SIDE


def crown_absorbed():
    """E times the integral of 1 - exp(-G u s) over the crown's faces as the
    sun sees them: its top (projected cos) and its sunward side (sin); a
    path travels -x, so from the top at x it runs min(h / cos, x / sin) and
    from the side at height z' min(z' / cos, w / sin)."""
    n = 200000
    u = (np.arange(n) + 0.5) / n
    height = CROWN_HIGH - CROWN_LOW
    x = u * SIDE
    top = np.minimum(height / COS_SUN, x / SIN_SUN)
    z = u * height
    side = np.minimum(z / COS_SUN, SIDE / SIN_SUN)
    absorbed_top = COS_SUN * SIDE * SIDE * np.mean(1.0 - np.exp(-EXTINCTION * top))
    absorbed_side = SIN_SUN * SIDE * height * np.mean(1.0 - np.exp(-EXTINCTION * side))
    return absorbed_top + absorbed_side


def crown_power():
    """The sun's power through the crown's top and sunward side."""
    return COS_SUN * SIDE * SIDE + SIN_SUN * SIDE * (CROWN_HIGH - CROWN_LOW)


def ground_forward(sky):
    def run(backend):
        rows = []
        for frame in FRAMES:
            r = backend.run("forward_tallies", ground(backend.module, frame, sky), nx=2, ny=2,
                            layer_heights=np.float32([-1.0, 1.0]), num_photons=GROUND_PHOTONS, num_bands=1,
                            prob_sun=0.0 if sky else 1.0, **incident_asked(backend))
            rows.append([r["grid"].sum(), r["escaped"].sum(), r["incident"].sum()])
        return np.asarray(rows, np.float64)
    return run


def ground_flux(sky):
    def run(backend):
        rows = []
        for frame in FRAMES:
            r = backend.run("flux_tallies", ground(backend.module, frame, sky), 2, 2, GROUND_PHOTONS, 1,
                            prob_sun=0.0 if sky else 1.0)
            rows.append([r["downwelling"].sum(), r["upwelling"].sum()])
        return np.asarray(rows, np.float64)
    return run


def crown_grid(mode):
    """Absorbed power of the crown (the grid's sum) at every frame, with its
    binomial standard error: a black crown takes a photon whole or not."""
    def run(backend):
        count = photons(backend, CROWN_PHOTONS)
        share = crown_power() / count
        absorbed = []
        for frame in FRAMES:
            scene = crown(backend.module, frame)
            if mode == "forward_tallies":
                r = backend.run(mode, scene, nx=1, ny=1, layer_heights=np.float32([0.0, 10.0]), num_photons=count,
                                num_bands=1)
            else:
                r = backend.run(mode, scene, 1, 1, count, 1)
            absorbed.append(float(np.asarray(r["grid"], np.float64).sum()))
        absorbed = np.asarray(absorbed)
        fraction = np.clip(absorbed / crown_power(), 1e-12, 1.0)
        return with_error(absorbed, share * np.sqrt(count * fraction * (1.0 - fraction)))
    return run


def per_frame(values):
    return np.tile(np.asarray(values, np.float64), (len(FRAMES), 1))


SUN_GROUND = ground_power(False)
SKY_GROUND = ground_power(True)
CASES = [
    Case("ground_sun_forward", "forward_tallies", "absorbed, escaped and incident power of a ground under the sun, "
         "framed with margins", ground_forward(False), per_frame([(1 - RHO) * SUN_GROUND, RHO * SUN_GROUND,
                                                                  SUN_GROUND]), deterministic(GROUND_RTOL)),
    Case("ground_sky_forward", "forward_tallies", "absorbed, escaped and incident power of a ground under a sky, "
         "framed with margins", ground_forward(True), per_frame([(1 - RHO) * SKY_GROUND, RHO * SKY_GROUND,
                                                                 SKY_GROUND]), deterministic(GROUND_RTOL)),
    Case("ground_sun_flux", "flux_tallies", "downwelling and upwelling of a ground under the sun, framed with "
         "margins", ground_flux(False), per_frame([SUN_GROUND, RHO * SUN_GROUND]), deterministic(GROUND_RTOL)),
    Case("ground_sky_flux", "flux_tallies", "downwelling and upwelling of a ground under a sky, framed with margins",
         ground_flux(True), per_frame([SKY_GROUND, RHO * SKY_GROUND]), deterministic(GROUND_RTOL)),
    Case("crown_forward", "forward_tallies", "power absorbed by a crown of black leaves alone, framed with margins",
         crown_grid("forward_tallies"), crown_absorbed, within_error),
    Case("crown_flux", "flux_tallies", "power absorbed by a crown of black leaves alone in the flux run, framed "
         "with margins", crown_grid("flux_tallies"), crown_absorbed, within_error),
]


@parametrize(CASES)
def test_unrepeated_photon_power(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
