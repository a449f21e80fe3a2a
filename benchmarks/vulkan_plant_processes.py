"""Elements per second of the plant-process executors of _trace_vk against
those of _trace_cpu on the same requests, as ratios measured in one run.

The requests of the plant_processes benchmark: the physiology solver (one
Farquhar leaf per element, two bands; once more with the leaf energy balance
solved for the leaf temperature), static photosynthesis (a sunlit and a
shaded leaf per element, Farquhar and formulation 0) and absorbed PAR alone
(three bands); then the two closure processes, the energy-balance process
and dynamic photosynthesis, on a canopy of --leaves leaf triangles over a
ground (every primitive an element, supplied shortwave, --iterations closure
iterations of one longwave exchange and one solve each, as the plant_closures
benchmark runs them). Both executors run in this process, the CPU one with every
thread OMP_NUM_THREADS gives it (all by default), the Vulkan one on device 0 (lavapipe uses every CPU
unless LP_NUM_THREADS says otherwise). Each executor's first Vulkan call,
which builds its pipeline, is timed apart. Figures include the request
conversion and validation of each call: medians of --rounds interleaved
rounds (one call of each executor a round) and the median [min-max] of the
rounds' ratios; they are reported, never asserted.

usage: ./dev bench vulkan_plant_processes [--elements N] [--leaves L] [--samples S] [--iterations I]
       [--rounds N]
"""

import argparse
import os
import pathlib
import time

import numpy as np

import _trace_cpu
import _trace_vk
import baseline
from plant_closures import closure_request
from plant_processes import FARQUHAR, SCOPE, solver_request, static_request
from plant_requests import dynamic_request
from scenes import leaf_canopy
from vulkan import report_ratio

ABSORPTION_KEYS = ("absorbed_top", "absorbed_bottom", "absorbed_direct", "wavelengths", "sunlit_fraction",
                   "material_ids", "material_active", "absorption_driver_fraction")


def energy_balance_request(n, rng):
    request = solver_request(n, rng)
    request.update(dynamic_energy_balance=True, absorbed_shortwave=rng.uniform(0.0, 600.0, n).astype(np.float32),
                   absorbed_longwave=rng.uniform(300.0, 400.0, n).astype(np.float32),
                   air_temperature=rng.uniform(290.0, 305.0, n).astype(np.float32),
                   vapor_pressure=rng.uniform(800.0, 2000.0, n).astype(np.float32),
                   emissivity=np.full(n, 0.97, np.float32), sidedness=np.full(n, 2.0, np.float32),
                   leaf_width=np.full(n, 0.05, np.float32), stomata_sides=np.ones(n, np.float32))
    return request


def compare(label, function, request, elements, vk_scene, cpu_scene, rounds, threads):
    """Times one request on both executors in interleaved rounds and reports
    the rates."""
    vulkan_run = getattr(_trace_vk, function + "_vulkan")
    cpu_run = getattr(_trace_cpu, function + "_cpu")
    start = time.perf_counter()
    vulkan_run(vk_scene, request)
    first = time.perf_counter() - start
    rates = baseline.interleave({"vulkan": baseline.timed_rate(elements, lambda: vulkan_run(vk_scene, request)),
                                 "cpu": baseline.timed_rate(elements, lambda: cpu_run(cpu_scene, request))}, rounds)
    print(f"  {label}: vulkan {elements / np.median(rates['vulkan']) * 1e3:.1f} ms per call (median; first call "
          f"{first:.2f} s)")
    report_ratio(label, threads, rates["vulkan"], "elements", cpu=rates["cpu"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elements", type=int, default=100000)
    baseline.add_rounds_argument(parser)
    parser.add_argument("--leaves", type=int, default=2000, help="leaf triangles of the closure processes' canopy")
    parser.add_argument("--samples", type=int, default=16, help="longwave samples per face of the closures")
    parser.add_argument("--iterations", type=int, default=3, help="closure iterations of each closure call")
    args = parser.parse_args()
    n = args.elements

    rng = np.random.default_rng(7)
    absorbed = {k: v for k, v in static_request(n, rng, FARQUHAR, 1).items() if k in ABSORPTION_KEYS}
    runs = [("physiology solver", "solve_physiology", solver_request(n, rng)),
            ("physiology solver, leaf energy balance", "solve_physiology", energy_balance_request(n, rng)),
            ("static photosynthesis, Farquhar", "execute_photosynthesis_process_static",
             static_request(n, rng, FARQUHAR, 1)),
            ("static photosynthesis, formulation 0", "execute_photosynthesis_process_static",
             static_request(n, rng, SCOPE, 0)),
            ("absorbed PAR", "extract_absorbed_par", absorbed)]

    cpu_scene = _trace_cpu.EmbreeSceneManager()
    shader = pathlib.Path(_trace_vk.__file__).parent / "_trace_vk_shaders" / "trace.spv"
    context = _trace_vk.VulkanContext()
    vk_scene = _trace_vk.VulkanSceneManager(context, str(shader))

    threads = int(os.environ.get("LP_NUM_THREADS", os.cpu_count()))
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"Static plant processes, {n} elements; {args.rounds} interleaved rounds (load average {load}); "
          f"device {context.device_name()}")
    for label, function, request in runs:
        compare(label, function, request, n, vk_scene, cpu_scene, args.rounds, threads)

    # The closures: a tolerance of 1e-30 K lets every iteration run.
    cpu_canopy = leaf_canopy(_trace_cpu, args.leaves)
    vk_canopy = leaf_canopy(_trace_vk, args.leaves)
    m = vk_canopy.n_primitives()
    closures = [("energy-balance process", "execute_energy_balance_process",
                 closure_request(m, args.samples, args.iterations)),
                ("dynamic photosynthesis", "execute_photosynthesis_process_dynamic",
                 dynamic_request(active=(1,) * m, n_samples=args.samples, max_iterations=args.iterations,
                                 convergence_tolerance=1e-30))]
    print(f"Closure processes, {m} elements ({args.leaves} leaves and a ground), {args.samples} samples per face, "
          f"{args.iterations} closure iterations")
    for label, function, request in closures:
        compare(label, function, request, m, vk_canopy, cpu_canopy, args.rounds, threads)


if __name__ == "__main__":
    main()
