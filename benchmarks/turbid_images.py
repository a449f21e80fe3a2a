"""Throughput of the CPU backward tracer through turbid vegetation and of the
four-component imager.

Builds a repetitive tile of box crowns (vegetation media of
spherical leaves, reflectance 0.4) over a Lambertian ground and reports, on
every hardware thread the process may use and on one CPU:
- samples per second of simulate_cpu through the crowns;
- rays per second of simulate_four_component_cpu over the same tile with
  opaque box crowns in place of the media.

usage: ./dev bench turbid_images [--crowns N] [--size PIXELS] [--spp N]
"""

import argparse
import os
import time

import numpy as np

import _trace_cpu

TILE = 20.0
REQUIREMENTS = dict(workflow="optical_surface", profile="constant", value_types=0, representations=0, mappings=0,
                    filters=0, wraps=0, quantities=0, models=1, domains=3, requires_footprint=False,
                    semantic_version=1, identity_sha256="0123456789abcdef" * 4)
NN = np.zeros((0, 3), np.float32)


def box(lo, hi):
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    v = np.array([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                  [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]], np.float32)
    i = np.array([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                  [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]], np.int32)
    return v, i


def build(crowns, size, media, seed=5):
    rng = np.random.default_rng(seed)
    scene = _trace_cpu.EmbreeSceneManager()
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([0.4, 0.45, 0.15, 0.25, 1.5, 1.0, 0.05, 0.02], np.float32))
    leaf = scene.add_material(14, 0, [], 0, "surface.lambertian")
    soil = scene.add_material(14, 2, [], 0, "surface.lambertian")
    ground = np.array([[0, 0, 0], [TILE, 0, 0], [TILE, TILE, 0], [0, TILE, 0]], np.float32)
    scene.add_instance(scene.add_mesh(ground, NN, np.array([[0, 1, 2], [0, 2, 3]], np.int32), material_id=soil))
    crown_vertices, crown_triangles = box((-1, -1, 0), (1, 1, 2))
    crown = scene.add_mesh(crown_vertices, NN, crown_triangles, material_id=leaf)
    for x, y, z in zip(rng.uniform(1, TILE - 1, crowns), rng.uniform(1, TILE - 1, crowns), rng.uniform(1, 4, crowns)):
        scene.add_instance(crown, float(x), float(y), float(z), 1.0)
    if media:
        scene.set_optical_turbid_media([1.2], [0], [1], [0.05], [0, -1])
    scene.set_emitter(0, np.array([0.5, 0.0, 0.866]), 4)
    scene.set_sky(6)
    scene.set_repetitive(3, TILE, TILE)
    scene.set_sensor(0, size, size, TILE, TILE,
                     np.array([1, 0, 0, TILE / 2, 0, 1, 0, TILE / 2, 0, 0, 1, 20, 0, 0, 0, 1], np.float64))
    scene.set_field_program_requirements(**REQUIREMENTS)
    scene.build()
    return scene


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--crowns", type=int, default=40)
    parser.add_argument("--size", type=int, default=128)
    parser.add_argument("--spp", type=int, default=8)
    args = parser.parse_args()
    threads = len(os.sched_getaffinity(0))
    turbid = build(args.crowns, args.size, media=True)
    opaque = build(args.crowns, args.size, media=False)
    samples = args.size * args.size * args.spp
    seconds = timed(lambda: _trace_cpu.simulate_cpu(turbid, spp=args.spp))
    print(f"simulate_cpu through {args.crowns} turbid crowns, {threads} threads: {samples / seconds:,.0f} samples/s")
    for n in (threads, 1):
        seconds = timed(lambda: _trace_cpu.simulate_four_component_cpu(opaque, num_samples=args.spp,
                                                                       terrain_instance_id=0, num_threads=n))
        print(f"simulate_four_component_cpu, {n} threads: {samples / seconds:,.0f} rays/s")


if __name__ == "__main__":
    main()
