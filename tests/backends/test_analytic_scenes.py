"""Scenes with a closed-form answer, run on every backend that offers the mode.

Each case names its scene, what it checks, the expected value and the
comparison with its tolerance. The kernels seed their random streams from
fixed values, so a Monte Carlo case gives the same numbers on every run; its
tolerance is set by the sampling spread at the stated level, so a backend
with other streams passes as long as it is unbiased.
"""

import math

import numpy as np

from reference_cases import ALPHA, Case, check, deterministic, parametrize
from scenes import (SIGMA, SUN, SUN_ZENITH_DEG, black_body_ground, closed_cavity, expected_ground_radiance,
                    lambertian_ground, planck_nm, tiled_canopy, up_camera, vegetation_box,
                    vegetation_over_black_ground)
from stats import compare_fraction

COS_SUN = math.cos(math.radians(SUN_ZENITH_DEG))
TILE_AREA = 100.0
VIEWS = np.array([0, 0, 1, 0.5, 0, 1, 0, -0.7, 0.7], np.float32)
VIEW_COSINES = VIEWS.reshape(-1, 3)[:, 2] / np.linalg.norm(VIEWS.reshape(-1, 3), axis=1)
# The forward tracer takes unit directions.
UNIT_VIEWS = np.array([0, 0, 1, 0.5, 0, 0.8660254], np.float32)


def fraction_of(trials):
    return lambda actual, expected: compare_fraction(actual, expected, trials, ALPHA)


def ground_radiance(backend):
    return backend.run("camera", lambertian_ground(backend.module, 0.3), spp=4, max_depth=2)["payload"]


def ground_brf_under_sun_and_sky(backend):
    scene = lambertian_ground(backend.module, 0.4, build=False)
    scene.set_repetitive(1, 10.0, 10.0)
    scene.build()
    # Depth 2: the sun at the first hit, the sky after one bounce.
    return backend.run("brf", scene, VIEWS, 1, max_depth=2)["brf"] / VIEW_COSINES[:, None]


def ground_brf_of_forward_photons(backend):
    scene = lambertian_ground(backend.module, 0.3, sky=None, tiles=100, extent=10.0)
    r = backend.run("forward_brf", scene, nx=5, ny=5, layer_heights=[-1, 1], num_photons=200000, num_bands=2,
                    per_leaf=False, brf_directions=UNIT_VIEWS, num_brf_dirs=2)
    return math.pi * r["brf"] / (UNIT_VIEWS[2::3, None] * np.array(SUN) * COS_SUN * TILE_AREA)


def ground_flux_under_sky(backend):
    scene = lambertian_ground(backend.module, 0.3, sky=(20.0, 10.0), tiles=100, extent=10.0)
    r = backend.run("flux_map", scene, 4, 4, 200000, 2, prob_sun=0.0)
    return np.array([r["downwelling"].sum(axis=(0, 1)), r["upwelling"].sum(axis=(0, 1))])


def gap_fraction_of_black_leaves(backend):
    # A 2 m box of spherical leaves of density 1 under a uniform sky of 1,
    # seen from below: every sample sees the sky or a black leaf.
    scene = vegetation_box(backend.module, 1.0, build=False)
    scene.set_sensor(0, 64, 64, 8.0, 8.0, up_camera(z=-1.0))
    scene.build()
    return backend.run("camera", scene, spp=16)["payload"].mean()


def canopy_transmittance_of_photons(backend):
    r = backend.run("flux", vegetation_over_black_ground(backend.module), 2, 2, 1000000, 2)
    return r["terrain"] / r["incident"]


def black_body_radiance(backend):
    return backend.run("camera", black_body_ground(backend.module, 300.0), spp=2, max_depth=3)["payload"]


def isothermal_cavity(backend):
    scene = closed_cavity(backend.module, inward=True, build=False)
    # The OptiX launch runs over the instance tables the per-primitive arrays bring.
    if hasattr(scene, "set_populate_primitive_soa"):
        scene.set_populate_primitive_soa(True)
    scene.build()
    scene.set_primitive_temperatures(np.full(12, 300.0))
    scene.set_primitive_emissivities(np.ones(12))
    # Every argument given: _trace_vk's method has no defaults.
    return backend.run("energy_balance", scene, n_samples=32, band_type=1, sun_irradiance=0.0, sky_diffuse_radiance=0.0,
                       sky_lw_radiance=0.0, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0, two_sided=False)[0]


def flux_closure_in_vegetation(backend):
    r = backend.run("flux", vegetation_over_black_ground(backend.module), 2, 2, 200000, 2)
    grid = r["grid"].sum(axis=(0, 1))
    return np.array([grid + r["terrain"] + r["escaped"], r["downwelling"].sum(axis=(0, 1))]) / r["incident"]


