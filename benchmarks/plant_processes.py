"""Elements per second of the plant-process executors of _trace_cpu.

The physiology solver (one Farquhar leaf per element) and static
photosynthesis (a sunlit and a shaded leaf solve per element, with the
Farquhar formulation and with formulation 0), each with one thread and with
every hardware thread. Each setting runs in a child process started with
OMP_NUM_THREADS, which sets the loops' team; the ratio of the two figures is
the speed-up of the parallel loop.

usage: ./dev bench plant_processes [--elements N] [--repeat K]
"""

import argparse
import os
import subprocess
import sys

import numpy as np

import _trace_cpu
import baseline

SCOPE = dict(vcmax25=60.0, jmax25=0.0, rd25=1.0, ball_berry_slope=8.0, ball_berry_intercept=0.01, quantum_yield=0.01)
FARQUHAR = dict(SCOPE, jmax25=120.0)


def solver_request(n, rng):
    request = {"apar": rng.uniform(0.0, 1000.0, (n, 2)).astype(np.float32)}
    for key, low, high in [("temperature", 280.0, 310.0), ("co2", 300.0, 500.0), ("relative_humidity", 0.3, 0.9),
                           ("vpd", 500.0, 2000.0), ("pressure", 101325.0, 101325.0), ("wind", 0.5, 3.0),
                           ("vcmax25", 40.0, 100.0), ("jmax25", 80.0, 200.0), ("rd25", 0.5, 2.0),
                           ("ball_berry_slope", 6.0, 10.0), ("ball_berry_intercept", 0.01, 0.02),
                           ("quantum_yield", 0.01, 0.03)]:
        request[key] = rng.uniform(low, high, n).astype(np.float32)
    request.update(max_iterations=50, tolerance=1e-3)
    return request


def static_request(n, rng, material, code):
    top = rng.uniform(0.0, 200.0, (n, 3)).astype(np.float32)
    request = {"absorbed_top": top, "absorbed_bottom": 0.1 * top, "absorbed_direct": 0.5 * top,
               "wavelengths": [450.0, 550.0, 650.0], "sunlit_fraction": rng.uniform(0.0, 1.0, n).astype(np.float32),
               "material_ids": np.zeros(n, np.int32), "material_active": [1], "material_fluorescent": [1],
               "formulation": np.array([code], np.uint8), "absorption_driver_fraction": [[0.9, 0.9, 0.9]],
               "temperature_sunlit": rng.uniform(295.0, 310.0, n).astype(np.float32),
               "temperature_shaded": rng.uniform(290.0, 300.0, n).astype(np.float32),
               "co2": 400.0, "relative_humidity": 0.6, "pressure": 101325.0, "oxygen": 209.0,
               "vapor_pressure": 1500.0, "max_iterations": 50, "tolerance": 1e-3}
    request.update({key: [value] for key, value in material.items()})
    return request


def rates(n, repeat):
    """Elements per second of the three runs, in this process."""
    scene = _trace_cpu.EmbreeSceneManager()
    rng = np.random.default_rng(7)
    runs = [(_trace_cpu.solve_physiology_cpu, solver_request(n, rng)),
            (_trace_cpu.execute_photosynthesis_process_static_cpu, static_request(n, rng, FARQUHAR, 1)),
            (_trace_cpu.execute_photosynthesis_process_static_cpu, static_request(n, rng, SCOPE, 0))]
    return [n / baseline.best_seconds(lambda: run(scene, request), repeat) for run, request in runs]


def rates_with_threads(threads, n, repeat):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--rates", "--elements", str(n), "--repeat", str(repeat)],
                         env=env, check=True, capture_output=True, text=True).stdout
    return [float(v) for v in out.split()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elements", type=int, default=100000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rates", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rates:
        print(*rates(args.elements, args.repeat))
        return

    threads = os.cpu_count()
    one = rates_with_threads(1, args.elements, args.repeat)
    every = rates_with_threads(threads, args.elements, args.repeat)
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"elements per second, {args.elements} elements; best of {args.repeat} (load average {load})")
    print(f"  {'':34s} {'1 thread':>12s} {f'{threads} threads':>12s} {'ratio':>7s}")
    for name, a, b in zip(["physiology solver", "static photosynthesis, Farquhar", "static photosynthesis, code 0"],
                          one, every):
        print(f"  {name:34s} {a / 1e6:10.3f} M {b / 1e6:10.3f} M {b / a:7.2f}")


if __name__ == "__main__":
    main()
