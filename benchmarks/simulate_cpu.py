"""Throughput of simulate_cpu against raw Embree traversal.

Builds a procedural canopy of about 10^5 leaf triangles over a ground plane
and reports, on every hardware thread the process may use and on one CPU:
- samples per second of simulate_cpu (paths of up to 16 bounces);
- path segments per second at max_depth 1, counted by the ray recorder on
  one call (closest-hit and occlusion queries per sample);
- raw traversal of exactly those rays in the order the kernel traced them
  (a pass of one sample per pixel, row by row), on the same triangles
  (baseline.Recorded, raw_traversal: plain rtcIntersect1 / rtcOccluded1),
  flat and as the module builds them;
and the ratio of the two and the thread-scaling efficiency of each (medians
and spreads of --rounds interleaved rounds), and of simulate_cpu on 1, 2, 4,
... threads.

With --peak-memory it instead reports the peak resident memory of one
simulate_cpu of a 1024 x 1024, 4-band image with every optional output, run
in a child process (max RSS of the child, and its growth over the loaded
scene).

usage: ./dev bench simulate_cpu [--leaves N] [--size PIXELS] [--spp N] [--rounds N] [--peak-memory]
"""

import argparse
import os
import resource
import subprocess
import sys

import numpy as np

import _trace_cpu
import baseline
from scenes import LAMBERTIAN, add_mesh, down_camera, finish, new_scene, quad, random_leaves, requirements, \
    sun_direction
from scenes import leaf_canopy

TILE = 10.0
SUN_ZENITH_DEG = 35.0


def max_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def peak_memory_child(size, bands):
    """One simulate_cpu of a size x size image of `bands` bands with every
    optional output over a small canopy; prints max RSS before and after."""
    rng = np.random.default_rng(5)
    scene = new_scene(_trace_cpu)
    scene.set_num_bands(bands)
    params = [0.2] * bands + [0.45] * bands + [1.0] * bands + [0.05] * bands
    scene.upload_spectral_params(np.array(params, np.float32))
    soil = scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    leaf = scene.add_material(LAMBERTIAN, bands, [], 0, "surface.lambertian")
    add_mesh(scene, quad(0, 0, TILE, TILE), material_id=soil)
    add_mesh(scene, random_leaves(rng, 2000, (0, 0, 0.5), (TILE, TILE, 3.0), 0.1), material_id=leaf)
    scene.set_emitter(0, sun_direction(SUN_ZENITH_DEG), 2 * bands)
    scene.set_sky(3 * bands)
    scene.set_sensor(0, size, size, TILE, TILE, down_camera(TILE / 2, TILE / 2, 20.0))
    finish(scene, True, requirements(), True)
    before = max_rss_mib()
    result = _trace_cpu.simulate_cpu(scene, spp=1, max_depth=2, max_output_order=3,
                                     outputs=("radiance", "standard_error", "event_aov", "scattering_order"))
    assert result["payload"].shape == (size, size, bands)
    print(f"{before:.1f} {max_rss_mib():.1f}")


def peak_memory(size=1024, bands=4):
    out = subprocess.run([sys.executable, __file__, "--peak-memory-child", str(size), str(bands)], check=True,
                         capture_output=True, text=True).stdout.split()
    before, after = float(out[-2]), float(out[-1])
    outputs = size * size * bands * (1 + 1 + 4 + 5)  # radiance, standard error, 4 events, orders 0..3 and above
    print(f"simulate_cpu {size}x{size}, {bands} bands, every optional output ({outputs * 4 / 2**20:.0f} MiB of "
          f"float32 images): max RSS {after:.0f} MiB, {after - before:.0f} MiB over the loaded scene")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--peak-memory-child":
        peak_memory_child(int(sys.argv[2]), int(sys.argv[3]))
        return
    baseline.preload_recorder()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--leaves", type=int, default=100_000)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--spp", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--peak-memory", action="store_true")
    baseline.add_rounds_argument(parser)
    args = parser.parse_args()
    if args.peak_memory:
        peak_memory()
        return

    scene = leaf_canopy(_trace_cpu, args.leaves, tile=TILE, sun_zenith_deg=SUN_ZENITH_DEG, size=args.size)
    os.environ.pop("ORVIK_MAX_DEPTH", None)
    samples = args.size * args.size * args.spp
    print(f"canopy: {scene.n_primitives()} triangles; image {args.size}x{args.size}, {args.spp} spp")

    full = {}
    for threads in baseline.scaling_counts():
        full[threads] = samples / baseline.with_threads(threads, lambda: baseline.best_seconds(
            lambda: _trace_cpu.simulate_cpu(scene, spp=args.spp, max_depth=16), args.repeat))
    many, one = baseline.thread_counts()
    print(f"samples/s at max_depth 16: {full[many]:.3e} on {many} threads, {full[one]:.3e} on 1")
    baseline.report_scaling("samples/s at max_depth 16", full)

    recorded = baseline.Recorded(scene, lambda: _trace_cpu.simulate_cpu(scene, spp=args.spp, max_depth=1), samples,
                                 "sample")
    recorded.report("simulate_cpu at max_depth 1", args.rounds)


if __name__ == "__main__":
    main()
