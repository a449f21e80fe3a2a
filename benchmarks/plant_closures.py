"""Cost of one closure iteration of the energy-balance process of _trace_cpu,
in bare longwave transports on the same scene.

On a canopy of about 10^4 leaf triangles over a ground, times one bare
longwave run_energy_balance_cpu call and energy-balance process calls of
1 and 1 + K closure iterations (supplied shortwave, so no shortwave
transport). A tolerance of 1e-30 K makes every step unconfirmed, so each
iteration is one longwave exchange and one fixed-energy solve; the marginal
cost of an iteration, (t(1 + K) - t(1)) / K, divided by the bare transport
should lie near 1 (an iteration that confirms its step runs two transports).
The one-iteration call also holds the final pass (an exchange and two
solves), so it costs about 2 transports. All timings are from this run, best
of --repeat.

usage: ./dev bench plant_closures [--leaves N] [--samples S] [--iterations K]
"""

import argparse
import os
import time

import numpy as np

import _trace_cpu
from baseline import best_seconds
from scenes import leaf_canopy


def closure_request(n, samples, iterations):
    """Every primitive one active leaf material, held in full sun."""
    return {"primitive_material_ids": np.zeros(n, np.int32), "material_active": [1],
            "material_initial_temperature": [285.0], "material_emissivity": [0.97], "material_sidedness": [2.0],
            "material_sensible_derivative": [15.0], "material_latent_coefficient": [0.002],
            "material_ground_heat": [0.0], "material_sw_albedo": [0.2],
            "absorbed_shortwave_top": np.full(n, 500.0, np.float32),
            "absorbed_shortwave_bottom": np.full(n, 100.0, np.float32), "precomputed_shortwave": True,
            "air_temperature": 295.0, "vapor_pressure": 1500.0, "sky_lw_radiance": 100.0, "sw_direct": 0.0,
            "sw_diffuse_radiance": 0.0, "sun_dir_x": 0.0, "sun_dir_y": 0.0, "sun_dir_z": 1.0,
            "n_samples": samples, "max_iterations": iterations, "convergence_tolerance": 1e-30,
            "damping": 0.5, "newton_max_iterations": 50, "newton_tolerance": 1e-3}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--leaves", type=int, default=10000)
    parser.add_argument("--samples", type=int, default=16)
    parser.add_argument("--iterations", type=int, default=4, help="K, the extra closure iterations timed")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    scene = leaf_canopy(_trace_cpu, args.leaves)
    n = scene.n_primitives()
    scene.set_primitive_temperatures(np.full(n, 290.0, np.float32))
    scene.set_primitive_emissivities(np.full(n, 0.97, np.float32))

    bare = best_seconds(lambda: _trace_cpu.run_energy_balance_cpu(scene, n_samples=args.samples, band_type=1,
                                                                   sky_lw_radiance=100.0), args.repeat)
    one = best_seconds(lambda: _trace_cpu.execute_energy_balance_process_cpu(
        scene, closure_request(n, args.samples, 1)), args.repeat)
    more = best_seconds(lambda: _trace_cpu.execute_energy_balance_process_cpu(
        scene, closure_request(n, args.samples, 1 + args.iterations)), args.repeat)
    iteration = (more - one) / args.iterations

    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"{n} triangles, {args.samples} samples per face, {os.cpu_count()} hardware threads; "
          f"best of {args.repeat} (load average {load})")
    print(f"  bare longwave transport          {bare * 1e3:9.1f} ms")
    print(f"  process call, 1 iteration        {one * 1e3:9.1f} ms  {one / bare:5.2f} transports")
    print(f"  process call, {1 + args.iterations} iterations       {more * 1e3:9.1f} ms  {more / bare:5.2f} transports")
    print(f"  one closure iteration (marginal) {iteration * 1e3:9.1f} ms  {iteration / bare:5.2f} transports")


if __name__ == "__main__":
    main()
