"""Elements x iterations per second of the joint thermo-physiology of
_trace_nv's host-emulation build against the CPU joint solve of _trace_cpu
on the same request, as a ratio measured in one run.

A grid of --triangles separate triangles facing the sky carries one J
element each (energy-only, emissivity 0.9, one face, 700 W m-2, 290 K air,
100 W m-2 sr-1 of sky); both modules solve the request to convergence. The
emulation runs the kernels and launches as host code, so the figure
measures the executor's path (staging, device view, the per-iteration
transport, solve and status download), not a GPU. The first emulated call,
which creates the pipelines, is timed apart. Figures are reported, never
asserted.

usage: ./dev bench optix_joint [--triangles N] [--rays R] [--repeat K]
"""

import argparse
import math
import time

import numpy as np

import _trace_cpu
from baseline import best_seconds, emulated_trace_nv
from joint_requests import element, joint_request
from scenes import NO_NORMALS, new_scene


def triangles(n):
    """n unit right triangles facing up, two metres apart on a square grid."""
    side = math.ceil(math.sqrt(n))
    corners = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
    vertices = np.concatenate([corners + np.float32([2 * (k % side), 2 * (k // side), 0]) for k in range(n)])
    return vertices, np.arange(3 * n, dtype=np.int32).reshape(n, 3)


def grid_scene(module, n, context=None):
    scene = new_scene(module, context)
    vertices, indices = triangles(n)
    scene.add_instance(scene.add_mesh(vertices, NO_NORMALS, indices), 0.0, 0.0, 0.0)
    scene.add_material(0, 0, [])
    if module is not _trace_cpu:
        # The per-primitive arrays bring the instance tables and areas.
        scene.set_populate_primitive_soa(True)
    scene.build()
    return scene


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--triangles", type=int, default=256)
    parser.add_argument("--rays", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=3)
    args, _ = parser.parse_known_args()

    trace_nv, programs = emulated_trace_nv()
    context = trace_nv.OptiXContext()
    simulator = trace_nv.Simulator(context, str(programs))
    nv_scene = grid_scene(trace_nv, args.triangles, context)
    cpu_scene = grid_scene(_trace_cpu, args.triangles)
    n = args.triangles
    request = joint_request(*[element(local_index=p) for p in range(n)], rays_per_element=args.rays)
    iterations = {}

    def nv_run():
        result = trace_nv._execute_joint_thermo_physiology_optix(simulator, nv_scene, request)
        assert result["converged"]
        iterations["optix"] = result["iterations"]

    def cpu_run():
        result = _trace_cpu._execute_joint_thermo_physiology_embree(cpu_scene, request)
        assert result["converged"]
        iterations["embree"] = result["iterations"]

    start = time.perf_counter()
    nv_run()
    first = time.perf_counter() - start
    t_nv = best_seconds(nv_run, args.repeat)
    t_cpu = best_seconds(cpu_run, args.repeat)
    nv = n * iterations["optix"] / t_nv
    cpu = n * iterations["embree"] / t_cpu
    print(f"{n} J elements, {args.rays} longwave rays per element, {iterations['optix']} (optix) and "
          f"{iterations['embree']} (embree) iterations to convergence, best of {args.repeat}")
    print(f"  _trace_nv (emulated) {nv:.3e} element-iterations/s ({t_nv * 1e3:.1f} ms a run, first call "
          f"{first:.2f} s); _trace_cpu {cpu:.3e} ({t_cpu * 1e3:.1f} ms) (emulated / CPU {nv / cpu:.3f})")


if __name__ == "__main__":
    main()
