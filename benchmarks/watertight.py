"""What watertight triangle intersection costs on the CPU.

The modules build every Embree scene robust, so that a ray through an edge or
vertex that triangles share hits one of them. On a terrain of about 10^5
triangles, raw_traversal traces the rays of three workloads (nadir LiDAR
pulses onto random points, the diffuse bounce rays that leave their hits,
and shadow rays towards a sun at 30 degrees) on the robust scene and on the
same triangles built without the flag, in one run, on every CPU the process
may use and on one, and prints rays per second of both and their ratio:
the median rates of --rounds rounds (each one raw_traversal run of both
scenes) and the median [min-max] of the rounds' ratios. Then the module's
own rates on the same terrain (trace_closest and direct LiDAR pulses, every
CPU, best of --repeat): the module has no switch, so compare these with a
run on a build before the change.

usage: ./dev bench watertight [--rays N] [--rounds N] [--repeat K]
"""

import argparse

import numpy as np

import _trace_cpu
import baseline
from lidar_cpu import nadir_pulses, terrain_scene


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rays", type=int, default=500_000)
    baseline.add_rounds_argument(parser)
    parser.add_argument("--repeat", type=int, default=3, help="calls of each module figure, the fastest taken")
    args = parser.parse_args()

    scene = terrain_scene(224)
    origins, directions, times = nadir_pulses(args.rays)
    pulse_origins, pulse_directions = origins.reshape(-1, 3), directions.reshape(-1, 3)
    sun = np.array([0.5, 0.0, 0.8660254])
    shadow, bounce = baseline.after_hits(np.random.default_rng(3), scene, pulse_origins, pulse_directions, sun)
    batches = [("pulse", baseline.CLOSEST, baseline.rays(pulse_origins, pulse_directions)),
               ("bounce", baseline.CLOSEST, bounce), ("shadow", baseline.OCCLUDED, shadow)]
    threads = baseline.thread_counts()
    rounds = baseline.interleave(
        {"raw": lambda: baseline.batch_rates(scene, batches, threads, 1, non_robust=True)}, args.rounds)["raw"]
    print(f"terrain of {scene.total_triangles()} triangles; {args.rays} rays per batch; "
          f"{baseline.rounds_text(args.rounds)}")
    print("raw traversal, Mrays/s: robust / without the flag = ratio")
    for name, _, _ in batches:
        figures = []
        for t in threads:
            robust = np.array([r[(name, t)] for r in rounds])
            flagless = np.array([r[(name + ":non-robust", t)] for r in rounds])
            figures.append(f"{np.median(robust) / 1e6:6.2f} / {np.median(flagless) / 1e6:6.2f} = "
                           f"{baseline.spread(robust / flagless)} on {t} threads")
        print(f"  {name:7s}: {', '.join(figures)}")

    closest = len(pulse_origins) / baseline.best_seconds(
        lambda: scene.trace_closest(pulse_origins, pulse_directions), args.repeat)
    direct = len(times) / baseline.best_seconds(
        lambda: _trace_cpu.simulate_lidar_cpu(scene, origins, directions, times, len(times), direct_mode=True),
        args.repeat)
    print(f"module, every CPU: trace_closest {closest / 1e6:.2f} Mrays/s, direct LiDAR {direct / 1e6:.2f} Mpulses/s")


if __name__ == "__main__":
    main()
