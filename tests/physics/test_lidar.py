"""LiDAR returns against the lidar equation, on every module that offers
the mode: a Lambertian target of reflectance rho at range R returns
E A rho cos(i) / (pi R^2) of a pulse of energy E to a receiver of area A,
at the time 2 R / c after the pulse left; a beam that meets two targets
returns twice, each at its range with the energy of its share of the beam;
a target under a leaf layer returns its gap fraction's share, also where
the layer lies before the range window; a direct pulse into a leaf layer
interacts at the depths Beer's law gives, and its intensity is on average
the echo energy of the waveform, whatever part of the layer the window
leaves out and however dense the layer is; calls sent at other emission
times draw independent depths, and a call repeated draws the same.

Pulses keep off the quads' diagonals (a shared edge is a case of its own)."""

import math

import numpy as np

from reference_cases import Case, bind, check, deterministic, fraction_error, parametrize, photons, \
    with_error, within_error, within_error_and
from scenes import LAMBERTIAN, SPHERICAL, add_mesh, box, new_scene, quad, requirements

C = 299792458.0
RESOLUTION = 0.15  # the default range bin, m
GROUND_RHO, ROOF_RHO = 0.5, 0.3
CANOPY_LAD = 0.8


def lidar_equation(rho, cos_incidence, distance, energy=1.0, area=0.1):
    return energy * area * rho * cos_incidence / (math.pi * distance * distance)


def targets(module, roof_height=None, canopy=None, lad=CANOPY_LAD, leaf_rho=0.0):
    """A 400 m Lambertian ground of GROUND_RHO at z = 0 and, with a roof
    height, a quad of ROOF_RHO over x < 0 at that height; with a canopy
    (bottom, top), a 100 m wide layer of spherical leaves of reflectance
    leaf_rho (black by default) between those heights at lad."""
    scene = new_scene(module)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([GROUND_RHO, ROOF_RHO, leaf_rho], np.float32))
    scene.set_thermal_mode(False, [905.0])
    ground = scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    add_mesh(scene, quad(-200, -200, 200, 200), material_id=ground, normals=True)
    if roof_height is not None:
        roof = scene.add_material(LAMBERTIAN, 1, [], 0, "surface.lambertian")
        add_mesh(scene, quad(-50, -50, 0, 50, roof_height), material_id=roof, normals=True)
    if canopy is not None:
        leaves = scene.add_material(LAMBERTIAN, 2, [], 0, "surface.lambertian")
        add_mesh(scene, box((-50, -50, canopy[0]), (50, 50, canopy[1])), material_id=leaves)
        scene.set_optical_turbid_media([lad], [SPHERICAL], [1], [0.1], [-1] * leaves + [0])
    scene.set_field_program_requirements(**requirements(domains=3 if canopy else 1))
    scene.build()
    return scene


def slanted(zenith_deg, azimuth_deg):
    """The unit direction of a pulse that far off nadir, towards that azimuth."""
    z, a = math.radians(zenith_deg), math.radians(azimuth_deg)
    return [math.sin(z) * math.cos(a), math.sin(z) * math.sin(a), -math.cos(z)]


# The point-cloud pulses: nadir from 10 m, 30 and 60 degrees off nadir from
# 25 m and 8 m (the incidence is the view angle).
POINT_ORIGINS = np.array([[3, -7, 10], [-12, 4, 25], [40, 30, 8]], np.float64)
POINT_DIRECTIONS = np.array([[0, 0, -1], slanted(30, 20), slanted(60, 200)], np.float64)
POINT_RANGES = POINT_ORIGINS[:, 2] / -POINT_DIRECTIONS[:, 2]
EMISSION_TIMES = np.array([0.0, 3e-7, 1e-7])


def pulses(origins, directions):
    return (np.asarray(origins, np.float32).ravel(), np.asarray(directions, np.float32).ravel(),
            len(origins))


