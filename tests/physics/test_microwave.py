"""Microwave emission against the smooth-surface Fresnel equations and the
radiative transfer of a non-scattering isothermal atmosphere, on every
module that offers each piece.

The test computes the permittivity of the default soil model (the
clay-fraction model, code 0) and of wood from their published formulas in
double precision, the Fresnel reflectivities from NumPy's complex
arithmetic, and a brightness temperature by Kirchhoff's law: a smooth
surface at T of reflectivity r emits (1 - r) T and reflects r of the sky,
the cosmic background of 2.7 K seen through the air; an atmosphere of
zenith optical depth tau at Ta passes t = exp(-tau / mu) of what comes up
and adds (1 - t) Ta."""

import math

import numpy as np

from reference_cases import Case, check, deterministic, parametrize
from scenes import add_mesh, microwave_arguments, microwave_scene, new_scene, quad

L_BAND, C_BAND = 1.4e9, 5.4e9
COSMIC = 2.7  # K
EPS0 = 8.854e-12


def refractive_parts(e):
    return np.sqrt(e).real, np.sqrt(e).imag


def clay_fraction_permittivity(frequency, clay, moisture):
    """Bound and free soil water mixed by refractive index, the dry soil's
    index and the free-water onset from the clay fraction (Mironov-type;
    relaxation times in s, conductivity in S/m; the model's free water has
    no conductivity)."""
    w = 2 * math.pi * frequency
    bound_static = 79.8 - 85.4 * clay + 32.7 * clay ** 2
    tau_b = 1.062e-11 + 3.45e-12 * clay
    bound = 4.9 + (bound_static - 4.9) / (1 - 1j * w * tau_b) + 1j * (0.3112 + 0.467 * clay) / (w * EPS0)
    free = 4.9 + 95.1 / (1 - 1j * w * 8.837e-12)
    nb, kb = refractive_parts(bound)
    nu, ku = refractive_parts(free)
    nd, kd = 1.634 - 0.539 * clay + 0.2748 * clay ** 2, 0.03952 - 0.04038 * clay
    onset = 0.02863 + 0.30673 * clay
    bound_part, free_part = min(moisture, onset), max(moisture - onset, 0.0)
    n = nd + (nb - 1) * bound_part + (nu - 1) * free_part
    k = kd + kb * bound_part + ku * free_part
    return (n + 1j * k) ** 2


def wood_permittivity(frequency, moisture, temperature):
    """Wood as bound water (up to a water fraction of 0.12) and free water
    (Debye, with the temperature-dependent relaxation of pure water) in a
    dry matrix of 1.5; half the gravimetric moisture is the water fraction."""
    v = 0.5 * moisture
    vb, vf = min(v, 0.12), max(v - 0.12, 0.0)
    t = temperature - 273.15
    w = 2 * math.pi * frequency
    static = 88.045 - 0.4147 * t + 6.295e-4 * t ** 2 + 1.075e-5 * t ** 3
    tau = 1.1109e-10 - 3.824e-12 * t + 6.938e-14 * t ** 2 - 5.096e-16 * t ** 3
    free = 4.9 + (static - 4.9) / (1 - 1j * w * tau)
    bound = 4.9 + 52.8 / (1 - 1j * w * 4e-11)
    return 1.5 + vf * (free - 1) + vb * (bound - 1.5)


def fresnel(mu, e):
    """(rH, rV) of a smooth half-space of permittivity e at incidence cosine mu."""
    mu = np.asarray(mu, np.float64)
    q = np.sqrt(e - (1 - mu * mu))
    return np.abs((mu - q) / (mu + q)) ** 2, np.abs((e * mu - q) / (e * mu + q)) ** 2


def soil_vector(sand, clay, moisture, surface_k=295.0, deep_k=290.0):
    """A smooth soil (no roughness, no polarisation mixing) of the clay-fraction model."""
    return np.array([sand, clay, moisture, 0, 0, 0, 0, surface_k, deep_k, 0, 0.01, 0.1], np.float32)


