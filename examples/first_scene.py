"""Your first scene, built step by step on _trace_cpu: a ground, a canopy of
leaf triangles and a tree crown of turbid leaves, under sun and sky, seen by
a camera looking down; then an image and the BRF in a few view directions.

Everything a scene needs is set here by hand, with the codes, units and
layouts the modules read; nothing but the installed modules, NumPy and the
standard library is imported. It runs in a few seconds.

usage: python first_scene.py [--size N] [--spp N] [--photons N] [--leaves N]
"""

import argparse
import hashlib
import math

import numpy as np
import _trace_cpu

# --- what the scene is made of ----------------------------------------------------------------

BANDS = ("red", "nir")                  # two spectral bands; every spectrum below has one value per band
SOIL_REFLECTANCE = (0.12, 0.22)
LEAF_REFLECTANCE = (0.06, 0.45)         # front face (the side the triangle's normal points to)
LEAF_BACK_REFLECTANCE = (0.08, 0.42)    # back face
LEAF_TRANSMITTANCE = (0.04, 0.43)
CROWN_LEAF_REFLECTANCE = (0.05, 0.40)   # the leaves inside the turbid crown
SUN_IRRADIANCE = (1.5, 1.0)             # W m-2 nm-1, on a plane normal to the sun
SKY_RADIANCE = (0.05, 0.02)             # W m-2 sr-1 nm-1, the same from every direction above the horizon
SUN_ZENITH_DEG, SUN_AZIMUTH_DEG = 30.0, 135.0
TILE = 10.0                             # m: the scene is a 10 x 10 m tile, repeated sideways

# Material type 14 is a registered Surface model, named by its identifier.
REGISTERED_SURFACE = 14
# Emitter type 0 is the sun (the only emitter the runs know).
SUN = 0
# Sensor types: 0 orthographic, 1 perspective, 3 pushbroom, 4 fisheye, 6 radiometer cone.
ORTHOGRAPHIC = 0
# Leaf angle distributions of a turbid medium: 0 spherical, 1 planophile,
# 2 erectophile, 3 plagiophile, 4 extremophile, 5 uniform.
SPHERICAL = 0


def spectral_table():
    """The scene's one flat float32 table of spectral values, and the offset
    (index of the first value) of each block. A block holds one value per
    band; a material reads its blocks one after the other from its offset."""
    blocks = {
        "soil": [SOIL_REFLECTANCE],                                                 # surface.lambertian: 1 block
        "leaf": [LEAF_REFLECTANCE, LEAF_BACK_REFLECTANCE, LEAF_TRANSMITTANCE],      # diffuse_transmitter: 3
        "crown": [CROWN_LEAF_REFLECTANCE, CROWN_LEAF_REFLECTANCE, LEAF_TRANSMITTANCE],
        "sun": [SUN_IRRADIANCE],
        "sky": [SKY_RADIANCE],
    }
    values, offsets = [], {}
    for name, rows in blocks.items():
        offsets[name] = len(values)
        for row in rows:
            values.extend(row)
    return np.array(values, np.float32), offsets


# --- geometry: (vertices, triangles) arrays ----------------------------------------------------

def ground():
    """The tile's ground: two triangles at z = 0. A triangle's normal is
    (v1 - v0) x (v2 - v0): counter-clockwise seen from above faces up."""
    v = np.array([[0, 0, 0], [TILE, 0, 0], [0, TILE, 0], [TILE, TILE, 0]], np.float32)
    return v, np.array([[0, 1, 2], [1, 3, 2]], np.int32)


def leaves(count, seed=1, size=0.15, low=0.3, high=2.0):
    """`count` leaf triangles of circumradius `size` m in random planes,
    between `low` and `high` m above the ground, each with its own vertices."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform((0, 0, low), (TILE, TILE, high), (count, 3))
    corners = rng.normal(size=(count, 3, 3))
    corners *= size / np.linalg.norm(corners, axis=2, keepdims=True)
    vertices = (centres[:, None, :] + corners).reshape(-1, 3).astype(np.float32)
    return vertices, np.arange(3 * count, dtype=np.int32).reshape(-1, 3)


def crown_box(lo=(3.0, 3.0, 2.5), hi=(7.0, 7.0, 5.0)):
    """A closed box of 12 triangles whose normals all point out of it."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    v = np.array([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                  [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]], np.float32)
    t = np.array([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                  [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]], np.int32)
    return v, t


def towards(zenith_deg, azimuth_deg):
    """Unit vector at a zenith angle from +z and an azimuth from +y towards +x."""
    z, a = math.radians(zenith_deg), math.radians(azimuth_deg)
    return np.array([math.sin(z) * math.sin(a), math.sin(z) * math.cos(a), math.cos(z)])


def camera_looking_down(x, y, height):
    """Row-major 4 x 4 camera-to-world matrix: the camera looks along its
    own -z, here straight down from (x, y, height)."""
    return np.array([1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, height, 0, 0, 0, 1], np.float32)


# --- the scene ------------------------------------------------------------------------------------

