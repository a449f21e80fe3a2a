"""Throughput of the CPU photon tracers simulate_forward_cpu and simulate_flux_cpu.

Traces photons through a repetitive 20 x 20 tile holding a Lambertian ground
and a canopy of randomly placed leaf triangles (sun and uniform sky), first
on every hardware thread the process may use, then restricted to one CPU
(the tracers take their thread count from the process's CPU affinity), and
prints photons per second for each tracer and thread count.

With --turbid the canopy also holds a 20 x 20 x 3 box of spherical-leaf
vegetation (leaf area density 0.5), so both tracers run their turbid bodies.

usage: ./dev bench photon_tracers [--photons N] [--leaves N] [--repeat K] [--turbid]
"""

import argparse
import contextlib
import math
import os
import time

import numpy as np

import _trace_cpu

IDENT = "0123456789abcdef" * 4
REQUIREMENTS = dict(workflow="optical_surface", profile="constant", value_types=0, representations=0, mappings=0,
                    filters=0, wraps=0, quantities=0, models=1, domains=1, requires_footprint=False,
                    semantic_version=1, identity_sha256=IDENT)
TILE = 20.0


def canopy_scene(leaves, turbid=False):
    """Ground of reflectance 0.2 and `leaves` leaf triangles (reflectance 0.45,
    both faces) between 0.5 and 3 units above it, in a tile repeated 10 times."""
    rng = np.random.default_rng(11)
    scene = _trace_cpu.EmbreeSceneManager()
    scene.set_num_bands(2)
    # Parameter table: ground reflectance at 0, leaf at 2, sun at 4, sky at 6.
    scene.upload_spectral_params(np.array([0.2, 0.2, 0.45, 0.45, 1000, 500, 20, 10], np.float32))
    ground = np.array([[0, 0, 0], [TILE, 0, 0], [0, TILE, 0], [TILE, TILE, 0]], np.float32)
    scene.add_mesh(ground, np.zeros((0, 3), np.float32), np.array([[0, 1, 2], [1, 3, 2]], np.int32), material_id=0)
    centres = np.column_stack([rng.uniform(0, TILE, (leaves, 2)), rng.uniform(0.5, 3.0, leaves)])
    corners = centres[:, None, :] + rng.normal(0, 0.08, (leaves, 3, 3))
    vertices = corners.reshape(-1, 3).astype(np.float32)
    indices = np.arange(3 * leaves, dtype=np.int32).reshape(-1, 3)
    scene.add_mesh(vertices, np.zeros((0, 3), np.float32), indices, material_id=1)
    scene.add_instance(0)
    scene.add_instance(1)
    scene.add_material(14, 0, [], 0, "surface.lambertian")
    scene.add_material(14, 2, [], 0, "surface.lambertian")
    requirements = REQUIREMENTS
    if turbid:
        # Box corners: vertex 4 z + 2 y + x; outward faces; bound to medium 0.
        box = np.array([[x, y, z] for z in (0.2, 3.2) for y in (0, TILE) for x in (0, TILE)], np.float32)
        faces = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                          [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)
        scene.add_mesh(box, np.zeros((0, 3), np.float32), faces, material_id=2)
        scene.add_instance(2)
        scene.add_material(14, 2, [], 0, "surface.lambertian")
        scene.set_optical_turbid_media(np.array([0.5], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                       np.array([0.0], np.float32), np.array([-1, -1, 0], np.int32))
        scene.set_measurement_plane(3.5)
        requirements = {**REQUIREMENTS, "domains": 3}
    zenith = math.radians(30)
    scene.set_emitter(0, np.array([math.sin(zenith), 0.0, math.cos(zenith)]), 4)
    scene.set_sky(6)
    scene.set_repetitive(10, TILE, TILE)
    scene.set_field_program_requirements(**requirements)
    scene.build()
    return scene


@contextlib.contextmanager
def quiet_stdout():
    """The tracers print a run line per call on the C stdout: keep it out of the table."""
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)


def photons_per_second(run, photons, repeat):
    """Best of `repeat` runs, so that one slow run does not set the figure."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        with quiet_stdout():
            run(photons)
        best = min(best, time.perf_counter() - start)
    return photons / best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--photons", type=int, default=1_000_000)
    parser.add_argument("--leaves", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--turbid", action="store_true")
    args = parser.parse_args()

    scene = canopy_scene(args.leaves, args.turbid)
    brf = np.array([0, 0, 1, 0.5, 0, 0.8660254], np.float32)
    tracers = {
        "forward (fPAR, 5 layers, per leaf, 2 BRF directions)": lambda n: _trace_cpu.simulate_forward_cpu(
            scene, nx=20, ny=20, layer_heights=np.linspace(0, 3.5, 6), num_photons=n, num_bands=2, per_leaf=True,
            brf_directions=brf, num_brf_dirs=2, prob_sun=0.8),
        "flux (20 x 20 columns, decomposed)": lambda n: _trace_cpu.simulate_flux_cpu(
            scene, 20, 20, n, 2, prob_sun=0.8, decompose=True),
    }
    cpus = os.sched_getaffinity(0)
    media = "with a vegetation box" if args.turbid else "mesh only"
    print(f"scene: {scene.total_triangles()} triangles, {media}; {args.photons} photons per run; best of {args.repeat}")
    for name, run in tracers.items():
        figures = {}
        for threads, affinity in ((len(cpus), cpus), (1, {min(cpus)})):
            try:
                os.sched_setaffinity(0, affinity)
                figures[threads] = photons_per_second(run, args.photons, args.repeat)
            finally:
                os.sched_setaffinity(0, cpus)
        print(f"{name}:")
        for threads, rate in sorted(figures.items()):
            print(f"  {threads:2d} thread{'s' if threads > 1 else ' '}: {rate / 1e6:6.3f} Mphotons/s "
                  f"(x{rate / figures[1]:.1f})")


if __name__ == "__main__":
    main()
