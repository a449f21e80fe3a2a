"""Overheads of the Turbid process chain of _trace_cpu over its bare leaf
reverse transports, in one run.

The radiation stage on a domain of S samples in a closed vegetation box is
timed against run_turbid_leaf_rrt_cpu on the same samples with the same
rays, bands and depth: the ratio is what request checks, medium optics,
the sunlit/shaded assembly, the publication, the aggregation and the
commit add to the transport. Best of --repeat.

usage: ./dev bench turbid_processes [--samples S] [--rays R]
"""

import argparse
import os

import numpy as np

import _trace_cpu
from baseline import best_seconds
from scenes import requirements
from turbid_chain import box_scene, build_domain, radiation_request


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=100000)
    parser.add_argument("--rays", type=int, default=4)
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

    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    n = len(bare_arguments["medium_ids"])
    print(f"{n} leaf-area samples, {args.rays} rays, {bare_arguments['n_bands']} bands, "
          f"{os.cpu_count()} hardware threads; best of {args.repeat} (load average {load})")
    print(f"  bare leaf reverse transport   {bare * 1e3:9.1f} ms")
    print(f"  radiation stage               {radiation * 1e3:9.1f} ms  overhead ratio {radiation / bare:5.3f}")


if __name__ == "__main__":
    main()