def point_cloud(energy, area):
    def run(backend):
        o, d, n = pulses(POINT_ORIGINS, POINT_DIRECTIONS)
        r = backend.run("lidar", targets(backend.module), o, d, EMISSION_TIMES, n, pulse_energy=energy,
                        sensor_area=area, direct_mode=True)
        points = r["points"][np.argsort(r["points"][:, 7])]
        # Each return's energy as a share of the lidar equation's.
        return np.column_stack([points[:, [0, 1, 2, 4, 5, 6]], points[:, 3] / intensities(energy, area)])
    return run


def intensities(energy, area):
    cosines = -POINT_DIRECTIONS[:, 2]
    return np.array([lidar_equation(GROUND_RHO, c, r, energy, area) for c, r in zip(cosines, POINT_RANGES)])


POINT_CLOUD = np.column_stack([POINT_ORIGINS + POINT_RANGES[:, None] * POINT_DIRECTIONS, np.ones(3), np.ones(3),
                               POINT_RANGES, np.ones(3)])


def timeline_extremes(first, last):
    def run(backend):
        o, d, n = pulses(POINT_ORIGINS, POINT_DIRECTIONS)
        timeline = backend.run("lidar", targets(backend.module), o, d, EMISSION_TIMES, n,
                               direct_mode=True)["_transient_timeline"]
        return np.array([timeline[first], timeline[last]])
    return run


arrival_times = timeline_extremes("min_arrival_seconds", "max_arrival_seconds")


ARRIVALS = EMISSION_TIMES + 2.0 * POINT_RANGES / C

# The ground and the roof each at the centre of a range bin, the beam's
# axis on the roof's edge: a grid of 10 x 10 sub-rays (an odd number of
# intervals) puts none on the edge, so each target takes half the beam
# whatever the beam profile.
HEIGHT = 132.5 * RESOLUTION
ROOF_RANGE = 99.5 * RESOLUTION


def two_targets(backend):
    o, d, n = pulses([[0.0, -20.0, HEIGHT]], [[0.0, 0.0, -1.0]])
    r = backend.run("lidar", targets(backend.module, roof_height=HEIGHT - ROOF_RANGE), o, d, np.zeros(1), n,
                    beam_samples_per_dim=9)
    waveform = r["waveform"][0, :, 0].astype(np.float64)
    ranges = (np.arange(waveform.size) + 0.5) * RESOLUTION
    near = ranges < 0.5 * (ROOF_RANGE + HEIGHT)
    points = r["points"][np.argsort(r["points"][:, 6])]
    return np.array([[waveform[near].sum(), waveform[~near].sum()], points[:, 6], points[:, 3]])


def two_target_peaks():
    """The returns' peak values: each energy spread by the pulse kernel,
    whose centre tap the test computes from the pulse width alone."""
    sigma = 4.0 * 0.299792458 * 0.5 / (2.0 * math.sqrt(2.0 * math.log(2.0)))
    half = 1 - int(-3.0 * sigma / RESOLUTION)
    taps = np.exp(-0.5 * (np.arange(-half, half + 1) * RESOLUTION / sigma) ** 2)
    return taps[half] / taps.sum()


TWO_TARGET_ENERGIES = np.array([0.5 * lidar_equation(ROOF_RHO, 1.0, ROOF_RANGE),
                                0.5 * lidar_equation(GROUND_RHO, 1.0, HEIGHT)])


def waveform_ground(backend):
    # A pulse from 10 m over the ground at nadir and one 40 degrees off:
    # each waveform's total is the lidar equation's energy, the nadir one's
    # one return at the ground's bin.
    o, d, n = pulses([[3.0, -7.0, 10.0], [3.0, -7.0, 10.0]], [[0.0, 0.0, -1.0], slanted(40, 100)])
    r = backend.run("lidar", targets(backend.module), o, d, np.zeros(2), n)
    nadir = r["points"][r["points"][:, 7] == 0]
    return np.array([*r["waveform"].astype(np.float64).sum(axis=(1, 2)), len(nadir), nadir[0, 6]])


