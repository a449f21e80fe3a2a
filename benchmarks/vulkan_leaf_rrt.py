"""Throughput of run_turbid_leaf_rrt_gpu against raw ray queries.

Leaf samples at random points inside a 10 x 10 x 2 m box of spherical-leaf
vegetation over a Lambertian ground (the scene of the leaf_transfer
benchmark), built in _trace_vk and _trace_cpu. Once with LP_NUM_THREADS=1
and once with every CPU the process may use, each in a process of its own
(lavapipe reads the variable when the device opens), it prints:
- raw ray queries per second (the benchmark-only module _vulkan_raw_trace,
  one distance-only query per ray against the top level) of rays leaving
  the samples in cosine-weighted directions about their normals;
- run_turbid_leaf_rrt_gpu: sample rays per second (rays_per_sample x 2
  faces x bands per sample), their ratio to the raw rate (a lower bound:
  the figure the benchmark printed before it counted), and
  run_turbid_leaf_rrt_cpu's rate beside (same arguments, all threads the
  process may use);
- the ray queries the program really makes, counted by its counting
  variant in one more call (each sample ray, each step of a medium walk
  that queries, each sun query): per sample ray, and the program's query
  rate against the raw rate (the target is 0.3);
- the first call's time beside a later one's: the pipeline's creation,
  a compile unless the pipeline cache or Mesa's shader cache already holds
  the program (run with MESA_SHADER_CACHE_DISABLE=true and no pipeline
  cache file for the cold figure).
Each rate is the median of --rounds interleaved rounds (one call of each a
round) and each ratio the median [min-max] of the rounds' ratios. Figures
are reported, never asserted.

usage: ./dev bench vulkan_leaf_rrt [--samples N] [--rays R] [--bands B] [--rounds N]
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

import baseline
from leaf_transfer_requests import canopy_samples, vegetation_scene
from vulkan import report_ratio
from vulkan_trace_closest import raw_timer


def cosine_rays(positions, normals, rays, seed=3):
    rng = np.random.default_rng(seed)
    nrm = np.repeat(normals.astype(np.float64), rays, axis=0)
    helper = np.where(np.abs(nrm[:, :1]) > 0.9, [[0.0, 1.0, 0.0]], [[1.0, 0.0, 0.0]])
    t = np.cross(helper, nrm)
    t /= np.linalg.norm(t, axis=1, keepdims=True)
    b = np.cross(nrm, t)
    phi = rng.uniform(0, 2 * np.pi, len(nrm))[:, None]
    r = np.sqrt(rng.uniform(0, 1, len(nrm)))[:, None]
    d = r * np.cos(phi) * t + r * np.sin(phi) * b + np.sqrt(np.maximum(0.0, 1 - r * r)) * nrm
    origins = np.repeat(positions.astype(np.float64), rays, axis=0) + 2e-4 * d
    return origins.astype(np.float32), d.astype(np.float32)


def load():
    return ", ".join(f"{x:.1f}" for x in os.getloadavg())


def counted_queries(scene, call):
    """The ray queries one call makes, run on the programs' counting variants."""
    scene._count_ray_queries(True)
    try:
        call()
        return scene._counted_ray_queries()
    finally:
        scene._count_ray_queries(False)


def child(threads, n, rays, bands, rounds):
    import _trace_cpu
    import _trace_vk

    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:threads])
    vk_scene, instance = vegetation_scene(_trace_vk, bands)
    cpu_scene, _ = vegetation_scene(_trace_cpu, bands)
    arguments = canopy_samples(n, instance, bands, rays)
    positions, normals = arguments["positions"], arguments["normals"]
    small = dict(arguments, positions=positions[:1], normals=normals[:1], medium_ids=arguments["medium_ids"][:1],
                 instance_ids=arguments["instance_ids"][:1], active_medium_offsets=np.arange(2, dtype=np.int32),
                 active_medium_ids=arguments["active_medium_ids"][:1],
                 active_instance_ids=arguments["active_instance_ids"][:1], rays_per_sample=1)
    start = time.perf_counter()
    vk_scene.run_turbid_leaf_rrt_gpu(**small)
    first = time.perf_counter() - start
    start = time.perf_counter()
    vk_scene.run_turbid_leaf_rrt_gpu(**small)
    again = time.perf_counter() - start
    origins, directions = cosine_rays(positions, normals, min(rays, 64))
    raw, _ = raw_timer(vk_scene, origins, directions)
    sample_rays = n * rays * 2 * bands
    queries = counted_queries(vk_scene, lambda: vk_scene.run_turbid_leaf_rrt_gpu(**arguments))
    per_ray = queries / sample_rays
    rates = baseline.interleave({
        "gpu": baseline.timed_rate(sample_rays, lambda: vk_scene.run_turbid_leaf_rrt_gpu(**arguments)),
        "raw": raw,
        "cpu": baseline.timed_rate(sample_rays, lambda: _trace_cpu.run_turbid_leaf_rrt_cpu(cpu_scene, **arguments))},
        rounds)
    print(f"  {threads:2d} thread(s), load average {load()}: first call {first:.2f} s (a later one {again:.3f} s); "
          f"counted {per_ray:.2f} queries per sample ray", flush=True)
    gpu = np.asarray(rates["gpu"])
    report_ratio("leaf rrt sample rays", threads, gpu, "sample rays (old count)", raw=rates["raw"], cpu=rates["cpu"])
    report_ratio("leaf rrt queries", threads, per_ray * gpu, "ray queries (counted)", raw=rates["raw"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=2000)
    parser.add_argument("--rays", type=int, default=16)
    parser.add_argument("--bands", type=int, default=2)
    baseline.add_rounds_argument(parser)
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.samples, args.rays, args.bands, args.rounds)
        return

    print(f"{args.samples} leaf samples in a vegetation box, {args.rays} rays per sample, face and band, "
          f"{args.bands} bands; {args.rounds} interleaved rounds", flush=True)
    many, one = baseline.thread_counts()
    for threads in (one, many):
        env = dict(os.environ, LP_NUM_THREADS=str(threads))
        subprocess.run([sys.executable, __file__, "--child", str(threads), "--samples", str(args.samples),
                        "--rays", str(args.rays), "--bands", str(args.bands), "--rounds", str(args.rounds)],
                       env=env, check=True)


if __name__ == "__main__":
    main()
