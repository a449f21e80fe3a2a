"""Quick start: render a small procedural canopy on the CPU backend, then on Vulkan.

Builds a ground plane with a few hundred leaf triangles above it (Lambertian
leaves and soil, red and near-infrared bands, sun and sky), renders a
spectral image and the BRF in a few view directions on _trace_cpu, shows a
progress bar driven by the progress callback, and writes the image as a PNG
and the raw arrays as .npy files into an output folder. Then it renders the
same scene on _trace_vk (a smaller image: lavapipe, the CPU Vulkan driver,
traces about a thousand times slower than Embree) and prints, per band, both
backends' mean radiance and their difference in standard errors.

It needs _trace_cpu (and _trace_vk for the comparison) and canopy.py beside
it, nothing else of the checkout.

usage: ./dev demo [--out DIR] [--spp N] [--vulkan-size N] [--vulkan-spp N] [--no-vulkan]
       python quick_start.py [...], with the modules installed
"""

import argparse
import importlib
import math
import pathlib
import sys
import time

import numpy as np

from canopy import leaf_canopy

BANDS = ("red", "nir")
LEAF_REFLECTANCE = (0.06, 0.45)
SOIL_REFLECTANCE = (0.15, 0.25)
SUN_IRRADIANCE = (1.5, 1.0)      # W m-2 nm-1 at the top of the canopy, per band
SKY_RADIANCE = (0.05, 0.02)      # W m-2 sr-1 nm-1, uniform over the sky
SUN_ZENITH_DEG, SUN_AZIMUTH_DEG = 35.0, 120.0
TILE = 10.0                      # m, side of the repeated scene tile


def build_scene(module, n_leaves=600, seed=7, size=160):
    """A ground under n_leaves triangles of side about 0.4 m, 1 to 3 m up,
    repeated 4 times, and a size x size camera 20 m up looking down."""
    return leaf_canopy(module, n_leaves, tile=TILE, heights=(1.0, 3.0), leaf_size=0.25, seed=seed,
                       soil=SOIL_REFLECTANCE, leaf=LEAF_REFLECTANCE, sun=SUN_IRRADIANCE, sky=SKY_RADIANCE,
                       sun_zenith_deg=SUN_ZENITH_DEG, sun_azimuth_deg=SUN_AZIMUTH_DEG, size=size)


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


def image_mean(result):
    """Per band: the image's mean radiance and the standard error of that
    mean (pixels are independent estimates)."""
    image, error = result["payload"], result["standard_error"]
    pixels = image.shape[0] * image.shape[1]
    return image.mean((0, 1)), np.sqrt((error.astype(np.float64) ** 2).sum((0, 1))) / pixels


def compare_on_vulkan(cpu_result, size, spp):
    """Renders the scene on _trace_vk and prints both backends' mean radiance
    per band and their difference in standard errors. Both images cover the
    same tile, so their means estimate the same radiance."""
    try:
        trace_vk = importlib.import_module("_trace_vk")
        compatible = [d for d in trace_vk.list_vulkan_devices() if d["compatible"]]
    except (ModuleNotFoundError, RuntimeError) as e:
        print(f"\nno Vulkan comparison: {e}")
        return
    if not compatible:
        print("\nno Vulkan comparison: no Vulkan device supports ray queries")
        return
    scene = build_scene(trace_vk, size=size)
    result = scene.simulate_backward(spp=spp, max_depth=8, outputs=("radiance", "standard_error"),
                                     progress=progress_bar("vulkan"))
    record = result["_execution"]
    print(f"Vulkan image {size}x{size}, {spp} spp on {compatible[0]['name']}: {record['executor']} "
          f"in {record['dispatch_seconds']:.2f} s")
    (cpu_mean, cpu_error), (vk_mean, vk_error) = image_mean(cpu_result), image_mean(result)
    print(f"\n band  {'_trace_cpu':>20}  {'_trace_vk':>20}  {'difference':>12}")
    for b, c, ce, v, ve in zip(BANDS, cpu_mean, cpu_error, vk_mean, vk_error):
        sigmas = (v - c) / math.hypot(ce, ve)
        print(f" {b:<4}  {c:10.5f} ± {ce:7.5f}  {v:10.5f} ± {ve:7.5f}  {sigmas:+8.2f} se")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="quick_start_output", help="output folder (created)")
    parser.add_argument("--spp", type=int, default=32, help="samples per pixel of the image")
    parser.add_argument("--vulkan-size", type=int, default=64, help="pixels per side of the Vulkan image")
    parser.add_argument("--vulkan-spp", type=int, default=32, help="samples per pixel of the Vulkan image")
    parser.add_argument("--no-vulkan", action="store_true", help="skip the Vulkan image")
    args = parser.parse_args()
    try:
        trace_cpu = importlib.import_module("_trace_cpu")
    except ModuleNotFoundError:
        sys.exit("_trace_cpu is not importable: install the modules (see the README) or run ./dev demo")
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
    print("\n" + " " * 22 + 'intensity ("brf")'.rjust(12 * len(BANDS)) + "reflectance factor".rjust(10 * len(BANDS)))
    print(" view zenith  azimuth " + "".join(f"{b:>12}" for b in BANDS) + "".join(f"{b:>10}" for b in BANDS))
    for (z, a), row, rf in zip(views, brf, factor):
        print(f"      {z:5.0f}°  {a:6.0f}° " + "".join(f"{v:12.4f}" for v in row) + "".join(f"{v:10.4f}" for v in rf))
    print(f"\nwrote radiance.png, radiance.npy, standard_error.npy and brf.npy to {out}")
    if not args.no_vulkan:
        compare_on_vulkan(result, args.vulkan_size, args.vulkan_spp)
    print(f"\n{time.perf_counter() - start:.1f} s in all")


if __name__ == "__main__":
    main()
