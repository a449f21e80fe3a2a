"""Iterations per second of the resident Turbid energy balance on Vulkan
against the CPU stage on the same domain, in one run.

A domain of S samples in the closed vegetation box of the Turbid chain is
built in _trace_vk (committed to the device) and in _trace_cpu from the same
request; each module runs its radiation stage (sun on), then the energy
balance with a tolerance no iteration meets, so that every call runs
--iterations longwave exchanges and closure steps and the final step. Only
the energy balance is timed (a fresh radiation state before each call: the
commit replaces its source). It prints the iterations per second of both
modules and their ratio: medians of --rounds interleaved rounds (one call
of each a round) and the median [min-max] of the rounds' ratios. Figures
are reported, never asserted.

usage: ./dev bench vulkan_turbid_energy_balance [--samples S] [--rays R] [--iterations I] [--rounds N]
"""

import argparse
import os
import time

import _trace_cpu
import _trace_vk
import baseline
from backend_modules import vulkan_program_path
from scenes import box, turbid_box_request
from turbid_chain import (SAMPLING, box_scene, component, energy_balance_request, radiation_owner, radiation_request,
                          vulkan_box_scene)
from vulkan import report_ratio


def iteration_rate(iterations, radiation, energy_balance):
    """A timer for baseline.interleave: iterations per second of one
    energy-balance call on a fresh radiation state (made untimed)."""
    def timer():
        token = radiation()
        start = time.perf_counter()
        energy_balance(token)
        return iterations / (time.perf_counter() - start)
    return timer


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=2000)
    parser.add_argument("--rays", type=int, default=16)
    parser.add_argument("--iterations", type=int, default=10)
    baseline.add_rounds_argument(parser)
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
    rates = baseline.interleave({"vulkan": iteration_rate(args.iterations, vk_radiation, vk_run),
                                 "cpu": iteration_rate(args.iterations, cpu_radiation, cpu_run)}, args.rounds)
    n = len(_trace_vk._debug_turbid_domain_samples_vulkan(vk_scene, vk_domain)["sample_id"])
    print(f"{n} samples, {args.rays} longwave rays per sample, {args.iterations} iterations and the final step; "
          f"{args.rounds} interleaved rounds", flush=True)
    report_ratio("turbid energy balance", len(os.sched_getaffinity(0)), rates["vulkan"], "iterations",
                 cpu=rates["cpu"])


if __name__ == "__main__":
    main()