COS_40 = math.cos(math.radians(40))


# A layer of black leaves whose faces lie on bin edges (ranges 113 and 126
# bins) over the ground at a bin centre: the ground returns through the
# layer's gap fraction exp(-G LAD h), G = 1/2. The way back retraces the way
# down (the hotspot of finite leaves), so the gap is met once, not twice.
CANOPY = (HEIGHT - 126 * RESOLUTION, HEIGHT - 113 * RESOLUTION)


def ground_under_canopy(window, backend):
    """The waveform's energy, its returns and their range; `window` holds
    the range window's start and the pulse width, narrow where the ground
    lies few bins into the window, so that the pulse shape loses nothing
    before it."""
    o, d, n = pulses([[0.0, -20.0, HEIGHT]], [[0.0, 0.0, -1.0]])
    r = backend.run("lidar", targets(backend.module, canopy=CANOPY), o, d, np.zeros(1), n, **window)
    return np.array([r["waveform"].astype(np.float64).sum(), r["num_returns"], r["points"][0, 6]])


# Windows that start in the canopy and below it: the leaves before the
# window still shade the ground.
WINDOW_IN_CANOPY = {"min_range": 120 * RESOLUTION}
WINDOW_UNDER_CANOPY = {"min_range": 127 * RESOLUTION, "pulse_fwhm_ns": 1.0}
GROUND_UNDER_CANOPY = np.array([lidar_equation(GROUND_RHO, 1.0, HEIGHT) *
                                math.exp(-0.5 * CANOPY_LAD * (CANOPY[1] - CANOPY[0])), 1, HEIGHT])


# Direct pulses from 30 m straight down into a layer of leaves of reflectance
# 0.4 between 10 and 12 m: the first interaction lies in the layer with
# probability 1 - exp(-G LAD h) (G = 1/2), at depths of density G LAD
# exp(-G LAD x) there, else on the ground. At a 0.1 m bin the layer's faces
# lie on bin edges of the waveform.
LAYER = (10.0, 12.0)
LAYER_LAD, LAYER_RHO = 1.0, 0.4
LAYER_PULSES = 10000
LAYER_RESOLUTION = 0.1


def direct_into_a_layer(backend):
    """The share of direct pulses returning exactly once, the shares of
    returns in the layer and on the ground, the returns' mean depth in the
    layer and the mean intensity of all over the echo energy of the same
    pulse's waveform, each with its standard error."""
    scene = targets(backend.module, canopy=LAYER, lad=LAYER_LAD, leaf_rho=LAYER_RHO)
    n = photons(backend, LAYER_PULSES)
    o, d, _ = pulses([[1.3, -2.9, 30.0]] * n, [[0.0, 0.0, -1.0]] * n)
    r = backend.run("lidar", scene, o, d, np.zeros(n), n, direct_mode=True, range_resolution=LAYER_RESOLUTION)
    rows = np.asarray(r["points"], np.float64).reshape(-1, 8)
    once = np.mean(np.bincount(rows[:, 7].astype(np.int64), minlength=n) == 1)
    z, intensity = rows[:, 2], rows[:, 3]
    in_layer = (z >= LAYER[0] - 1e-3) & (z <= LAYER[1] + 1e-3)
    on_ground = np.abs(z) < 1e-3
    depth = LAYER[1] - z[in_layer]
    echo = float(backend.run("lidar", scene, o[:3], d[:3], np.zeros(1), 1,
                             range_resolution=LAYER_RESOLUTION)["waveform"].astype(np.float64).sum())
    shares = [np.mean(in_layer), np.mean(on_ground)]
    return with_error([once, *shares, depth.mean(), intensity.mean() / echo],
                      [0.0, *fraction_error(shares, n), depth.std(ddof=1) / math.sqrt(depth.size),
                       intensity.std(ddof=1) / math.sqrt(n) / echo])


