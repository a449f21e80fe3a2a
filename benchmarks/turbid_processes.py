"""Overheads of the Turbid process chain of _trace_cpu over its bare leaf
reverse transports, in one run.

The radiation stage on a domain of S samples in a closed vegetation box is
timed against run_turbid_leaf_rrt_cpu on the same samples with the same
rays, bands and depth: the ratio is what request checks, medium optics,
the sunlit/shaded assembly, the publication, the aggregation and the
commit add to the transport.

The energy balance on the same domain (from a fresh radiation source before
each call, untimed) is timed with 1 and 1 + K closure iterations; a
tolerance of 1e-30 K with damping 0.5 lets no step stop the loop, so the
marginal cost of one iteration, (t(1 + K) - t(1)) / K, is one thermal
transport and two leaf solves per sample. Its ratio to one bare thermal
run_turbid_leaf_rrt_cpu on the same samples should lie near 1. Best of
--repeat, all in this run.

usage: ./dev bench turbid_processes [--samples S] [--rays R] [--iterations K]
"""

import argparse
import os

import numpy as np

import time

import _trace_cpu
from baseline import best_seconds
from scenes import requirements
from turbid_chain import (ISOTHERMAL_SKY, box_scene, build_domain, energy_balance_owner, energy_balance_request,
                          radiation_request)


def bare_leaf_arguments(scene, domain_id, request):
    """run_turbid_leaf_rrt_cpu arguments for every sample of the domain in
    its owner's medium, as the radiation stage traces them."""
    pool = _trace_cpu._debug_turbid_domain_samples_embree(scene, domain_id)
    n = len(pool["sample_id"])
    bands = len(request["wavelengths"])
    d = request["sun_direction"]
    return dict(positions=pool["position"], normals=pool["normal"], medium_ids=np.zeros(n, np.int32),
                instance_ids=np.zeros(n, np.int32), active_medium_offsets=np.arange(n + 1, dtype=np.int32),
                active_medium_ids=np.zeros(n, np.int32), active_instance_ids=np.zeros(n, np.int32), n_bands=bands,
                rays_per_sample=request["rays_per_sample"], max_depth=request["max_depth"],
                sun_irradiance=np.array(request["direct_irradiance"], np.float32),
                sky_diffuse_radiance=np.array(request["sky_radiance"], np.float32),
                medium_reflectance=np.zeros((1, bands), np.float32),
                medium_back_reflectance=np.zeros((1, bands), np.float32),
                medium_transmittance=np.zeros((1, bands), np.float32),
                instance_lw_radiance=np.zeros(0, np.float32), instance_emissivity=np.zeros(0, np.float32),
                sun_dir_x=d[0], sun_dir_y=d[1], sun_dir_z=d[2])


def bare_thermal_arguments(bare, request):
    """The leaf arguments in the thermal band of the energy balance: sky and
    instances at the air temperature, the medium's optics 1 - emissivity."""
    owner = request["owners"][0]
    instances = 1  # the box scene's one instance, the owner's
    grey = np.float32(request["air_temperature"] ** 4 * 5.55696693062e-8 / np.pi)
    return dict(bare, n_bands=1, rays_per_sample=request["rays_per_sample"], max_depth=request["max_depth"],
                sun_irradiance=np.zeros(1, np.float32),
                sky_diffuse_radiance=np.array([request["sky_lw_radiance"]], np.float32),
                medium_reflectance=np.full((1, 1), 1 - owner["emissivity"], np.float32),
                medium_back_reflectance=np.full((1, 1), 1 - owner["emissivity"], np.float32),
                medium_transmittance=np.zeros((1, 1), np.float32), thermal_mode=True,
                instance_lw_radiance=np.full(instances, grey, np.float32),
                instance_emissivity=np.full(instances, owner["emissivity"], np.float32))


def best_energy_balance(scene, domain_id, radiation, iterations, repeat):
    """Fastest energy-balance call of `iterations` unstoppable closure iterations, each from a fresh source."""
    best = float("inf")
    for _ in range(repeat):
        radiation["seed"] += 1
        source = _trace_cpu._execute_turbid_radiation_field_embree(scene, domain_id, radiation)["state_token"]
        request = energy_balance_request(source, [energy_balance_owner()], sky_lw_radiance=ISOTHERMAL_SKY,
                                         rays_per_sample=radiation["rays_per_sample"], max_iterations=iterations,
                                         convergence_tolerance=1e-30, damping=0.5)
        start = time.perf_counter()
        _trace_cpu._execute_turbid_energy_balance_embree(scene, domain_id, request)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=100000)
    parser.add_argument("--rays", type=int, default=4)
    parser.add_argument("--iterations", type=int, default=3, help="K, the extra closure iterations timed")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    scene = box_scene(_trace_cpu, reflectance=0.3)
    # The bare transport runs only on scenes with the compiler's Field record.
    scene.set_field_program_requirements(**requirements(workflow="energy_balance", domains=3))
    domain_id = build_domain(_trace_cpu, scene, samples=args.samples)
    request = radiation_request(sky=(20.0, 5.0), rays_per_sample=args.rays)
    bare_arguments = bare_leaf_arguments(scene, domain_id, request)
    seeds = iter(range(1, 1 << 30))

    def stage():
        # A new seed each call, so every call publishes a new state.
        request["seed"] = next(seeds)
        _trace_cpu._execute_turbid_radiation_field_embree(scene, domain_id, request)

    bare = best_seconds(lambda: _trace_cpu.run_turbid_leaf_rrt_cpu(scene, **bare_arguments), args.repeat)
    radiation = best_seconds(stage, args.repeat)

    thermal = bare_thermal_arguments(bare_arguments, energy_balance_request(
        {}, [energy_balance_owner()], rays_per_sample=args.rays))
    bare_thermal = best_seconds(lambda: _trace_cpu.run_turbid_leaf_rrt_cpu(scene, **thermal), args.repeat)
    one = best_energy_balance(scene, domain_id, request, 1, args.repeat)
    more = best_energy_balance(scene, domain_id, request, 1 + args.iterations, args.repeat)
    iteration = (more - one) / args.iterations

    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    n = len(bare_arguments["medium_ids"])
    print(f"{n} leaf-area samples, {args.rays} rays, {bare_arguments['n_bands']} bands, "
          f"{os.cpu_count()} hardware threads; best of {args.repeat} (load average {load})")
    print(f"  bare leaf reverse transport   {bare * 1e3:9.1f} ms")
    print(f"  radiation stage               {radiation * 1e3:9.1f} ms  overhead ratio {radiation / bare:5.3f}")
    print(f"  bare thermal transport        {bare_thermal * 1e3:9.1f} ms")
    print(f"  energy balance, 1 iteration   {one * 1e3:9.1f} ms  {one / bare_thermal:5.2f} transports")
    print(f"  energy balance, {1 + args.iterations} iterations  {more * 1e3:9.1f} ms  {more / bare_thermal:5.2f} transports")
    print(f"  one closure iteration         {iteration * 1e3:9.1f} ms  ratio {iteration / bare_thermal:5.3f}")


if __name__ == "__main__":
    main()
