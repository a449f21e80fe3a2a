"""Throughput of VulkanSceneManager.simulate_lidar in both modes.

Builds the CPU benchmarks' procedural canopy (leaf triangles over a ground
tile) in _trace_vk and _trace_cpu and flies a survey of oblique pulses over
it. Once with LP_NUM_THREADS=1 and once with every CPU the process may use,
each in a process of its own (lavapipe reads the variable when the device
opens), it prints:
- direct-mode (point cloud) pulses per second of _trace_vk and of
  simulate_lidar_cpu, and against raw ray queries along the pulse axes (a
  lower bound: a pulse makes at least that one query);
- waveform-mode pulses per second of both, and the sub-ray queries per
  second they make (pulses x footprint sub-rays);
- raw ray queries per second over the same footprint rays (the
  benchmark-only module _vulkan_raw_trace: one query per ray that writes only
  the distance), and the waveform sub-ray rate as a share of it.
Each figure is the median of --rounds interleaved rounds (one call of each
a round) and each ratio the median [min-max] of the rounds' ratios.
Figures are reported, never asserted.

usage: ./dev bench vulkan_lidar [--leaves N] [--direct N] [--waveform N] [--samples N] [--rounds N]
"""

import argparse
import os
import subprocess
import sys

import numpy as np

import baseline
from vulkan import report_ratio
from vulkan_trace_closest import raw_timer

TILE = 10.0


def canopy(module, leaves):
    from scenes import leaf_canopy

    scene = leaf_canopy(module, leaves, tile=TILE, build=False)
    scene.set_thermal_mode(False, [550.0, 850.0])
    scene.build()
    return scene


def survey(n, seed):
    rng = np.random.default_rng(seed)
    targets = np.column_stack([rng.uniform(0, TILE, (n, 2)), np.zeros(n)])
    d = np.column_stack([rng.uniform(-0.3, 0.3, (n, 2)), -np.ones(n)])
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    o = targets - 20 * d
    return o.astype(np.float32).ravel(), d.astype(np.float32).ravel(), np.zeros(n)


def footprint_rays(o, d, samples_per_dim, half_angle=0.0005):
    """The waveform mode's sub-rays: every pulse's footprint grid on the unit disc."""
    g = np.linspace(-1, 1, samples_per_dim + 1)
    gx, gy = np.meshgrid(g, g)
    keep = gx * gx + gy * gy <= 1.0001
    offsets = np.column_stack([gx[keep], gy[keep]]) * np.tan(half_angle)
    d = d.reshape(-1, 3)
    o = o.reshape(-1, 3)
    # Any frame serves the timing: tilt each axis along x and y.
    rays = d[:, None, :] + np.concatenate([offsets, np.zeros((len(offsets), 1))], axis=1)[None, :, :]
    rays /= np.linalg.norm(rays, axis=2, keepdims=True)
    origins = np.repeat(o, len(offsets), axis=0)
    return origins.astype(np.float32), rays.reshape(-1, 3).astype(np.float32), len(offsets)


def child(threads, args):
    import _trace_cpu
    import _trace_vk

    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:threads])
    vk = canopy(_trace_vk, args.leaves)
    cpu = canopy(_trace_cpu, args.leaves)
    o, d, t = survey(args.direct, 3)
    vk.simulate_lidar(o[:3], d[:3], t[:1], 1, direct_mode=True)  # pipelines made outside the timing
    vk.simulate_lidar(o[:3], d[:3], t[:1], 1, beam_samples_per_dim=args.samples)
    m = args.direct
    timers = {"direct": baseline.timed_rate(m, lambda: vk.simulate_lidar(o, d, t, m, direct_mode=True)),
              # A direct pulse makes at least its first query along the pulse axis.
              "direct raw": raw_timer(vk, o.reshape(-1, 3), d.reshape(-1, 3))[0],
              "direct cpu": baseline.timed_rate(
                  m, lambda: _trace_cpu.simulate_lidar_cpu(cpu, o, d, t, m, direct_mode=True))}
    n = args.waveform
    wo, wd, wt = survey(n, 5)
    kwargs = dict(beam_samples_per_dim=args.samples)
    ro, rd, samples = footprint_rays(wo, wd, args.samples)
    timers.update({
        "waveform": baseline.timed_rate(n * samples, lambda: vk.simulate_lidar(wo, wd, wt, n, **kwargs)),
        "waveform raw": raw_timer(vk, ro, rd)[0],
        "waveform cpu": baseline.timed_rate(
            n * samples, lambda: _trace_cpu.simulate_lidar_cpu(cpu, wo, wd, wt, n, **kwargs))})
    rates = baseline.interleave(timers, args.rounds)
    print(f"  {threads:2d} thread(s): waveform {np.median(rates['waveform']) / samples:.3e} pulses/s, {samples} "
          "sub-rays per pulse; direct pulses against raw pulse-axis rays (one query per pulse, a lower bound)")
    report_ratio("lidar direct", threads, rates["direct"], "pulses (>= 1 query each)", raw=rates["direct raw"],
                 cpu=rates["direct cpu"])
    report_ratio("lidar waveform", threads, rates["waveform"], "sub-rays", raw=rates["waveform raw"],
                 cpu=rates["waveform cpu"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--leaves", type=int, default=20_000)
    parser.add_argument("--direct", type=int, default=20_000)
    parser.add_argument("--waveform", type=int, default=500)
    parser.add_argument("--samples", type=int, default=10, help="beam_samples_per_dim")
    baseline.add_rounds_argument(parser)
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args)
        return
    print(f"canopy of {args.leaves} leaves over a {TILE:g} m tile; {args.direct} direct pulses, {args.waveform} "
          f"waveform pulses of beam_samples_per_dim {args.samples}; {args.rounds} interleaved rounds", flush=True)
    many, one = baseline.thread_counts()
    for threads in (one, many):
        env = dict(os.environ, LP_NUM_THREADS=str(threads))
        subprocess.run([sys.executable, __file__, "--child", str(threads), "--leaves", str(args.leaves), "--direct",
                        str(args.direct), "--waveform", str(args.waveform), "--samples", str(args.samples),
                        "--rounds", str(args.rounds)], env=env, check=True)


if __name__ == "__main__":
    main()
