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
Figures are reported, never asserted.

usage: ./dev bench vulkan_lidar [--leaves N] [--direct N] [--waveform N] [--samples N] [--repeat K]
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

import baseline
from vulkan import report_ratio

TILE = 10.0


def best_seconds(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def raw_module():
    directory = baseline.executable().parent
    sys.path.insert(0, str(directory))
    try:
        import _vulkan_raw_trace
    except ModuleNotFoundError:
        raise SystemExit(f"_vulkan_raw_trace is missing from {directory}: run ./dev build")
    return _vulkan_raw_trace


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
    direct_vk = args.direct / best_seconds(args.repeat, lambda: vk.simulate_lidar(o, d, t, args.direct,
                                                                                   direct_mode=True))
    direct_cpu = args.direct / best_seconds(
        args.repeat, lambda: _trace_cpu.simulate_lidar_cpu(cpu, o, d, t, args.direct, direct_mode=True))
    # A direct pulse makes at least its first query along the pulse axis.
    raw_direct, _ = raw_module().rate(vk, o.reshape(-1, 3), d.reshape(-1, 3), args.repeat)
    n = args.waveform
    o, d, t = survey(n, 5)
    kwargs = dict(beam_samples_per_dim=args.samples)
    wave_vk_s = best_seconds(args.repeat, lambda: vk.simulate_lidar(o, d, t, n, **kwargs))
    wave_cpu_s = best_seconds(args.repeat, lambda: _trace_cpu.simulate_lidar_cpu(cpu, o, d, t, n, **kwargs))
    ro, rd, samples = footprint_rays(o, d, args.samples)
    raw, _ = raw_module().rate(vk, ro, rd, args.repeat)
    sub_vk = n * samples / wave_vk_s
    print(f"  {threads:2d} thread(s): direct {direct_vk:.3e} pulses/s (_trace_cpu {direct_cpu:.3e}); "
          f"waveform {n / wave_vk_s:.3e} pulses/s (_trace_cpu {n / wave_cpu_s:.3e}); "
          f"sub-ray queries {sub_vk:.3e}/s (_trace_cpu {n * samples / wave_cpu_s:.3e}/s) against raw "
          f"footprint rays {raw:.3e}/s (ratio {sub_vk / raw:.2f}); {samples} sub-rays per pulse")
    print(f"  {threads:2d} thread(s): raw pulse-axis rays {raw_direct:.3e}/s, direct pulses / raw "
          f"{direct_vk / raw_direct:.3f} (one query per pulse, a lower bound)")
    report_ratio("lidar direct", threads, direct_vk, "pulses (>= 1 query each)", raw=raw_direct, cpu=direct_cpu)
    report_ratio("lidar waveform", threads, sub_vk, "sub-rays", raw=raw, cpu=n * samples / wave_cpu_s)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--leaves", type=int, default=20_000)
    parser.add_argument("--direct", type=int, default=20_000)
    parser.add_argument("--waveform", type=int, default=500)
    parser.add_argument("--samples", type=int, default=10, help="beam_samples_per_dim")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args)
        return
    print(f"canopy of {args.leaves} leaves over a {TILE:g} m tile; {args.direct} direct pulses, {args.waveform} "
          f"waveform pulses of beam_samples_per_dim {args.samples}; best of {args.repeat}")
    many, one = baseline.thread_counts()
    for threads in (one, many):
        env = dict(os.environ, LP_NUM_THREADS=str(threads))
        subprocess.run([sys.executable, __file__, "--child", str(threads), "--leaves", str(args.leaves), "--direct",
                        str(args.direct), "--waveform", str(args.waveform), "--samples", str(args.samples),
                        "--repeat", str(args.repeat)], env=env, check=True)


if __name__ == "__main__":
    main()
