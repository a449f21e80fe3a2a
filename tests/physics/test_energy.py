"""Energy closure of every photon mode: what the media, the leaves and the
terrain absorb plus what escapes is what came in, and what came in is the
sun's E cos(theta) and the sky's pi L over the tile. Scenes are repeated
canopy tiles of scattering leaves over a reflecting ground, with the
measurement plane never set and set high and with few and many
repetitions."""

import math

import numpy as np
import pytest

from backend_modules import Backend
from reference_cases import Case, bind, check, incident_asked, deterministic, parametrize, photons, with_error, within_error
from scenes import (LAMBERTIAN, SIGMA, SKY, SPHERICAL, SUN, add_mesh, box, down_camera, finish, leaf_canopy,
                    needs_normals, new_scene, quad, requirements, sun_direction, tiled_canopy)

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


# A 10 x 10 m ground of reflectance 0.3 (instance 0, the terrain) under a
# black 1 cm2 speck 30 m up, not repeated, seen over its own extent, under a
# sun of TALL_SUN at 60 degrees and a uniform sky L = 1: P = (E cos 60 + pi
# L) A. Photons come in through the top and the tall sides of the scene's
# box; what crosses it touching nothing is neither incident nor escaped.
TALL_SUN, TALL_SKY, TALL_ZENITH, TALL_PROB_SUN = 2.0, 1.0, 60.0, 0.2
TALL_SIZE, TALL_HEIGHT, TALL_RHO = 10.0, 30.0, 0.3


def tall_scene_power():
    return (TALL_SUN * math.cos(math.radians(TALL_ZENITH)) + math.pi * TALL_SKY) * TALL_SIZE ** 2


def tall_photon_range():
    """The most power one photon carries over P: A / P times the power a
    source sends through the box's faces per unit of top area (sun: the
    faces' areas projected on its direction; sky: pi L over all five), over
    its probability. Every tally a photon adds to lies within it."""
    t = sun_direction(TALL_ZENITH)
    top = TALL_SIZE ** 2
    sun = TALL_SUN * (top * t[2] + TALL_SIZE * TALL_HEIGHT * (abs(t[0]) + abs(t[1]))) / top / TALL_PROB_SUN
    sky = math.pi * TALL_SKY * (top + 4 * TALL_SIZE * TALL_HEIGHT) / top / (1 - TALL_PROB_SUN)
    return max(sun, sky) * top / tall_scene_power()


def tall_unrepeated_tallies(backend):
    """terrain / P, escaped / P and incident / P of a forward run, each with
    the bound of its standard error (a photon's share lies in [0, range])."""
    scene = new_scene(backend.module)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([TALL_RHO, 0.0, TALL_SUN, TALL_SKY]))
    normals = needs_normals(backend.module)
    add_mesh(scene, quad(0, 0, TALL_SIZE, TALL_SIZE), material_id=0, normals=normals)
    add_mesh(scene, quad(0, 0, 0.01, 0.01, z=TALL_HEIGHT), material_id=1, normals=normals)
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.add_material(LAMBERTIAN, 1, [], 0, "surface.lambertian")
    scene.set_emitter(0, sun_direction(TALL_ZENITH), 2)
    scene.set_sky(3)
    scene.set_sensor(0, 8, 8, TALL_SIZE, TALL_SIZE, down_camera(z=TALL_HEIGHT + 5))
    if backend.name == "_trace_vk":
        scene.set_thermal_mode(False, [550.0])
    finish(scene, True, requirements(), True)
    n = photons(backend, 100000)
    r = backend.run("forward_tallies", scene, nx=1, ny=1, layer_heights=np.float32([-1, TALL_HEIGHT + 1]),
                    num_photons=n, num_bands=1, prob_sun=TALL_PROB_SUN, max_depth=16, terrain_instance_id=0)
    p = tall_scene_power()
    shares = [float(np.sum(r[k])) / p for k in ("terrain", "escaped", "incident")]
    return with_error(shares, tall_photon_range() / 2 / math.sqrt(n))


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


def field_samples(backend):
    """Samples per face of the black canopy's runs: lavapipe's take half,
    whose bound still finds a bias of 2 % in one cell or 1 % in all."""
    return 32 if backend.name == "_trace_vk" else 64


