"""Process kernels of _trace_cpu at 1 and at N threads on a busy machine.

While busy loops (one Python process spinning each) hold half the CPUs, each
kernel runs in a child process at 1 thread and at N threads (every CPU the
process may use), set through OMP_NUM_THREADS, which the loops that take no
thread count read at every call. The kernels: the physiology solver and
static photosynthesis (Farquhar) on 100,000 elements, the SIF source
assembly (10^6 samples, 64 instances) and Turbid leaf-area candidates. A
kernel must not be slower at N threads than at 1: more threads than free
CPUs must cost nothing.

The child times the two team sizes call by call in turn, after one warm-up
call of each, so that both see the same load (which other work on a shared
machine changes by the second); each rate is the mean of --repeat calls.
With --before BUILD_DIR a second child runs the modules of another build
(an older commit), so the old figures print beside the new in one sitting;
--runs K measures K times in turn under the same busy loops (a descheduled
thread shows in some runs only). The load average is printed beside the
figures, and once more without the busy loops (--idle).

usage: ./dev bench thread_contention [--repeat K] [--runs K] [--before BUILD_DIR] [--idle]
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


def rates(repeat, many):
    """Items per second of each kernel at 1 and at `many` threads, in this
    process: ([rates at 1], [rates at many])."""
    import _trace_cpu
    import plant_processes
    import sif_assembly
    import turbid_sampling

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
    one, every = [], []
    for items, call in runs:
        seconds = {1: 0.0, many: 0.0}
        for k in range(repeat + 1):
            for threads in (1, many):
                os.environ["OMP_NUM_THREADS"] = str(threads)
                start = time.perf_counter()
                call()
                if k > 0:  # the first of each is the warm-up
                    seconds[threads] += time.perf_counter() - start
        one.append(items * repeat / seconds[1])
        every.append(items * repeat / seconds[many])
    return one, every


def child_rates(python_dir, many, repeat):
    path = os.pathsep.join([str(python_dir), str(HERE)])
    env = dict(os.environ, PYTHONPATH=path)
    out = subprocess.run([sys.executable, __file__, "--rates", "--repeat", str(repeat), "--threads", str(many)],
                         env=env, check=True, capture_output=True, text=True).stdout
    values = [float(v) for v in out.split()]
    return values[:len(KERNELS)], values[len(KERNELS):]


def load():
    return ", ".join(f"{x:.2f}" for x in os.getloadavg())


def measure(builds, many, repeat):
    """{build: (rates at 1 thread, rates at `many`)}, the builds in turn."""
    return {name: child_rates(python_dir, many, repeat) for name, python_dir in builds}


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
    parser.add_argument("--runs", type=int, default=1, help="measurements in turn under the busy loops")
    parser.add_argument("--before", type=pathlib.Path, help="build folder of the modules to compare with")
    parser.add_argument("--idle", action="store_true", help="also measure without the busy loops")
    parser.add_argument("--rates", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rates:
        one, every = rates(args.repeat, args.threads)
        print(*one, *every)
        return

    build = pathlib.Path(os.environ.get("ORVIK_BUILD_DIR", HERE.parent / "build"))
    builds = [("new", build / "python")]
    if args.before:
        builds.append(("old", args.before / "python"))
    many = len(os.sched_getaffinity(0))
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(max(1, many // 2))]
    try:
        time.sleep(2)  # the busy loops reach the load average's sampling
        for run in range(args.runs):
            figures = measure(builds, many, args.repeat)
            print_table(f"run {run + 1}: {len(busy)} busy loops on {many} CPUs", figures, many)
    finally:
        for process in busy:
            process.kill()
            process.wait()
    if args.idle:
        print_table("no busy loop", measure(builds, many, args.repeat), many)


if __name__ == "__main__":
    main()
