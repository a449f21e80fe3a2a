"""Directions and normals of any length, on every callable that reads one as
a unit vector: each scaled argument must give the result of its unit
direction, on each module (the host-emulation build of _trace_nv in a child
process, tests/test_direction_lengths.py). outcomes(module) returns {case:
[outcome, message]}, "accepted" when the results agree, else the
exception's type name."""

import numpy as np

import leaf_transfer_requests
import parity_table
import scenes
from hostile_values import Kit, as_unit, outcome, process_ground
from plant_requests import eb_request

FLOAT_MAX = float(np.finfo(np.float32).max)
SMALLEST_SUBNORMAL = float(np.finfo(np.float32).smallest_subnormal)

# Lengths whose squares a single-precision normalisation overflows (1e20,
# the float maximum) or underflows (1e-20), beside an ordinary one.
LENGTHS = (("2", 2.0), ("1e-20", 1e-20), ("1e20", 1e20), ("float max", FLOAT_MAX))
# Directions whose every component scales exactly: the subnormal too.
EXACT_LENGTHS = LENGTHS + (("smallest subnormal", SMALLEST_SUBNORMAL),)

# Leaf normals up, at 45 degrees, sideways and at 45 degrees below: the
# unit vectors of a leaf-transfer request, and the directions scaled.
LEAF_DIRECTIONS = np.float32([[0, 0, 1], [1, 0, 1], [0, -1, 0], [0, 1, -1]])
UNIT_LEAF_NORMALS = (LEAF_DIRECTIONS / np.linalg.norm(LEAF_DIRECTIONS, axis=1, keepdims=True)).astype(np.float32)


def leaf_transfer(kit, normals):
    """The Turbid leaf transfer of four samples in the vegetation box with the given normals."""
    scene, instance = leaf_transfer_requests.vegetation_scene(kit.m, context=kit.context)
    args = leaf_transfer_requests.canopy_samples(4, instance, 1, 8)
    args["normals"] = np.ascontiguousarray(normals, np.float32)
    if kit.name == "_trace_vk":
        return scene.run_turbid_leaf_rrt_gpu(**args)
    if kit.name == "_trace_cpu":
        return kit.m.run_turbid_leaf_rrt_cpu(scene, **args)
    return kit.backend.simulator().run_turbid_leaf_rrt(scene, **args)


def field_scene(kit):
    """The parity table's Turbid field over the box (built once per module)
    with its kit, whose first sample the field holds."""
    if not hasattr(kit, "field"):
        field_kit = parity_table.Kit(kit.m)
        kit.field = field_kit, parity_table.turbid_field(field_kit)
    return kit.field


def field_lookup(kit, scale):
    """The field's source at the first sample with the sample's normal scaled."""
    field_kit, scene = field_scene(kit)
    position, normal = field_kit.turbid["sample"]
    normals = (normal.astype(np.float64) * scale).astype(np.float32)
    result = parity_table.stage(field_kit, scene, "_lookup_turbid_field", field_kit.turbid["field"], position, normals,
                                "source")
    return {key: result[key] for key in ("values", "matched_depth", "fallback_depth")}


def shaded_image(kit, normals):
    """The image of the Lambertian ground (sun at 30 degrees, sky) whose
    vertex normals all lean along the given direction: they shade it."""
    scene = scenes.new_scene(kit.m, kit.context)
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([0.3, 0.3, *scenes.SUN, *scenes.SKY], np.float32))
    vertices, indices = scenes.quad(0, 0, 10, 10)
    mesh = scene.add_mesh(vertices, np.repeat(np.float32(normals)[None], len(vertices), axis=0), indices)
    scene.add_instance(mesh, 0.0, 0.0, 0.0)
    scene.add_material(scenes.LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.set_emitter(0, scenes.sun_direction(scenes.SUN_ZENITH_DEG), 2)
    scene.set_sky(4)
    scene.set_sensor(0, 4, 4, 8.0, 8.0, scenes.down_camera())
    return kit.image(scenes.finish(scene, True, scenes.requirements(), True))["payload"]


def media_scene(kit):
    if not hasattr(kit, "media"):
        kit.media = parity_table.media_ground(parity_table.Kit(kit.m))
    return kit.media


def free_path(kit, direction):
    return media_scene(kit).sample_combined_free_path(np.int32([0]), np.float32(direction), 0.5, 0.5)


def hotspot(kit, source, observation):
    return media_scene(kit).conditional_hotspot_transmittance(0, 0.5, 0.2, 1.0, np.float32(source),
                                                             np.float32(observation))


def energy_balance_process(kit, sun):
    """The energy-balance process tracing its shortwave under a sun of that direction."""
    scene = process_ground(kit)
    if kit.name == "_trace_vk":
        scene.set_thermal_mode(False, [550.0, 650.0])
    x, y, z = (float(v) for v in sun)
    request = eb_request(2, precomputed_shortwave=False, sw_direct=800.0, sun_dir_x=x, sun_dir_y=y, sun_dir_z=z)
    return kit.process("execute_energy_balance_process", scene, request)["payload"]


FORTY_FIVE = np.float32([1, 0, 1])
UNIT_FORTY_FIVE = np.float32([np.sqrt(0.5), 0, np.sqrt(0.5)])
TILTED = np.float32([0.6, 0, 0.8])


def scaled(direction, scale):
    return (np.float64(direction) * scale).astype(np.float32)


# (case, call on a hostile_values.Kit): each scales the argument and
# compares with the unit argument's result (as_unit).
CASES = [
    *((f"leaf transfer normals, length {label}",
       lambda k, s=s: as_unit(lambda n: leaf_transfer(k, n), scaled(LEAF_DIRECTIONS, s), UNIT_LEAF_NORMALS))
      for label, s in EXACT_LENGTHS),
    *((f"Turbid field lookup normal, length {label}",
       lambda k, s=s: as_unit(lambda scale: field_lookup(k, scale), s, 1.0)) for label, s in LENGTHS),
    *((f"mesh vertex normals, length {label}",
       lambda k, s=s: as_unit(lambda n: shaded_image(k, n), scaled(FORTY_FIVE, s), UNIT_FORTY_FIVE))
      for label, s in EXACT_LENGTHS),
    *((f"free path direction, length {label}",
       lambda k, s=s: as_unit(lambda d: free_path(k, d), scaled(FORTY_FIVE, s), UNIT_FORTY_FIVE))
      for label, s in EXACT_LENGTHS),
    *((f"hotspot directions, length {label}",
       lambda k, s=s: as_unit(lambda s: hotspot(k, scaled(UNIT_FORTY_FIVE, s), scaled(TILTED, s)), s, 1.0))
      for label, s in LENGTHS),
    *((f"energy-balance process sun, length {label}",
       lambda k, s=s: as_unit(lambda d: energy_balance_process(k, d), scaled(FORTY_FIVE, s), UNIT_FORTY_FIVE))
      for label, s in EXACT_LENGTHS),
]


def outcomes(module):
    kit = Kit(module)
    return {name: outcome(lambda: call(kit)) for name, call in CASES}