# Moistures below the free-water onset, at it, above it; the wettest
# beyond 0.3, where the soil radiates at its surface temperature.
SOILS = [(0.3, 0.2, 0.05), (0.6, 0.1, 0.0593), (0.2, 0.4, 0.25), (0.3, 0.2, 0.32)]
COSINES = np.array([1.0, 0.8, 0.5, 0.2], np.float32)
WET = soil_vector(*SOILS[-1])
TRUNK = np.array([0.2, 10.0, 0.6, 290.0, 0, 0, 1], np.float32)


def model_rows(backend):
    m = backend.module
    rows = [m._evaluate_microwave_soil_reflectivity(f, soil_vector(*s), COSINES)
            for f in (L_BAND, C_BAND) for s in SOILS]
    emission = [m._evaluate_microwave_soil(f, WET, COSINES)[:, :2] for f in (L_BAND, C_BAND)]
    trunk = [m._evaluate_microwave_trunk(f, TRUNK, COSINES) for f in (L_BAND, C_BAND)]
    return np.concatenate([np.concatenate(rows), np.concatenate(emission), np.concatenate(trunk).reshape(-1, 2)])


def expected_model_rows():
    rows = [np.column_stack(fresnel(COSINES, clay_fraction_permittivity(f, clay, m)))
            for f in (L_BAND, C_BAND) for _, clay, m in SOILS]
    emission = [(1 - np.column_stack(fresnel(COSINES, clay_fraction_permittivity(f, *SOILS[-1][1:])))) * 295.0
                for f in (L_BAND, C_BAND)]
    trunk = []
    for f in (L_BAND, C_BAND):
        r = np.column_stack(fresnel(COSINES, wood_permittivity(f, 0.6, 290.0)))
        trunk.append(np.column_stack([(1 - r) * 290.0, r]))
    return np.concatenate([np.concatenate(rows), np.concatenate(emission), np.concatenate(trunk).reshape(-1, 2)])


def through_atmosphere(r, surface_k, air_k, tau, mu):
    """What a sensor above the air sees of a smooth surface of reflectivity r."""
    t = math.exp(-tau / mu)
    sky = air_k * (1 - t) + COSMIC * t
    return ((1 - r) * surface_k + r * sky) * t + air_k * (1 - t)


# The image of a flat smooth soil seen at nadir with the defaults (1.4 GHz,
# H and V, depth 8, air of tau 0.01 at 293 K), through a thicker air, and
# 40 degrees off nadir, where H and V part; every sample of a pixel sees
# the same soil.
IMAGE_VIEWS = ((0.0, 0.01), (0.0, 0.3), (40.0, 0.01))


def flat_soil(backend, view_zenith_deg=0.0, height=None, repetitions=0, speck=False):
    """The 10 m soil square seen by a 4 x 3 orthographic camera over its
    middle, looking down the given angle off nadir towards +x, 10 m away or
    `height` up; the tile repeated `repetitions` times, with a 1 cm2 speck of
    soil 30 m up when asked (the scene's top)."""
    scene = new_scene(backend.module, backend.context())
    scene.add_material(0, 0, [], 0, "")
    add_mesh(scene, quad(0, 0, 10, 10), material_id=0)
    if speck:
        add_mesh(scene, quad(0, 0, 0.01, 0.01, z=30.0), material_id=0)
    if repetitions:
        scene.set_repetitive(repetitions, 10.0, 10.0)
    z = math.radians(view_zenith_deg)
    back = np.array([-math.sin(z), 0.0, math.cos(z)])  # the camera looks along -back
    x = np.array([0.0, 1.0, 0.0])
    position = np.array([5.0, 5.0, 0.0]) + (10.0 if height is None else height / math.cos(z)) * back
    camera = np.array([[*x, 0], [*np.cross(back, x), 0], [*back, 0], [*position, 1]]).T.ravel()
    scene.set_sensor(0, 4, 3, 4.0, 3.0, camera)
    scene.build()
    return scene


def soil_image(backend):
    common = dict(mw_soil_params=WET[None, :], material_map=np.array([0], np.int32))
    rows = []
    for view, tau in IMAGE_VIEWS:
        image = backend.run("microwave_image", flat_soil(backend, view), atm_tau=tau, **common)["payload"]
        rows.append([image[..., c].mean() for c in range(2)] + [np.ptp(image[..., 0]), np.ptp(image[..., 1])])
    return np.array(rows)