def black_canopy_irradiance(backend):
    """Radiation field of a black leaf canopy over a black ground under sun
    and sky: nothing is reflected and nothing escapes, so what the faces
    intercept is the incident power."""
    n_samples = field_samples(backend)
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
    n_samples = field_samples(backend)
    sums, errors = [], []
    for tiles, sun, sky in FIELD_SOURCES:
        scene = black_canopy_scene(backend, tiles, sun, sky)
        row, row_error = [], []
        for band in range(2):
            top, bottom = backend.run("energy_balance", scene, n_samples=n_samples, band_type=0,
                                      sun_irradiance=sun[band], sky_diffuse_radiance=sky[band], sky_lw_radiance=0.0,
                                      two_sided=True, **SUN_DIRECTION)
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


ZENITH_SUN = dict(sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)


def single_band(backend, scene, n_samples, *, band_type=0, sun=0.0, sky=0.0, sky_lw=0.0, albedos=None):
    """(top, bottom) of the single-band energy balance under a zenith sun."""
    optics = {} if albedos is None else {"sw_albedos": np.float32(albedos)}
    top, bottom = backend.run("energy_balance", scene, band_type=band_type, n_samples=n_samples, sun_irradiance=sun,
                              sky_diffuse_radiance=sky, sky_lw_radiance=sky_lw, two_sided=True, **ZENITH_SUN,
                              **optics)
    return np.asarray(top, np.float64), np.asarray(bottom, np.float64)


def face_mean(values, rows, spread, n_samples):
    """The mean of the faces `rows` and the bound of its standard error: each
    sample of a face lies within a range of `spread`."""
    return np.mean(values[rows]), spread / 2 / math.sqrt(n_samples * len(rows))


def shortwave_scene(backend, build_geometry, record):
    """One band at 550 nm (the Vulkan energy balance reads the wavelengths),
    geometry from build_geometry(scene), and the compiler's record."""
    scene = new_scene(backend.module)
    scene.set_num_bands(1)
    build_geometry(scene)
    scene.set_thermal_mode(False, [550.0])
    if hasattr(scene, "set_populate_primitive_soa"):
        scene.set_populate_primitive_soa(True)
    return finish(scene, True, record, True)


def vegetation_over_ground(backend):
    """A black 10 x 10 ground (2 triangles) under a 10 x 10 x 1 box of
    spherical leaves of density 1 (12 boundary triangles), repeated 100
    times: a laterally infinite layer of optical depth 0.5 overhead."""
    def geometry(scene):
        scene.upload_spectral_params(np.float32([0.0]))
        add_mesh(scene, quad(0, 0, 10, 10), material_id=0, normals=needs_normals(backend.module))
        add_mesh(scene, box((0, 0, 0.01), (10, 10, 1.01)), material_id=1, normals=needs_normals(backend.module))
        scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
        scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
        scene.set_optical_turbid_media(np.float32([1.0]), np.int32([SPHERICAL]), np.int32([1]), np.float32([0.0]),
                                       np.int32([-1, 0]))
        scene.set_repetitive(100, 10.0, 10.0)
    return shortwave_scene(backend, geometry, requirements(domains=3))


MEDIA_SKY = 20.0
GROUND = [0, 1]


def ground_under_leaves(backend):
    """The ground's irradiance under the layer: a zenith sun of 1000, then a
    uniform sky of MEDIA_SKY."""
    n = photons(backend, 4000)
    scene = vegetation_over_ground(backend)
    sun_top, _ = single_band(backend, scene, n, sun=1000.0)
    sky_top, _ = single_band(backend, scene, n, sky=MEDIA_SKY)
    sky, sky_error = face_mean(sky_top, GROUND, math.pi * MEDIA_SKY * math.exp(-0.5), n)
    # The sun's share is exact but for the float arithmetic of the walks.
    return with_error([np.mean(sun_top[GROUND]), sky], [0.2, sky_error])


def diffuse_beer(optical_depth, radiance):
    """Irradiance under a layer of that vertical optical depth from a uniform
    sky: 2 pi L E3(tau), by the midpoint rule over the cosine."""
    mu = (np.arange(200000) + 0.5) / 200000
    return 2 * math.pi * radiance * np.mean(mu * np.exp(-optical_depth / mu))


# A 1 x 1 m plate (instance 2) 1 m over the centre square (instance 0) of a
# 100 x 100 m ground whose rest is a ring of four rectangles (instance 1).
PLATE_HEIGHT, GROUND_HALF = 1.0, 50.0
CENTRE, RING, PLATE = [0, 1], list(range(2, 10)), [10, 11]
PRIMITIVES = 12


