"""Throughput of the Vulkan four-component imager and microwave wavefront
against raw ray queries.

Builds the CPU benchmarks' procedural canopy (about 10^5 leaf triangles over
a ground tile) in _trace_vk and _trace_cpu. Once with LP_NUM_THREADS=1 and
once with every CPU the process may use, each in a process of its own
(lavapipe reads the variable when the device opens), it prints:
- raw ray queries per second (the benchmark-only module _vulkan_raw_trace,
  one distance-only query per ray against the scene's top level);
- simulate_four_component pixel samples per second of _trace_vk (each
  sample is a camera query and a sun query), their ratio to the raw rate,
  and simulate_four_component_cpu's pixel samples per second beside;
- run_microwave_wavefront rays per second of _trace_vk, passive and active
  (ground and leaves mapped to two soil classes: one query per ray), and
  their ratios to the raw rate.
Each figure is the median of --rounds interleaved rounds (one call of each
a round) and each ratio the median [min-max] of the rounds' ratios.
Figures are reported, never asserted.

usage: ./dev bench vulkan_fourcomp_microwave [--leaves N] [--size N] [--samples N] [--rays N] [--rounds N]
"""

import argparse
import os
import subprocess
import sys

import numpy as np

import baseline
from vulkan import report_ratio
from vulkan_trace_closest import TILE, raw_timer

NODES = 9  # response-table nodes


def microwave_arguments(origins, directions, active):
    """Two soil classes (ground, leaves) with flat rows; no crowns or trunks."""
    row = np.array([250.0, 240.0, 0.1, 0.2], np.float32)
    z = lambda k: np.zeros(k, np.float32)  # noqa: E731
    return dict(active_mode=active, max_depth=1, air_temperature=260.0, atmosphere_tau=0.05, soil_count=2,
                vegetation_count=0, trunk_count=0, response_table_size=NODES,
                origins=np.column_stack([origins, np.zeros(len(origins))]).astype(np.float32),
                directions=np.column_stack([directions, np.zeros(len(directions))]).astype(np.float32),
                material_map=np.array([0, 1], np.int32), passive_soil_table=np.tile(row, 2 * NODES),
                active_soil_table=np.tile(row / 1000, 2 * NODES), smooth_soil_table=z(4 * NODES),
                vegetation_parameters=z(0), trunk_parameters=z(0), trunk_response_table=z(0),
                trunk_dihedral_scattering=z(0), dihedral_ground_table=z(4 * NODES),
                lut_info=np.zeros(0, np.uint32), mueller_lut=z(0), cosine_cdf=z(0), azimuth_cdf=z(0))


def child(threads, leaves, size, samples, n, rounds):
    import _trace_cpu
    import _trace_vk
    from scenes import leaf_canopy

    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:threads])
    rng = np.random.default_rng(7)
    targets = np.column_stack([rng.uniform(0, TILE, (n, 2)), rng.uniform(0, 4.0, n)])
    directions = np.column_stack([rng.uniform(-0.3, 0.3, (n, 2)), -np.ones(n)])
    directions = (directions / np.linalg.norm(directions, axis=1, keepdims=True)).astype(np.float32)
    origins = (targets - 20 * directions).astype(np.float32)

    vk_scene = leaf_canopy(_trace_vk, leaves, tile=TILE, size=size)
    cpu_scene = leaf_canopy(_trace_cpu, leaves, tile=TILE, size=size)
    raw, _ = raw_timer(vk_scene, origins, directions)
    pixel_samples = size * size * samples
    vk_scene.simulate_four_component(num_samples=1, terrain_instance_id=0)  # pipeline made outside the timing
    timers = {"four_component": baseline.timed_rate(pixel_samples, lambda: vk_scene.simulate_four_component(
                  num_samples=samples, terrain_instance_id=0)),
              "raw": raw,
              "cpu": baseline.timed_rate(pixel_samples, lambda: _trace_cpu.simulate_four_component_cpu(
                  cpu_scene, num_samples=samples, terrain_instance_id=0))}
    for active in (False, True):
        arguments = microwave_arguments(origins, directions, active)
        vk_scene.run_microwave_wavefront(**dict(arguments, origins=arguments["origins"][:64],
                                                directions=arguments["directions"][:64]))
        timers[active] = baseline.timed_rate(n, lambda a=arguments: vk_scene.run_microwave_wavefront(**a))
    rates = baseline.interleave(timers, rounds)
    report_ratio("four_component", threads, rates["four_component"], "pixel samples", raw=rates["raw"],
                 cpu=rates["cpu"])
    report_ratio("microwave passive", threads, rates[False], "rays", raw=rates["raw"])
    report_ratio("microwave active", threads, rates[True], "rays", raw=rates["raw"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--leaves", type=int, default=100_000)
    parser.add_argument("--size", type=int, default=128)
    parser.add_argument("--samples", type=int, default=16)
    parser.add_argument("--rays", type=int, default=100_000)
    baseline.add_rounds_argument(parser)
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.leaves, args.size, args.samples, args.rays, args.rounds)
        return

    print(f"canopy of {args.leaves} leaves over a {TILE:g} m tile; four-component {args.size} x {args.size} "
          f"pixels x {args.samples} samples; {args.rays} oblique microwave rays; {args.rounds} interleaved rounds",
          flush=True)
    many, one = baseline.thread_counts()
    for threads in (one, many):
        env = dict(os.environ, LP_NUM_THREADS=str(threads))
        subprocess.run([sys.executable, __file__, "--child", str(threads), "--leaves", str(args.leaves),
                        "--size", str(args.size), "--samples", str(args.samples), "--rays", str(args.rays),
                        "--rounds", str(args.rounds)], env=env, check=True)


if __name__ == "__main__":
    main()
