"""Throughput of VulkanSceneManager.trace_closest against raw ray queries.

Builds the CPU benchmarks' procedural canopy (about 10^5 leaf triangles over
a ground tile) in _trace_vk and _trace_cpu and traces one batch of oblique
rays from above. Once with LP_NUM_THREADS=1 and once with every CPU the
process may use, each in a process of its own (lavapipe reads the variable
when the device opens, and the process keeps to that many CPUs, which the
CPU module's batch query follows), it prints:
- raw ray queries per second: the benchmark-only module _vulkan_raw_trace
  makes one query per ray that writes only the distance, against the
  scene's own top level;
- trace_closest rays per second of _trace_vk (ray upload, query, readback,
  hit expansion and the result arrays);
- the ratio of the two, and the ratio to _trace_cpu's trace_closest rays
  per second: median rates and median [min-max] of each round's ratios
  over --rounds interleaved rounds (one call of each a round).
Figures are reported, never asserted.

usage: ./dev bench vulkan_trace_closest [--leaves N] [--rays N] [--rounds N]
"""

import argparse
import os
import subprocess
import sys

import numpy as np

import baseline
from vulkan import report_ratio

TILE = 10.0


def raw_timer(scene, origins, directions):
    """A timer for baseline.interleave: raw ray queries per second of one
    submission of the rays (the raw module's pipeline is made outside the
    timing). Calls it once first, untimed, and returns (timer, hits)."""
    raw = raw_module()
    _, hits = raw.rate(scene, origins, directions, 1)
    return (lambda: raw.rate(scene, origins, directions, 1)[0]), hits


def raw_module():
    """The benchmark-only module of raw ray queries, built beside the benchmarks."""
    directory = baseline.executable().parent
    sys.path.insert(0, str(directory))
    try:
        import _vulkan_raw_trace
    except ModuleNotFoundError:
        raise SystemExit(f"_vulkan_raw_trace is missing from {directory}: run ./dev build")
    return _vulkan_raw_trace


def child(threads, leaves, n, rounds):
    import _trace_cpu
    import _trace_vk
    from scenes import leaf_canopy

    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:threads])
    rng = np.random.default_rng(7)
    targets = np.column_stack([rng.uniform(0, TILE, (n, 2)), rng.uniform(0, 4.0, n)])
    directions = np.column_stack([rng.uniform(-0.3, 0.3, (n, 2)), -np.ones(n)]).astype(np.float32)
    origins = (targets - 20 * directions).astype(np.float32)

    vk_scene = leaf_canopy(_trace_vk, leaves, tile=TILE)
    cpu_scene = leaf_canopy(_trace_cpu, leaves, tile=TILE)
    vk_scene.trace_closest(origins[:1024], directions[:1024])  # pipeline and buffers made outside the timing
    raw, raw_hits = raw_timer(vk_scene, origins, directions)
    rates = baseline.interleave({"vulkan": baseline.timed_rate(n, lambda: vk_scene.trace_closest(origins, directions)),
                                 "raw": raw,
                                 "cpu": baseline.timed_rate(n, lambda: cpu_scene.trace_closest(origins, directions))},
                                rounds)
    hits = int(vk_scene.trace_closest(origins, directions)["hit"].sum())
    print(f"  {threads:2d} thread(s): hits {hits} (raw {raw_hits})")
    report_ratio("trace_closest", threads, rates["vulkan"], "rays", raw=rates["raw"], cpu=rates["cpu"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--leaves", type=int, default=100_000)
    parser.add_argument("--rays", type=int, default=100_000)
    baseline.add_rounds_argument(parser)
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.leaves, args.rays, args.rounds)
        return

    print(f"canopy of {args.leaves} leaves over a {TILE:g} m tile; {args.rays} oblique rays; "
          f"{args.rounds} interleaved rounds", flush=True)
    many, one = baseline.thread_counts()
    for threads in (one, many):
        env = dict(os.environ, LP_NUM_THREADS=str(threads))
        subprocess.run([sys.executable, __file__, "--child", str(threads), "--leaves", str(args.leaves),
                        "--rays", str(args.rays), "--rounds", str(args.rounds)], env=env, check=True)


if __name__ == "__main__":
    main()
