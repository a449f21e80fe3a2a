"""Elements x iterations per second of the joint thermo-physiology of
_trace_vk against the CPU joint solve of _trace_cpu on the same request, as
a ratio measured in one run.

A terrain of 2 * cells^2 triangles (the joint_thermo_physiology benchmark's)
carries one energy-only mesh element per triangle, every fourth a Farquhar
leaf; both modules run the same request with tolerances no pass meets, so
that every call runs --passes solve passes, each after one longwave
transport of the scene, and the final evaluation. The first Vulkan call,
which builds the pipelines, is timed apart. It prints the element-iterations
per second of both modules and their ratio (medians of --rounds interleaved
rounds, one call of each a round, and the median [min-max] of the rounds'
ratios) and the load average. Figures are reported, never asserted.

usage: ./dev bench vulkan_joint [--cells N] [--rays R] [--passes P] [--rounds N]
"""

import argparse
import os
import time

import _trace_cpu
import _trace_vk
import baseline
from joint_requests import element, joint_request
from scenes import add_mesh, new_scene, terrain
from vulkan import report_ratio


def terrain_scene(module, cells, context=None):
    scene = new_scene(module, context)
    add_mesh(scene, terrain(cells), at=(0, 0, 0, 1), normals=module is _trace_vk)
    scene.add_material(0, 0)
    scene.set_num_bands(1)
    scene.build()
    return scene


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=40)
    parser.add_argument("--rays", type=int, default=16)
    parser.add_argument("--passes", type=int, default=5)
    baseline.add_rounds_argument(parser)
    args, _ = parser.parse_known_args()

    context = _trace_vk.VulkanContext()
    vk_scene = terrain_scene(_trace_vk, args.cells, context)
    cpu_scene = terrain_scene(_trace_cpu, args.cells)
    n = vk_scene.n_primitives()
    elements = [element(local_index=p, mode=3 if p % 4 == 0 else 1) for p in range(n)]
    request = joint_request(*elements, max_iterations=args.passes, convergence_tolerance=1e-30,
                            energy_tolerance=1e-30, physiology_tolerance=1e-30, damping=0.5,
                            rays_per_element=args.rays, max_depth=4)

    def vk_run():
        result = _trace_vk._execute_joint_thermo_physiology_vulkan(vk_scene, request)
        assert not result["converged"] and result["iterations"] == args.passes

    def cpu_run():
        result = _trace_cpu._execute_joint_thermo_physiology_embree(cpu_scene, request)
        assert not result["converged"] and result["iterations"] == args.passes

    start = time.perf_counter()
    vk_run()
    first = time.perf_counter() - start
    work = n * args.passes
    rates = baseline.interleave({"vulkan": baseline.timed_rate(work, vk_run),
                                 "cpu": baseline.timed_rate(work, cpu_run)}, args.rounds)
    threads = int(os.environ.get("LP_NUM_THREADS", os.cpu_count()))
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"{n} elements, {args.rays} longwave rays per element, {args.passes} passes and the final evaluation; "
          f"{args.rounds} interleaved rounds (load average {load}); device {context.device_name()}; first Vulkan "
          f"call {first:.2f} s", flush=True)
    report_ratio("joint thermo-physiology", threads, rates["vulkan"], "element-iterations", cpu=rates["cpu"])


if __name__ == "__main__":
    main()
