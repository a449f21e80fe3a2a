"""Throughput of the Vulkan energy-balance transport against raw ray queries.

Builds the procedural canopy of the CPU benchmarks (leaf triangles over a
ground tile, repeated) in _trace_vk and _trace_cpu. Once with
LP_NUM_THREADS=1 and once with every CPU the process may use, each in a
process of its own (lavapipe reads the variable when the device opens), it
prints:
- raw ray queries per second (the benchmark-only module _vulkan_raw_trace,
  one distance-only query per ray against the scene's top level) of rays
  leaving the primitives' centroids in cosine-weighted directions about
  their normals, the rays the transport starts from;
- run_energy_balance_gpu longwave: primitive samples per second and ray
  queries per second, with their ratio to the raw rate of the same queries.
  A sample starts one path per face (two-sided); a path that meets a tile
  wall before a surface wraps into the tile and queries again, up to the
  scene's repetitions, unless it has left the scene's heights. Those
  queries are counted on the benchmark's rays (longwave_queries, with the
  hits of trace_closest) and traced by the raw module in the same mix;
- run_energy_balance_multiband_gpu shortwave (2 bands, max_depth 8):
  primitive samples per second, with run_energy_balance_multiband_cpu's
  beside (all threads of the process); the two queries per sample that
  start its paths against the raw rate (a lower bound, the old figure) and
  the ray queries it really makes (its bounces, the sun's visibility rays
  and their wraps), counted by the program's counting variant in one more
  call, against the raw rate of the hemisphere rays (the
  target is 0.5).
Each figure is the median of --rounds interleaved rounds (one call of each
a round) and each ratio the median [min-max] of the rounds' ratios.
Figures are reported, never asserted.

usage: ./dev bench vulkan_energy_balance [--leaves N] [--samples S] [--rounds N]
"""

import argparse
import os
import subprocess
import sys

import numpy as np

import baseline
from vulkan import report_ratio
from vulkan_leaf_rrt import counted_queries, load
from vulkan_trace_closest import TILE, raw_timer

TILES = 4  # repetitions of the tile
RAY_START = np.float32(1e-4)  # the programs' query start and step past a wall, m
RAY_STEP_OFF = np.float32(2e-4)


def hemisphere_rays(scene, n, seed=11):
    """n rays from the centroids of the scene's primitives, cosine-weighted
    about each primitive's normal."""
    geometry = scene.primitive_geometry()
    centroids = np.asarray(geometry["vertices"], np.float64).mean(axis=1)
    normals = np.asarray(geometry["normals"], np.float64).reshape(-1, 3)
    rng = np.random.default_rng(seed)
    pick = rng.integers(0, len(normals), n)
    nrm = normals[pick]
    helper = np.where(np.abs(nrm[:, :1]) > 0.9, [[0.0, 1.0, 0.0]], [[1.0, 0.0, 0.0]])
    t = np.cross(helper, nrm)
    t /= np.linalg.norm(t, axis=1, keepdims=True)
    b = np.cross(nrm, t)
    phi = rng.uniform(0, 2 * np.pi, n)[:, None]
    r = np.sqrt(rng.uniform(0, 1, n))[:, None]
    d = r * np.cos(phi) * t + r * np.sin(phi) * b + np.sqrt(np.maximum(0.0, 1 - r * r)) * nrm
    origins = centroids[pick] + 1e-4 * nrm
    return origins.astype(np.float32), d.astype(np.float32)


def wall_ahead(o, d, tile):
    """Distance to the nearest tile wall ahead of each ray (1e16 for none) and its axis (-1 for none)."""
    best = np.full(len(o), 1e16, np.float32)
    axis = np.full(len(o), -1)
    with np.errstate(divide="ignore", invalid="ignore"):
        for a in (0, 1):
            along = np.abs(d[:, a]) > 1e-8
            for wall in (0.0, tile):
                t = (np.float32(wall) - o[:, a]) / d[:, a]
                closer = along & (t > RAY_START) & (t < best)
                best = np.where(closer, t, best)
                axis = np.where(closer, a, axis)
    return best, axis


def longwave_queries(scene, origins, directions, tile, repetitions, heights):
    """Origins and directions of every query the longwave transport makes on
    paths that start along the given rays: each ray, then, while a tile wall
    comes before the closest hit (or there is none), its continuation from
    the opposite wall, up to `repetitions` wraps; a ray above the heights
    (bottom, top) going up or below them going down has escaped."""
    batches = [(origins, directions)]
    o, d = origins, directions
    for _ in range(repetitions):
        r = scene.trace_closest(o, d)
        wall, axis = wall_ahead(o, d, tile)
        escaped = ((o[:, 2] > heights[1]) & (d[:, 2] >= 0)) | ((o[:, 2] < heights[0]) & (d[:, 2] <= 0))
        wrap = (axis >= 0) & ~escaped & (~r["hit"].astype(bool) | (r["t"] > wall))
        o, d, axis = o[wrap] + d[wrap] * wall[wrap, None], d[wrap], axis[wrap]
        rows = np.arange(len(o))
        o[rows, axis] -= np.sign(d[rows, axis]) * np.float32(tile)
        o = (o + d * RAY_STEP_OFF).astype(np.float32)
        if not len(o):
            break
        batches.append((o, d))
    return np.concatenate([b[0] for b in batches]), np.concatenate([b[1] for b in batches])


