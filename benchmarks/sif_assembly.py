"""Samples per second of the SIF source assembly of _trace_cpu.

10^6 samples over 64 instances (unit boxes with 4 x 4 x 4 grids, 4 x 8
orientation bins), 16 bands, each instance's samples in one run of indices as
a sampler per instance hands them over, with one thread and with every hardware thread.
Each setting runs in a child process started with OMP_NUM_THREADS, the
variable that sets the loop's team; the ratio of the two figures is the
speed-up of the per-instance loop. The figures include the request conversion and
validation of the call.

usage: ./dev bench sif_assembly [--samples N] [--instances M] [--bands B] [--repeat K]
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

import _trace_cpu


def assembly_request(samples, instances, bands, rng):
    ids = np.sort(rng.integers(0, instances, samples)).astype(np.int32)
    lo = np.zeros((instances, 3), np.float32)
    lo[:, 0] = np.arange(instances)
    normals = rng.normal(size=(samples, 3)).astype(np.float32)
    return {"positions": (lo[ids] + rng.uniform(0.0, 1.0, (samples, 3))).astype(np.float32), "normals": normals,
            "instance_ids": ids, "grid_dims": np.full((instances, 3), 4, np.int32),
            "source": rng.uniform(0.0, 2.0, (bands, samples)).astype(np.float32),
            "direct_source": rng.uniform(0.0, 1.0, (bands, samples)).astype(np.float32),
            "bounds_min": lo, "bounds_max": lo + 1.0, "cell_stride": 64, "theta_bins": 4, "phi_bins": 8}


def rate(samples, instances, bands, repeat):
    """Samples per second of the assembly, in this process."""
    scene = _trace_cpu.EmbreeSceneManager()
    request = assembly_request(samples, instances, bands, np.random.default_rng(7))
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        _trace_cpu.assemble_sif_source_cpu(scene, request)
        best = min(best, time.perf_counter() - start)
    return samples / best


def rate_with_threads(threads, args):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    command = [sys.executable, __file__, "--rate", "--samples", str(args.samples), "--instances",
               str(args.instances), "--bands", str(args.bands), "--repeat", str(args.repeat)]
    return float(subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=1000000)
    parser.add_argument("--instances", type=int, default=64)
    parser.add_argument("--bands", type=int, default=16)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rate", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rate:
        print(rate(args.samples, args.instances, args.bands, args.repeat))
        return

    threads = os.cpu_count()
    one = rate_with_threads(1, args)
    every = rate_with_threads(threads, args)
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"SIF source assembly, {args.samples} samples, {args.instances} instances, {args.bands} bands; "
          f"best of {args.repeat} (load average {load})")
    print(f"  1 thread: {one / 1e6:.3f} M samples/s; {threads} threads: {every / 1e6:.3f} M samples/s; "
          f"ratio {every / one:.2f}")


if __name__ == "__main__":
    main()