def layer_interactions():
    k = 0.5 * LAYER_LAD
    h = LAYER[1] - LAYER[0]
    gap = math.exp(-k * h)
    return np.array([1.0, 1.0 - gap, gap, 1.0 / k - h * gap / (1.0 - gap), 1.0])


def layer_behind_a_window_start(min_range, backend):
    """The share of direct pulses that return with the window starting at
    min_range, the share of their returns on the ground, and the mean
    intensity of all pulses over the echo energy of the same pulse's
    waveform (whose pulse is narrow enough to lose nothing before the
    window), each with its standard error."""
    scene = targets(backend.module, canopy=LAYER, lad=LAYER_LAD, leaf_rho=LAYER_RHO)
    n = photons(backend, LAYER_PULSES)
    o, d, _ = pulses([[1.3, -2.9, 30.0]] * n, [[0.0, 0.0, -1.0]] * n)
    window = dict(min_range=min_range, range_resolution=LAYER_RESOLUTION)
    r = backend.run("lidar", scene, o, d, np.zeros(n), n, direct_mode=True, **window)
    rows = np.asarray(r["points"], np.float64).reshape(-1, 8)
    intensity = np.zeros(n)
    intensity[rows[:, 7].astype(np.int64)] = rows[:, 3]
    echo = float(backend.run("lidar", scene, o[:3], d[:3], np.zeros(1), 1, pulse_fwhm_ns=0.1,
                             **window)["waveform"].astype(np.float64).sum())
    shares = [len(rows) / n, np.mean(np.abs(rows[:, 2]) < 1e-3)]
    return with_error([*shares, intensity.mean() / echo],
                      [*fraction_error(shares, [n, len(rows)]), intensity.std(ddof=1) / math.sqrt(n) / echo])


def layer_behind(min_range):
    """A pulse returns when it first interacts inside the window: past
    the part of the layer before min_range, and on the ground past all."""
    k = 0.5 * LAYER_LAD
    top = 30.0 - LAYER[1]
    returning = math.exp(-k * min(max(min_range - top, 0.0), LAYER[1] - LAYER[0]))
    gap = math.exp(-k * (LAYER[1] - LAYER[0]))
    return np.array([returning, gap / returning, 1.0])


# The layer from dilute to opaque at the default 0.15 m bin, whose layer
# lies in bins 120 to 132 from 30 m: a bin many optical depths thick must
# return what its leaves scatter back, backscatter / extinction, however
# little of the pulse reaches past its near edge.
DENSE_LADS = (1.0, 20.0, 100.0, 1e3, 1e10)


def dense_layer_echo(backend):
    """The mean intensity of direct pulses over the echo energy of the same
    pulse's waveform at each of DENSE_LADS, with standard errors."""
    n = photons(backend, LAYER_PULSES)
    o, d, _ = pulses([[1.3, -2.9, 30.0]] * n, [[0.0, 0.0, -1.0]] * n)
    ratios, errors = [], []
    for lad in DENSE_LADS:
        scene = targets(backend.module, canopy=LAYER, lad=lad, leaf_rho=LAYER_RHO)
        r = backend.run("lidar", scene, o, d, np.zeros(n), n, direct_mode=True)
        rows = np.asarray(r["points"], np.float64).reshape(-1, 8)
        intensity = np.zeros(n)
        intensity[rows[:, 7].astype(np.int64)] = rows[:, 3]
        echo = float(backend.run("lidar", scene, o[:3], d[:3], np.zeros(1), 1)["waveform"].astype(np.float64).sum())
        ratios.append(intensity.mean() / echo)
        errors.append(intensity.std(ddof=1) / math.sqrt(n) / echo)
    return with_error(ratios, errors)


BATCH_LAD = 0.3
BATCH_PULSES = 1000
SURVEY_RATE_HZ = 100e3  # the survey's pulses leave 10 us apart


