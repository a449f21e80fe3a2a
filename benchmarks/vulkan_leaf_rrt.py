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
  faces x bands per sample), their ratio to the raw rate, and
  run_turbid_leaf_rrt_cpu's rate beside (same arguments, all threads the
  process may use);
- the first call's time beside a later one's: the pipeline's creation,
  a compile unless the pipeline cache or Mesa's shader cache already holds
  the program (run with MESA_SHADER_CACHE_DISABLE=true and no pipeline
  cache file for the cold figure).
Figures are reported, never asserted.

usage: ./dev bench vulkan_leaf_rrt [--samples N] [--rays R] [--bands B] [--repeat K]
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

import baseline
from scenes import add_mesh, box, new_scene, quad, requirements, sun_direction
from vulkan_trace_closest import best_rate, raw_module


def vegetation_scene(module, bands):
    scene = new_scene(module)
    scene.set_num_bands(bands)
    scene.upload_spectral_params(np.array([0.4] * bands + [0.4] * bands + [0.5] * bands + [0.2] * bands,
                                          np.float32))
    scene.add_material(14, 3 * bands, [], 0, "surface.lambertian")
    scene.add_material(14, 0, [], 0, "surface.diffuse_transmitter")
    add_mesh(scene, quad(-5, -5, 5, 5, 0.0), material_id=0, at=(0, 0, 0, 1))
    instance = add_mesh(scene, box((-5, -5, 0.1), (5, 5, 2.1)), material_id=1, at=(0, 0, 0, 1))
    scene.set_optical_turbid_media(np.array([2.0], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                   np.array([0.0], np.float32), np.array([-1, 0], np.int32))
    scene.set_thermal_mode(False, [500.0 + 50.0 * b for b in range(bands)])
    scene.build()
    scene.set_field_program_requirements(**requirements(workflow="energy_balance", domains=3))
    return scene, instance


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


def child(threads, n, rays, bands, repeat):
    import _trace_cpu
    import _trace_vk

    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:threads])
    vk_scene, instance = vegetation_scene(_trace_vk, bands)
    cpu_scene, _ = vegetation_scene(_trace_cpu, bands)
    rng = np.random.default_rng(5)
    positions = np.column_stack([rng.uniform(-4.5, 4.5, (n, 2)), rng.uniform(0.3, 1.9, n)]).astype(np.float32)
    normals = rng.normal(size=(n, 3)).astype(np.float32)
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    sun = sun_direction(30.0)
    arguments = dict(positions=positions, normals=normals, medium_ids=np.zeros(n, np.int32),
                     instance_ids=np.full(n, instance, np.int32), active_medium_offsets=np.arange(n + 1, dtype=np.int32),
                     active_medium_ids=np.zeros(n, np.int32), active_instance_ids=np.full(n, instance, np.int32),
                     n_bands=bands, rays_per_sample=rays, sun_irradiance=np.full(bands, 1000.0, np.float32),
                     sky_diffuse_radiance=np.full(bands, 30.0, np.float32),
                     medium_reflectance=np.full((1, bands), 0.4, np.float32),
                     medium_back_reflectance=np.full((1, bands), 0.4, np.float32),
                     medium_transmittance=np.full((1, bands), 0.5, np.float32),
                     instance_lw_radiance=np.zeros(0, np.float32), instance_emissivity=np.zeros(0, np.float32),
                     sun_dir_x=float(sun[0]), sun_dir_y=float(sun[1]), sun_dir_z=float(sun[2]))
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
    raw, _ = raw_module().rate(vk_scene, origins, directions, repeat)
    sample_rays = n * rays * 2 * bands
    gpu = best_rate(sample_rays, repeat, lambda: vk_scene.run_turbid_leaf_rrt_gpu(**arguments))
    cpu = best_rate(sample_rays, repeat, lambda: _trace_cpu.run_turbid_leaf_rrt_cpu(cpu_scene, **arguments))
    print(f"  {threads:2d} thread(s): first call {first:.2f} s (a later one {again:.3f} s); raw sample-ray "
          f"queries {raw:.3e}/s; run_turbid_leaf_rrt_gpu {gpu:.3e} sample rays/s (ratio to raw {gpu / raw:.4f}); "
          f"run_turbid_leaf_rrt_cpu {cpu:.3e} sample rays/s (gpu/cpu {gpu / cpu:.3f})", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=2000)
    parser.add_argument("--rays", type=int, default=16)
    parser.add_argument("--bands", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.samples, args.rays, args.bands, args.repeat)
        return

    print(f"{args.samples} leaf samples in a vegetation box, {args.rays} rays per sample, face and band, "
          f"{args.bands} bands; best of {args.repeat}", flush=True)
    many, one = baseline.thread_counts()
    for threads in (one, many):
        env = dict(os.environ, LP_NUM_THREADS=str(threads))
        subprocess.run([sys.executable, __file__, "--child", str(threads), "--samples", str(args.samples),
                        "--rays", str(args.rays), "--bands", str(args.bands), "--repeat", str(args.repeat)],
                       env=env, check=True)


if __name__ == "__main__":
    main()
