"""Thread scaling of run_turbid_leaf_rrt_cpu (leaf reverse transfer).

Leaf samples at random points inside a 10 x 10 x 2 m box of spherical-leaf
vegetation (leaf area density 2, diffuse transmitter leaves) over a
Lambertian ground, each tracing rays_per_sample cosine rays per face through
the medium and one sun walk, at 1, 2, 4, ... threads; prints samples per
second with the load average they were measured under.

usage: ./dev bench leaf_transfer [--samples N] [--rays R] [--repeat K]
"""

import argparse

import numpy as np

import _trace_cpu
import baseline
from leaf_transfer_requests import canopy_samples, vegetation_scene


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=4000)
    parser.add_argument("--rays", type=int, default=32)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()

    scene, instance = vegetation_scene(_trace_cpu)
    n = args.samples
    arguments = canopy_samples(n, instance, 1, args.rays)
    print(f"{n} leaf samples, {args.rays} rays per sample and face; best of {args.repeat}")
    baseline.scaling("leaf transfer samples", n, lambda: _trace_cpu.run_turbid_leaf_rrt_cpu(scene, **arguments),
                     args.repeat)


if __name__ == "__main__":
    main()
