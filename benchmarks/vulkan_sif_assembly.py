"""Samples per second of assemble_sif_source_vulkan against
assemble_sif_source_cpu on the same request, as a ratio measured in one run.

The request of the sif_assembly benchmark: samples over instances of unit
boxes with 4 x 4 x 4 grids and 4 x 8 orientation bins, each instance's
samples in one run of indices. Both executors run in this process, the CPU
one with every thread OMP_NUM_THREADS gives it (all by default), the Vulkan one on device 0 (lavapipe
uses every CPU unless LP_NUM_THREADS says otherwise). The first Vulkan call,
which builds the pipeline, is timed apart. Figures include the request
conversion and validation of each call; they are reported, never asserted.

usage: ./dev bench vulkan_sif_assembly [--samples N] [--instances M] [--bands B] [--repeat K]
"""

import argparse
import os
import pathlib
import time

import numpy as np

import _trace_cpu
import _trace_vk
from baseline import best_seconds
from sif_assembly import assembly_request


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=200000)
    parser.add_argument("--instances", type=int, default=64)
    parser.add_argument("--bands", type=int, default=16)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    request = assembly_request(args.samples, args.instances, args.bands, np.random.default_rng(7))
    cpu_scene = _trace_cpu.EmbreeSceneManager()
    shader = pathlib.Path(_trace_vk.__file__).parent / "_trace_vk_shaders" / "trace.spv"
    context = _trace_vk.VulkanContext()
    vk_scene = _trace_vk.VulkanSceneManager(context, str(shader))

    start = time.perf_counter()
    _trace_vk.assemble_sif_source_vulkan(vk_scene, request)
    first = time.perf_counter() - start
    vulkan = best_seconds(lambda: _trace_vk.assemble_sif_source_vulkan(vk_scene, request), args.repeat)
    cpu = best_seconds(lambda: _trace_cpu.assemble_sif_source_cpu(cpu_scene, request), args.repeat)

    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"SIF source assembly, {args.samples} samples, {args.instances} instances, {args.bands} bands; "
          f"best of {args.repeat} (load average {load}); device {context.device_name()}")
    print(f"  vulkan: {args.samples / vulkan / 1e6:.3f} M samples/s (first call {first:.2f} s); "
          f"cpu: {args.samples / cpu / 1e6:.3f} M samples/s; ratio vulkan / cpu {cpu / vulkan:.2f}")


if __name__ == "__main__":
    main()