def flux_closure_on_a_ground(backend):
    r = backend.run("flux_map", lambertian_ground(backend.module, 0.3, sky=None, tiles=100, extent=10.0), 4, 4,
                    200000, 2)
    return np.array([r["downwelling"].sum(axis=(0, 1)), r["upwelling"].sum(axis=(0, 1))])


def canopy_radiance_over_repetitions(backend):
    # A leaf's sun ray leaves the box top and wraps over the tile for as many
    # repetitions as allowed; it reaches the sun all the same. Ratios to the
    # radiance at 100 repetitions (same seeds), which must not be zero.
    radiance = [backend.run("camera", tiled_canopy(backend.module, leaf_reflectance=0.5, tiles=n), spp=16,
                            max_depth=1)["payload"].mean(axis=(0, 1)) for n in (100, 127, 1000, 10**6)]
    return np.array(radiance[1:]) / radiance[0]


# Sun photons enter the 1 m tile through its walls above the box as well as
# through its top; grazing sky photons wrap many times inside the box.
BLACK_CANOPY_SOURCES = [dict(sun_zenith_deg=0.0), dict(sun_zenith_deg=30.0), dict(sun_zenith_deg=60.0),
                        dict(sky=True, tiles=10**4)]


def escaped_share_of_a_black_canopy(mode):
    def run(backend):
        shares = []
        for source in BLACK_CANOPY_SOURCES:
            scene = tiled_canopy(backend.module, tile=1.0, **source)
            prob_sun = 0.0 if source.get("sky") else 1.0
            if mode == "flux":
                r = backend.run("flux", scene, 2, 2, 100000, 2, prob_sun=prob_sun)
            else:
                r = backend.run("forward", scene, nx=2, ny=2, layer_heights=[0, 2], num_photons=100000,
                                num_bands=2, prob_sun=prob_sun)
            shares.append(r["escaped"] / r["incident"])
        return np.array(shares)
    return run


CANOPY_TILES = (1.0, 10.0, 100.0)
CANOPY_SUNS = (30.0, 60.0)


def canopy_transmittance_over_tiles(backend):
    shares = []
    for sun in CANOPY_SUNS:
        for tile in CANOPY_TILES:
            r = backend.run("flux", tiled_canopy(backend.module, tile=tile, sun_zenith_deg=sun), 2, 2, 200000, 2)
            shares.append(r["terrain"] / r["incident"])
    return np.array(shares).reshape(len(CANOPY_SUNS), len(CANOPY_TILES), 2)


def flux_closure_without_roulette(backend):
    # Roulette past the interaction limit: every photon ends absorbed or
    # escaped, and the leaves (reflectance 0.5) scatter near the walls.
    scene = tiled_canopy(backend.module, tile=1.0, leaf_reflectance=0.5)
    r = backend.run("flux", scene, 2, 2, 100000, 2, max_depth=64, rr_depth=1000, decompose=True)
    return (r["terrain"] + r["leaf"].sum(axis=0) + r["escaped"]) / r["incident"]


CANOPY_VIEWS = np.array([0, 0, 1, 0.5, 0, 0.8660254, 0, -0.6, 0.8], np.float32)


def canopy_brf_forward_over_backward(backend):
    # The forward tracer's next-event BRF (leaf and ground scattering,
    # attenuated through the leaves towards the view) over the backward BRF
    # of the same tiled canopy, both normalised by cos_v.
    cos_v = CANOPY_VIEWS[2::3, None]
    forward = backend.run("forward", tiled_canopy(backend.module, leaf_reflectance=0.5), nx=2, ny=2,
                          layer_heights=[0, 2], num_photons=400000, num_bands=2, brf_directions=CANOPY_VIEWS,
                          num_brf_dirs=3)["brf"] / cos_v
    backward = backend.run("brf", tiled_canopy(backend.module, leaf_reflectance=0.5), CANOPY_VIEWS, 16)["brf"] / cos_v
    # Over the same sun power both are the tile's radiance times its area.
    return forward / backward


