"""Throughput of the CPU photon tracers simulate_forward_cpu and simulate_flux_cpu.

Traces photons through a repetitive 20 x 20 tile holding a Lambertian ground
and a canopy of randomly placed leaf triangles (sun and uniform sky), first
on every hardware thread the process may use, then restricted to one CPU
(the tracers take their thread count from the process's CPU affinity), and
prints photons per second for each tracer and thread count, with the
scaling over 1, 2, 4, ... threads.

Path segments: each tracer is also run at max_depth 1 and compared with
raw traversal of its own rays (baseline.Recorded): one call on one CPU with
the ray recorder on counts its segments per photon (closest-hit queries,
tile-wall crossings among them, and occlusion queries such as the forward
tracer's BRF visibility rays) and keeps them in order, and raw_traversal
traces exactly those rays on the tile's triangles, flat and as the
module builds them, in --rounds interleaved rounds (medians and spreads).

With --turbid the canopy also holds a 20 x 20 x 3 box of spherical-leaf
vegetation (leaf area density 0.5), so both tracers run their turbid bodies.

usage: ./dev bench photon_tracers [--photons N] [--leaves N] [--repeat K] [--rounds N] [--turbid]
"""

import argparse
import contextlib
import os

import numpy as np

import _trace_cpu
import baseline
from scenes import add_mesh, box, leaf_canopy, requirements

TILE = 20.0
SUN_ZENITH_DEG = 30.0


def canopy_scene(leaves, turbid=False):
    """Ground of reflectance 0.2 and `leaves` leaf triangles (reflectance 0.45,
    both faces) between 0.5 and 3 units above it, in a tile repeated 10 times."""
    scene = leaf_canopy(_trace_cpu, leaves, tile=TILE, heights=(0.5, 3.0), leaf_size=0.14, seed=11,
                        soil=(0.2, 0.2), leaf=(0.45, 0.45), sun=(1000, 500), sky=(20, 10),
                        sun_zenith_deg=SUN_ZENITH_DEG, tiles=10, size=8, build=False)
    if turbid:
        add_mesh(scene, box((0, 0, 0.2), (TILE, TILE, 3.2)), material_id=2)
        scene.add_material(14, 2, [], 0, "surface.lambertian")
        scene.set_optical_turbid_media(np.array([0.5], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                       np.array([0.0], np.float32), np.array([-1, -1, 0], np.int32))
        scene.set_measurement_plane(3.5)
        scene.set_field_program_requirements(**requirements(domains=3))
    scene.build()
    return scene


@contextlib.contextmanager
def quiet_stdout():
    """The tracers print a run line per call on the C stdout: keep it out of the table."""
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)


def quiet_run(run, photons, **kw):
    with quiet_stdout():
        run(photons, **kw)


def photons_per_second(run, photons, repeat):
    """Best of `repeat` runs, so that one slow run does not set the figure."""
    return photons / baseline.best_seconds(lambda: quiet_run(run, photons), repeat)


def main():
    baseline.preload_recorder()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--photons", type=int, default=1_000_000)
    parser.add_argument("--leaves", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--turbid", action="store_true")
    baseline.add_rounds_argument(parser)
    args = parser.parse_args()

    scene = canopy_scene(args.leaves, args.turbid)
    brf = np.array([0, 0, 1, 0.5, 0, 0.8660254], np.float32)
    tracers = {
        "forward (fPAR, 5 layers, per leaf, 2 BRF directions)": lambda n, **kw: _trace_cpu.simulate_forward_cpu(
            scene, nx=20, ny=20, layer_heights=np.linspace(0, 3.5, 6), num_photons=n, num_bands=2, per_leaf=True,
            brf_directions=brf, num_brf_dirs=2, prob_sun=0.8, **kw),
        "flux (20 x 20 columns, decomposed)": lambda n, **kw: _trace_cpu.simulate_flux_cpu(
            scene, 20, 20, n, 2, prob_sun=0.8, decompose=True, **kw),
    }
    media = "with a vegetation box" if args.turbid else "mesh only"
    print(f"scene: {scene.total_triangles()} triangles, {media}; {args.photons} photons per run; best of {args.repeat}")

    for name, run in tracers.items():
        full = {}
        for threads in baseline.scaling_counts():
            full[threads] = baseline.with_threads(threads, lambda: photons_per_second(run, args.photons, args.repeat))
        many, one = baseline.thread_counts()
        print(f"{name}: {full[many] / 1e6:.3f} Mphotons/s on {many} threads, {full[one] / 1e6:.3f} on 1 "
              f"(x{full[many] / full[one]:.1f})")
        baseline.report_scaling(f"  {name.split()[0]} photons/s", full)
        recorded = baseline.Recorded(scene, lambda: quiet_run(run, args.photons, max_depth=1), args.photons, "photon")
        recorded.report(f"  {name.split()[0]} at max_depth 1", args.rounds)


if __name__ == "__main__":
    main()