def batched_survey(backend):
    """A survey of 2,000 direct pulses into a leaf layer (10 to 12 m, LAD
    0.3) sent as two calls of 1,000, then the first call again: among the
    pulses that meet leaves in both calls (about 1 - exp(-0.3) = 26 % each),
    the share that return at the same depth in both and the correlation of
    their depths, which independent draws put at 0 with a standard error of
    1 / sqrt(pairs); and whether the repeated call returns the same points."""
    scene = targets(backend.module, canopy=LAYER, lad=BATCH_LAD, leaf_rho=LAYER_RHO)
    n = BATCH_PULSES
    times = np.arange(2 * n) / SURVEY_RATE_HZ
    first, second, again = (direct_heights(backend, scene, t) for t in (times[:n], times[n:], times[:n]))
    both = in_layer(first) & in_layer(second)
    pairs = int(both.sum())
    same = float(np.mean(first[both] == second[both]))
    correlation = float(np.corrcoef(first[both], second[both])[0, 1])
    repeated = float(np.array_equal(first, again, equal_nan=True))
    return with_error([same, correlation, repeated], [0.0, 1 / math.sqrt(pairs), 0.0])


def direct_heights(backend, scene, emission_times):
    """The height of each direct pulse's return, one pulse per emission
    time, sent from 30 m straight down; NaN for a pulse without one."""
    n = len(emission_times)
    o, d, _ = pulses([[1.3, -2.9, 30.0]] * n, [[0.0, 0.0, -1.0]] * n)
    r = backend.run("lidar", scene, o, d, emission_times, n, direct_mode=True, range_resolution=LAYER_RESOLUTION)
    rows = np.asarray(r["points"], np.float64).reshape(-1, 8)
    z = np.full(n, np.nan)
    z[rows[:, 7].astype(np.int64)] = rows[:, 2]
    return z


def in_layer(z):
    return (z >= LAYER[0] - 1e-3) & (z <= LAYER[1] + 1e-3)


# A dense layer (extinction G LAD = 1.5 m-1, 95 % of the pulses meet its
# leaves) and calls whose surveys start half a second apart: each pulse's
# depth is drawn from the key (emission time, pulse), and keys one time
# base apart must draw independent depths.
DENSE_LAD = 3.0
TIME_BASE = 1000.0
TIME_OFFSETS = (0.5, 1.0, 1.5, 2.0, 2.5, 3.0)
KEY_PULSES = 50000


def time_bases(backend):
    """The correlation of pulse i's depth in the call at TIME_BASE with
    pulse i's in the call at each offset (over the pulses meeting leaves in
    both, standard error 1 / sqrt(pairs)), and whether the call at TIME_BASE
    repeated returns the same points."""
    scene = targets(backend.module, canopy=LAYER, lad=DENSE_LAD, leaf_rho=LAYER_RHO)
    survey = np.arange(photons(backend, KEY_PULSES)) / SURVEY_RATE_HZ
    first = direct_heights(backend, scene, TIME_BASE + survey)
    correlations, errors = [], []
    for offset in TIME_OFFSETS:
        other = direct_heights(backend, scene, TIME_BASE + offset + survey)
        both = in_layer(first) & in_layer(other)
        correlations.append(float(np.corrcoef(first[both], other[both])[0, 1]))
        errors.append(1 / math.sqrt(both.sum()))
    repeated = float(np.array_equal(first, direct_heights(backend, scene, TIME_BASE + survey), equal_nan=True))
    return with_error([*correlations, repeated], [*errors, 0.0])


# Direct pulses on the faces a return reads differently: the ground's
# underside (a Lambertian reflects alike on both sides), a translucent plate
# from above and below (R 0.4 on its front, 0.2 on its back), a quad whose
# vertex normals lean 40 degrees off its face (the return reads the shading
# normal), and a ground beyond the range window (no return).
PLATE_R, PLATE_R_BACK, PLATE_T, LEANING_RHO = 0.4, 0.2, 0.1, 0.3
LEAN = math.radians(40.0)
FACE_WINDOW = 30.0
FACE_ORIGINS = np.array([[20, 20, -8], [-30, 10, -5], [-55, 2, 13], [-55, 2, 1], [55, 3, 12], [100, 100, 40]],
                        np.float64)
