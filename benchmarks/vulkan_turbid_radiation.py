"""Throughput of the resident Turbid radiation stage on Vulkan against the
CPU stage and raw ray queries, in one run.

A domain of S samples in the closed vegetation box of the Turbid chain is
built in _trace_vk (committed to the device) and in _trace_cpu from the same
request. It prints:
- _execute_turbid_radiation_field_vulkan: samples x rays per second (each
  sample traces its rays in every band), and its ratio to
- _execute_turbid_radiation_field_embree on the same domain and request
  (all threads the process may use), and to
- raw ray queries per second (the benchmark-only module _vulkan_raw_trace,
  one distance-only query per ray against the top level) of as many rays
  leaving the samples in cosine-weighted directions about their normals:
  the stage's sample rays against it (a lower bound, the old figure) and
  the ray queries the stage really makes, counted by the counting variant
  of its transport program in one more call (each sample ray, each step of
  a medium walk that queries, each sun query; the target is 0.3).
Each rate is the median of --rounds interleaved rounds (one call of each a
round) and each ratio the median [min-max] of the rounds' ratios. Figures
are reported, never asserted.

usage: ./dev bench vulkan_turbid_radiation [--samples S] [--rays R] [--rounds N]
"""

import argparse

import numpy as np

import _trace_cpu
import _trace_vk
import baseline
from backend_modules import vulkan_program_path
from scenes import box, turbid_box_request
from turbid_chain import (SAMPLING, WAVELENGTHS, box_scene, component, radiation_owner, radiation_request,
                          vulkan_box_scene)
from vulkan_leaf_rrt import cosine_rays, counted_queries, load
from vulkan import report_ratio
from vulkan_trace_closest import raw_timer


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=4000)
    parser.add_argument("--rays", type=int, default=16)
    baseline.add_rounds_argument(parser)
    args = parser.parse_args()

    v, t = box((1, 1, 0), (9, 9, 2))
    domain_request = turbid_box_request(components=[component()], vertices=v, triangles=t)
    config = dict(SAMPLING, sample_budget=args.samples)
    context = _trace_vk.VulkanContext()
    vk_scene = vulkan_box_scene(_trace_vk, context, reflectance=0.3)
    vk_domain = _trace_vk._build_turbid_domain_vulkan(context, vk_scene, vulkan_program_path("turbid_sampling.spv"),
                                                      domain_request, config)["domain_id"]
    cpu_scene = box_scene(_trace_cpu, reflectance=0.3)
    cpu_domain = _trace_cpu._build_turbid_domain_embree(cpu_scene, domain_request, config)["domain_id"]
    request = radiation_request(direct=[100.0, 50.0], sky=[20.0, 5.0], owners=[radiation_owner(optics=0.3)],
                                rays_per_sample=args.rays)

    pool = _trace_vk._debug_turbid_domain_samples_vulkan(vk_scene, vk_domain)
    n = len(pool["sample_id"])
    bands = len(WAVELENGTHS)
    sample_rays = n * args.rays * bands
    # The first call makes the pipelines; it is not timed.
    _trace_vk._execute_turbid_radiation_field_vulkan(vk_scene, vk_domain, request)
    origins, directions = cosine_rays(pool["position"], pool["normal"], args.rays * bands)
    raw, _ = raw_timer(vk_scene, origins, directions)
    queries = counted_queries(
        vk_scene, lambda: _trace_vk._execute_turbid_radiation_field_vulkan(vk_scene, vk_domain, request))
    per_ray = queries / sample_rays
    rates = baseline.interleave({
        "vulkan": baseline.timed_rate(
            sample_rays, lambda: _trace_vk._execute_turbid_radiation_field_vulkan(vk_scene, vk_domain, request)),
        "raw": raw,
        "cpu": baseline.timed_rate(
            sample_rays, lambda: _trace_cpu._execute_turbid_radiation_field_embree(cpu_scene, cpu_domain, request))},
        args.rounds)
    print(f"{n} samples, {args.rays} rays per sample and band, {bands} bands, depth {request['max_depth']}; "
          f"{args.rounds} interleaved rounds; load average {load()}; counted {per_ray:.2f} queries per sample ray",
          flush=True)
    vk = np.asarray(rates["vulkan"])
    threads = baseline.thread_counts()[0]
    report_ratio("turbid radiation sample rays", threads, vk, "sample rays (old count)", raw=rates["raw"],
                 cpu=rates["cpu"])
    report_ratio("turbid radiation queries", threads, per_ray * vk, "ray queries (counted)", raw=rates["raw"])


if __name__ == "__main__":
    main()