def ring():
    h = GROUND_HALF
    parts = [quad(-h, -h, h, -0.5), quad(-h, 0.5, h, h), quad(-h, -0.5, -0.5, 0.5), quad(0.5, -0.5, h, 0.5)]
    return np.concatenate([v for v, _ in parts]), np.concatenate([i + 4 * k for k, (_, i) in enumerate(parts)])


def plate_over_ground(backend, ground_reflectance, plate_reflectance, one_piece=False, temperature=None):
    """The plate and the ground as registered Lambertian surfaces of those
    reflectances (the plate's on both sides), at the materials' temperature
    (params[2]) when given; a one-piece ground is one quad of two triangles
    (instance 0, the plate instance 1)."""
    params = [] if temperature is None else [0.0, 0.0, temperature]

    def geometry(scene):
        scene.upload_spectral_params(np.float32([ground_reflectance, plate_reflectance]))
        normals = needs_normals(backend.module)
        if one_piece:
            add_mesh(scene, quad(-GROUND_HALF, -GROUND_HALF, GROUND_HALF, GROUND_HALF), material_id=0,
                     normals=normals)
        else:
            add_mesh(scene, quad(-0.5, -0.5, 0.5, 0.5), material_id=0, normals=normals)
            add_mesh(scene, ring(), material_id=0, normals=normals)
        add_mesh(scene, quad(-0.5, -0.5, 0.5, 0.5, PLATE_HEIGHT), material_id=1, normals=normals)
        scene.add_material(LAMBERTIAN, 0, params, 0, "surface.lambertian")
        scene.add_material(LAMBERTIAN, 1, params, 0, "surface.lambertian")
    return shortwave_scene(backend, geometry, requirements())


def facing_squares():
    """View factor between two directly opposed parallel unit squares one
    unit apart."""
    x = 1.0
    return 2 / (math.pi * x * x) * (math.log((1 + x * x) / math.sqrt(1 + 2 * x * x))
                                    + 2 * x * math.sqrt(1 + x * x) * math.atan(x / math.sqrt(1 + x * x))
                                    - 2 * x * math.atan(x))


def plate_sees_ground():
    """The plate's underside's view factor to the ground, averaged over the
    plate: from a point, the sum of the four rectangles with a corner below
    it (midpoint rule over the plate)."""
    def corner(a, b):
        x, y = a / PLATE_HEIGHT, b / PLATE_HEIGHT
        return (x / math.hypot(1, x) * math.atan(y / math.hypot(1, x))
                + y / math.hypot(1, y) * math.atan(x / math.hypot(1, y))) / (2 * math.pi)
    points = (np.arange(10) + 0.5) / 10 - 0.5
    return np.mean([sum(corner(GROUND_HALF + sx * px, GROUND_HALF + sy * py) for sx in (-1, 1) for sy in (-1, 1))
                    for px in points for py in points])


SUN_E, PLATE_SKY = 1000.0, 100.0


def one_bounce(ground_albedo):
    """Under a zenith sun the plate's underside sees the lit ground (Lambertian
    radiance albedo E / pi) but for the plate's own shadow below it."""
    return ground_albedo * SUN_E * (plate_sees_ground() - facing_squares())


def plate_light(backend):
    """Sun alone: the plate's underside, and the shadowed square under it
    (which sees the sky and the plate's unlit underside); sky alone: the
    square under the plate; then the plate's underside over a one-piece
    ground, whose triangles are lit at their centroids. The ground reflects
    0.25, the plate 0.3."""
    n = photons(backend, 4000)
    scene = plate_over_ground(backend, 0.25, 0.3)
    albedos = [0.25] * 10 + [0.3] * 2
    sun_top, sun_bottom = single_band(backend, scene, n, sun=SUN_E, albedos=albedos)
    sky_top, _ = single_band(backend, scene, n, sky=PLATE_SKY, albedos=albedos)
    underside = face_mean(sun_bottom, PLATE, 0.25 * SUN_E, n)
    shaded = face_mean(sun_top, CENTRE, 0.0, n)
    sky = face_mean(sky_top, CENTRE, math.pi * PLATE_SKY, n)
    one_piece = plate_over_ground(backend, 0.25, 0.3, one_piece=True)
    _, bottom = single_band(backend, one_piece, n, sun=SUN_E, albedos=[0.25, 0.25, 0.3, 0.3])
    over_one_piece = face_mean(bottom, [2, 3], 0.25 * SUN_E, n)
    return with_error([underside[0], shaded[0], sky[0], over_one_piece[0]],
                      [underside[1], 0.01, sky[1], over_one_piece[1]])


