"""Cost of the joint thermo-physiology of _trace_cpu against its transport.

Builds a terrain of 2 * cells^2 triangles with one energy-only mesh element
per triangle, then times a joint run of --passes update passes that cannot
converge (tolerances of 1e-9: every pass traces once, and the final evaluation
once more) and a bare thermal leaf reverse transfer from the same triangle
centroids with the same rays, in one process. Prints both times and the
ratio of the joint run to passes + 1 bare transports: the share of a joint
pass that is not tracing (thermal publication, element solves, dictionary).

usage: ./dev bench joint_thermo_physiology [--cells N] [--rays R] [--passes P] [--repeat K]
"""

import argparse

import numpy as np

import _trace_cpu
from baseline import best_seconds
from joint_requests import element, joint_request
from scenes import add_mesh, new_scene, requirements, terrain


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=40)
    parser.add_argument("--rays", type=int, default=16)
    parser.add_argument("--passes", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    scene = new_scene(_trace_cpu)
    vertices, triangles = terrain(args.cells)
    add_mesh(scene, (vertices, triangles), at=(0, 0, 0, 1))
    scene.add_material(0, 0)
    scene.set_num_bands(1)
    scene.build()
    scene.set_field_program_requirements(**requirements(workflow="energy_balance"))
    n = scene.n_primitives()

    elements = [element(local_index=p) for p in range(n)]
    request = joint_request(*elements, max_iterations=args.passes, convergence_tolerance=1e-9, energy_tolerance=1e-9,
                            physiology_tolerance=1e-9, damping=0.5, rays_per_element=args.rays, max_depth=4)

    corners = vertices[triangles]
    centroids = (corners.sum(axis=1) * np.float32(0.33333334)).astype(np.float32)
    normals = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    normals = (normals / np.linalg.norm(normals, axis=1, keepdims=True)).astype(np.float32)
    scene.set_primitive_temperatures(np.full(n, 300.0, np.float32))
    scene.set_primitive_emissivities(np.full(n, 0.9, np.float32))
    no_media = np.zeros((0, 1), np.float32)
    instances = scene.num_instances()

    def bare():
        _trace_cpu.run_turbid_leaf_rrt_cpu(
            scene, centroids, normals, np.full(n, -1, np.int32), np.full(n, -1, np.int32), np.zeros(n + 1, np.int32),
            np.zeros(0, np.int32), np.zeros(0, np.int32), 1, rays_per_sample=args.rays, max_depth=4,
            sun_irradiance=np.zeros(1, np.float32), sky_diffuse_radiance=np.array([100.0], np.float32),
            medium_reflectance=no_media, medium_back_reflectance=no_media, medium_transmittance=no_media,
            thermal_mode=True, instance_lw_radiance=np.zeros(instances, np.float32),
            instance_emissivity=np.full(instances, 0.98, np.float32))

    def joint():
        result = _trace_cpu._execute_joint_thermo_physiology_embree(scene, request)
        assert not result["converged"] and result["iterations"] == args.passes

    bare_s = best_seconds(bare, args.repeat)
    joint_s = best_seconds(joint, args.repeat)
    transports = args.passes + 1
    print(f"elements {n}, rays per element {args.rays}, passes {args.passes} ({transports} transports)")
    print(f"bare thermal leaf transport: {bare_s * 1e3:.1f} ms")
    print(f"joint run: {joint_s * 1e3:.1f} ms")
    print(f"joint run / ({transports} x bare transport): {joint_s / (transports * bare_s):.3f}")


if __name__ == "__main__":
    main()
