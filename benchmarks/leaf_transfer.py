"""Thread scaling of run_turbid_leaf_rrt_cpu (leaf reverse transfer).

Leaf samples at random points inside a 10 x 10 x 2 m box of spherical-leaf
vegetation (leaf area density 2, diffuse transmitter leaves) over a
Lambertian ground, each tracing rays_per_sample cosine rays per face through
the medium and one sun walk, at 1, 2, 4, ... threads; prints samples per
second with the load average they were measured under.

usage: ./dev bench leaf_transfer [--samples N] [--rays R] [--repeat K]
"""

import argparse

import numpy as np

import _trace_cpu
import baseline
from scenes import add_mesh, box, new_scene, quad, requirements, sun_direction


def vegetation_scene():
    """Returns the scene and the box's instance."""
    scene = new_scene(_trace_cpu)
    scene.set_num_bands(1)
    # The leaves' three parameters (reflectance, back reflectance,
    # transmittance), then the ground's reflectance.
    scene.upload_spectral_params(np.array([0.4, 0.4, 0.5, 0.2], np.float32))
    scene.add_material(14, 3, [], 0, "surface.lambertian")
    scene.add_material(14, 0, [], 0, "surface.diffuse_transmitter")
    add_mesh(scene, quad(-5, -5, 5, 5, 0.0), material_id=0, at=(0, 0, 0, 1))
    instance = add_mesh(scene, box((-5, -5, 0.1), (5, 5, 2.1)), material_id=1, at=(0, 0, 0, 1))
    scene.set_optical_turbid_media(np.array([2.0], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                   np.array([0.0], np.float32), np.array([-1, 0], np.int32))
    scene.build()
    scene.set_field_program_requirements(**requirements(workflow="energy_balance", domains=3))
    return scene, instance


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=4000)
    parser.add_argument("--rays", type=int, default=32)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()

    scene, instance = vegetation_scene()
    n = args.samples
    rng = np.random.default_rng(5)
    positions = np.column_stack([rng.uniform(-4.5, 4.5, (n, 2)), rng.uniform(0.3, 1.9, n)]).astype(np.float32)
    normals = rng.normal(size=(n, 3)).astype(np.float32)
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    sun = sun_direction(30.0)
    arguments = dict(positions=positions, normals=normals, medium_ids=np.zeros(n, np.int32),
                     instance_ids=np.full(n, instance, np.int32), active_medium_offsets=np.arange(n + 1, dtype=np.int32),
                     active_medium_ids=np.zeros(n, np.int32), active_instance_ids=np.full(n, instance, np.int32),
                     n_bands=1, rays_per_sample=args.rays, sun_irradiance=np.array([1000.0], np.float32),
                     sky_diffuse_radiance=np.array([30.0], np.float32),
                     medium_reflectance=np.full((1, 1), 0.4, np.float32),
                     medium_back_reflectance=np.full((1, 1), 0.4, np.float32),
                     medium_transmittance=np.full((1, 1), 0.5, np.float32),
                     instance_lw_radiance=np.zeros(0, np.float32), instance_emissivity=np.zeros(0, np.float32),
                     sun_dir_x=float(sun[0]), sun_dir_y=float(sun[1]), sun_dir_z=float(sun[2]))
    print(f"{n} leaf samples, {args.rays} rays per sample and face; best of {args.repeat}")
    baseline.scaling("leaf transfer samples", n, lambda: _trace_cpu.run_turbid_leaf_rrt_cpu(scene, **arguments),
                     args.repeat)


if __name__ == "__main__":
    main()