def plate_light_expected():
    return np.array([one_bounce(0.25), 0.0, math.pi * PLATE_SKY * (1 - facing_squares()), one_bounce(0.25)])


T_SURFACE = 300.0
DEFAULT_EMISSIVITY = 0.97  # of a surface without a per-primitive emissivity
EMISSIVITIES = (None, 0.9, 0.5)  # None: the default


def isothermal(backend):
    """Every face of the plate scene, every surface at 300 K under a sky of
    sigma T^4 / pi, at each emissivity: both faces of every primitive, the
    temperatures given per primitive, then only by the materials' params[2]."""
    n = photons(backend, 256)
    rows = []
    for per_primitive in (True, False):
        scene = plate_over_ground(backend, 0.0, 0.0, temperature=None if per_primitive else T_SURFACE)
        if per_primitive:
            scene.set_primitive_temperatures(np.float32([T_SURFACE] * PRIMITIVES))
        for emissivity in EMISSIVITIES:
            if emissivity is not None:
                scene.set_primitive_emissivities(np.float32([emissivity] * PRIMITIVES))
            top, bottom = single_band(backend, scene, n, band_type=1, sky_lw=SIGMA * T_SURFACE ** 4 / math.pi)
            rows.append(np.concatenate([top, bottom]))
    return np.array(rows)


# A closed box at T_SURFACE (its material's params[2]) under a sky of pi L =
# BOX_SKY: its inner faces see only its walls, which emit and reflect what
# the walls send them, so they receive sigma T^4 whatever the sky.
BOX_SKY = 100.0
BOX_EMISSIVITY = 0.5
# (per-primitive emissivity (None: the default), sw_albedos)
BOX_OPTICS = [(None, None), (BOX_EMISSIVITY, None), (BOX_EMISSIVITY, 0.9)]


def box_inside(backend):
    """The mean of the box's inner faces per row of BOX_OPTICS: the shortwave
    albedos do not reflect the long wave."""
    def geometry(scene):
        scene.upload_spectral_params(np.float32([0.0]))
        add_mesh(scene, box((0, 0, 0), (1, 1, 1)), material_id=0, normals=needs_normals(backend.module))
        scene.add_material(LAMBERTIAN, 0, [0.0, 0.0, T_SURFACE], 0, "surface.lambertian")

    scene = shortwave_scene(backend, geometry, requirements())
    rows = []
    for emissivity, albedo in BOX_OPTICS:
        if emissivity is not None:
            scene.set_primitive_emissivities(np.float32([emissivity] * 12))
        _, inside = single_band(backend, scene, photons(backend, 256), band_type=1, sky_lw=BOX_SKY / math.pi,
                                albedos=None if albedo is None else [albedo] * 12)
        rows.append(np.mean(inside))
    return np.array(rows)


def box_inside_expected():
    """Kirchhoff: sigma T^4 at every emissivity; albedos taken for the long
    wave's reflectance would not close (0.5 + 0.9 of it)."""
    return np.full(len(BOX_OPTICS), SIGMA * T_SURFACE ** 4)


# Sky temperatures (K; 0: a black sky) over the closed box of every triangle
# at T_SURFACE and emissivity 0.5.
SKY_TEMPERATURES = (0.0, 250.0, 300.0)


def sky_radiance(temperature):
    return SIGMA * temperature ** 4 / math.pi


def closed_box_under_skies(backend):
    """The mean of the inner faces of a closed 2 x 2 x 2 m box, its triangles
    at T_SURFACE and emissivity 0.5 given per primitive, under each sky."""
    def geometry(scene):
        scene.upload_spectral_params(np.float32([0.0]))
        add_mesh(scene, box((0, 0, 0), (2, 2, 2)), material_id=0, normals=needs_normals(backend.module))
        scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")

    scene = shortwave_scene(backend, geometry, requirements())
    scene.set_primitive_temperatures(np.float32([T_SURFACE] * 12))
    scene.set_primitive_emissivities(np.float32([BOX_EMISSIVITY] * 12))
    return np.array([np.mean(single_band(backend, scene, photons(backend, 256), band_type=1,
                                         sky_lw=sky_radiance(t))[1]) for t in SKY_TEMPERATURES])


