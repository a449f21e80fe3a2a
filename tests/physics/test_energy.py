"""Energy closure of every photon mode: what the media, the leaves and the
terrain absorb plus what escapes is what came in, and what came in is the
sun's E cos(theta) and the sky's pi L over the tile. Scenes are repeated
canopy tiles of scattering leaves over a reflecting ground, with the
measurement plane never set and set high and with few and many
repetitions."""

import math

import numpy as np

from reference_cases import Case, bind, check, incident_asked, deterministic, parametrize, photons, with_error, within_error
from scenes import LAMBERTIAN, SKY, SUN, add_mesh, leaf_canopy, new_scene, quad, requirements, tiled_canopy

TILE_AREA = 100.0
LEAF, SOIL = 0.4, 0.2  # the canopy's leaf and ground reflectances
# (measurement plane (None: never set), repetitions, prob_sun)
SETTINGS = [(None, 4, 1.0), (None, 1000, 0.6), (100.0, 4, 0.6), (30.0, 1000, 1.0)]


def incident_of(prob_sun):
    """Exact incident power per band of a sun-only run (None with a sky:
    how many photons come from each source is random)."""
    cos_sun = math.cos(math.radians(30.0))
    return np.array(SUN) * cos_sun * TILE_AREA if prob_sun == 1.0 else None


def closures(mode, backend):
    """Per setting: (grid + terrain + escaped) / incident, (leaf and medium
    rows + terrain + escaped) / incident, and incident over its exact value
    (1 where a sky makes it random)."""
    rows = []
    for plane, tiles, prob_sun in SETTINGS:
        scene = tiled_canopy(backend.module, leaf_reflectance=LEAF, ground_reflectance=SOIL, sky=True, tiles=tiles,
                             plane=plane)
        n = photons(backend, 40000)
        if mode == "flux_tallies":
            # Without roulette and within the interaction limit every
            # photon's power ends absorbed or escaped (0.4^64 is left).
            r = backend.run(mode, scene, 2, 2, n, 2, prob_sun=prob_sun, max_depth=64, rr_depth=1000)
        else:
            r = backend.run(mode, scene, nx=2, ny=2, layer_heights=np.float32([-1, 0.5, 2]), num_photons=n,
                            num_bands=2, per_leaf=True, prob_sun=prob_sun, max_depth=64, terrain_instance_id=0,
                            **incident_asked(backend))
        out = r["terrain"] + r["escaped"]
        exact = incident_of(prob_sun)
        rows.append([(r["grid"].reshape(-1, 2).sum(axis=0) + out) / r["incident"],
                     (r["leaf"].sum(axis=0) + out) / r["incident"],
                     r["incident"] / exact if exact is not None else np.ones(2)])
    return np.array(rows)


def forward_tolerance(mode):
    """The forward runs play Russian roulette from the third interaction,
    which leaves each photon's total unbiased but random by at most its
    remaining weight, LEAF^3: six such spreads over the photons of a run on
    the module with the fewest."""
    return lambda measured, expected: deterministic(
        rtol=6 * LEAF ** 3 / math.sqrt(40000 * (1 / 25)))(measured, expected)


GROUND_CELLS = 16
# (repetitions, sun, sky): a sky needs the repetitions that bring its grazing
# rays back to the leaves of far tiles.
FIELD_SOURCES = [(4, SUN, (0.0, 0.0)), (1000, SUN, SKY)]


def field_incident():
    cos_sun = math.cos(math.radians(30.0))
    return np.array([(np.array(sun) * cos_sun + math.pi * np.array(sky)) * TILE_AREA for _, sun, sky in FIELD_SOURCES])


def black_canopy_scene(backend, tiles, sun, sky):
    scene = leaf_canopy(backend.module, 300, leaf_size=0.3, soil=(0.0, 0.0), leaf=(0.0, 0.0), sun=sun, sky=sky,
                        sun_zenith_deg=30.0, tiles=tiles, size=8, build=False, ground_cells=GROUND_CELLS)
    # The bands' wavelengths, which the Vulkan energy balance reads.
    scene.set_thermal_mode(False, [550.0, 650.0])
    if hasattr(scene, "set_populate_primitive_soa"):
        scene.set_populate_primitive_soa(True)
    scene.build()
    return scene


def intercepted(top, bottom, areas, sun, sky, n_samples):
    """The power the ground's top and both sides of the leaves intercept
    (the ground's underside faces away from the scene), with the bound of
    its standard error: each sample of a face sees the sun and the sky or
    not, a spread of at most E + pi L."""
    ground = 2 * GROUND_CELLS ** 2
    total = top @ areas + bottom[..., ground:] @ areas[ground:]
    spread = np.array(sun) + math.pi * np.array(sky)
    return total, spread * math.sqrt(((areas ** 2).sum() + (areas[ground:] ** 2).sum()) / (4 * n_samples))


SUN_DIRECTION = dict(sun_dir_x=math.sin(math.radians(30.0)), sun_dir_y=0.0, sun_dir_z=math.cos(math.radians(30.0)))


