"""Pulses per second of simulate_lidar_cpu in direct and waveform mode.

A Lambertian terrain of about 10^5 triangles is surveyed by nadir-ish
pulses from 100 m (fixed seed). Direct mode traces one ray per pulse;
waveform mode traces the beam footprint (beam_samples_per_dim 4 and 10:
13 and 81 sub-rays per pulse) and post-processes 1001-bin waveforms, on the
bare terrain and with a box of turbid leaves over most of it.
The module prints one run line per call; it is left on standard output.

Path segments: direct mode's rate on every CPU the process may use and on
one, over --direct-pulses pulses (a run of a few milliseconds would time
thread starts and cold caches rather than traversal), is compared with raw
traversal of its own rays (baseline.Recorded: one call with the ray recorder
on counts its queries per pulse and keeps them in order; raw_traversal
traces exactly those on the terrain's triangles, flat and as the module
builds them; medians of --rounds interleaved rounds). What a call costs
besides its pulses: on one CPU, in each round, one call of the
--direct-pulses pulses, then the same pulses in calls of --call-pulses,
each call timed whole; the cost per pulse of both (median [min-max]) and
their ratio. Last, the thread scaling of
direct mode and of waveform mode (13 sub-rays, with the canopy) at 1, 2,
4, ... threads, with the load average each was measured under.

usage: ./dev bench lidar_cpu [--pulses N] [--direct-pulses N] [--call-pulses N] [--repeat K] [--rounds N]
"""

import argparse
import os
import time

import numpy as np

import _trace_cpu
import baseline
from scenes import add_mesh, box, new_scene, requirements, terrain


def terrain_scene(cells, canopy=False):
    scene = new_scene(_trace_cpu)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.3], np.float32))
    add_mesh(scene, terrain(cells))
    scene.add_material(14, 0, [], 0, "surface.lambertian")
    record = requirements()
    if canopy:
        # A 3 m deep box of spherical leaves (LAD 1) over the middle of the terrain.
        add_mesh(scene, box((20, 20, 3), (80, 80, 6)), material_id=1)
        scene.add_material(14, 0, [], 0, "surface.lambertian")
        scene.set_optical_turbid_media(np.array([1.0], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                       np.array([0.0], np.float32), np.array([-1, 0], np.int32))
        record = requirements(domains=3)
    scene.set_field_program_requirements(**record)
    scene.build()
    return scene


def nadir_pulses(n):
    """Origins, directions (flat float32) and emission times of n pulses from
    100 m towards random points of the terrain, within about 6 degrees of
    nadir (fixed seed)."""
    rng = np.random.default_rng(11)
    targets = np.column_stack([rng.uniform(5, 95, (n, 2)), np.zeros(n)])
    directions = np.column_stack([rng.uniform(-0.1, 0.1, (n, 2)), -np.ones(n)])
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    origins = (targets - 100 * directions).astype(np.float32).ravel()
    return origins, directions.astype(np.float32).ravel(), np.arange(n, dtype=np.float64) * 1e-5


def pulses_per_second(scene, origins, directions, times, repeat, **settings):
    """Best of `repeat` runs, so that one slow run does not set the figure."""
    return len(times) / baseline.best_seconds(
        lambda: _trace_cpu.simulate_lidar_cpu(scene, origins, directions, times, len(times), **settings), repeat)


def split_calls(scene, pulses, call_pulses, rounds):
    """Prints the cost per pulse of one direct-mode call of all `pulses` and
    of the same pulses in consecutive calls of call_pulses each, on one CPU,
    in `rounds` interleaved rounds (median [min-max])."""
    origins, directions, times = pulses
    n = len(times)
    calls = [(origins[3 * a:3 * (a + call_pulses)], directions[3 * a:3 * (a + call_pulses)], times[a:a + call_pulses])
             for a in range(0, n, call_pulses)]

    def seconds(parts):
        total = 0.0
        for o, d, t in parts:
            start = time.perf_counter()
            _trace_cpu.simulate_lidar_cpu(scene, o, d, t, len(t), direct_mode=True)
            total += time.perf_counter() - start
        return total

    one, split = [], []
    for _ in range(rounds):
        one.append(baseline.with_threads(1, lambda: seconds([pulses])) / n * 1e9)
        split.append(baseline.with_threads(1, lambda: seconds(calls)) / n * 1e9)
    one, split = np.asarray(one), np.asarray(split)

    def spread(values, form):
        return f"{form.format(np.median(values))} [{form.format(values.min())}-{form.format(values.max())}]"

    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"direct mode per call (1 thread, load average {load}); median [min-max] of {rounds} interleaved rounds:")
    print(f"  1 call of {n} pulses: {spread(one, '{:.1f}')} ns/pulse")
    print(f"  {len(calls)} calls of {call_pulses} pulses: {spread(split, '{:.1f}')} ns/pulse, "
          f"x{spread(split / one, '{:.3f}')} the one call's")


def main():
    baseline.preload_recorder()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pulses", type=int, default=20_000)
    parser.add_argument("--direct-pulses", type=int, default=1_000_000)
    parser.add_argument("--call-pulses", type=baseline.positive_count, default=10_000,
                        help="pulses per call of the per-call comparison (default 10000)")
    parser.add_argument("--repeat", type=int, default=3)
    baseline.add_rounds_argument(parser)
    args = parser.parse_args()
    n = args.pulses

    scene = terrain_scene(224)
    origins, directions, times = nadir_pulses(n)

    cases = [
        ("direct", dict(direct_mode=True)),
        ("waveform, 13 sub-rays", dict(beam_samples_per_dim=4, max_range=150.0)),
        ("waveform, 81 sub-rays", dict(beam_samples_per_dim=10, max_range=150.0)),
    ]
    figures = [(label, pulses_per_second(scene, origins, directions, times, args.repeat, **s)) for label, s in cases]
    canopy = terrain_scene(224, canopy=True)
    figures += [(f"{label}, canopy", pulses_per_second(canopy, origins, directions, times, args.repeat, **s))
                for label, s in cases[1:]]
    print(f"terrain of {scene.total_triangles()} triangles; {n} pulses; best of {args.repeat}")
    for label, rate in figures:
        print(f"  {label:32s}: {rate / 1e3:9.1f} kpulses/s")

    many = nadir_pulses(args.direct_pulses)
    direct = {t: baseline.with_threads(t, lambda: pulses_per_second(scene, *many, args.repeat, direct_mode=True))
              for t in baseline.scaling_counts()}
    recorded = baseline.Recorded(scene, lambda: _trace_cpu.simulate_lidar_cpu(
        scene, *many, args.direct_pulses, direct_mode=True), args.direct_pulses, "pulse")
    recorded.report("direct mode", args.rounds)
    split_calls(scene, many, args.call_pulses, args.rounds)
    baseline.report_scaling(f"direct pulses ({args.direct_pulses})", direct)
    baseline.scaling("waveform pulses (13 sub-rays, canopy)", n,
                     lambda: _trace_cpu.simulate_lidar_cpu(canopy, origins, directions, times, n, **cases[1][1]),
                     args.repeat)


if __name__ == "__main__":
    main()