PLATE_EMISSIVITY = 0.5


def centre_under_grey_plate(backend):
    """The long wave on the centre square under the plate of the plate scene,
    every surface at T_SURFACE, the ground black and the plate of emissivity
    0.5, under a black sky and one at 250 K: the square sees the sky and the
    plate, which emits and reflects what its underside sees, the ground and
    a little sky at the horizon."""
    n = photons(backend, 8000)
    scene = plate_over_ground(backend, 0.0, 0.0)
    scene.set_primitive_temperatures(np.float32([T_SURFACE] * PRIMITIVES))
    scene.set_primitive_emissivities(np.float32([1.0] * (PRIMITIVES - 2) + [PLATE_EMISSIVITY] * 2))
    rows = [face_mean(single_band(backend, scene, n, band_type=1, sky_lw=sky_radiance(t))[0], CENTRE,
                      SIGMA * T_SURFACE ** 4, n) for t in (0.0, 250.0)]
    return with_error([m for m, _ in rows], [e for _, e in rows])


def centre_under_grey_plate_expected():
    """F pi (e B + (1 - e)(G B + (1 - G) L)) + (1 - F) pi L: F the square's
    view factor to the plate, G the plate underside's to the ground (near
    constant over the plate), B = sigma T^4 / pi, L the sky's radiance."""
    f, g, black = facing_squares(), plate_sees_ground(), sky_radiance(T_SURFACE)
    e = PLATE_EMISSIVITY
    return np.array([math.pi * (f * (e * black + (1 - e) * (g * black + (1 - g) * sky))
                                + (1 - f) * sky) for sky in (0.0, sky_radiance(250.0))])


def caller_optics(backend):
    """The plate scene's registered surfaces (ground 0.25, plate 0.3) and the
    caller's arrays: the single band's plate underside under a zenith sun
    with albedos 0.5 and 0.3, and with none (the materials); the multiband
    ring's absorbed sun (one surface deep) with albedos 0.6, and with split
    optics 0.3 front, 0.1 back, 0.2 transmitted."""
    n = photons(backend, 4000)
    scene = plate_over_ground(backend, 0.25, 0.3)
    _, given = single_band(backend, scene, n, sun=SUN_E, albedos=[0.5] * 10 + [0.3] * 2)
    _, materials = single_band(backend, scene, n, sun=SUN_E)
    given, given_error = face_mean(given, PLATE, 0.5 * SUN_E, n)
    materials, materials_error = face_mean(materials, PLATE, 0.25 * SUN_E, n)

    def ring_absorbed(**optics):
        r = backend.run("radiation_field", scene, 1, n_samples=16, max_depth=1, sun_irradiance=np.float32([SUN_E]),
                        sky_diffuse_radiance=np.float32([0.0]), two_sided=True, **ZENITH_SUN,
                        **{k: np.float32(v) for k, v in optics.items()})
        return np.mean(np.asarray(r["payload"][0], np.float64).reshape(-1)[RING])

    albedo = ring_absorbed(sw_albedos=[0.6] * PRIMITIVES)
    split = ring_absorbed(sw_reflectance=[0.3] * PRIMITIVES, sw_back_reflectance=[0.1] * PRIMITIVES,
                          sw_transmittance=[0.2] * PRIMITIVES)
    return with_error([given, materials, albedo, split], [given_error, materials_error, 0.01, 0.01])



# A 1 x 1 m leaf (front and back reflectance 0.1, transmittance 0.05) with
# nothing under it under a zenith sun of LEAF_SUN, given as the caller's split
# optics; with a shade, a black 0.5 x 1 m square 0.5 m over half of it and a
# uniform sky of LEAF_SKY.
LEAF_R, LEAF_T, LEAF_SUN, LEAF_SKY = 0.1, 0.05, 100.0, 10.0
LEAF_FACES = [0, 1]