def black_canopy_irradiance(backend):
    """Radiation field of a black leaf canopy over a black ground under sun
    and sky: nothing is reflected and nothing escapes, so what the faces
    intercept is the incident power."""
    n_samples = 64
    sums, errors = [], []
    for tiles, sun, sky in FIELD_SOURCES:
        scene = black_canopy_scene(backend, tiles, sun, sky)
        r = backend.run("radiation_field", scene, 2, n_samples=n_samples, max_depth=1, sun_irradiance=np.float32(sun),
                        sky_diffuse_radiance=np.float32(sky), two_sided=True, **SUN_DIRECTION)
        total, error = intercepted(np.asarray(r["payload"][0], np.float64), np.asarray(r["payload"][1], np.float64),
                                   np.asarray(scene.get_primitive_areas(), np.float64), sun, sky, n_samples)
        sums.append(total)
        errors.append(error)
    return with_error(sums, errors)


def black_canopy_single_band(backend):
    """The same closure from the single-band energy balance, band by band."""
    n_samples = 64
    sums, errors = [], []
    for tiles, sun, sky in FIELD_SOURCES:
        scene = black_canopy_scene(backend, tiles, sun, sky)
        row, row_error = [], []
        for band in range(2):
            top, bottom = backend.run("energy_balance", scene, n_samples=n_samples, band_type=0,
                                      sun_irradiance=sun[band], sky_diffuse_radiance=sky[band], two_sided=True,
                                      **SUN_DIRECTION)
            total, error = intercepted(np.asarray(top, np.float64), np.asarray(bottom, np.float64),
                                       np.asarray(scene.get_primitive_areas(), np.float64), sun[band], sky[band],
                                       n_samples)
            row.append(total)
            row_error.append(error)
        sums.append(row)
        errors.append(row_error)
    return with_error(sums, errors)


# The sky a run is given, or the scene's own: isotropic, or a Hosek-Wilkie
# sky whose zero coefficients give L in every direction above the horizon.
HORIZON_SKIES = ("given", "isotropic", "hosek_wilkie")


def plate_under_sky(backend):
    """Multiband irradiance of a horizontal plate with nothing under it
    under a uniform sky L and no sun: its top takes pi L, its underside,
    which sees only the hemisphere below the horizon, nothing."""
    rows = []
    for sky in HORIZON_SKIES:
        scene = new_scene(backend.module, backend.context() if backend.name == "_trace_nv" else None)
        scene.set_num_bands(2)
        # Black at 0 (the run gives what a face absorbs), the isotropic sky
        # at 2, Hosek-Wilkie k1..k9 and L per band at 4.
        hosek_wilkie = [0.0] * 9 + [SKY[0]] + [0.0] * 9 + [SKY[1]]
        scene.upload_spectral_params(np.array([0.0, 0.0, *SKY, *hosek_wilkie], np.float32))
        add_mesh(scene, quad(0, 0, 1, 1), normals=True)
        scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
        scene.set_emitter(0, np.array([0.0, 0.0, 1.0]), 0)
        if sky == "hosek_wilkie":
            scene.set_hw_sky(4, 0.0, 0.0, 1.0)
        else:
            scene.set_sky(2)
        scene.set_thermal_mode(False, [550.0, 650.0])
        if hasattr(scene, "set_populate_primitive_soa"):
            scene.set_populate_primitive_soa(True)
        scene.set_field_program_requirements(**requirements())
        scene.build()
        given = np.float32(SKY) if sky == "given" else np.float32([])
        r = backend.run("radiation_field", scene, 2, n_samples=16, max_depth=2, sun_irradiance=np.float32([0, 0]),
                        sky_diffuse_radiance=given, two_sided=True, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)
        rows.append([np.asarray(r["payload"][0], np.float64), np.asarray(r["payload"][1], np.float64)])
    return np.array(rows)


def plate_expected():
    top = math.pi * np.array(SKY)[:, None] * np.ones((2, 2))
    return np.array([[top, np.zeros((2, 2))]] * len(HORIZON_SKIES))


CASES = [
    Case("flux_closure", "flux_tallies", "flux photons: absorbed plus escaped is incident, incident is the source's",
         bind(closures, "flux_tallies"), np.ones((len(SETTINGS), 3, 2)), deterministic(rtol=1e-5)),
    Case("forward_closure", "forward_tallies", "forward photons: absorbed plus escaped is incident, incident is the "
         "source's", bind(closures, "forward_tallies"), np.ones((len(SETTINGS), 3, 2)),
         forward_tolerance("forward_tallies")),
    Case("radiation_field_closure", "radiation_field", "a black canopy's faces take the whole incident irradiance",
         black_canopy_irradiance, field_incident(), within_error),
    # Every sample of a face sees the sky or not: float sums.
    Case("radiation_field_sky_above_horizon", "radiation_field", "a plate with nothing under it takes pi L of a "
         "uniform sky on its top and nothing on its underside", plate_under_sky, plate_expected(),
         deterministic(rtol=1e-5, atol=1e-4)),
    Case("energy_balance_closure", "energy_balance", "a black canopy's faces take the whole incident irradiance, "
         "single band", black_canopy_single_band, field_incident(), within_error),
]


@parametrize(CASES)
def test_energy_closure(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
