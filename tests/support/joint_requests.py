"""Joint thermo-physiology request dictionaries for the tests and the
benchmark: the per-element columns, the controls and the environment
fingerprint the native request checks; and the leaves-over-ground scene
the joint tests of both modules share."""

import math
import struct

import numpy as np

from scenes import LAMBERTIAN, add_mesh, needs_normals, new_scene, quad
from stats import compare_estimates
from turbid_chain import module_suffix, residency

MESH, TURBID, TERRAIN = 0, 1, 2
# The result arrays two modules' runs are compared on.
FLUXES = ["absorbed_longwave", "net_radiation", "sensible_heat", "latent_heat", "emitted_longwave"]
TEMPERATURES = ["temperature", "temperature_sunlit", "temperature_shaded"]
NO_ROW = 0xFFFFFFFF
# The arrays of the joint thermal-publication view, in its order.
THERMAL_VIEW_KEYS = ["primitive_temperature", "primitive_emissivity", "instance_temperature_sunlit",
                     "instance_temperature_shaded", "instance_sunlit_fraction", "instance_emissivity"]
MASK = (1 << 64) - 1
MICROCLIMATE = {"air_temperature": 290.0, "co2": 400.0, "relative_humidity": 0.5, "pressure": 101325.0,
                "oxygen": 209.0, "wind_speed": 1.0}
FLOAT_COLUMNS = ["initial_temperature", "initial_temperature_sunlit", "initial_temperature_shaded",
                 "sunlit_fraction", "emissivity", "sidedness", "sensible_derivative", "latent_coefficient",
                 "ground_heat", "ground_heat_fraction", "absorbed_shortwave", "absorbed_shortwave_sunlit",
                 "absorbed_shortwave_shaded", "apar", "apar_sunlit", "apar_shaded", "leaf_width", "stomata_sides",
                 "aerodynamic_resistance", "vcmax25", "jmax25", "rd25", "ball_berry_slope",
                 "ball_berry_intercept", "quantum_yield"]


def fingerprint(request):
    """FNV-1a 64 over schema 2, the seven environment floats, the code count and
    two bytes per element, as the native request checks it."""
    h = 0xCBF29CE484222325

    def feed(data):
        nonlocal h
        for b in data:
            h = ((h ^ b) * 0x100000001B3) & MASK

    m = request["microclimate"]
    feed(struct.pack("<I", 2))
    for v in (m["air_temperature"], m["relative_humidity"], m["wind_speed"], m["pressure"], m["co2"], m["oxygen"],
              request["vapor_pressure"]):
        feed(struct.pack("<f", v))
    feed(struct.pack("<Q", len(request["formulation"])))
    for mode, code in zip(request["mode_codes"], request["formulation"]):
        farquhar = mode == 3
        feed(bytes([int(code) if farquhar else 0xFF, 1 if farquhar else 0]))
    return 1 if h == 0 else (MASK - 1 if h == MASK else h)


def element(representation=MESH, local_index=0, mode=1, **columns):
    """The J element: energy-only, emissivity 0.9, one face, 15 W m-2 K-1 of
    sensible heat, no latent or ground heat, 700 W m-2 on both sides, 300 K."""
    e = dict(representation=representation, local_index=local_index, mode=mode, initial_temperature=300.0,
             initial_temperature_sunlit=300.0, initial_temperature_shaded=300.0, sunlit_fraction=0.5,
             emissivity=0.9, sidedness=1.0, sensible_derivative=15.0, latent_coefficient=0.0, ground_heat=0.0,
             ground_heat_fraction=0.0, absorbed_shortwave=700.0, absorbed_shortwave_sunlit=700.0,
             absorbed_shortwave_shaded=700.0, apar=1000.0, apar_sunlit=1500.0, apar_shaded=300.0, leaf_width=0.05,
             stomata_sides=1.0, aerodynamic_resistance=50.0, vcmax25=60.0, jmax25=120.0, rd25=1.0,
             ball_berry_slope=9.0, ball_berry_intercept=0.01, quantum_yield=0.3, formulation=1, domain_id=0,
             medium=-1, instance=-1)
    e.update(columns)
    return e


def joint_request(*elements, terrain=(), **changes):
    elements = elements or (element(),)
    n = len(elements)
    col = lambda key, dtype: np.array([e[key] for e in elements], dtype)
    r = {"stable_ids": np.arange(1, n + 1, dtype=np.uint64), "representation_codes": col("representation", np.uint8),
         "mode_codes": col("mode", np.uint8), "local_indices": col("local_index", np.uint32),
         "farquhar_indices": np.array([0 if e["mode"] == 3 else NO_ROW for e in elements], np.uint32),
         "areas": np.ones(n, np.float32), "dynamic": np.array([e["mode"] != 0 for e in elements], np.uint8),
         "domain_ids": col("domain_id", np.uint64), "owner_ids": np.zeros(n, np.uint64),
         "transport_medium_ids": col("medium", np.int32), "transport_instance_ids": col("instance", np.int32),
         "terrain_primitive_indices": np.array(terrain, np.uint32), "formulation": col("formulation", np.uint8),
         "max_iterations": 50, "convergence_tolerance": 0.01, "energy_tolerance": 1.0, "physiology_tolerance": 0.01,
         "damping": 1.0, "microclimate": dict(MICROCLIMATE), "vapor_pressure": 1000.0, "sky_lw_radiance": 100.0,
         "rays_per_element": 64, "max_depth": 4}
    for key in FLOAT_COLUMNS:
        r[key] = col(key, np.float32)
    r.update(changes)
    r["environment_fingerprint"] = fingerprint(r)
    return r


