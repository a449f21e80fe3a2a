"""Direct transmittance of a turbid canopy against Beer-Lambert: spherical
leaves project G = 1/2, so exp(-G LAI / cos(theta)) of the sun reaches the
ground under a laterally infinite layer, and 2 E3(G LAI) of a uniform sky.
Black leaves over a black ground keep only the direct light, so each
photon's share is a Bernoulli trial; a white-ish ground seen at nadir
through the layer adds the view's own exp(-G LAI)."""

import math

import numpy as np

from reference_cases import Case, bind, check, incident_asked, fraction_error, parametrize, photons, with_error, within_error
from scenes import SKY, SUN, tiled_canopy
from turbid_layers import diffuse_transmittance

G = 0.5
LAI = 1.0  # the canopy box is 1 m deep, of leaf area density 1


def transmittance(sun_zenith_deg):
    return math.exp(-G * LAI / math.cos(math.radians(sun_zenith_deg)))


# (sun zenith, measurement plane (None: never set), repetitions); None for
# the zenith: a uniform sky and no sun.
PHOTON_SOURCES = [(0.0, None, 4), (45.0, None, 1000), (60.0, 100.0, 4), (45.0, 100.0, 1000), (None, None, 1000)]


def share_expected(source):
    sun = source[0]
    return diffuse_transmittance(G * LAI) if sun is None else transmittance(sun)


def ground_share(mode, backend):
    """terrain / incident of a black canopy for each source (band 0), with
    the binomial error of its photon count."""
    n = photons(backend, 100000)
    shares, errors = [], []
    for source in PHOTON_SOURCES:
        sun, plane, tiles = source
        scene = tiled_canopy(backend.module, sun_zenith_deg=sun or 0.0, sky=sun is None, tiles=tiles, plane=plane)
        prob_sun = 0.0 if sun is None else 1.0
        if mode == "flux_tallies":
            r = backend.run(mode, scene, 2, 2, n, 2, prob_sun=prob_sun)
        else:
            r = backend.run(mode, scene, nx=2, ny=2, layer_heights=np.float32([0, 2]), num_photons=n, num_bands=2,
                            prob_sun=prob_sun, terrain_instance_id=0, **incident_asked(backend))
        shares.append(r["terrain"][0] / r["incident"][0])
        errors.append(fraction_error(share_expected(source), n))
    return with_error(shares, errors)


IMAGE_SUNS = (0.0, 60.0)
GROUND = 0.5


def ground_radiance_through_layer(backend):
    """Mean nadir radiance of the tile (both bands) and its standard error,
    sun alone and sun with sky, per sun zenith."""
    spp = 8 if backend.name == "_trace_vk" else 64
    means, errors = [], []
    for sun in IMAGE_SUNS:
        for sky in (False, True):
            scene = tiled_canopy(backend.module, sun_zenith_deg=sun, sky=sky, tiles=1000, plane=None,
                                 ground_reflectance=GROUND)
            r = backend.run("camera_turbid", scene, spp=spp, max_depth=2, outputs=("radiance", "standard_error"))
            pixels = r["payload"].shape[0] * r["payload"].shape[1]
            means.append(r["payload"].mean(axis=(0, 1)))
            errors.append(np.sqrt((r["standard_error"].astype(np.float64) ** 2).sum(axis=(0, 1))) / pixels)
    return with_error(means, errors)


def radiance_expected():
    view = math.exp(-G * LAI)
    rows = []
    for sun in IMAGE_SUNS:
        for sky in (False, True):
            cos_sun = math.cos(math.radians(sun))
            rows.append([GROUND / math.pi * view * (e * cos_sun * transmittance(sun)
                                                    + (math.pi * s * diffuse_transmittance(G * LAI) if sky else 0.0))
                         for e, s in zip(SUN, SKY)])
    return np.array(rows)


CASES = [
    Case("flux_photon_transmittance", "flux_tallies", "ground share of flux photons under a black canopy is "
         "exp(-G LAI / cos theta) (sun) and 2 E3(G LAI) (sky), planes and repetitions as given",
         bind(ground_share, "flux_tallies"), lambda: np.array([share_expected(s) for s in PHOTON_SOURCES]),
         within_error),
    Case("forward_photon_transmittance", "forward_tallies", "terrain share of forward photons under a black canopy "
         "is exp(-G LAI / cos theta) (sun) and 2 E3(G LAI) (sky)", bind(ground_share, "forward_tallies"),
         lambda: np.array([share_expected(s) for s in PHOTON_SOURCES]), within_error),
    Case("image_transmittance", "camera_turbid", "nadir radiance of a ground under a black canopy: sun and sky "
         "attenuated on the way down and exp(-G LAI) on the way up", ground_radiance_through_layer,
         radiance_expected, within_error),
]


@parametrize(CASES)
def test_turbid_transmittance(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
