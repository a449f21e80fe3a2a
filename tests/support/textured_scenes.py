"""Scenes whose Surfaces read textures, for the Vulkan modes and the CPU
module alike: a ground textured by quadrant, a ground of RGB2Spec colours
and a canopy of leaves whose reflectance and transmittance come from a
texture. Each builder takes the module (and a Vulkan context), and
`textured=False` gives the same scene with the texture swapped for the
constant of its mean value."""

import numpy as np
from scenes import LAMBERTIAN, SKY, SUN, new_scene, quad, requirements, sun_direction, vertex_normals

FRONT_REFLECTANCE = 1
TRANSMITTANCE = 3
EMISSIVITY = 4
NADIR = np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 5, 0, 0, 0, 1], np.float32)
# Texels (row-major from the first row) of the 2 x 2 ground texture, per band.
QUADRANTS = np.array([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6], [0.7, 0.8]], np.float32)
# World x, y in [0, 5) and [5, 10) onto texel columns and rows 0 and 1.
HALVES = [0.2, 0.0, -0.5, 0.0, 0.2, -0.5]


def texture_record(profile="sampled", representations=1, mappings=2, filters=1, wraps=1,
                   quantities=1 << FRONT_REFLECTANCE, **changes):
    """The compiler's record for a scene whose Surfaces read textures."""
    return requirements(profile=profile, value_types=2, representations=representations, mappings=mappings,
                        filters=filters, wraps=wraps, quantities=quantities, **changes)


def ground_scene(module, context=None, *, size=32, texcoords=None):
    """A 10 x 10 ground (two bands at 500 and 600 nm) under the sun at 30
    degrees and the uniform sky of the first backward image, seen straight
    down by a size x size orthographic camera; its material 0 is a
    Lambertian of reflectance 0.3 until a texture is bound to it."""
    scene = new_scene(module, context)
    v, i = quad(0, 0, 10, 10)
    scene.add_instance(scene.add_mesh(v, vertex_normals(v, i), i, texcoords=texcoords), 0.0, 0.0, 0.0)
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([0.3, 0.3, *SUN, *SKY], np.float32))
    # A temperature for the thermal variant; optical runs do not read it.
    scene.add_material(LAMBERTIAN, 0, [0, 0, 300.0], 0, "surface.lambertian")
    scene.set_thermal_mode(False, [500.0, 600.0])
    scene.set_emitter(0, sun_direction(30.0), 2)
    scene.set_sky(4)
    scene.set_sensor(0, size, size, 10.0, 10.0, NADIR)
    return scene


def quadrant_texture(scene):
    """The 2 x 2 texture of QUADRANTS, nearest texels over world x, y, bound
    to the ground's reflectance."""
    texture = scene.add_texture2d(2, 2, 2, QUADRANTS.ravel(), np.float32([500, 600]), 1, 0, 0, 0.0,
                                  world_to_texel=HALVES)
    scene.bind_material_texture(0, FRONT_REFLECTANCE, texture)
    scene.set_field_program_requirements(**texture_record())
    return scene


# An RGB2Spec model of resolution 2 whose coefficients keep reflectances
# inside (0, 1) over the visible bands.
def rgb_model(seed=4):
    rng = np.random.default_rng(seed)
    data = np.stack([rng.normal(0, 2e-6, 24), rng.normal(0, 2e-3, 24), rng.normal(0, 0.5, 24)], axis=1)
    return np.float32([0.0, 1.0]), data.astype(np.float32).ravel()


RGB_COLOURS = np.float32([[0.8, 0.2, 0.1], [0.1, 0.7, 0.3], [0.2, 0.3, 0.9], [0.5, 0.5, 0.5]])


def rgb_texture(scene, filter=1):
    scale, data = rgb_model()
    texture = scene.add_rgb_texture2d(2, 2, RGB_COLOURS.ravel(), False, scale, data, 1, filter, 0, 0.0,
                                      world_to_texel=HALVES)
    scene.bind_material_texture(0, FRONT_REFLECTANCE, texture)
    scene.set_field_program_requirements(**texture_record(profile="reconstructed", representations=2,
                                                          filters=1 << filter))
    return scene


def textured_ground(module, context=None, *, textured=True, rgb=False):
    """The ground of ground_scene with the quadrant texture (or the RGB2Spec
    colours) on its reflectance, built; untextured, a Lambertian of the
    texture's mean reflectance per band (0.45 and 0.5 for the quadrants)."""
    scene = ground_scene(module, context, size=8)
    if textured:
        (rgb_texture if rgb else quadrant_texture)(scene)
    else:
        if rgb:
            raise ValueError("the RGB2Spec ground has no untextured twin")
        mean = QUADRANTS.mean(axis=0)
        scene.upload_spectral_params(np.array([*mean, *SUN, *SKY], np.float32))
        scene.set_field_program_requirements(**requirements())
    scene.build()
    return scene


