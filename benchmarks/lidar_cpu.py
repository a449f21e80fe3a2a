"""Pulses per second of simulate_lidar_cpu in direct and waveform mode.

A Lambertian terrain of about 10^5 triangles is surveyed by nadir-ish
pulses from 100 m (fixed seed). Direct mode traces one ray per pulse;
waveform mode traces the beam footprint (beam_samples_per_dim 4 and 10:
13 and 81 sub-rays per pulse) and post-processes 1001-bin waveforms, on the
bare terrain and with a box of turbid leaves over most of it.
The module prints one run line per call; it is left on standard output.

usage: ./dev python benchmarks/lidar_cpu.py [--pulses N] [--repeat K]
"""

import argparse
import time

import numpy as np

import _trace_cpu

REQUIREMENTS = dict(workflow="optical_surface", profile="constant", value_types=0, representations=0, mappings=0,
                    filters=0, wraps=0, quantities=0, models=1, domains=1, requires_footprint=False,
                    semantic_version=1, identity_sha256="0123456789abcdef" * 4)


def terrain_scene(cells, canopy=False):
    x, y = np.meshgrid(np.linspace(0, 100, cells + 1), np.linspace(0, 100, cells + 1))
    z = 2 * np.sin(x / 7) * np.cos(y / 11)
    vertices = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1).astype(np.float32)
    i, j = np.meshgrid(np.arange(cells), np.arange(cells))
    v00 = (j * (cells + 1) + i).ravel()
    v10, v01, v11 = v00 + 1, v00 + cells + 1, v00 + cells + 2
    indices = np.concatenate([np.stack([v00, v10, v01], 1), np.stack([v10, v11, v01], 1)]).astype(np.int32)
    scene = _trace_cpu.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.3], np.float32))
    scene.add_mesh(vertices, np.zeros((0, 3), np.float32), indices, material_id=0)
    scene.add_instance(0)
    scene.add_material(14, 0, [], 0, "surface.lambertian")
    requirements = dict(REQUIREMENTS)
    if canopy:
        # A 3 m deep box of spherical leaves (LAD 1) over the middle of the terrain.
        lo, hi = (20, 20, 3), (80, 80, 6)
        box = np.array([[x, y, z] for z in (lo[2], hi[2]) for y in (lo[1], hi[1]) for x in (lo[0], hi[0])],
                       np.float32)
        faces = np.array([[0, 3, 1], [0, 2, 3], [4, 5, 7], [4, 7, 6], [0, 1, 5], [0, 5, 4],
                          [1, 3, 7], [1, 7, 5], [3, 2, 6], [3, 6, 7], [2, 0, 4], [2, 4, 6]], np.int32)
        scene.add_mesh(box, np.zeros((0, 3), np.float32), faces, material_id=1)
        scene.add_instance(1)
        scene.add_material(14, 0, [], 0, "surface.lambertian")
        scene.set_optical_turbid_media(np.array([1.0], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                       np.array([0.0], np.float32), np.array([-1, 0], np.int32))
        requirements["domains"] = 3
    scene.set_field_program_requirements(**requirements)
    scene.build()
    return scene


def pulses_per_second(scene, origins, directions, times, repeat, **settings):
    """Best of `repeat` runs, so that one slow run does not set the figure."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        _trace_cpu.simulate_lidar_cpu(scene, origins, directions, times, len(times), **settings)
        best = min(best, time.perf_counter() - start)
    return len(times) / best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pulses", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    n = args.pulses

    scene = terrain_scene(224)
    rng = np.random.default_rng(11)
    targets = np.column_stack([rng.uniform(5, 95, (n, 2)), np.zeros(n)])
    directions = np.column_stack([rng.uniform(-0.1, 0.1, (n, 2)), -np.ones(n)])
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    origins = (targets - 100 * directions).astype(np.float32).ravel()
    directions = directions.astype(np.float32).ravel()
    times = np.arange(n, dtype=np.float64) * 1e-5

    cases = [
        ("direct", dict(direct_mode=True)),
        ("waveform, 13 sub-rays", dict(beam_samples_per_dim=4, max_range=150.0)),
        ("waveform, 81 sub-rays", dict(beam_samples_per_dim=10, max_range=150.0)),
    ]
    figures = [(label, pulses_per_second(scene, origins, directions, times, args.repeat, **s)) for label, s in cases]
    canopy = terrain_scene(224, canopy=True)
    figures += [(f"{label}, canopy", pulses_per_second(canopy, origins, directions, times, args.repeat, **s))
                for label, s in cases[1:]]
    print(f"terrain of {scene.total_triangles()} triangles; {n} pulses; best of {args.repeat}")
    for label, rate in figures:
        print(f"  {label:32s}: {rate / 1e3:9.1f} kpulses/s")


if __name__ == "__main__":
    main()