def lone_leaf(backend, shade):
    def geometry(scene):
        scene.upload_spectral_params(np.float32([0.0]))
        add_mesh(scene, quad(0, 0, 1, 1), material_id=0, normals=needs_normals(backend.module))
        if shade:
            add_mesh(scene, quad(0, 0, 0.5, 1, 0.5), material_id=0, normals=needs_normals(backend.module))
        scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")

    scene = shortwave_scene(backend, geometry, requirements())
    n = 4 if shade else 2
    optics = {"sw_reflectance": [LEAF_R, LEAF_R] + [0.0] * (n - 2),
              "sw_back_reflectance": [LEAF_R, LEAF_R] + [0.0] * (n - 2),
              "sw_transmittance": [LEAF_T, LEAF_T] + [0.0] * (n - 2)}
    return scene, {k: np.float32(v) for k, v in optics.items()}


def leaf_field(backend, scene, optics, sun, sky):
    """top, direct top and sunlit fraction of the leaf's two triangles."""
    r = backend.run("radiation_field", scene, 1, n_samples=photons(backend, 256), max_depth=4,
                    sun_irradiance=np.float32([sun]), sky_diffuse_radiance=np.float32([sky]), two_sided=True,
                    **ZENITH_SUN, **optics)
    p = r["payload"]
    return (np.asarray(p[0], np.float64)[0, LEAF_FACES], np.asarray(p[2], np.float64)[0, LEAF_FACES],
            np.asarray(p[4], np.float64)[LEAF_FACES])


def leaf_absorbs(backend):
    """The leaf's top in the multiband run (absorbed: E (1 - R - T)), its
    direct top, and the single band's top (irradiance: E)."""
    scene, optics = lone_leaf(backend, shade=False)
    top, direct, _ = leaf_field(backend, scene, optics, LEAF_SUN, 0.0)
    single, _ = single_band(backend, scene, photons(backend, 256), sun=LEAF_SUN, albedos=[LEAF_R] * 2)
    return np.concatenate([top, direct, single[LEAF_FACES]])


def half_shaded_leaf(backend):
    """Under sun and sky the half-shaded leaf's direct top is the whole
    sun's absorbed, E (1 - R - T), as a sunlit part absorbs it, and its top
    is the sky's share (the same run without the sun) plus the sunlit
    fraction times the direct top."""
    scene, optics = lone_leaf(backend, shade=True)
    top, direct, sunlit = leaf_field(backend, scene, optics, LEAF_SUN, LEAF_SKY)
    sky, _, _ = leaf_field(backend, scene, optics, 0.0, LEAF_SKY)
    return np.concatenate([direct, top - sunlit * direct - sky])


# Two Lambertian plates side by side with nothing under them, in two bands,
# under a zenith sun and a uniform sky: the first with an absorption
# partition of 0.25 bound as a texture, the second with none.
PARTITION = 0.25
PARTITION_RHO = ((0.1, 0.4), (0.2, 0.3))
PARTITION_SUN, PARTITION_SKY = (100.0, 50.0), (20.0, 10.0)


def partitioned_plates(backend):
    """The multiband payload's arrays, in order, as floats."""
    scene = new_scene(backend.module, backend.context() if backend.name == "_trace_nv" else None)
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.float32([rho for plate in PARTITION_RHO for rho in plate]))
    add_mesh(scene, quad(0, 0, 1, 1), material_id=0, normals=True)
    add_mesh(scene, quad(2, 0, 3, 1), material_id=1, normals=True)
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.add_material(LAMBERTIAN, 2, [], 0, "surface.lambertian")
    scene.add_texture2d(width=2, height=2, channels=1, values=np.full(4, PARTITION, np.float32),
                        wavelengths=np.zeros(0, np.float32), mapping=1, filter=1, wrap=0, outside_spectral_value=0.0)
    scene.bind_material_texture(0, 6, 0)
    scene.set_thermal_mode(False, [550.0, 650.0])
    if hasattr(scene, "set_populate_primitive_soa"):
        scene.set_populate_primitive_soa(True)
    scene.set_field_program_requirements(**requirements(
        workflow="energy_balance", profile="sampled", value_types=2, representations=1, mappings=2, filters=2,
        wraps=1, quantities=1 << 6))
    scene.build()
    r = backend.run("radiation_field", scene, 2, n_samples=16, max_depth=1, sun_irradiance=np.float32(PARTITION_SUN),
                    sky_diffuse_radiance=np.float32(PARTITION_SKY), two_sided=True, **ZENITH_SUN)
    return np.concatenate([np.asarray(a, np.float64).ravel() for a in r["payload"]])


