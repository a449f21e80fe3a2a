"""Throughput of simulate_cpu against raw Embree traversal.

Builds a procedural canopy of about 10^5 leaf triangles over a ground plane
and reports, on every hardware thread the process may use and on one CPU:
- samples per second of simulate_cpu (paths of up to 16 bounces);
- samples per second at max_depth 1, where a sample is exactly one camera
  ray plus at most one shadow ray towards the sun, so 2 x that rate is an
  upper bound of the path segments traced per second;
- raw closest-hit rays per second of trace_closest on the same scene;
and the ratio of path segments per second to raw rays per second.

usage: ./dev bench simulate_cpu [--leaves N] [--size PIXELS] [--spp N]
"""

import argparse
import math
import os
import time

import numpy as np

import _trace_cpu

TILE = 10.0
REQUIREMENTS = dict(workflow="optical_surface", profile="constant", value_types=0, representations=0, mappings=0,
                    filters=0, wraps=0, quantities=0, models=1, domains=1, requires_footprint=False,
                    semantic_version=1, identity_sha256="0123456789abcdef" * 4)


def build(leaves, size, seed=3):
    rng = np.random.default_rng(seed)
    scene = _trace_cpu.EmbreeSceneManager()
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([0.15, 0.25, 0.06, 0.45, 1.5, 1.0, 0.05, 0.02], np.float32))
    soil = scene.add_material(14, 0, [], 0, "surface.lambertian")
    leaf = scene.add_material(14, 2, [], 0, "surface.lambertian")
    no_normals = np.zeros((0, 3), np.float32)
    ground = np.array([[0, 0, 0], [TILE, 0, 0], [0, TILE, 0], [TILE, TILE, 0]], np.float32)
    scene.add_instance(scene.add_mesh(ground, no_normals, np.array([[0, 1, 2], [1, 3, 2]], np.int32),
                                      material_id=soil))
    centres = np.column_stack([rng.uniform(0, TILE, leaves), rng.uniform(0, TILE, leaves),
                               rng.uniform(0.5, 4.0, leaves)])
    corners = rng.normal(size=(leaves, 3, 3))
    corners *= 0.04 / np.linalg.norm(corners, axis=2, keepdims=True)
    v = (centres[:, None, :] + corners).reshape(-1, 3).astype(np.float32)
    scene.add_instance(scene.add_mesh(v, no_normals, np.arange(3 * leaves, dtype=np.int32).reshape(-1, 3),
                                      material_id=leaf))
    zen = math.radians(35)
    scene.set_emitter(0, np.array([math.sin(zen), 0.0, math.cos(zen)]), 4)
    scene.set_sky(6)
    scene.set_repetitive(4, TILE, TILE)
    scene.set_sensor(0, size, size, TILE, TILE, np.array([1, 0, 0, TILE / 2, 0, 1, 0, TILE / 2, 0, 0, 1, 20.0,
                                                          0, 0, 0, 1]))
    scene.set_field_program_requirements(**REQUIREMENTS)
    scene.build()
    return scene


def best_of(repeat, fn):
    """Shortest of `repeat` runs, so one slow run does not set the figure."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def measure(scene, size, spp, rays, repeat):
    samples = size * size * spp
    full = samples / best_of(repeat, lambda: _trace_cpu.simulate_cpu(scene, spp=spp, max_depth=16))
    one = samples / best_of(repeat, lambda: _trace_cpu.simulate_cpu(scene, spp=spp, max_depth=1))
    origins, directions = rays
    raw = len(origins) / best_of(repeat, lambda: scene.trace_closest(origins, directions))
    return full, one, raw


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--leaves", type=int, default=100_000)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--spp", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    scene = build(args.leaves, args.size)
    os.environ.pop("ORVIK_MAX_DEPTH", None)
    # Raw rays like the camera's: straight down from above the canopy.
    rng = np.random.default_rng(1)
    n = args.size * args.size * args.spp
    origins = np.column_stack([rng.uniform(0, TILE, n), rng.uniform(0, TILE, n), np.full(n, 20.0)]).astype(np.float32)
    directions = np.tile(np.array([0, 0, -1], np.float32), (n, 1))

    cpus = sorted(os.sched_getaffinity(0))
    print(f"canopy: {scene.n_primitives()} triangles; image {args.size}x{args.size}, {args.spp} spp")
    print(f"{'threads':>8} {'samples/s':>12} {'depth-1 samples/s':>18} {'segments/s <=':>14} "
          f"{'raw rays/s':>12} {'segments/raw':>13}")
    try:
        for label, mask in ((len(cpus), cpus), (1, cpus[:1])):
            os.sched_setaffinity(0, mask)
            full, one, raw = measure(scene, args.size, args.spp, (origins, directions), args.repeat)
            print(f"{label:>8} {full:12.3e} {one:18.3e} {2 * one:14.3e} {raw:12.3e} {2 * one / raw:13.2f}")
    finally:
        os.sched_setaffinity(0, cpus)


if __name__ == "__main__":
    main()
