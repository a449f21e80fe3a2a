"""Radiance and reflectance against exact answers in the scenes a study
starts from: repeated tiles, the measurement plane never set and set high,
few and many repetitions, sun and sky.

A Lambertian surface of reflectance rho under a sun of irradiance E at
theta and a uniform sky L has radiance rho (E cos(theta) / pi + L) in every
view; an opaque leaf layer over the whole tile shows its own rho whatever
lies under it. The backward camera samples the sky by the cosine, so each
sample is exact and these cases are deterministic; the forward photons of a
sun alone carry equal power, so theirs is too. Reflectance factors: the
camera's pi L / (E cos(theta) + pi L_sky), the BRF run's pi brf / (cos_v A
(E cos(theta) + pi L_sky)), the forward run's the same with its brf.
"""

import math

import numpy as np

from reference_cases import Case, bind, check, deterministic, parametrize, photons, with_error, within_error
from scenes import (LAMBERTIAN, SKY, SUN, SUN_ZENITH_DEG, add_mesh, down_camera, expected_ground_radiance,
                    lambertian_ground, leaf_canopy, leaf_layer, new_scene, quad, requirements, sun_direction,
                    tiled_canopy, up_camera)
from stats import compare_estimates

COS_SUN = math.cos(math.radians(SUN_ZENITH_DEG))
TILE_AREA = 100.0
# Unit view directions: nadir and 30 degrees off.
VIEWS = np.array([0, 0, 1, 0.5, 0, 0.8660254], np.float32)
COS_VIEWS = VIEWS[2::3]
# (measurement plane (None: never set), repetitions)
LAYOUTS = [(None, 4), (None, 1000), (100.0, 4), (100.0, 1000)]
RHO = 0.3


def irradiance(sky=True):
    """E cos(theta) + pi L per band."""
    return np.array(SUN) * COS_SUN + (math.pi * np.array(SKY) if sky else 0.0)


def ground_image(backend):
    return np.array([backend.run("camera", lambertian_ground(backend.module, RHO, tiles=tiles, plane=plane), spp=4,
                                 max_depth=2)["payload"].mean(axis=(0, 1)) for plane, tiles in LAYOUTS])


def ground_brf(backend):
    rows = []
    for plane, tiles in LAYOUTS:
        r = backend.run("brf", lambertian_ground(backend.module, RHO, tiles=tiles, plane=plane), VIEWS, 1,
                        max_depth=2)
        rows.append(math.pi * r["brf"] / (COS_VIEWS[:, None] * TILE_AREA * irradiance()))
    return np.array(rows)


def ground_forward_brf(backend):
    """Sun only: every photon carries the same power, so the reflectance
    factor is rho up to float sums."""
    rows = []
    for plane, tiles in LAYOUTS:
        scene = lambertian_ground(backend.module, RHO, sky=None, tiles=tiles, plane=plane)
        r = backend.run("forward_brf", scene, nx=2, ny=2, layer_heights=[-1, 1], num_photons=50000, num_bands=2,
                        brf_directions=VIEWS, num_brf_dirs=2)
        rows.append(math.pi * r["brf"] / (COS_VIEWS[:, None] * TILE_AREA * irradiance(sky=False)))
    return np.array(rows)


PROB_SUN = 0.5
SKY_PHOTONS = 50000


def ground_forward_brf_sun_and_sky(backend):
    """Sun and sky: how many photons each source sends is binomial, which
    is the whole error of the reflectance factor (the ground reflects rho of
    every photon towards each view alike)."""
    sun_power = np.array(SUN) * COS_SUN * TILE_AREA
    sky_power = math.pi * np.array(SKY) * TILE_AREA
    error = RHO * math.sqrt(PROB_SUN * (1 - PROB_SUN) / SKY_PHOTONS) * np.abs(
        sun_power / PROB_SUN - sky_power / (1 - PROB_SUN)) / (sun_power + sky_power)
    rows = []
    for plane, tiles in LAYOUTS:
        scene = lambertian_ground(backend.module, RHO, tiles=tiles, plane=plane)
        r = backend.run("forward_brf", scene, nx=2, ny=2, layer_heights=[-1, 1], num_photons=SKY_PHOTONS,
                        num_bands=2, brf_directions=VIEWS, num_brf_dirs=2, prob_sun=PROB_SUN)
        rows.append(math.pi * r["brf"] / (COS_VIEWS[:, None] * TILE_AREA * irradiance()))
    return with_error(rows, np.broadcast_to(error, (len(LAYOUTS), 2, 2)))


LEAF, UNDER = 0.45, 0.9  # the opaque layer's reflectance and the ground's under it
LAYER_LAYOUTS = [(None, 4), (3.0, 4), (100.0, 1000)]


def leaf_layer_image(backend):
    return np.array([backend.run("camera", leaf_layer(backend.module, LEAF, ground_reflectance=UNDER, tiles=tiles,
                                                      plane=plane), spp=4, max_depth=2)["payload"].mean(axis=(0, 1))
                     for plane, tiles in LAYER_LAYOUTS])