def partitioned_plates_expected():
    """Per face: its top absorbs (pi L + E)(1 - rho), all of E's share its
    direct top, its underside nothing, the sun lights all of it; the first
    plate's partitioned four are 0.25 of its four, the second's nothing."""
    absorbed = 1.0 - np.repeat(np.array(PARTITION_RHO).T, 2, axis=1)  # (bands, 4 triangles)
    sun, sky = np.array(PARTITION_SUN)[:, None], np.array(PARTITION_SKY)[:, None]
    four = [(math.pi * sky + sun) * absorbed, 0.0 * absorbed, sun * absorbed, 0.0 * absorbed]
    share = np.array([PARTITION, PARTITION, 0.0, 0.0])
    return np.concatenate([a.ravel() for a in [*four, np.ones(4), *(a * share for a in four), share > 0]])


# Two grey plates: a ground at 300 K under a plate 1 m up at 270 K, both of
# emissivity 0.5, tiles of 10 m repeated 1000 times, a black sky.
GREY_GROUND, GREY_PLATE, GREY_EMISSIVITY = 300.0, 270.0, 0.5


def grey_plates(backend):
    def geometry(scene):
        scene.upload_spectral_params(np.float32([0.0]))
        add_mesh(scene, quad(0, 0, 10, 10), material_id=0, normals=needs_normals(backend.module))
        add_mesh(scene, quad(0, 0, 10, 10, 1.0), material_id=0, normals=needs_normals(backend.module))
        scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
        scene.set_repetitive(1000, 10.0, 10.0)

    scene = shortwave_scene(backend, geometry, requirements())
    scene.set_primitive_temperatures(np.float32([GREY_GROUND] * 2 + [GREY_PLATE] * 2))
    scene.set_primitive_emissivities(np.float32([GREY_EMISSIVITY] * 4))
    return scene


def ground_under_grey_plate(backend):
    """The ground's top in the long wave."""
    top, _ = single_band(backend, grey_plates(backend), photons(backend, 1024), band_type=1)
    return np.array([np.mean(top[:2])])


def one_surface_deep():
    """What the ground's rays find is the plate's underside, which emits e B
    and reflects 1 - e of what one more ray finds: the ground, taken as in
    equilibrium at its own temperature (B = sigma T^4 / pi). The exact
    radiosity, J = (e B_p + (1 - e) e B_g) / (1 - (1 - e)^2) x pi = 353.998,
    follows reflections without end."""
    e = GREY_EMISSIVITY
    return np.array([math.pi * (e * sky_radiance(GREY_PLATE) + (1 - e) * sky_radiance(GREY_GROUND))])


