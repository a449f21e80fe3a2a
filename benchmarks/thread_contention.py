"""Process kernels of _trace_cpu at 1 and at N threads on a busy machine.

While busy loops (one Python process spinning each) hold half the CPUs, each
kernel runs in a child process with OMP_NUM_THREADS=1 and with
OMP_NUM_THREADS=N (every CPU the process may use), which sets the team of the
loops that take no thread count. The kernels: the physiology solver and
static photosynthesis (Farquhar) on 100,000 elements, the SIF source
assembly (10^6 samples, 64 instances) and Turbid leaf-area candidates. A
kernel must not be slower at N threads than at 1: more threads than free
CPUs must cost nothing.

With --before BUILD_DIR the same children run once more on the modules of
another build (an older commit), so the old figures print beside the new in
one sitting. The 1- and N-thread children run in turn, each rate the mean
of --repeat calls after one warm-up call (the same on every side); the load
average is printed beside the figures, and once more without the busy loops.

usage: ./dev bench thread_contention [--repeat K] [--before BUILD_DIR] [--idle]
"""

import argparse
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
KERNELS = ["physiology solver", "static photosynthesis", "SIF source assembly", "Turbid candidates"]
UNITS = ["elements", "elements", "samples", "candidates"]


def rates(repeat):
    """Items per second of each kernel, in this process."""
    import _trace_cpu
    import plant_processes
    import sif_assembly
    import turbid_sampling
    from per_call_overhead import per_call

    scene = _trace_cpu.EmbreeSceneManager()
    rng = np.random.default_rng(7)
    n = 100_000
    solver = plant_processes.solver_request(n, rng)
    static = plant_processes.static_request(n, rng, plant_processes.FARQUHAR, 1)
    samples = 1_000_000
    sif = sif_assembly.assembly_request(samples, 64, 16, rng)
    sphere = turbid_sampling.sphere_request(8)
    candidates = int(_trace_cpu._debug_turbid_samples_embree(scene, sphere, "high", 1)["payload"]
                     ["candidates_tested"].sum())
    runs = [(n, lambda: _trace_cpu.solve_physiology_cpu(scene, solver)),
            (n, lambda: _trace_cpu.execute_photosynthesis_process_static_cpu(scene, static)),
            (samples, lambda: _trace_cpu.assemble_sif_source_cpu(scene, sif)),
            (candidates, lambda: _trace_cpu._debug_turbid_samples_embree(scene, sphere, "high", 1))]
    return [items / per_call(repeat, call) for items, call in runs]


def child_rates(python_dir, threads, repeat):
    path = os.pathsep.join([str(python_dir), str(HERE)])
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=path)
    out = subprocess.run([sys.executable, __file__, "--rates", "--repeat", str(repeat)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return [float(v) for v in out.split()]


def load():
    return ", ".join(f"{x:.2f}" for x in os.getloadavg())


def measure(builds, many, repeat):
    """{build: (rates at 1 thread, rates at `many`)}, the children alternating."""
    out = {}
    for name, python_dir in builds:
        one = child_rates(python_dir, 1, repeat)
        every = child_rates(python_dir, many, repeat)
        out[name] = (one, every)
    return out


def print_table(title, figures, many):
    print(f"{title} (load average {load()})")
    print(f"  {'':22s} {'build':>7s} {'1 thread':>12s} {f'{many} threads':>12s} {'N/1':>6s}")
    for k, kernel in enumerate(KERNELS):
        for name, (one, every) in figures.items():
            print(f"  {kernel:22s} {name:>7s} {one[k] / 1e6:10.3f} M {every[k] / 1e6:10.3f} M "
                  f"{every[k] / one[k]:6.2f}  ({UNITS[k]}/s)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--before", type=pathlib.Path, help="build folder of the modules to compare with")
    parser.add_argument("--idle", action="store_true", help="also measure without the busy loops")
    parser.add_argument("--rates", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rates:
        print(*rates(args.repeat))
        return

    build = pathlib.Path(os.environ.get("ORVIK_BUILD_DIR", HERE.parent / "build"))
    builds = [("new", build / "python")]
    if args.before:
        builds.append(("old", args.before / "python"))
    many = len(os.sched_getaffinity(0))
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(max(1, many // 2))]
    try:
        time.sleep(2)  # the busy loops reach the load average's sampling
        figures = measure(builds, many, args.repeat)
        print_table(f"{len(busy)} busy loops on {many} CPUs", figures, many)
    finally:
        for process in busy:
            process.kill()
            process.wait()
    if args.idle:
        print_table("no busy loop", measure(builds, many, args.repeat), many)


if __name__ == "__main__":
    main()
