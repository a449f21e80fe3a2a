"""Candidates per second of the Vulkan Turbid candidate generator against the
CPU generator on the same request.

One closed icosphere of spherical-leaf vegetation, sampled with the same
quality, seed and budget by _debug_turbid_samples_vulkan (turbid_sampling.spv
on the device) and by _debug_turbid_samples_embree (the CPU generator);
the rate is the candidates tested per second, whole sampling calls
included (planning, transfers, the sampler's checks): the medians of
--rounds interleaved rounds (one call of each a round) and the median
[min-max] of the rounds' ratios. The first Vulkan call is timed apart: it
compiles the program unless a cache holds it. Figures are reported, never
asserted.

usage: ./dev bench vulkan_turbid_sampling [--samples N] [--rounds N]
"""

import argparse
import os
import pathlib
import time

import baseline
from scenes import icosphere, turbid_component
from vulkan import report_ratio


def sphere_request():
    v, t = icosphere()
    return {"components": [turbid_component(bounds_min=[-1, -1, -1], bounds_max=[1, 1, 1])], "vertices": v,
            "triangles": t}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=200_000)
    baseline.add_rounds_argument(parser)
    parser.add_argument("--leaves", type=int, help="accepted with every Vulkan benchmark; not used here")
    args = parser.parse_args()

    import _trace_cpu
    import _trace_vk

    context = _trace_vk.VulkanContext()
    shaders = pathlib.Path(_trace_vk.__file__).parent / "_trace_vk_shaders"
    vk_scene = _trace_vk.VulkanSceneManager(context, str(shaders / "trace.spv"))
    cpu_scene = _trace_cpu.EmbreeSceneManager()
    program = str(shaders / "turbid_sampling.spv")

    def vulkan():
        return _trace_vk._debug_turbid_samples_vulkan(context, vk_scene, program, sphere_request(),
                                                      "high", 1, sample_budget=args.samples)

    def cpu():
        return cpu_scene._debug_turbid_samples_embree(sphere_request(), "high", 1,
                                                      sample_budget=args.samples)

    start = time.perf_counter()
    tested = int(vulkan()["payload"]["candidates_tested"].sum())
    first = time.perf_counter() - start
    assert tested == int(cpu()["payload"]["candidates_tested"].sum())
    rates = baseline.interleave({"vulkan": baseline.timed_rate(tested, vulkan),
                                 "cpu": baseline.timed_rate(tested, cpu)}, args.rounds)
    threads = int(os.environ.get("LP_NUM_THREADS", len(os.sched_getaffinity(0))))
    print(f"icosphere, {args.samples} samples, {tested} candidates, {args.rounds} interleaved rounds: first Vulkan "
          f"call {first:.2f} s", flush=True)
    report_ratio("turbid sampling", threads, rates["vulkan"], "candidates", cpu=rates["cpu"])


if __name__ == "__main__":
    main()
