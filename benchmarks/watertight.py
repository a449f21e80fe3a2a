"""What watertight triangle intersection costs on the CPU.

The modules build every Embree scene robust, so that a ray through an edge or
vertex that triangles share hits one of them. On a terrain of about 10^5
triangles, raw_traversal traces the rays of three workloads (nadir LiDAR
pulses onto random points, the diffuse bounce rays that leave their hits,
and shadow rays towards a sun at 30 degrees) on the robust scene and on the
same triangles built without the flag, in one run, on every CPU the process
may use and on one, and prints rays per second of both and their ratio.
Then the module's own rates on the same terrain (trace_closest and direct
LiDAR pulses, every CPU): the module has no switch, so compare these with a
run on a build before the change.

usage: ./dev bench watertight [--rays N] [--repeat K]
"""

import argparse

import numpy as np

import _trace_cpu
import baseline
from lidar_cpu import nadir_pulses, terrain_scene


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rays", type=int, default=500_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    scene = terrain_scene(224)
    origins, directions, times = nadir_pulses(args.rays)
    pulse_origins, pulse_directions = origins.reshape(-1, 3), directions.reshape(-1, 3)
    sun = np.array([0.5, 0.0, 0.8660254])
    shadow, bounce = baseline.after_hits(np.random.default_rng(3), scene, pulse_origins, pulse_directions, sun)
    batches = [("pulse", baseline.CLOSEST, baseline.rays(pulse_origins, pulse_directions)),
               ("bounce", baseline.CLOSEST, bounce), ("shadow", baseline.OCCLUDED, shadow)]
    threads = baseline.thread_counts()
    rates = baseline.batch_rates(scene, batches, threads, args.repeat, non_robust=True)
    print(f"terrain of {scene.total_triangles()} triangles; {args.rays} rays per batch; best of {args.repeat}")
    print("raw traversal, Mrays/s: robust / without the flag = ratio")
    for name, _, _ in batches:
        figures = ", ".join(f"{rates[(name, t)] / 1e6:6.2f} / {rates[(name + ':non-robust', t)] / 1e6:6.2f} = "
                            f"{rates[(name, t)] / rates[(name + ':non-robust', t)]:.3f} on {t} threads"
                            for t in threads)
        print(f"  {name:7s}: {figures}")

    closest = len(pulse_origins) / baseline.best_seconds(
        lambda: scene.trace_closest(pulse_origins, pulse_directions), args.repeat)
    direct = len(times) / baseline.best_seconds(
        lambda: _trace_cpu.simulate_lidar_cpu(scene, origins, directions, times, len(times), direct_mode=True),
        args.repeat)
    print(f"module, every CPU: trace_closest {closest / 1e6:.2f} Mrays/s, direct LiDAR {direct / 1e6:.2f} Mpulses/s")


if __name__ == "__main__":
    main()