FACE_DIRECTIONS = np.array([[0, 0, 1], [math.sqrt(0.5), 0, math.sqrt(0.5)], [0, 0, -1], [0, 0, 1], [0, 0, -1],
                            [0, 0, -1]], np.float64)


def leaning_normals(vertices, triangles):
    return np.tile(np.float32([math.sin(LEAN), 0.0, math.cos(LEAN)]), (len(vertices), 1))


# (pulse, range, reflectance, incidence cosine) of each return that should come.
FACE_RETURNS = [(0, 8.0, GROUND_RHO, 1.0), (1, 5.0 * math.sqrt(2.0), GROUND_RHO, math.sqrt(0.5)),
                (2, 10.0, PLATE_R, 1.0), (3, 2.0, PLATE_R_BACK, 1.0), (4, 10.0, LEANING_RHO, math.cos(LEAN))]


def faces_and_normals(backend):
    """(pulse index, range, intensity as a share of the lidar equation's) of
    each direct return."""
    module = backend.module
    scene = new_scene(module)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([GROUND_RHO, LEANING_RHO, PLATE_R, PLATE_R_BACK, PLATE_T], np.float32))
    scene.set_thermal_mode(False, [905.0])
    ground = scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    leaning = scene.add_material(LAMBERTIAN, 1, [], 0, "surface.lambertian")
    plate = scene.add_material(LAMBERTIAN, 2, [], 0, "surface.diffuse_transmitter")
    add_mesh(scene, quad(-200, -200, 200, 200), material_id=ground, normals=True)
    add_mesh(scene, quad(50, -10, 60, 10, 2.0), material_id=leaning, normals=leaning_normals)
    add_mesh(scene, quad(-60, -10, -50, 10, 3.0), material_id=plate, normals=True)
    scene.set_field_program_requirements(**requirements())
    scene.build()
    o, d, n = pulses(FACE_ORIGINS, FACE_DIRECTIONS)
    points = backend.run("lidar", scene, o, d, np.zeros(n), n, direct_mode=True, max_range=FACE_WINDOW)["points"]
    points = points[np.argsort(points[:, 7])].astype(np.float64)
    expected = {i: lidar_equation(rho, c, r) for i, r, rho, c in FACE_RETURNS}
    return np.column_stack([points[:, [7, 6]], [p[3] / expected.get(int(p[7]), math.nan) for p in points]])


