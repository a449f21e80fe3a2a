"""Throughput of VulkanSceneManager.simulate_flux and
simulate_forward_radiation on the leaf canopy.

Builds the procedural canopy of the CPU benchmarks (leaf triangles over a
ground tile under sun and sky) in _trace_vk and _trace_cpu and prints, in
one run:
- photons per second of _trace_vk's flux map and radiation field at full
  depth (16), and of _trace_cpu's simulate_flux_cpu beside them;
- at depth 1 every invocation (one photon in one band) makes exactly one
  ray query: the rate of those queries;
- raw ray queries per second of the benchmark-only module _vulkan_raw_trace
  for a batch of emission rays (from above the tile along the sun) against
  the scene's own top level, and the program's depth-1 rate over it; at
  depth 16 the one query per photon and band that starts each path over it,
  a lower bound (the bounces are not counted).
Pipelines are created before the timing. Each figure is the median of
--rounds interleaved rounds (one call of each a round) and each ratio the
median [min-max] of the rounds' ratios. Figures are reported, never asserted.

usage: ./dev bench vulkan_photons [--leaves N] [--photons N] [--rounds N]
"""

import argparse

import numpy as np

import baseline
from vulkan import report_ratio
from vulkan_trace_closest import raw_timer

TILE = 10.0
BANDS = 2
GRID = 16
HEIGHTS = np.array([0.0, 1.5, 3.0, 4.5], np.float32)
PLANE = 4.5


def main():
    import _trace_cpu
    import _trace_vk
    from scenes import leaf_canopy, sun_direction

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--leaves", type=int, default=10_000)
    parser.add_argument("--photons", type=int, default=100_000)
    baseline.add_rounds_argument(parser)
    args = parser.parse_args()

    # Photons start over the leaves (heights 0.5 to 4 m), as emission rays do.
    vk = leaf_canopy(_trace_vk, args.leaves, build=False)
    cpu = leaf_canopy(_trace_cpu, args.leaves, build=False)
    for scene in (vk, cpu):
        scene.set_measurement_plane(PLANE)
        scene.build()
    n = args.photons
    print(f"canopy of {args.leaves} leaves over a {TILE:g} m tile, {n} photons, {BANDS} bands, "
          f"{GRID} x {GRID} columns, {args.rounds} interleaved rounds", flush=True)
    vk.simulate_flux(GRID, GRID, 64, BANDS)  # pipeline made outside the timing
    rng = np.random.default_rng(7)
    count = 256 * 256
    sun = sun_direction(35.0).astype(np.float32)
    # Emission rays: from where photons start (0.1 over the plane), down along the sun.
    origins = np.column_stack([rng.uniform(0, TILE, (count, 2)), np.full(count, PLANE + 0.1)]).astype(np.float32)
    directions = np.tile(-sun, (count, 1))
    raw, hits = raw_timer(vk, origins, directions)
    timers = {"raw": raw}
    for depth in (16, 1):
        timers.update({
            ("flux", depth): baseline.timed_rate(n, lambda d=depth: vk.simulate_flux(GRID, GRID, n, BANDS,
                                                                                    max_depth=d)),
            ("field", depth): baseline.timed_rate(n, lambda d=depth: vk.simulate_forward_radiation(
                GRID, GRID, HEIGHTS, n, BANDS, max_depth=d, per_leaf=True)),
            ("cpu", depth): baseline.timed_rate(n, lambda d=depth: _trace_cpu.simulate_flux_cpu(
                cpu, GRID, GRID, n, BANDS, max_depth=d))})
    rates = baseline.interleave(timers, args.rounds)
    threads = baseline.thread_counts()[0]
    for depth in (16, 1):
        report_ratio(f"flux depth {depth}", threads, rates[("flux", depth)], "photons", cpu=rates[("cpu", depth)])
        report_ratio(f"radiation field depth {depth}", threads, rates[("field", depth)], "photons")
    # Each photon and band makes one query at depth 1, and starts its path with one at depth 16.
    print(f"  raw emission ray queries: {hits} hits of {count}")
    queries = {depth: BANDS * np.asarray(rates[("flux", depth)]) for depth in (16, 1)}
    report_ratio("flux depth 1 queries", threads, queries[1], "ray queries", raw=rates["raw"])
    report_ratio("flux depth 16 queries", threads, queries[16], "ray queries, 1 per photon and band "
                 "(lower bound)", raw=rates["raw"])


if __name__ == "__main__":
    main()
