"""Throughput of the CPU backward tracer through turbid vegetation and of the
four-component imager.

Builds a repetitive tile of box crowns (vegetation media of
spherical leaves, reflectance 0.4) over a Lambertian ground and reports, on
every hardware thread the process may use and on one CPU:
- samples per second of simulate_cpu through the crowns;
- rays per second of simulate_four_component_cpu over the same tile with
  opaque box crowns in place of the media.

Path segments: the four-component imager's rate is compared with raw
traversal of its own rays (baseline.Recorded: one call with the ray
recorder on counts its closest-hit and occlusion queries per sample and
keeps them in order; raw_traversal traces exactly those rays on the opaque
tile's triangles, flat and as the module builds them).

The turbid rate is the best of --repeat calls; the imager's are medians of
--rounds calls, each followed by the replays.

usage: ./dev bench turbid_images [--crowns N] [--size PIXELS] [--spp N] [--repeat K] [--rounds N]
"""

import argparse
import os

import numpy as np

import _trace_cpu
import baseline
from scenes import NO_NORMALS, add_mesh, box, down_camera, new_scene, quad, requirements

TILE = 20.0
SUN = np.array([0.5, 0.0, 0.866])


def build(crowns, size, media, seed=5):
    rng = np.random.default_rng(seed)
    scene = new_scene(_trace_cpu)
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([0.4, 0.45, 0.15, 0.25, 1.5, 1.0, 0.05, 0.02], np.float32))
    leaf = scene.add_material(14, 0, [], 0, "surface.lambertian")
    soil = scene.add_material(14, 2, [], 0, "surface.lambertian")
    add_mesh(scene, quad(0, 0, TILE, TILE), material_id=soil)
    v, i = box((-1, -1, 0), (1, 1, 2))
    crown = scene.add_mesh(v, NO_NORMALS, i, material_id=leaf)
    for x, y, z in zip(rng.uniform(1, TILE - 1, crowns), rng.uniform(1, TILE - 1, crowns), rng.uniform(1, 4, crowns)):
        scene.add_instance(crown, float(x), float(y), float(z), 1.0)
    if media:
        scene.set_optical_turbid_media([1.2], [0], [1], [0.05], [0, -1])
    scene.set_emitter(0, SUN, 4)
    scene.set_sky(6)
    scene.set_repetitive(3, TILE, TILE)
    scene.set_sensor(0, size, size, TILE, TILE, down_camera(TILE / 2, TILE / 2, 20.0))
    scene.set_field_program_requirements(**requirements(domains=3))
    scene.build()
    return scene


def main():
    baseline.preload_recorder()
    parser = argparse.ArgumentParser()
    parser.add_argument("--crowns", type=int, default=40)
    parser.add_argument("--size", type=int, default=128)
    parser.add_argument("--spp", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    baseline.add_rounds_argument(parser)
    args = parser.parse_args()
    many, one = baseline.thread_counts()
    turbid = build(args.crowns, args.size, media=True)
    opaque = build(args.crowns, args.size, media=False)
    samples = args.size * args.size * args.spp
    seconds = baseline.best_seconds(lambda: _trace_cpu.simulate_cpu(turbid, spp=args.spp), args.repeat)
    print(f"simulate_cpu through {args.crowns} turbid crowns, {many} threads: {samples / seconds:,.0f} samples/s")
    # The imager takes its thread count as an argument: the CPUs it is run on.
    recorded = baseline.Recorded(opaque, lambda: _trace_cpu.simulate_four_component_cpu(
        opaque, num_samples=args.spp, terrain_instance_id=0, num_threads=len(os.sched_getaffinity(0))), samples,
                                 "sample")
    four = recorded.report("simulate_four_component_cpu", args.rounds)
    for n, rate in four.items():
        print(f"simulate_four_component_cpu, {n} threads: {rate:,.0f} rays/s")


if __name__ == "__main__":
    main()