CASES = [
    # Float32 ranges and positions of paths up to 30 m: 5e-5 m, and the
    # energy within 5e-5 of its share.
    Case("point_cloud", "lidar", "first returns of nadir and slant pulses on a Lambertian ground",
         point_cloud(1.0, 0.1), POINT_CLOUD, deterministic(rtol=0.0, atol=5e-5)),
    Case("point_cloud_energy_area", "lidar", "the returned energy scales with the pulse energy and the receiver area",
         point_cloud(2.5, 0.02), POINT_CLOUD, deterministic(rtol=0.0, atol=5e-5)),
    Case("direct_faces_and_normals", "lidar",
         "a direct return reads the side it meets and the shading normal, and a surface beyond the range window "
         "returns nothing", faces_and_normals, np.array([[i, r, 1.0] for i, r, _, _ in FACE_RETURNS]),
         deterministic(rtol=0.0, atol=5e-5)),
    # A float32 range of 30 m is good to some 1e-5 m: 1e-13 s.
    Case("arrival_times", "lidar", "returns arrive 2 R / c after their pulses", arrival_times,
         np.array([ARRIVALS.min(), ARRIVALS.max()]), deterministic(rtol=0.0, atol=1e-13)),
    Case("emission_times", "lidar", "the timeline's emissions span the returning pulses' emission times",
         timeline_extremes("min_emission_seconds", "max_emission_seconds"),
         np.array([EMISSION_TIMES.min(), EMISSION_TIMES.max()]), deterministic(rtol=0.0, atol=1e-15)),
    # The convolution keeps the energy; the beam's 0.5 mrad spread moves the
    # range and incidence by parts in 1e7 at nadir, and at 40 degrees by
    # 4e-4 either way across the beam, which cancels to parts in 1e7.
    Case("waveform_ground", "lidar", "a waveform holds the lidar-equation energy of a ground, returned at its bin",
         waveform_ground, np.array([lidar_equation(GROUND_RHO, 1.0, 10.0),
                                    lidar_equation(GROUND_RHO, COS_40, 10.0 / COS_40), 1, 66.5 * RESOLUTION]),
         deterministic(rtol=1e-4)),
    Case("ground_under_canopy", "lidar",
         "a ground seen through a layer of black leaves returns its gap fraction's share",
         bind(ground_under_canopy, {}), GROUND_UNDER_CANOPY, deterministic(rtol=1e-4)),
    Case("ground_under_canopy_window_in_canopy", "lidar",
         "a range window that starts inside the layer still sees the ground through all of it",
         bind(ground_under_canopy, WINDOW_IN_CANOPY), GROUND_UNDER_CANOPY, deterministic(rtol=1e-4)),
    Case("ground_under_canopy_window_under_canopy", "lidar",
         "a range window that starts under the layer still sees the ground through it",
         bind(ground_under_canopy, WINDOW_UNDER_CANOPY), GROUND_UNDER_CANOPY, deterministic(rtol=1e-4)),
    Case("two_targets", "lidar",
         "a beam split between a roof and the ground returns twice, at their ranges and shares",
         two_targets, np.array([TWO_TARGET_ENERGIES, [ROOF_RANGE, HEIGHT], TWO_TARGET_ENERGIES * two_target_peaks()]),
         deterministic(rtol=1e-4)),
    # 63.2 % of the pulses interact in the layer, at a mean depth of 0.836 m;
    # their volume returns and the ground's make up the waveform's echo.
    Case("direct_into_a_layer", "lidar",
         "direct pulses return where Beer's law puts their first interaction in a leaf layer, with the waveform's "
         "echo energy on average", direct_into_a_layer, layer_interactions(), within_error),
    # A window from inside the layer (19 m, 1 m into it) and from past it
    # (21 m): the pulses interacting before it return nothing, and the
    # waveform dims what the window holds by the leaves in front of it.
    Case("direct_layer_window_in_layer", "lidar",
         "direct pulses and the waveform agree when the range window starts inside a leaf layer",
         bind(layer_behind_a_window_start, 19.0), layer_behind(19.0), within_error),
    Case("direct_batched_survey", "lidar",
         "direct pulses sent in two calls at a survey's emission times meet the leaves at independent depths, and "
         "a call repeated returns the same points", batched_survey, np.array([0.0, 0.0, 1.0]), within_error),
    Case("direct_time_bases", "lidar",
         "direct pulses of calls whose surveys start 0.5 to 3 s apart meet a dense layer at independent depths, and "
         "a call repeated returns the same points", time_bases, np.array([0.0] * len(TIME_OFFSETS) + [1.0]),
         within_error),
    Case("direct_layer_window_past_layer", "lidar",
         "direct pulses and the waveform agree when a leaf layer lies before the range window",
         bind(layer_behind_a_window_start, 21.0), layer_behind(21.0), within_error),
    # 3 % allows the bins' sampling of the layer: its bottom face lies 0.05 m
    # into bin 133, and each bin's echo is taken at its centre's range.
    Case("dense_layer_echo", "lidar",
         "the waveform keeps the echo energy of a leaf layer from LAD 1 to opaque",
         dense_layer_echo, np.ones(len(DENSE_LADS)), within_error_and(0.03)),
]


@parametrize(CASES)
def test_lidar(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