def owner_element(domain_id, **columns):
    """A Farquhar element for owner 0 of the domain, traced through medium 0
    of instance 0."""
    return element(TURBID, mode=3, domain_id=domain_id, medium=0, instance=0, **columns)


def joint_function(module, name):
    """The module's joint function name (without its backend suffix)."""
    return getattr(module, name + "_" + module_suffix(module))


def published(module, scene):
    """Everything a joint run that publishes nothing must leave as it was:
    the thermal view, slot 0's temperatures, the joint record (and a device
    module's counters) and the Turbid states."""
    view = joint_function(module, "_debug_joint_thermal_publication")(scene)
    return ({k: a.tolist() for k, a in view.items()}, scene.get_primitive_temperatures().tolist(),
            joint_function(module, "_debug_joint_thermo_physiology")(scene), residency(module, scene))


def turned(mesh, angle):
    """The mesh turned by angle about the vertical through the origin."""
    v, i = mesh
    c, s = math.cos(angle), math.sin(angle)
    turn = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
    return (v.astype(np.float64) @ turn.T).astype(np.float32), i


def leaves_over_ground(module, context=None, angle=0.0, build=True, ground=1000.0, leaves=2, hidden=0):
    """A ground of 2 ground x 2 ground m (primitives 0 and 1) that fills
    the view below the horizon, a 20 cm leaf at 1 m (2 and 3) and, unless
    leaves is 1, a second one at 1.5 m three metres beside it (4 and 5),
    turned about the vertical by angle. The leaves are small against their
    distance, so that what a triangle receives hardly varies over it: the
    CPU traces from its centroid, the Vulkan transport from points spread
    over it. hidden triangles under the ground come first and shift every
    index above by hidden: the modules seed their random streams by
    primitive index, so each count draws the same scene anew."""
    scene = new_scene(module, context)
    meshes = (quad(-ground, -ground, ground, ground), quad(-0.1, -0.1, 0.1, 0.1, z=1.0),
              quad(2.9, -0.1, 3.1, 0.1, z=1.5))
    if hidden:
        corners = [[0.2 * k + dx, dy, -1.0] for k in range(hidden) for dx, dy in ((0, 0), (0.1, 0), (0, 0.1))]
        under = np.array(corners, np.float32), np.arange(3 * hidden, dtype=np.int32).reshape(hidden, 3)
        add_mesh(scene, under, normals=needs_normals(module))
    for mesh in meshes[:1 + leaves]:
        add_mesh(scene, turned(mesh, angle), normals=needs_normals(module))
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.1], np.float32))
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.set_thermal_mode(False, [550.0])
    if build:
        scene.build()
    return scene


def mesh_request(hidden=0, **changes):
    """Every mode over leaves_over_ground with hidden triangles first: the
    terrain with ground heat, a Farquhar and an energy-only leaf, a
    prescribed warm leaf and an energy-only one. Grey surfaces, so that
    each reflects the longwave it does not emit."""
    grey = dict(emissivity=0.95)
    two_sided = dict(emissivity=0.97, sidedness=2.0, latent_coefficient=0.005)
    return joint_request(
        element(TERRAIN, ground_heat=5.0, ground_heat_fraction=0.1, **grey),
        element(MESH, hidden + 2, mode=3, sidedness=2.0, **grey),
        element(MESH, hidden + 3, **two_sided),
        element(MESH, hidden + 4, mode=0, initial_temperature=320.0, initial_temperature_sunlit=320.0,
                initial_temperature_shaded=320.0, **grey),
        element(MESH, hidden + 5, **two_sided),
        terrain=(hidden, hidden + 1), **changes)


def _mean_and_error(runs):
    a = np.array(runs, np.float64)
    return a.mean(axis=0), a.std(axis=0, ddof=1) / math.sqrt(len(runs))


def assert_runs_agree(runs, reference_runs):
    """Two modules' runs of the same draws: mean temperatures within 0.05 K,
    mean fluxes within 3 combined standard errors."""
    for key in TEMPERATURES:
        a, _ = _mean_and_error([r[key] for r in runs])
        b, _ = _mean_and_error([r[key] for r in reference_runs])
        assert np.all(np.abs(a - b) <= 0.05), (key, a, b)
    for key in FLUXES:
        (a, se_a), (b, se_b) = _mean_and_error([r[key] for r in runs]), _mean_and_error([r[key] for r in reference_runs])
        floor = 1e-5 * np.abs(b) + 1e-6
        se_a, se_b = np.maximum(se_a, floor), np.maximum(se_b, floor)
        verdict = compare_estimates(a, se_a, b, se_b)
        assert verdict, (key, verdict)
        assert np.all(np.abs(a - b) <= 3 * np.hypot(se_a, se_b)), (key, a, b, se_a, se_b)
