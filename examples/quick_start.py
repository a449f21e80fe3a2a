"""Quick start: render a small procedural canopy on the CPU backend.

Builds a ground plane with a few hundred leaf triangles above it (Lambertian
leaves and soil, red and near-infrared bands, sun and sky), renders a
spectral image and the BRF in a few view directions on _trace_cpu, shows a
progress bar driven by the progress callback, and writes the image as a PNG
and the raw arrays as .npy files into an output folder.

usage: ./dev demo [--out DIR] [--spp N]
"""

import argparse
import importlib
import math
import pathlib
import sys
import time

import numpy as np

BANDS = ("red", "nir")
LEAF_REFLECTANCE = (0.06, 0.45)
SOIL_REFLECTANCE = (0.15, 0.25)
SUN_IRRADIANCE = (1.5, 1.0)      # W m-2 nm-1 at the top of the canopy, per band
SKY_RADIANCE = (0.05, 0.02)      # W m-2 sr-1 nm-1, uniform over the sky
SUN_ZENITH_DEG, SUN_AZIMUTH_DEG = 35.0, 120.0
TILE = 10.0                      # m, side of the repeated scene tile
# The record the Python package's compiler would hand over for a constant
# Lambertian mesh scene.
REQUIREMENTS = dict(workflow="optical_surface", profile="constant", value_types=0, representations=0, mappings=0,
                    filters=0, wraps=0, quantities=0, models=1, domains=1, requires_footprint=False,
                    semantic_version=1, identity_sha256="0123456789abcdef" * 4)


def canopy(rng, n_leaves):
    """Ground quad over the tile and n_leaves small triangles in a layer 1 to 3 m up."""
    ground_v = np.array([[0, 0, 0], [TILE, 0, 0], [0, TILE, 0], [TILE, TILE, 0]], np.float32)
    ground_i = np.array([[0, 1, 2], [1, 3, 2]], np.int32)
    centres = np.column_stack([rng.uniform(0, TILE, n_leaves), rng.uniform(0, TILE, n_leaves),
                               rng.uniform(1.0, 3.0, n_leaves)])
    # Each leaf: a triangle of side about 0.4 m in a random plane.
    corners = rng.normal(size=(n_leaves, 3, 3))
    corners *= 0.25 / np.linalg.norm(corners, axis=2, keepdims=True)
    leaf_v = (centres[:, None, :] + corners).reshape(-1, 3).astype(np.float32)
    leaf_i = np.arange(3 * n_leaves, dtype=np.int32).reshape(-1, 3)
    return (ground_v, ground_i), (leaf_v, leaf_i)


def build_scene(trace_cpu, n_leaves=600, seed=7):
    scene = trace_cpu.EmbreeSceneManager()
    scene.set_num_bands(len(BANDS))
    # Parameter table: soil reflectance, leaf reflectance, sun, sky (one value per band each).
    scene.upload_spectral_params(np.array(SOIL_REFLECTANCE + LEAF_REFLECTANCE + SUN_IRRADIANCE + SKY_RADIANCE,
                                          np.float32))
    soil = scene.add_material(14, 0, [], 0, "surface.lambertian")
    leaf = scene.add_material(14, 2, [], 0, "surface.lambertian")
    (gv, gi), (lv, li) = canopy(np.random.default_rng(seed), n_leaves)
    no_normals = np.zeros((0, 3), np.float32)
    scene.add_instance(scene.add_mesh(gv, no_normals, gi, material_id=soil))
    scene.add_instance(scene.add_mesh(lv, no_normals, li, material_id=leaf))
    zen, azi = math.radians(SUN_ZENITH_DEG), math.radians(SUN_AZIMUTH_DEG)
    sun = np.array([math.sin(zen) * math.sin(azi), math.sin(zen) * math.cos(azi), math.cos(zen)])
    scene.set_emitter(0, sun, 4)
    scene.set_sky(6)
    scene.set_repetitive(4, TILE, TILE)
    # A camera 20 m up looking straight down over the tile.
    cam = np.array([1, 0, 0, TILE / 2, 0, 1, 0, TILE / 2, 0, 0, 1, 20.0, 0, 0, 0, 1])
    scene.set_sensor(0, 160, 160, TILE, TILE, cam)
    scene.set_field_program_requirements(**REQUIREMENTS)
    scene.build()
    return scene