def leaf_layer_brf(backend):
    rows = []
    for plane, tiles in LAYER_LAYOUTS:
        r = backend.run("brf", leaf_layer(backend.module, LEAF, ground_reflectance=UNDER, tiles=tiles, plane=plane),
                        VIEWS, 1, max_depth=2)
        rows.append(math.pi * r["brf"] / (COS_VIEWS[:, None] * TILE_AREA * irradiance()))
    return np.array(rows)


def leaf_layer_forward_brf(backend):
    rows = []
    for plane, tiles in LAYER_LAYOUTS:
        scene = leaf_layer(backend.module, LEAF, ground_reflectance=UNDER, tiles=tiles, plane=plane, sky=None)
        r = backend.run("forward_brf", scene, nx=2, ny=2, layer_heights=[-1, 1, 3], num_photons=50000, num_bands=2,
                        brf_directions=VIEWS, num_brf_dirs=2)
        rows.append(math.pi * r["brf"] / (COS_VIEWS[:, None] * TILE_AREA * irradiance(sky=False)))
    return np.array(rows)


# --- forward against backward -------------------------------------------------------------

CANOPY_SUN = (1.5, 1.0)
LEAVES = 1500  # leaf area index about 1
NADIR = np.array([0, 0, 1], np.float32)


def camera_reflectance(backend, mode, scene, spp):
    """pi L / (E cos(theta)) of the mean nadir radiance over the tile, with its error."""
    r = backend.run(mode, scene, spp=spp, max_depth=16, outputs=("radiance", "standard_error"))
    pixels = r["payload"].shape[0] * r["payload"].shape[1]
    mean = r["payload"].mean(axis=(0, 1))
    error = np.sqrt((r["standard_error"].astype(np.float64) ** 2).sum(axis=(0, 1))) / pixels
    return mean, error


def forward_over_backward(kind, backend):
    """Nadir reflectance of the forward run over the backward camera's, sun
    only, with the camera's relative error."""
    ratios, errors = [], []
    for plane, tiles in [(None, 4), (30.0, 1000)]:
        if kind == "leaves":
            def scene():
                s = leaf_canopy(backend.module, LEAVES, leaf_size=0.3, sun=CANOPY_SUN, sky=(0.0, 0.0),
                                sun_zenith_deg=SUN_ZENITH_DEG, tiles=tiles, size=16, build=False)
                if plane is not None:
                    s.set_measurement_plane(plane)
                s.build()
                return s
            sun, mode = np.array(CANOPY_SUN), "camera"
        else:
            def scene():
                return tiled_canopy(backend.module, leaf_reflectance=0.5, ground_reflectance=0.2, tiles=tiles,
                                    plane=plane)
            sun, mode = np.array(SUN), "camera_turbid"
        forward = backend.run("forward_brf", scene(), nx=1, ny=1, layer_heights=[-1, 5], num_photons=200000,
                              num_bands=2, brf_directions=NADIR, num_brf_dirs=1)["brf"][0]
        forward = math.pi * forward / (TILE_AREA * sun * COS_SUN)
        mean, error = camera_reflectance(backend, mode, scene(), 32)
        backward = math.pi * mean / (sun * COS_SUN)
        ratios.append(forward / backward)
        errors.append(error / mean)
    return np.array([ratios, errors])


def forward_matches_backward(measured, expected):
    """The camera's z bound, widened by the forward estimate's spread (about
    1 % at 200,000 photons, no error of its own): 3 %."""
    ratio, relative = np.asarray(measured)
    return deterministic(rtol=0.0, atol=0.03)(np.maximum(np.abs(ratio - expected) - 3.3 * relative, 0.0), 0.0 * ratio)


# --- Helmholtz reciprocity ----------------------------------------------------------------

SUN_A = (20.0, 0.0)    # zenith, azimuth (degrees from +y towards +x)
SUN_B = (50.0, 130.0)


def reflectance_factor(backend, illuminated, viewed):
    scene = leaf_canopy(backend.module, LEAVES, leaf_size=0.3, sun=CANOPY_SUN, sky=(0.0, 0.0),
                        sun_zenith_deg=illuminated[0], sun_azimuth_deg=illuminated[1], size=16)
    view = np.float32(sun_direction(*viewed))
    # Every scattering order is reciprocal on its own: four keep the run short.
    # Over ten leaf layouts the ratio spreads by 0.2 to 0.4 % (at most 0.7 %
    # off) at any count from lavapipe's share of 1 M (42 k) to 512 k, and by
    # twice that at 21 k: 128 k keeps 2 % some six spreads away.
    count = photons(backend, 1 << 20) if backend.name == "_trace_vk" else 1 << 17
    brf = backend.run("brf", scene, view, count, max_depth=4)["brf"][0]
    return math.pi * brf / (float(view[2]) * TILE_AREA * np.array(CANOPY_SUN) * math.cos(math.radians(illuminated[0])))


