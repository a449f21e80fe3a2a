"""Throughput of EmbreeSceneManager.trace_closest.

Traces a batch of rays against a terrain of about 10^5 triangles, first on
every hardware thread the process may use, then restricted to one CPU (the
batch query takes its thread count from the process's CPU affinity), and
prints rays per second for each. The same batch on a scene that every ray
misses (one square far from them; an empty scene is refused at its build)
shows the fixed cost per ray (array conversion, result allocation) that no
thread count removes.

usage: ./dev bench trace_closest [--rays N] [--repeat K]
"""

import argparse
import os
import time

import numpy as np

import _trace_cpu
from scenes import add_mesh, new_scene, quad, terrain


def rays_per_second(scene, origins, directions, repeat):
    """Best of `repeat` runs, so that one slow run does not set the figure."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        scene.trace_closest(origins, directions)
        best = min(best, time.perf_counter() - start)
    return len(origins) / best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rays", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    scene = new_scene(_trace_cpu)
    add_mesh(scene, terrain(224))
    scene.build()

    # Oblique rays from above onto random points of the terrain (fixed seed).
    rng = np.random.default_rng(7)
    targets = np.column_stack([rng.uniform(0, 100, (args.rays, 2)), np.zeros(args.rays)])
    directions = np.column_stack([rng.uniform(-0.3, 0.3, (args.rays, 2)), -np.ones(args.rays)])
    origins = (targets - 20 * directions).astype(np.float32)
    directions = directions.astype(np.float32)

    empty = new_scene(_trace_cpu)
    add_mesh(empty, quad(1000, 1000, 1001, 1001, -1000))
    empty.build()

    cpus = os.sched_getaffinity(0)
    print(f"scene: {scene.total_triangles()} triangles; batch: {args.rays} rays; best of {args.repeat}")
    figures = {}
    for label, affinity in ((f"{len(cpus):2d} threads", cpus), (" 1 thread ", {min(cpus)})):
        try:
            os.sched_setaffinity(0, affinity)
            figures[label] = (rays_per_second(scene, origins, directions, args.repeat),
                              rays_per_second(empty, origins, directions, args.repeat))
        finally:
            os.sched_setaffinity(0, cpus)
    one = figures[" 1 thread "][0]
    for label, (terrain_rate, empty_rate) in sorted(figures.items(), key=lambda item: item[1][0]):
        print(f"  {label}: {terrain_rate / 1e6:6.2f} Mrays/s (x{terrain_rate / one:.1f}); "
              f"missing every ray {empty_rate / 1e6:6.2f} Mrays/s")


if __name__ == "__main__":
    main()