CASES = [
    Case("flux_closure", "flux_tallies", "flux photons: absorbed plus escaped is incident, incident is the source's",
         bind(closures, "flux_tallies"), np.ones((len(SETTINGS), 3, 2)), deterministic(rtol=1e-5)),
    Case("forward_closure", "forward_tallies", "forward photons: absorbed plus escaped is incident, incident is the "
         "source's", bind(closures, "forward_tallies"), np.ones((len(SETTINGS), 3, 2)),
         forward_tolerance("forward_tallies")),
    Case("forward_tall_unrepeated", "forward_tallies", "forward photons on a tall scene that is not repeated: "
         "incident is P, the ground absorbs 0.7 P and 0.3 P escapes", tall_unrepeated_tallies,
         np.array([1 - TALL_RHO, TALL_RHO, 1.0]), within_error),
    Case("radiation_field_closure", "radiation_field", "a black canopy's faces take the whole incident irradiance",
         black_canopy_irradiance, field_incident(), within_error),
    # Every sample of a face sees the sky or not: float sums.
    Case("radiation_field_sky_above_horizon", "radiation_field", "a plate with nothing under it takes pi L of a "
         "uniform sky on its top and nothing on its underside", plate_under_sky, plate_expected(),
         deterministic(rtol=1e-5, atol=1e-4)),
    Case("energy_balance_closure", "energy_balance", "a black canopy's faces take the whole incident irradiance, "
         "single band", black_canopy_single_band, field_incident(), within_error),
    Case("single_band_media", "energy_balance", "the single band's rays cross a layer of leaves by Beer's law: a "
         "zenith sun E exp(-0.5), a sky 2 pi L E3(0.5)", ground_under_leaves,
         np.array([1000.0 * math.exp(-0.5), diffuse_beer(0.5, MEDIA_SKY)]), within_error),
    Case("single_band_reflection", "energy_balance", "a surface reflects the sun where its hit point sees it and on "
         "the side it lights, and the sky only on a side it reaches", plate_light, plate_light_expected(),
         within_error),
    Case("single_band_isothermal", "energy_balance", "every face at 300 K under a sky of sigma T^4 / pi receives "
         "sigma T^4 at any emissivity, the temperatures per primitive or the materials'", isothermal,
         np.full((2 * len(EMISSIVITIES), 2 * PRIMITIVES), SIGMA * T_SURFACE ** 4), deterministic(rtol=1e-4)),
    Case("single_band_longwave_optics", "energy_balance", "a closed box's inner faces receive sigma T^4 at any "
         "emissivity (0.97 by default), whatever the sky and the shortwave albedos",
         box_inside, box_inside_expected(), deterministic(rtol=1e-3)),
    # Every sample of an isothermal enclosure brings sigma T^4: float sums.
    Case("closed_box_longwave", "energy_balance", "the inner faces of a closed box at 300 K of emissivity 0.5 "
         "receive sigma T^4 under a black sky, one at 250 K and one at 300 K", closed_box_under_skies,
         np.full(len(SKY_TEMPERATURES), SIGMA * T_SURFACE ** 4), deterministic(rtol=1e-4)),
    Case("open_longwave", "energy_balance", "a ground square under a grey plate receives the plate's emission, what "
         "the plate reflects of the ground and of the sky it sees, and the sky", centre_under_grey_plate,
         centre_under_grey_plate_expected(), within_error),
    Case("caller_optics", "energy_balance", "a caller's albedos and split optics, not the registered surfaces, "
         "give the faces' optics; without them the surfaces do", caller_optics,
         np.array([one_bounce(0.5), one_bounce(0.25), 0.4 * SUN_E, 0.5 * SUN_E]), within_error),
    Case("radiation_field_absorbed", "radiation_field", "the multiband run gives the shortwave a face absorbs "
         "(a leaf of R 0.1 and T 0.05 under a zenith sun of 100: 85 on its top, also its direct top), the single "
         "band the irradiance (100)", leaf_absorbs,
         np.array([LEAF_SUN * (1 - LEAF_R - LEAF_T)] * 4 + [LEAF_SUN] * 2), deterministic(rtol=1e-5)),
    Case("radiation_field_direct_per_sunlit_part", "radiation_field", "the direct top is what the sunlit part of a "
         "face absorbs of the sun: top = diffuse + sunlit fraction x direct top", half_shaded_leaf,
         np.array([LEAF_SUN * (1 - LEAF_R - LEAF_T)] * 2 + [0.0] * 2), deterministic(rtol=2e-4, atol=2e-4 * LEAF_SUN)),
    # Every sample of a face sees the sky and the sun: float sums.
    Case("radiation_field_partition", "radiation_field", "a face's absorption partition takes its share of every "
         "term the face absorbs, in every band, and a face without one takes none", partitioned_plates,
         partitioned_plates_expected(), deterministic(rtol=1e-5, atol=1e-4)),
    Case("single_band_one_surface_deep", "energy_balance", "two grey plates at 300 and 270 K: the ground's top "
         "receives the plate's emission and what it reflects of the ground, one surface deep (380.335, where the "
         "exact radiosity is 353.998)", ground_under_grey_plate, one_surface_deep(), deterministic(rtol=1e-4)),
]


@parametrize(CASES)
def test_energy_closure(case, backend, monkeypatch):
    check(case, backend, monkeypatch)


@pytest.mark.parametrize("max_depth", [1, 2, 8, 32])
def test_single_band_reads_no_max_depth(max_depth):
    """run_energy_balance_cpu takes max_depth and does not read it: the two
    grey plates' long wave is the same at every depth, bit for bit."""
    backend = Backend("_trace_cpu")
    scene = grey_plates(backend)
    args = dict(n_samples=64, band_type=1, sky_lw_radiance=0.0, two_sided=True)
    default = backend.module.run_energy_balance_cpu(scene, **args)
    deep = backend.module.run_energy_balance_cpu(scene, max_depth=max_depth, **args)
    np.testing.assert_array_equal(deep[0], default[0])
    np.testing.assert_array_equal(deep[1], default[1])