CASES = [
    # The cosine-weighted sampler makes every one-bounce sky sample exactly
    # rho L and the sun term is deterministic: float32 rounding only.
    Case("lambertian_radiance", "camera", "radiance of a Lambertian ground under sun and sky",
         ground_radiance, np.tile(expected_ground_radiance(0.3), (8, 8, 1)), deterministic(rtol=1e-5)),
    # brf / cos(view) is the tile's radiance (as in the first case) times its
    # area for every view; one of the 16384 samples of a view may pass a
    # float ulp outside the tile at its border and miss: 6e-5, hence 1e-4.
    Case("lambertian_brf", "brf", "BRF of a Lambertian ground under sun and sky, every view",
         ground_brf_under_sun_and_sky, np.tile(expected_ground_radiance(0.4) * TILE_AREA, (3, 1)),
         deterministic(rtol=1e-4)),
    # Every sun photon carries the same power and the ground reflects the
    # same share of it, so pi brf / (cos_v E cos_s A) is rho up to float sums.
    Case("lambertian_forward_brf", "forward_brf", "reflectance of a Lambertian ground from forward photons",
         ground_brf_of_forward_photons, np.full((2, 2), 0.3), deterministic(rtol=1e-5)),
    # A uniform sky's irradiance is pi L; the ground sends rho of it up.
    # Photons carry equal power, so only float32 accumulation (1e-3) remains.
    Case("lambertian_sky_flux", "flux_map", "downwelling and upwelling power of a ground under a uniform sky",
         ground_flux_under_sky, np.array([[math.pi * 20, math.pi * 10], [0.3 * math.pi * 20, 0.3 * math.pi * 10]])
         * TILE_AREA, deterministic(rtol=1e-3)),
    # Optical depth G LAD h = 0.5 x 1 x 2 = 1: each of the 64 x 64 x 16
    # samples sees the sky with probability e^-1 (Bernoulli trials).
    Case("turbid_gap_fraction", "camera_turbid", "Beer-Lambert transmittance of a turbid layer seen from below",
         gap_fraction_of_black_leaves, math.exp(-1.0), fraction_of(64 * 64 * 16)),
    # A sun photon reaches the ground through the 1 m layer with probability
    # exp(-G LAD h) = exp(-0.5); 10^6 photons per run.
    Case("turbid_photon_transmittance", "flux", "Beer-Lambert transmittance of a turbid layer to sun photons",
         canopy_transmittance_of_photons, np.full(2, math.exp(-0.5)), fraction_of(1000000), slow=True),
    # Emissivity 1 reflects nothing: Planck's radiance in float32 arithmetic.
    Case("black_body", "camera", "Planck radiance of a black body at 300 K and 10 um",
         black_body_radiance, planck_nm(10000.0, 300.0), deterministic(rtol=1e-5)),
    # Every ray from an inward face meets another face at 300 K.
    Case("isothermal_cavity", "energy_balance", "irradiance inside an isothermal closed cavity is sigma T^4",
         isothermal_cavity, SIGMA * 300.0 ** 4, deterministic(rtol=1e-5)),
    # Each photon's power ends absorbed in the medium, in the ground or
    # escaped, and is counted once entering: float32 sums only.
    Case("flux_closure_turbid", "flux", "energy closure of the flux tracer through vegetation",
         flux_closure_in_vegetation, np.ones((2, 2)), deterministic(rtol=1e-5)),
    # Same seeds at every repetition count: the ratios are float rounding.
    Case("canopy_radiance_repetitions", "camera_turbid", "radiance of a tiled canopy whatever the repetition count",
         canopy_radiance_over_repetitions, np.ones((3, 2)), deterministic(rtol=1e-3)),
    # Black leaves over a black ground absorb every photon that enters the
    # tile, whichever wall it crosses.
    Case("black_canopy_escape_flux", "flux", "a black tiled canopy lets no flux photon escape",
         escaped_share_of_a_black_canopy("flux"), np.zeros((4, 2)), deterministic(rtol=0.0, atol=1e-7)),
    Case("black_canopy_escape_forward", "forward", "a black tiled canopy lets no forward photon escape",
         escaped_share_of_a_black_canopy("forward"), np.zeros((4, 2)), deterministic(rtol=0.0, atol=1e-7)),
    # Spherical leaves project G = 1/2: exp(-L / (2 cos theta)) of the sun
    # reaches the ground, whatever the tile width.
    Case("canopy_transmittance_tiles", "flux", "Beer-Lambert transmittance of a tiled canopy, tiles 1 to 100 m",
         canopy_transmittance_over_tiles,
         np.array([[[math.exp(-0.5 / math.cos(math.radians(sun)))]] * len(CANOPY_TILES) for sun in CANOPY_SUNS]),
         fraction_of(200000)),
    Case("flux_closure_without_roulette", "flux", "energy closure of scattering photons on a 1 m tile",
         flux_closure_without_roulette, np.ones(2), deterministic(rtol=1e-6)),
    # Both estimates spread by about 1 % at these counts: 3 % is some three
    # combined sigma.
    Case("canopy_brf_forward_backward", "forward", "forward BRF of a tiled canopy agrees with the backward BRF",
         canopy_brf_forward_over_backward, np.ones((3, 2)), deterministic(rtol=0.03)),
    Case("flux_closure_ground", "flux_map", "energy closure of the flux tracer over a Lambertian ground",
         flux_closure_on_a_ground, np.array([np.array(SUN), 0.3 * np.array(SUN)]) * COS_SUN * TILE_AREA,
         deterministic(rtol=1e-5)),
]


@parametrize(CASES)
def test_analytic_scene(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
