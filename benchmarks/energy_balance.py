"""Throughput of the per-triangle irradiance functions of _trace_cpu.

Builds a terrain of 2 * cells^2 triangles, then times one shortwave
run_energy_balance_cpu call and one two-band run_energy_balance_multiband_cpu
call over every triangle, and prints sample rays per second for each (one ray
per sample point and face; the multiband paths are up to max_depth deep).

usage: ./dev python benchmarks/energy_balance.py [--cells N] [--samples S]
"""

import argparse
import time

import numpy as np

import _trace_cpu

NN = np.zeros((0, 3), np.float32)


def terrain(cells):
    """A (cells + 1)^2-vertex height field over [0, 100]^2: 2 * cells^2 triangles."""
    x, y = np.meshgrid(np.linspace(0, 100, cells + 1), np.linspace(0, 100, cells + 1))
    z = 2 * np.sin(x / 7) * np.cos(y / 11)
    vertices = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1).astype(np.float32)
    i, j = np.meshgrid(np.arange(cells), np.arange(cells))
    v00 = (j * (cells + 1) + i).ravel()
    v10, v01, v11 = v00 + 1, v00 + cells + 1, v00 + cells + 2
    indices = np.concatenate([np.stack([v00, v10, v01], 1), np.stack([v10, v11, v01], 1)]).astype(np.int32)
    return vertices, indices


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=100)
    parser.add_argument("--samples", type=int, default=16)
    args = parser.parse_args()
    scene = _trace_cpu.EmbreeSceneManager()
    vertices, indices = terrain(args.cells)
    scene.add_instance(scene.add_mesh(vertices, NN, indices, material_id=0), 0, 0, 0, 1)
    scene.add_material(0, 0)
    scene.set_num_bands(2)
    scene.build()
    scene.set_field_program_requirements(
        workflow="energy_balance", profile="constant", value_types=0, representations=0, mappings=0, filters=0,
        wraps=0, quantities=0, models=1, domains=1, requires_footprint=False, semantic_version=1,
        identity_sha256="0" * 64)
    n = scene.n_primitives()
    rays = 2 * n * args.samples
    albedo = np.full(n, 0.2, np.float32)

    start = time.perf_counter()
    _trace_cpu.run_energy_balance_cpu(scene, n_samples=args.samples, sun_irradiance=[800.0],
                                      sky_diffuse_radiance=[50.0], sun_dir_x=0.3, sw_albedos=albedo)
    single = time.perf_counter() - start

    start = time.perf_counter()
    _trace_cpu.run_energy_balance_multiband_cpu(scene, 2, n_samples=args.samples, sun_irradiance=[800.0, 400.0],
                                                sky_diffuse_radiance=[50.0, 25.0], sun_dir_x=0.3,
                                                sw_albedos=np.concatenate([albedo, 2 * albedo]))
    multi = time.perf_counter() - start

    print(f"{n} triangles, {args.samples} samples per face")
    print(f"run_energy_balance_cpu:           {rays / single:12.0f} sample rays/s ({single:.3f} s)")
    print(f"run_energy_balance_multiband_cpu: {rays / multi:12.0f} sample rays/s ({multi:.3f} s, 2 bands)")


if __name__ == "__main__":
    main()