# Leaf reflectance and transmittance texels (two bands each) of the canopy:
# the -x half of the tile dark, the +x half bright.
LEAF_R = np.array([[0.05, 0.3], [0.45, 0.6], [0.05, 0.3], [0.45, 0.6]], np.float32)
LEAF_T = np.array([[0.02, 0.2], [0.35, 0.3], [0.02, 0.2], [0.35, 0.3]], np.float32)


def textured_canopy(module, context=None, *, textured=True, leaves=200, seed=5):
    """Leaves (diffuse transmitters, about a metre across) over the ground of
    ground_scene, their reflectance and transmittance from 2 x 2 textures
    over world x, y (back reflectance 0.1, 0.3); untextured, constants of the
    textures' means. Built."""
    scene = ground_scene(module, context, size=8)
    rng = np.random.default_rng(seed)
    centres = rng.uniform((0.5, 0.5, 0.5), (9.5, 9.5, 3.0), (leaves, 1, 3))
    v = (centres + rng.uniform(-0.8, 0.8, (leaves, 3, 3))).reshape(-1, 3).astype(np.float32)
    i = np.arange(3 * leaves, dtype=np.int32).reshape(leaves, 3)
    r, t = LEAF_R.mean(axis=0), LEAF_T.mean(axis=0)
    # Ground at 0, sun at 2, sky at 4, leaf R, R back, T at 6, 8, 10.
    scene.upload_spectral_params(np.array([0.3, 0.3, *SUN, *SKY, *r, 0.1, 0.3, *t], np.float32))
    scene.add_material(LAMBERTIAN, 6, [], 0, "surface.diffuse_transmitter")
    scene.add_instance(scene.add_mesh(v, vertex_normals(v, i), i, material_id=1), 0.0, 0.0, 0.0)
    if textured:
        for quantity, texels in ((FRONT_REFLECTANCE, LEAF_R), (TRANSMITTANCE, LEAF_T)):
            texture = scene.add_texture2d(2, 2, 2, texels.ravel(), np.float32([500, 600]), 1, 0, 0, 0.0,
                                          world_to_texel=HALVES)
            scene.bind_material_texture(1, quantity, texture)
        scene.set_field_program_requirements(**texture_record(
            quantities=(1 << FRONT_REFLECTANCE) | (1 << TRANSMITTANCE)))
    else:
        scene.set_field_program_requirements(**requirements())
    scene.build()
    return scene


def wrapped_mip_ground(scene):
    """An 8 x 8 texture with three MIP levels and three channels at 450, 550
    and 650 nm (blended at the bands' 500 and 600 nm), repeated three times
    over the ground's texture coordinates, under a tilted perspective camera
    whose footprint grows across the image; a second, clamped texture with
    bilinear filtering covers its leaves."""
    rng = np.random.default_rng(8)
    pyramid = rng.uniform(0.05, 0.6, (64 + 16 + 4) * 3).astype(np.float32)
    ground = scene.add_texture2d(8, 8, 3, pyramid, np.float32([450, 550, 650]), 0, 2, 1, 0.0, mip_level_count=3)
    scene.bind_material_texture(0, FRONT_REFLECTANCE, ground)
    leaves = scene.add_texture2d(2, 2, 1, np.float32([0.1, 0.3, 0.5, 0.2]), np.zeros(0, np.float32), 0, 1, 0, 0.0)
    scene.bind_material_texture(1, FRONT_REFLECTANCE, leaves)
    camera = np.array([1, 0, 0, 5, 0, 0.8, -0.6, -2, 0, 0.6, 0.8, 8, 0, 0, 0, 1], np.float32)
    scene.set_sensor(1, 32, 32, 0.0, 0.0, camera, 50.0)
    scene.set_field_program_requirements(**texture_record(mappings=1, filters=6, wraps=3, requires_footprint=True))
    return scene


def leaves_over_uv_ground(module, inputs, context=None):
    """A small canopy: 40 leaves (material 1, each with its own texture
    coordinates) over the ground of ground_scene, whose coordinates repeat
    three times over it; `inputs` then sets what the variant reads, and the
    scene is built."""
    scene = ground_scene(module, context, texcoords=np.float32([[0, 0], [3, 0], [3, 3], [0, 3]]))
    rng = np.random.default_rng(2)
    centres = rng.uniform((0.5, 0.5, 0.5), (9.5, 9.5, 3.0), (40, 1, 3))
    v = (centres + rng.uniform(-0.4, 0.4, (40, 3, 3))).reshape(-1, 3).astype(np.float32)
    i = np.arange(120, dtype=np.int32).reshape(40, 3)
    leaf_uv = np.tile(np.float32([[0, 0], [1, 0], [0, 1]]), (40, 1))
    scene.add_material(LAMBERTIAN, 0, [0, 0, 305.0], 0, "surface.lambertian")
    scene.add_instance(scene.add_mesh(v, vertex_normals(v, i), i, material_id=1, texcoords=leaf_uv), 0.0, 0.0, 0.0)
    # The CPU module compiles its materials when it builds: inputs first.
    inputs(scene).build()
    return scene
