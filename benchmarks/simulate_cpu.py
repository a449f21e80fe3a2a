"""Throughput of simulate_cpu against raw Embree traversal.

Builds a procedural canopy of about 10^5 leaf triangles over a ground plane
and reports, on every hardware thread the process may use and on one CPU:
- samples per second of simulate_cpu (paths of up to 16 bounces);
- path segments per second at max_depth 1, where a sample is one camera ray
  plus at most one shadow ray towards the sun, so 2 per sample is an upper
  bound of the segments traced (the kernel keeps no count);
- raw traversal of the same camera and shadow rays on the same triangles
  (raw_traversal: plain rtcIntersect1 / rtcOccluded1);
and the ratio of the two and the thread-scaling efficiency of each, and of
simulate_cpu on 1, 2, 4, ... threads.

usage: ./dev bench simulate_cpu [--leaves N] [--size PIXELS] [--spp N]
"""

import argparse
import os
import time

import numpy as np

import _trace_cpu
import baseline
from scenes import leaf_canopy, sun_direction

TILE = 10.0
SUN_ZENITH_DEG = 35.0


def best_of(repeat, fn):
    """Shortest of `repeat` runs, so one slow run does not set the figure."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--leaves", type=int, default=100_000)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--spp", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    scene = leaf_canopy(_trace_cpu, args.leaves, tile=TILE, sun_zenith_deg=SUN_ZENITH_DEG, size=args.size)
    os.environ.pop("ORVIK_MAX_DEPTH", None)
    samples = args.size * args.size * args.spp
    print(f"canopy: {scene.n_primitives()} triangles; image {args.size}x{args.size}, {args.spp} spp")

    full, segments = {}, {}
    for threads in baseline.scaling_counts():
        full[threads] = samples / baseline.with_threads(threads, lambda: best_of(
            args.repeat, lambda: _trace_cpu.simulate_cpu(scene, spp=args.spp, max_depth=16)))
    for threads in baseline.thread_counts():
        segments[threads] = 2 * samples / baseline.with_threads(threads, lambda: best_of(
            args.repeat, lambda: _trace_cpu.simulate_cpu(scene, spp=args.spp, max_depth=1)))
    many, one = baseline.thread_counts()
    print(f"samples/s at max_depth 16: {full[many]:.3e} on {many} threads, {full[one]:.3e} on 1")
    baseline.report_scaling("samples/s at max_depth 16", full)

    # The camera's rays: straight down from 20 m over the tile, then the
    # sun's shadow rays from their hits.
    rng = np.random.default_rng(1)
    origins, directions = baseline.down_rays(rng, samples, (0, 0), (TILE, TILE), 20.0)
    shadow, _ = baseline.after_hits(rng, scene, origins, directions, sun_direction(SUN_ZENITH_DEG))
    raw = baseline.measure(scene, [("camera", baseline.CLOSEST, baseline.rays(origins, directions)),
                                   ("shadow", baseline.OCCLUDED, shadow)])
    baseline.report("simulate_cpu at max_depth 1", segments, raw, "estimate: 2 per sample, an upper bound")


if __name__ == "__main__":
    main()