def expected_soil_image():
    rows = []
    for view, tau in IMAGE_VIEWS:
        mu = math.cos(math.radians(view))
        r = fresnel(mu, clay_fraction_permittivity(L_BAND, *SOILS[-1][1:]))
        rows.append([through_atmosphere(r[c], 295.0, 293.0, tau, mu) for c in range(2)] + [0.0, 0.0])
    return np.array(rows)


def radar_image(backend):
    # The default radar (435 MHz, air of tau 0.005): each channel the soil's
    # backscatter at nadir, attenuated on the way down and up.
    image = backend.run("radar_image", flat_soil(backend), mw_soil_params=WET[None, :],
                        material_map=np.array([0], np.int32))["payload"]
    row = backend.module._evaluate_microwave_soil(4.35e8, WET, [1.0], True)[0]
    return image.reshape(-1, 4) / row


# A repeated tile seen from far above: (view zenith, camera height,
# repetitions, speck 30 m up). The view rays cross more tile walls on their
# way down than the scene repeats, through the air above it and, under the
# speck, through the scene's heights; the periodic soil is the same soil
# whatever the count.
REPEATED_VIEWS = ((60.0, 100.0, 4, False), (60.0, 31.0, 4, True), (40.0, 2000.0, 100, False))


def repeated_soil_image(backend):
    common = dict(mw_soil_params=WET[None, :], material_map=np.array([0], np.int32))
    rows = []
    for view, height, repetitions, speck in REPEATED_VIEWS:
        scene = flat_soil(backend, view, height, repetitions, speck)
        image = backend.run("microwave_image", scene, **common)["payload"]
        rows.append([image[..., c].mean() for c in range(2)] + [np.ptp(image[..., 0]), np.ptp(image[..., 1])])
    return np.array(rows)


def expected_repeated_soil_image():
    rows = []
    for view, *_ in REPEATED_VIEWS:
        mu = math.cos(math.radians(view))
        r = fresnel(mu, clay_fraction_permittivity(L_BAND, *SOILS[-1][1:]))
        rows.append([through_atmosphere(r[c], 295.0, 293.0, 0.01, mu) for c in range(2)] + [0.0, 0.0])
    return np.array(rows)


def repeated_radar_image(backend):
    # Each view's channels over those of the soil seen alone from the same camera.
    rows = []
    for view, height, repetitions, speck in REPEATED_VIEWS:
        common = dict(mw_soil_params=WET[None, :], material_map=np.array([0], np.int32))
        repeated = backend.run("radar_image", flat_soil(backend, view, height, repetitions, speck), **common)
        alone = backend.run("radar_image", flat_soil(backend, view, height), **common)
        rows.append(np.asarray(repeated["payload"], np.float64).reshape(-1, 4).mean(axis=0) /
                    np.asarray(alone["payload"], np.float64).reshape(-1, 4).mean(axis=0))
    return np.array(rows)


# Rays of the wavefront onto open soil: nadir and 60 degrees off nadir
# (whose mirror ray leaves the scene), through air of tau 0.2 at 280 K, the
# soil rows tabulated by the test at five cosines.
NODES = np.linspace(0.0, 1.0, 5)
WAVEFRONT_RAYS = np.array([[8.5, 8.0, 10.0, 0], [8.0 - math.sqrt(3.0), 8.0, 1.0, 0]], np.float32)
WAVEFRONT_DIRECTIONS = np.array([[0, 0, -1, 0], [math.sqrt(0.75), 0, -0.5, 0]], np.float32)
WAVEFRONT_COSINES = (1.0, 0.5)


def soil_table():
    rh, rv = fresnel(NODES, clay_fraction_permittivity(L_BAND, *SOILS[-1][1:]))
    return np.column_stack([(1 - rh) * 295.0, (1 - rv) * 295.0, rh, rv]).astype(np.float32)


def wavefront_soil(backend):
    scene = microwave_scene(backend.module)
    results = []
    for depth in (1, 8):
        args = microwave_arguments(max_depth=depth, air_temperature=280.0, atmosphere_tau=0.2,
                                   origins=WAVEFRONT_RAYS, directions=WAVEFRONT_DIRECTIONS,
                                   passive_soil_table=soil_table().ravel())
        results.append(backend.run("microwave_wavefront", scene, **args)[:, :2])
    return np.array(results)