def child(threads, leaves, samples, rounds):
    import _trace_cpu
    import _trace_vk
    from scenes import leaf_canopy

    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:threads])
    scenes = {}
    for module in (_trace_vk, _trace_cpu):
        scene = leaf_canopy(module, leaves, tile=TILE, tiles=TILES, build=False)
        scene.set_thermal_mode(False, [550.0, 650.0])
        scene.build()
        scene.set_primitive_temperatures(np.full(scene.n_primitives(), 300.0, np.float32))
        scenes[module] = scene
    vk_scene, cpu_scene = scenes[_trace_vk], scenes[_trace_cpu]
    n = vk_scene.n_primitives()
    origins, directions = hemisphere_rays(vk_scene, 100_000)
    raw, _ = raw_timer(vk_scene, origins, directions)
    z = np.asarray(vk_scene.primitive_geometry()["vertices"])[..., 2]
    lw_origins, lw_directions = longwave_queries(vk_scene, origins, directions, TILE, TILES, (z.min(), z.max()))
    lw_raw, _ = raw_timer(vk_scene, lw_origins, lw_directions)
    per_path = len(lw_origins) / len(origins)

    def longwave(s):
        return vk_scene.run_energy_balance_gpu(1, s, 0.0, 0.0, 300.0, 0.0, 0.0, 1.0, True)

    shortwave = dict(sun_irradiance=np.array([800, 400], np.float32),
                     sky_diffuse_radiance=np.array([50, 25], np.float32), sun_dir_x=0.4, sun_dir_y=0.2,
                     sun_dir_z=0.894, two_sided=True, max_depth=8)
    longwave(1)  # pipelines made outside the timing
    vk_scene.run_energy_balance_multiband_gpu(2, 1, **shortwave)
    queries = counted_queries(vk_scene, lambda: vk_scene.run_energy_balance_multiband_gpu(2, samples, **shortwave))
    per_sample = queries / (n * samples)
    cpu_args = {k: (list(v) if isinstance(v, np.ndarray) else v) for k, v in shortwave.items()}
    rates = baseline.interleave({
        "longwave": baseline.timed_rate(n * samples, lambda: longwave(samples)),
        "longwave raw": lw_raw,
        "multiband": baseline.timed_rate(
            n * samples, lambda: vk_scene.run_energy_balance_multiband_gpu(2, samples, **shortwave)),
        "raw": raw,
        "cpu": baseline.timed_rate(n * samples, lambda: _trace_cpu.run_energy_balance_multiband_cpu(
            cpu_scene, 2, n_samples=samples, **cpu_args))}, rounds)
    lw, sw = np.asarray(rates["longwave"]), np.asarray(rates["multiband"])
    print(f"  {threads:2d} thread(s), load average {load()}: longwave {np.median(lw):.3e} primitive samples/s, "
          f"{per_path:.2f} queries per path; multiband shortwave counted {per_sample:.2f} queries per sample "
          f"(old count, 2 per sample: / raw {baseline.spread(2 * sw / rates['raw'], '{:.4f}')})", flush=True)
    report_ratio("energy balance longwave", threads, 2 * per_path * lw, "ray queries", raw=rates["longwave raw"])
    report_ratio("energy balance multiband", threads, sw, "primitive samples", cpu=rates["cpu"])
    report_ratio("energy balance multiband queries", threads, per_sample * sw, "ray queries (counted)",
                 raw=rates["raw"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--leaves", type=int, default=5_000)
    parser.add_argument("--samples", type=int, default=16)
    baseline.add_rounds_argument(parser)
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.leaves, args.samples, args.rounds)
        return

    print(f"canopy of {args.leaves} leaves over a {TILE:g} m tile; {args.samples} samples per primitive; "
          f"{args.rounds} interleaved rounds", flush=True)
    many, one = baseline.thread_counts()
    for threads in (one, many):
        env = dict(os.environ, LP_NUM_THREADS=str(threads))
        subprocess.run([sys.executable, __file__, "--child", str(threads), "--leaves", str(args.leaves),
                        "--samples", str(args.samples), "--rounds", str(args.rounds)], env=env, check=True)


if __name__ == "__main__":
    main()
