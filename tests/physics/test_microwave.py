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
and adds (1 - t) Ta. A non-scattering crown layer of optical depth d at Tc
passes T = exp(-d / mu) (Beer's law) and emits (1 - T) Tc each way; a radar
sees the soil's backscatter through it and the air both ways."""

import math
import warnings

import numpy as np

from reference_cases import Case, bind, check, deterministic, parametrize
from scenes import NO_NORMALS, add_mesh, box, microwave_arguments, microwave_scene, new_scene, quad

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


def through_atmosphere(r, surface_k, air_k, tau, mu, layer=(0.0, 0.0)):
    """What a sensor above the air sees of a smooth surface of reflectivity
    r, under a non-scattering crown layer (its nadir optical depth, its
    temperature in K) when one is given."""
    t = math.exp(-tau / mu)
    sky = air_k * (1 - t) + COSMIC * t
    depth, crown_k = layer
    beer = math.exp(-depth / mu)
    down = (1 - beer) * crown_k + beer * sky
    up = (1 - beer) * crown_k + beer * ((1 - r) * surface_k + r * down)
    return up * t + air_k * (1 - t)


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
    distance = 10.0 if height is None else height / math.cos(math.radians(view_zenith_deg))
    scene.set_sensor(*slant_sensor(view_zenith_deg, distance))
    scene.build()
    return scene


def slant_sensor(view_zenith_deg, distance, target=(5.0, 5.0), extent=(4.0, 3.0)):
    """set_sensor's arguments: a 4 x 3 orthographic camera of the given
    extent (m), `distance` from the ground point `target`, looking down the
    given angle off nadir towards +x."""
    z = math.radians(view_zenith_deg)
    back = np.array([-math.sin(z), 0.0, math.cos(z)])  # the camera looks along -back
    x = np.array([0.0, 1.0, 0.0])
    position = np.array([*target, 0.0]) + distance * back
    camera = np.array([[*x, 0], [*np.cross(back, x), 0], [*back, 0], [*position, 1]]).T.ravel()
    return (0, 4, 3, *extent, camera)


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


# Crowns whose faces coincide: a vegetation layer of extinction 0.1 m-1,
# albedo 0 and 290 K from 2 to 8 m over a smooth soil at 300 K, as one box
# filling a repeated 10 m tile (its sides lie on the tile walls and are met
# again after each wrap), as two crowns sharing the face x = 5 and as two
# crowns stacked at z = 5; the unrepeated ones 50 m wide, so that every ray
# crosses the layer's full depth both ways. Whichever of two coincident
# faces a ray meets, it is in the crown it is in.
CROWN_LAYER = (0.6, 290.0)  # nadir optical depth, K
HOT_SOIL = soil_vector(0.3, 0.2, 0.32, 300.0, 300.0)
CROWNS = {
    "tile": ([((0, 0, 2), (10, 10, 8))], True),
    "adjacent": ([((-20, -20, 2), (5, 30, 8)), ((5, -20, 2), (30, 30, 8))], False),
    "stacked": ([((-20, -20, 2), (30, 30, 5)), ((-20, -20, 5), (30, 30, 8))], False),
}
# (crowns, view zenith, ground point the view aims at): the camera sees 1 x
# 1 m from 40 m up, each view ray of "adjacent" crossing x = 5 inside the
# layer on its way down.
CROWN_VIEWS = (("tile", 40.0, (5.0, 5.0)), ("tile", 60.0, (5.0, 5.0)), ("adjacent", 40.0, (9.2, 5.0)),
               ("stacked", 40.0, (5.0, 5.0)))


# How the crown boxes are wound: their normals pointing out of them, into
# them, or out of them in object space under a transform that mirrors x,
# which turns them into the crowns in the world.
WINDINGS = ("outward", "inward", "mirrored")
MIRROR_X = np.float32([-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])


def add_crown(scene, lo, hi, winding, material_id=1):
    if winding == "mirrored":
        (x0, y0, z0), (x1, y1, z1) = lo, hi
        v, i = box((-x1, y0, z0), (-x0, y1, z1))
        return scene.add_instance_xform(scene.add_mesh(v, NO_NORMALS, i, material_id=material_id), MIRROR_X)
    return add_mesh(scene, box(lo, hi, inward=winding == "inward"), material_id=material_id)


def crown_scene(backend, crowns, sensor=None, winding="outward"):
    """The soil (material 0) under the named crowns (material 1) wound as
    named, the tile repeated 100 times where they fill it."""
    boxes, repeated = CROWNS[crowns]
    scene = new_scene(backend.module, backend.context() if backend.name == "_trace_nv" else None)
    for _ in range(2):
        scene.add_material(0, 0, [], 0, "")
    lo, hi = (0, 10) if repeated else (-20, 30)
    add_mesh(scene, quad(lo, lo, hi, hi), material_id=0)
    for corners in boxes:
        add_crown(scene, *corners, winding)
    if repeated:
        scene.set_repetitive(100, 10.0, 10.0)
    if sensor is not None:
        scene.set_sensor(*sensor)
    scene.build()
    return scene


def crown_images(mode, winding, backend):
    """Per view: the image's mean H and V and their spreads (passive), or
    its four channels' means over the exact ones (radar), of crowns wound
    as named."""
    depth, crown_k = CROWN_LAYER
    common = dict(mw_soil_params=HOT_SOIL[None, :],
                  mw_veg_params=np.array([[depth / 6.0, 0.0, crown_k, 0, 0, 0, 0, 0]], np.float32),
                  material_map=np.array([0, 1], np.int32))
    rows = []
    for crowns, view, target in CROWN_VIEWS:
        sensor = slant_sensor(view, 40.0 / math.cos(math.radians(view)), target, (1.0, 1.0))
        scene = crown_scene(backend, crowns, sensor, winding)
        image = np.asarray(backend.run(mode, scene, **common)["payload"], np.float64)
        if mode == "microwave_image":
            rows.append([image[..., c].mean() for c in range(2)] + [np.ptp(image[..., 0]), np.ptp(image[..., 1])])
        else:
            rows.append(image.reshape(-1, 4).mean(axis=0) / expected_crown_radar(backend.module, view))
    return np.array(rows)


def expected_crown_images():
    rows = []
    for _, view, _ in CROWN_VIEWS:
        mu = math.cos(math.radians(view))
        r = fresnel(mu, clay_fraction_permittivity(L_BAND, *HOT_SOIL[1:3].astype(np.float64)))
        rows.append([through_atmosphere(r[c], 300.0, 293.0, 0.01, mu, CROWN_LAYER) for c in range(2)] + [0.0, 0.0])
    return np.array(rows)


def expected_crown_radar(module, view, tau=0.005, table=None):
    """The soil's backscatter (435 MHz, from the module's soil rows or from
    `table` over NODES) through the layer and the air, both ways."""
    mu = np.float32(math.cos(math.radians(view)))
    if table is None:
        sigma = module._evaluate_microwave_soil(4.35e8, HOT_SOIL, [mu], True)[0].astype(np.float64)
    else:
        sigma = np.array([np.interp(mu, NODES, table[:, c]) for c in range(4)])
    return sigma * math.exp(-2 * CROWN_LAYER[0] / mu) * math.exp(-2 * tau / mu)


# The same crowns under wavefront rays from 40 m: (crowns, view zenith,
# azimuth, ground points the rays aim at).
CROWN_RAYS = (("tile", 40.0, 0.3, ((5, 5), (0, 3), (9.99, 9.99), (2.5, 7))),
              ("tile", 60.0, 0.0, ((5, 5), (0, 0), (10, 4))),
              ("adjacent", 40.0, 0.0, ((7.5, 0), (9.2, 5), (11, 2))),
              ("stacked", 40.0, 2.0, ((5, 5), (-3, 1), (12, 9))))


def crown_rays(view, azimuth, points):
    z, a = math.radians(view), azimuth
    d = np.array([math.sin(z) * math.cos(a), math.sin(z) * math.sin(a), -math.cos(z)])
    ground = np.array([[x, y, 0.0] for x, y in points])
    origins = ground - 40.0 / math.cos(z) * d
    return (np.column_stack([origins, np.zeros(len(points))]).astype(np.float32),
            np.tile(np.float32([*d, 0]), (len(points), 1)))


def hot_soil_tables(module):
    """The passive and active rows of the hot soil over NODES (L band, 435 MHz)."""
    rh, rv = fresnel(NODES, clay_fraction_permittivity(L_BAND, *HOT_SOIL[1:3].astype(np.float64)))
    passive = np.column_stack([(1 - rh) * 300.0, (1 - rv) * 300.0, rh, rv]).astype(np.float32)
    return passive, module._evaluate_microwave_soil(4.35e8, HOT_SOIL, NODES.astype(np.float32), True)


def crown_arguments(module, **changes):
    """run_microwave_wavefront's arguments of the soil (class 0) and the
    layer's vegetation (class 1), without trunks."""
    passive, active = hot_soil_tables(module)
    depth, crown_k = CROWN_LAYER
    a = microwave_arguments(max_depth=8, air_temperature=293.0, atmosphere_tau=0.01, trunk_count=0,
                            material_map=np.array([0, 1], np.int32), passive_soil_table=passive.ravel(),
                            active_soil_table=active.ravel(),
                            vegetation_parameters=np.float32([depth / 6.0, 0.0, crown_k, 0, 0, 0, 0, 0]),
                            trunk_parameters=np.zeros(0, np.float32), trunk_response_table=np.zeros(0, np.float32),
                            trunk_dihedral_scattering=np.zeros(0, np.float32), lut_info=np.zeros(8, np.uint32))
    a.update(changes)
    return a


def crown_wavefront(active, winding, backend):
    """Per ray: TbH and TbV (passive), or HH, HV, VH, VV over the exact ones
    (radar), through crowns wound as named."""
    rows = []
    for crowns, view, azimuth, points in CROWN_RAYS:
        origins, directions = crown_rays(view, azimuth, points)
        changes = dict(active_mode=True, max_depth=1, atmosphere_tau=0.005) if active else {}
        args = crown_arguments(backend.module, origins=origins, directions=directions, **changes)
        scene = crown_scene(backend, crowns, winding=winding)
        values = np.asarray(backend.run("microwave_wavefront", scene, **args), np.float64)
        if active:
            table = args["active_soil_table"].reshape(len(NODES), 4).astype(np.float64)
            rows.extend(values / expected_crown_radar(backend.module, view, 0.005, table))
        else:
            rows.extend(values[:, :2])
    return np.array(rows)


def expected_crown_wavefront():
    rows = []
    for _, view, _, points in CROWN_RAYS:
        mu = math.cos(math.radians(view))
        rh, rv = fresnel(NODES, clay_fraction_permittivity(L_BAND, *HOT_SOIL[1:3].astype(np.float64)))
        r = [np.interp(mu, NODES, rh), np.interp(mu, NODES, rv)]
        rows.extend([[through_atmosphere(r[c], 300.0, 293.0, 0.01, mu, CROWN_LAYER) for c in range(2)]] * len(points))
    return np.array(rows)


def winding_difference(run, first, winding, backend):
    """run(first, winding)'s values of crowns wound as named less those of
    crowns wound outward, over the largest of the latter."""
    outward = np.asarray(run(first, "outward", backend), np.float64)
    return (np.asarray(run(first, winding, backend), np.float64) - outward) / np.abs(outward).max()


# Crown meshes that enclose no volume, which no ray can be inside: a flat
# quad (mesh 2 beside the soil and a closed crown), and a quad with its
# reverse (mesh 1), faces back to back.
FLAT_CROWN = "microwave crown mesh encloses no volume: mesh {} of material 1"


def flat_crown_refusals(mode, backend):
    """Per flat crown, and for the image runs per run: 1 when the run is
    refused with FLAT_CROWN naming the mesh."""
    v, i = quad(0, 0, 10, 10, 5.0)
    flats = ((2, (v, i)), (1, (v, np.concatenate([i, i[:, ::-1]]))))
    out = []
    for mesh, flat in flats:
        runs = ("microwave_image", "radar_image") if mode == "microwave_image" else (mode,)
        for run in runs:
            scene = new_scene(backend.module, backend.context() if backend.name == "_trace_nv" else None)
            for _ in range(2):
                scene.add_material(0, 0, [], 0, "")
            add_mesh(scene, quad(-20, -20, 30, 30), material_id=0)
            if mesh == 2:
                add_crown(scene, (0, 0, 2), (10, 10, 4), "inward")
            add_mesh(scene, flat, material_id=1)
            depth, crown_k = CROWN_LAYER
            if mode == "microwave_image":
                scene.set_sensor(*slant_sensor(40.0, 40.0 / math.cos(math.radians(40.0)), (5.0, 5.0), (1.0, 1.0)))
                args = dict(mw_soil_params=HOT_SOIL[None, :], material_map=np.array([0, 1], np.int32),
                            mw_veg_params=np.array([[depth / 6.0, 0.0, crown_k, 0, 0, 0, 0, 0]], np.float32))
            else:
                origins, directions = crown_rays(40.0, 0.0, ((5, 5),))
                args = crown_arguments(backend.module, origins=origins, directions=directions)
            scene.build()
            try:
                backend.run(run, scene, **args)
                out.append(0)
            except ValueError as error:
                out.append(int(str(error) == FLAT_CROWN.format(mesh)))
    return out


# A crown's single-scattering albedo without a Mueller table: the crown does
# not scatter, so the albedo changes nothing, and each run says so of each
# such material; not of albedo 0, nor with a table.
ALBEDOS = (0.0, 0.05, 0.5, 0.95)
ONE_CELL = (np.full((1, 1, 1, 4, 4), 0.01, np.float32), np.ones(1, np.float32), np.ones(1, np.float32))
UNUSED_ALBEDO = "has single-scattering albedo {} and no Mueller table: its albedo is not used without a Mueller table"


def crowns_with_albedos(mode, backend, albedos, table, active):
    """The mean TbH of the stacked crowns seen 40 degrees off nadir (the
    image's, or the wavefront rays'), their first vegetation material of
    albedos[0] with ONE_CELL's tables when `table`, the others without."""
    rows = np.array([[0.1, a, 290.0, 0, 0, 0, 0, 0] for a in albedos], np.float32)
    if mode == "microwave_image":
        sensor = slant_sensor(40.0, 40.0 / math.cos(math.radians(40.0)), (5.0, 5.0), (1.0, 1.0))
        run = "radar_image" if active else "microwave_image"
        image = backend.run(run, crown_scene(backend, "stacked", sensor), mw_soil_params=HOT_SOIL[None, :],
                            mw_veg_params=rows, material_map=np.array([0, 1], np.int32),
                            mw_veg_mueller_luts=[ONE_CELL] if table else [])["payload"]
        return float(np.mean(image[..., 0]))
    lut_info = np.zeros(8 * len(albedos), np.uint32)
    tables = {}
    if table:
        lut_info[3:6] = 1
        tables = dict(mueller_lut=ONE_CELL[0].ravel(), cosine_cdf=ONE_CELL[1], azimuth_cdf=ONE_CELL[2])
    origins, directions = crown_rays(40.0, 0.0, ((5, 5), (2, 8)))
    args = crown_arguments(backend.module, origins=origins, directions=directions, vegetation_count=len(albedos),
                           vegetation_parameters=rows.ravel(), lut_info=lut_info, active_mode=active, **tables)
    return float(np.mean(backend.run(mode, crown_scene(backend, "stacked"), **args)[:, 0]))


def albedo_warnings(mode, backend):
    """The TbH change from albedo 0 at each of ALBEDOS (K) and whether each
    warned; whether albedo 0.5 warned with a table and in a radar run; and of
    two materials of albedo 0 and 0.5, whether each was named."""
    def run(albedos, table=False, active=False):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            value = crowns_with_albedos(mode, backend, albedos, table, active)
        texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
        named = [sum(t.startswith(f"microwave vegetation material {k} ") and UNUSED_ALBEDO.format(str(np.float32(a))) in t for t in texts) for k, a in enumerate(albedos)]
        return value, named
    runs = [run([a]) for a in ALBEDOS]
    return np.array([value - runs[0][0] for value, _ in runs] + [named[0] for _, named in runs] +
                    [run([0.5], table=True)[1][0], run([0.5], active=True)[1][0]] + run([0.0, 0.5])[1],
                    np.float64)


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
    # Crowns whose faces coincide with a tile wall or with each other. Each
    # face crossed starts the next stretch 256 ulps off it, some 3e-4 m of
    # path: 3e-5 of the two-way transmittance of a radar return.
    Case("crown_faces_image", "microwave_image",
         "a crown layer on the tile walls, adjacent and stacked crowns pass Beer's law both ways in the image",
         bind(crown_images, "microwave_image", "outward"), expected_crown_images(),
         deterministic(rtol=2e-5, atol=2e-3)),
    Case("crown_faces_radar", "radar_image",
         "a crown layer on the tile walls, adjacent and stacked crowns attenuate the soil's radar return both ways",
         bind(crown_images, "radar_image", "outward"), np.ones((len(CROWN_VIEWS), 4)), deterministic(rtol=1e-4)),
    Case("crown_faces_wavefront", "microwave_wavefront",
         "wavefront rays through a crown layer on the tile walls, adjacent and stacked crowns follow Beer's law",
         bind(crown_wavefront, False, "outward"), expected_crown_wavefront(), deterministic(rtol=2e-5)),
    Case("crown_faces_wavefront_radar", "microwave_wavefront",
         "wavefront radar rays through a crown layer on the tile walls, adjacent and stacked crowns",
         bind(crown_wavefront, True, "outward"), np.ones((sum(len(r[3]) for r in CROWN_RAYS), 4)),
         deterministic(rtol=1e-4)),
    # The same crowns wound inward, or placed by a mirror, answer as wound
    # outward: the faces' normals turn round exactly, but a tracer may find
    # a hit's distance an ulp apart when a triangle's vertices come in
    # another order.
    *[Case(f"crown_faces_{name}_{winding}", mode, f"{what} answer alike wound {winding} and outward",
           bind(winding_difference, run, first, winding), np.zeros(shape), deterministic(0.0, 1e-6))
      for winding in WINDINGS[1:]
      for name, mode, what, run, first, shape in (
          ("image", "microwave_image", "crowns in the image", crown_images, "microwave_image",
           (len(CROWN_VIEWS), 4)),
          ("radar", "radar_image", "crowns in the radar image", crown_images, "radar_image",
           (len(CROWN_VIEWS), 4)),
          ("wavefront", "microwave_wavefront", "crowns along wavefront rays", crown_wavefront, False,
           (sum(len(r[3]) for r in CROWN_RAYS), 2)),
          ("wavefront_radar", "microwave_wavefront", "crowns along wavefront radar rays", crown_wavefront, True,
           (sum(len(r[3]) for r in CROWN_RAYS), 4)))],
    Case("flat_crowns", "microwave_image",
         "a crown mesh that encloses no volume is refused by both image runs, naming the mesh",
         bind(flat_crown_refusals, "microwave_image"), [1, 1, 1, 1], deterministic(0.0)),
    Case("flat_crowns_wavefront", "microwave_wavefront",
         "a crown mesh that encloses no volume is refused by a wavefront run, naming the mesh",
         bind(flat_crown_refusals, "microwave_wavefront"), [1, 1], deterministic(0.0)),
    # The albedo stays unused without tables, and the run says so.
    Case("unused_albedo_image", "microwave_image",
         "a crown's albedo without a Mueller table changes nothing and warns, naming the material",
         bind(albedo_warnings, "microwave_image"), [0, 0, 0, 0, 0, 1, 1, 1, 0, 1, 0, 1], deterministic(0, 1e-3)),
    Case("unused_albedo_wavefront", "microwave_wavefront",
         "a crown class's albedo without a Mueller table changes nothing and warns, naming the class",
         bind(albedo_warnings, "microwave_wavefront"), [0, 0, 0, 0, 0, 1, 1, 1, 0, 1, 0, 1], deterministic(0, 1e-3)),
]


@parametrize(CASES)
def test_microwave(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