def expected_wavefront_soil():
    table = soil_table().astype(np.float64)
    rows = []
    for mu in WAVEFRONT_COSINES:
        k = int(round(mu * (len(NODES) - 1)))
        rows.append([through_atmosphere(table[k, 2 + c], 295.0, 280.0, 0.2, mu) for c in range(2)])
    return np.array([rows, rows])


def repeated_soil(module, repetitions):
    """The soil of microwave_scene alone, on a tile repeated `repetitions` times."""
    scene = new_scene(module)
    for _ in range(3):
        scene.add_material(0, 0, [], 0, "")
    add_mesh(scene, quad(0, 0, 10, 10), material_id=0)
    scene.set_repetitive(repetitions, 10.0, 10.0)
    scene.build()
    return scene


def repeated_wavefront_soil(backend):
    """Two rays onto the soil of REPEATED_VIEWS' first and last views from their heights."""
    rows = []
    for view, height, repetitions, _ in (REPEATED_VIEWS[0], REPEATED_VIEWS[2]):
        z = math.radians(view)
        args = microwave_arguments(max_depth=8, air_temperature=280.0, atmosphere_tau=0.2,
                                   origins=np.array([[3.0, 4.0, height, 0], [7.5, 1.0, height, 0]], np.float32),
                                   directions=np.tile(np.float32([math.sin(z), 0.2 * math.sin(z), -math.cos(z), 0]),
                                                      (2, 1)),
                                   passive_soil_table=soil_table().ravel())
        rows.append(backend.run("microwave_wavefront", repeated_soil(backend.module, repetitions), **args)[:, :2])
    return np.array(rows)


def expected_repeated_wavefront_soil():
    table = soil_table().astype(np.float64)
    rows = []
    for view, *_ in (REPEATED_VIEWS[0], REPEATED_VIEWS[2]):
        z = math.radians(view)
        mu = math.cos(z) / math.sqrt(1 + (0.2 * math.sin(z)) ** 2)
        r = [np.interp(mu, NODES, table[:, 2 + c]) for c in range(2)]
        rows.append([[through_atmosphere(r[c], 295.0, 280.0, 0.2, mu) for c in range(2)]] * 2)
    return np.array(rows)


CASES = [
    # Single-precision permittivity and Fresnel chains against double
    # precision: a few 1e-6 of a reflectivity, 1e-3 K of 300 K.
    Case("smooth_surfaces", "microwave_models",
         "soil and wood reflectivities are Fresnel's for their permittivity, their emission (1 - r) T",
         model_rows, expected_model_rows(), deterministic(rtol=2e-5, atol=2e-5)),
    Case("soil_image", "microwave_image", "a smooth soil's image through the air at nadir and off nadir, H and V",
         soil_image, expected_soil_image(), deterministic(rtol=2e-5, atol=1e-3)),
    Case("radar_image", "radar_image", "a soil's radar image is its backscatter through the air both ways",
         radar_image, np.full((12, 4), math.exp(-2 * 0.005)), deterministic(rtol=2e-6)),
    Case("wavefront_soil", "microwave_wavefront",
         "a smooth soil's brightness through the air along nadir and slant rays, at depth 1 and 8",
         wavefront_soil, expected_wavefront_soil(), deterministic(rtol=2e-5)),
    Case("repeated_soil_image", "microwave_image",
         "a repeated soil seen from 31 to 2,000 m above is the soil's image at any repetition count",
         repeated_soil_image, expected_repeated_soil_image(), deterministic(rtol=2e-5, atol=1e-3)),
    Case("repeated_radar_image", "radar_image",
         "a repeated soil's radar image from 31 to 2,000 m above is the soil's alone",
         repeated_radar_image, np.ones((len(REPEATED_VIEWS), 4)), deterministic(rtol=2e-5)),
    Case("repeated_wavefront_soil", "microwave_wavefront",
         "wavefront rays from 100 m and 2,000 m onto a repeated soil see the soil at any repetition count",
         repeated_wavefront_soil, expected_repeated_wavefront_soil(), deterministic(rtol=2e-5)),
]


@parametrize(CASES)
def test_microwave(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