def build_scene(size=64, n_leaves=300, crown=True, build=True):
    """The scene, built unless build=False (to change it first); without
    the crown when crown=False."""
    scene = _trace_cpu.EmbreeSceneManager()
    scene.set_num_bands(len(BANDS))
    table, offset = spectral_table()
    scene.upload_spectral_params(table)

    # Materials, numbered in the order they are added. add_material(type,
    # spectral offset, scalar_params, energy_policy, surface_id).
    soil = scene.add_material(REGISTERED_SURFACE, offset["soil"], [], 0, "surface.lambertian")
    leaf = scene.add_material(REGISTERED_SURFACE, offset["leaf"], [], 0, "surface.diffuse_transmitter")
    crown_leaf = scene.add_material(REGISTERED_SURFACE, offset["crown"], [], 0, "surface.diffuse_transmitter")

    # A mesh (vertices, optional per-vertex normals, triangles) placed once
    # by an instance at offset (x, y, z) and scale 1. Instances are numbered
    # in order: 0 the ground, 1 the leaves, 2 the crown's boundary.
    no_normals = np.zeros((0, 3), np.float32)
    meshes = [(ground(), soil), (leaves(n_leaves), leaf)] + ([(crown_box(), crown_leaf)] if crown else [])
    for (vertices, triangles), material in meshes:
        if len(triangles) == 0:
            continue
        scene.add_instance(scene.add_mesh(vertices, no_normals, triangles, material_id=material), 0.0, 0.0, 0.0, 1.0)

    # The crown is a turbid medium: leaves too small and many to be
    # triangles, described by their density. Its box is the medium's
    # boundary; the material of that box (per material: the medium it
    # bounds, -1 none) gives the leaves' optics. Orientation +1: the
    # boundary's normals point out of the medium (-1: into it). The leaf
    # characteristic length (m) sets the width of the hotspot.
    if crown:
        scene.set_optical_turbid_media(
            leaf_area_density=np.array([0.8], np.float32),       # m2 of leaf per m3
            leaf_angle_types=np.array([SPHERICAL], np.int32),
            orientations=np.array([1], np.int32),
            leaf_characteristic_lengths=np.array([0.05], np.float32),
            material_medium_ids=np.array([-1, -1, 0], np.int32),  # soil, leaf, crown
        )

    # Sun and sky: each names the offset of its spectrum in the table.
    scene.set_emitter(SUN, towards(SUN_ZENITH_DEG, SUN_AZIMUTH_DEG), offset["sun"])
    scene.set_sky(offset["sky"])
    # Paths leaving the tile sideways come back in on the other side, up to
    # 100 times: a canopy without edges.
    scene.set_repetitive(100, TILE, TILE)
    # An orthographic size x size camera over the whole tile, 20 m up.
    scene.set_sensor(ORTHOGRAPHIC, size, size, TILE, TILE, camera_looking_down(TILE / 2, TILE / 2, 20.0))

    record = field_program_requirements()
    if not crown:
        record["domains"] = 1
    scene.set_field_program_requirements(**record)
    if build:
        scene.build()
    return scene


def field_program_requirements():
    """What the scene's material properties need, as a compiler summarises
    it. Every image, BRF, photon, radiation-field and LiDAR run first
    derives the same summary from the scene and refuses to run ("Field
    program requirement mismatch: ...") when the two differ or none was
    given: a scene edited since its description was made cannot run by
    mistake. For constant materials without textures:"""
    return dict(
        workflow="optical_surface",  # or "optical_flux", "lidar", "thermal_surface", "energy_balance", "sif"
        profile="constant",           # no textures ("sampled" with textures, "reconstructed" with RGB ones)
        value_types=0, representations=0, mappings=0, filters=0, wraps=0, quantities=0,  # texture masks: none
        models=1,                     # bit 0: diffuse surfaces and vegetation media (2 RPV, 16 water;
                                      # 4 for every material in "thermal_surface")
        domains=3,                    # bit 0 surfaces, bit 1 media: 1 without a turbid medium, 3 with one
        requires_footprint=False,
        semantic_version=1,
        # Your description's identity, 64 hex digits: here the SHA-256 of a name.
        identity_sha256=hashlib.sha256(b"first scene, constant materials").hexdigest(),
    )


# --- runs -----------------------------------------------------------------------------------------

def view_directions(views):
    """Unit vectors towards the viewer for (zenith, azimuth) pairs in degrees, flat float32."""
    return np.concatenate([towards(z, a) for z, a in views]).astype(np.float32)


def reflectance_factor(brf, views):
    """The BRF run's "brf" (radiance x view cosine x tile area) as a
    reflectance factor: pi L / (E cos(sun zenith) + pi L_sky)."""
    cos_view = np.cos(np.radians([z for z, _ in views]))[:, None]
    downwelling = np.array(SUN_IRRADIANCE) * math.cos(math.radians(SUN_ZENITH_DEG)) + math.pi * np.array(SKY_RADIANCE)
    return math.pi * brf / (cos_view * TILE * TILE) / downwelling


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=64, help="pixels per side of the image")
    parser.add_argument("--spp", type=int, default=16, help="samples per pixel")
    parser.add_argument("--photons", type=int, default=20000, help="photons per BRF view")
    parser.add_argument("--leaves", type=int, default=300, help="leaf triangles")
    args = parser.parse_args()

    scene = build_scene(args.size, args.leaves)
    print(f"{scene.n_primitives()} triangles, {scene.num_optical_turbid_media()} turbid medium")

    image = _trace_cpu.simulate_cpu(scene, spp=args.spp, max_depth=8, outputs=("radiance", "standard_error"))
    radiance = image["payload"]  # (height, width, bands), W m-2 sr-1 nm-1
    print(f"image {radiance.shape}: mean radiance " +
          ", ".join(f"{b} {v:.4f}" for b, v in zip(BANDS, radiance.mean((0, 1)))))

    views = [(0, 0), (30, 135), (30, 315), (60, 45)]
    brf = _trace_cpu.simulate_brf_cpu(scene, view_directions(views), num_photons=len(views) * args.photons,
                                      max_depth=8)["brf"]  # (views, bands)
    for (z, a), row in zip(views, reflectance_factor(brf, views)):
        print(f"view zenith {z:2d}, azimuth {a:3d}: reflectance factor " +
              ", ".join(f"{b} {v:.3f}" for b, v in zip(BANDS, row)))


if __name__ == "__main__":
    main()