def reciprocity(backend):
    """R(sun A, view B) over R(sun B, view A)."""
    return reflectance_factor(backend, SUN_A, SUN_B) / reflectance_factor(backend, SUN_B, SUN_A)


# --- the sky lies above the horizon -------------------------------------------------------

PLATE_R, PLATE_R_BACK, PLATE_T = 0.3, 0.2, 0.4  # a translucent plate's optics
PLATE_SKY = 10.0
# A camera above the plate, one beside it looking down past it, one under it looking up.
PLATE_CAMERAS = (down_camera(z=5.0), down_camera(cx=25.0, z=5.0), up_camera(z=-1.0))


def plate_without_ground(backend):
    """A translucent plate with nothing under it under a uniform sky L and
    no sun: from above it shows R L (what it would transmit comes from below
    the horizon), past it the view finds nothing, and from below it shows
    the T L it transmits; mean radiance and its standard error per camera."""
    scene = new_scene(backend.module, backend.context() if backend.name == "_trace_nv" else None)
    scene.set_num_bands(1)
    # Plate optics at 0, sky at 3, sun at 4.
    scene.upload_spectral_params(np.array([PLATE_R, PLATE_R_BACK, PLATE_T, PLATE_SKY, 0.0], np.float32))
    add_mesh(scene, quad(0, 0, 10, 10), material_id=0, normals=True)
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.diffuse_transmitter")
    scene.set_emitter(0, sun_direction(SUN_ZENITH_DEG), 4)
    scene.set_sky(3)
    scene.set_field_program_requirements(**requirements())
    rows = []
    for camera in PLATE_CAMERAS:
        scene.set_sensor(0, 4, 4, 8.0, 8.0, camera)
        scene.build()
        r = backend.run("camera", scene, spp=64, outputs=("radiance", "standard_error"))
        pixels = r["payload"].shape[0] * r["payload"].shape[1]
        rows.append([r["payload"][..., 0].mean(),
                     np.sqrt((r["standard_error"][..., 0].astype(np.float64) ** 2).sum()) / pixels])
    return np.array(rows).T


def estimates(measured, expected):
    return compare_estimates(measured[0], measured[1], expected, 0.0)


CASES = [
    Case("ground_image", "camera", "a Lambertian ground's radiance under sun and sky in a repeated scene",
         ground_image, np.tile(expected_ground_radiance(RHO), (len(LAYOUTS), 1)), deterministic(rtol=1e-5)),
    # One of a view's samples may pass a float ulp outside the tile: 1e-4.
    Case("ground_brf", "brf", "a Lambertian ground's reflectance factor from the BRF run",
         ground_brf, np.full((len(LAYOUTS), 2, 2), RHO), deterministic(rtol=1e-4)),
    Case("ground_forward_brf", "forward_brf", "a Lambertian ground's reflectance factor from sun photons",
         ground_forward_brf, np.full((len(LAYOUTS), 2, 2), RHO), deterministic(rtol=1e-5)),
    Case("ground_forward_brf_sky", "forward_brf", "a Lambertian ground's reflectance factor from sun and sky photons",
         ground_forward_brf_sun_and_sky, np.full((len(LAYOUTS), 2, 2), RHO), within_error),
    Case("leaf_layer_image", "camera", "an opaque leaf layer's radiance hides the ground under it",
         leaf_layer_image, np.tile(expected_ground_radiance(LEAF), (len(LAYER_LAYOUTS), 1)),
         deterministic(rtol=1e-5)),
    Case("leaf_layer_brf", "brf", "an opaque leaf layer's reflectance factor from the BRF run",
         leaf_layer_brf, np.full((len(LAYER_LAYOUTS), 2, 2), LEAF), deterministic(rtol=1e-4)),
    Case("leaf_layer_forward_brf", "forward_brf", "an opaque leaf layer's reflectance factor from sun photons",
         leaf_layer_forward_brf, np.full((len(LAYER_LAYOUTS), 2, 2), LEAF), deterministic(rtol=1e-5)),
    Case("forward_backward_leaves", "forward_brf", "forward and backward nadir reflectance of a leaf canopy agree",
         bind(forward_over_backward, "leaves"), np.ones((2, 2)), forward_matches_backward),
    Case("forward_backward_turbid", "forward_brf", "forward and backward nadir reflectance of a turbid canopy agree",
         bind(forward_over_backward, "turbid"), np.ones((2, 2)), forward_matches_backward),
    Case("plate_without_ground", "camera", "a translucent plate with no ground under a uniform sky takes the sky "
         "from above the horizon only", plate_without_ground,
         np.array([PLATE_R * PLATE_SKY, 0.0, PLATE_T * PLATE_SKY]), estimates),
    # Each factor is a BRF estimate of 128 k photons (lavapipe's of 42 k):
    # 2 % holds the ratio's spread on every module.
    Case("helmholtz_reciprocity", "brf", "a leaf canopy's reflectance factor is unchanged when sun and view swap",
         reciprocity, np.ones(2), deterministic(rtol=0.02)),
]


@parametrize(CASES)
def test_radiance(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