def progress_bar(label):
    def report(done, total, elapsed_ms):
        width = 30
        filled = int(width * done / total)
        sys.stdout.write(f"\r{label} [{'#' * filled}{'.' * (width - filled)}] {done}/{total} "
                         f"{elapsed_ms / 1000:.1f} s")
        if done == total:
            sys.stdout.write("\n")
        sys.stdout.flush()
    return report


def to_png(path, image):
    """Writes a false-colour PNG: NIR as red, red band as green and blue, scaled to the 99th percentile."""
    from PIL import Image
    rgb = np.stack([image[..., 1], image[..., 0], image[..., 0]], axis=-1)
    scale = np.percentile(rgb, 99) or 1.0
    pixels = (np.clip(rgb / scale, 0, 1) ** (1 / 2.2) * 255).astype(np.uint8)
    # Image row 0 is the camera's lowest y: flip so that north is up.
    Image.fromarray(pixels[::-1]).save(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="quick_start_output", help="output folder (created)")
    parser.add_argument("--spp", type=int, default=32, help="samples per pixel of the image")
    args = parser.parse_args()
    try:
        trace_cpu = importlib.import_module("_trace_cpu")
    except ModuleNotFoundError:
        sys.exit("_trace_cpu is not built: run ./dev build")
    out = pathlib.Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)

    start = time.perf_counter()
    scene = build_scene(trace_cpu)
    print(f"ORVIK {trace_cpu.__version__}: canopy of {scene.n_primitives()} triangles, bands {', '.join(BANDS)}")

    result = trace_cpu.simulate_cpu(scene, spp=args.spp, max_depth=8, progress=progress_bar("image"),
                                    outputs=("radiance", "standard_error"))
    image = result["payload"]
    np.save(out / "radiance.npy", image)
    np.save(out / "standard_error.npy", result["standard_error"])
    to_png(out / "radiance.png", image)
    record = result["_execution"]
    print(f"image {image.shape[1]}x{image.shape[0]}, {args.spp} spp: {record['executor']} "
          f"in {record['dispatch_seconds']:.2f} s; mean radiance "
          + ", ".join(f"{b} {v:.4f}" for b, v in zip(BANDS, image.mean((0, 1)))))

    views = [(0, 0), (20, 0), (40, 0), (40, 180), (60, 90)]  # (zenith, azimuth) in degrees
    directions = np.array([[math.sin(math.radians(z)) * math.sin(math.radians(a)),
                            math.sin(math.radians(z)) * math.cos(math.radians(a)),
                            math.cos(math.radians(z))] for z, a in views], np.float32).ravel()
    brf = trace_cpu.simulate_brf_cpu(scene, directions, num_photons=len(views) * 1024 * 16, max_depth=8,
                                     progress=progress_bar("BRF  "))["brf"]
    np.save(out / "brf.npy", brf)
    # "brf" is the tile's mean radiance times its area and the view cosine;
    # dividing by those and by the downwelling irradiance over pi gives the
    # bidirectional reflectance factor.
    cos_view = np.cos(np.radians([z for z, _ in views]))
    downwelling = (np.array(SUN_IRRADIANCE) * math.cos(math.radians(SUN_ZENITH_DEG))
                   + math.pi * np.array(SKY_RADIANCE))
    factor = math.pi * brf / (TILE * TILE * cos_view[:, None]) / downwelling
    print("\n view zenith  azimuth " + "".join(f"{'brf ' + b:>12}" for b in BANDS)
          + "".join(f"{'BRF ' + b:>10}" for b in BANDS))
    for (z, a), row, rf in zip(views, brf, factor):
        print(f"      {z:5.0f}°  {a:6.0f}° " + "".join(f"{v:12.4f}" for v in row) + "".join(f"{v:10.4f}" for v in rf))
    print(f"\nwrote radiance.png, radiance.npy, standard_error.npy and brf.npy to {out} "
          f"({time.perf_counter() - start:.1f} s in all)")


if __name__ == "__main__":
    main()
