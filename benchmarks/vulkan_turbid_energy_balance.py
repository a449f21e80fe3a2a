"""Iterations per second of the resident Turbid energy balance on Vulkan
against the CPU stage on the same domain, in one run.

A domain of S samples in the closed vegetation box of the Turbid chain is
built in _trace_vk (committed to the device) and in _trace_cpu from the same
request; each module runs its radiation stage (sun on), then the energy
balance with a tolerance no iteration meets, so that every call runs
--iterations longwave exchanges and closure steps and the final step. Only
the energy balance is timed (a fresh radiation state before each call: the
commit replaces its source). It prints, best of --repeat, the iterations per
second of both modules and their ratio. Figures are reported, never
asserted.

usage: ./dev bench vulkan_turbid_energy_balance [--samples S] [--rays R] [--iterations I] [--repeat K]
"""

import argparse
import os
import time

import _trace_cpu
import _trace_vk
from backend_modules import vulkan_program_path
from scenes import box, turbid_box_request
from turbid_chain import (SAMPLING, box_scene, component, energy_balance_request, radiation_owner, radiation_request,
                          vulkan_box_scene)
from vulkan import report_ratio


def best_rate(iterations, repeat, radiation, energy_balance):
    """Iterations per second of the fastest of `repeat` energy-balance calls,
    each on a fresh radiation state."""
    best = float("inf")
    for _ in range(repeat):
        token = radiation()
        start = time.perf_counter()
        energy_balance(token)
        best = min(best, time.perf_counter() - start)
    return iterations / best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=2000)
    parser.add_argument("--rays", type=int, default=16)
    parser.add_argument("--iterations", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    args, _ = parser.parse_known_args()

    v, t = box((1, 1, 0), (9, 9, 2))
    domain_request = turbid_box_request(components=[component()], vertices=v, triangles=t)
    config = dict(SAMPLING, sample_budget=args.samples)
    context = _trace_vk.VulkanContext()
    vk_scene = vulkan_box_scene(_trace_vk, context)
    vk_domain = _trace_vk._build_turbid_domain_vulkan(context, vk_scene, vulkan_program_path("turbid_sampling.spv"),
                                                      domain_request, config)["domain_id"]
    cpu_scene = box_scene(_trace_cpu)
    cpu_domain = _trace_cpu._build_turbid_domain_embree(cpu_scene, domain_request, config)["domain_id"]
    radiation = radiation_request(direct=[300.0, 0.0], owners=[radiation_owner()])

    def request(token):
        return energy_balance_request(token, rays_per_sample=args.rays, max_iterations=args.iterations,
                                      convergence_tolerance=1e-30)

    def vk_radiation():
        return _trace_vk._execute_turbid_radiation_field_vulkan(vk_scene, vk_domain, radiation)["state_token"]

    def cpu_radiation():
        return _trace_cpu._execute_turbid_radiation_field_embree(cpu_scene, cpu_domain, radiation)["state_token"]

    def vk_run(token):
        return _trace_vk._execute_turbid_energy_balance_vulkan(vk_scene, vk_domain, request(token))

    def cpu_run(token):
        return _trace_cpu._execute_turbid_energy_balance_embree(cpu_scene, cpu_domain, request(token))

    # The first call makes the pipelines; it is not timed.
    vk_run(vk_radiation())
    vk = best_rate(args.iterations, args.repeat, vk_radiation, vk_run)
    cpu = best_rate(args.iterations, args.repeat, cpu_radiation, cpu_run)
    n = len(_trace_vk._debug_turbid_domain_samples_vulkan(vk_scene, vk_domain)["sample_id"])
    print(f"{n} samples, {args.rays} longwave rays per sample, {args.iterations} iterations and the final step; "
          f"best of {args.repeat}")
    print(f"  vulkan energy balance {vk:.3f} iterations/s; embree stage {cpu:.3f} (vulkan/embree {vk / cpu:.3f})",
          flush=True)
    report_ratio("turbid energy balance", len(os.sched_getaffinity(0)), vk, "iterations", cpu=cpu)


if __name__ == "__main__":
    main()
