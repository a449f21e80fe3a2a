"""Throughput of VulkanSceneManager.simulate_backward on the leaf canopy.

Builds the procedural canopy of the CPU benchmarks (leaf triangles over a
ground tile, 256 x 256 camera) in _trace_vk and _trace_cpu and prints, in
one run:
- backward samples per second (pixels x spp / seconds) of _trace_vk at full
  depth (16) and at depth 1 (camera ray, sun ray, one bounce ray), and of
  _trace_cpu's simulate_cpu beside them;
- raw ray queries per second of the benchmark-only module _vulkan_raw_trace
  for a batch of camera rays (straight down) and one of shadow rays (towards
  the sun from points in the canopy), against the scene's own top level;
- ray queries per second at depth 1, counted as the program makes them:
  one camera query a sample and, where the camera ray meets a surface that
  faces the sun, one shadow query, plus one more for each tile wall the
  unoccluded shadow ray re-enters through below the scene's top (the
  repeated tile). The camera rays of the raw batch (straight down, uniform
  over the tile, as the orthographic camera's jittered pixels are) give the
  sun-facing fraction and the walls each shadow ray can cross; the figure
  counting no re-entry is a lower bound, the one counting every crossing an
  upper bound of the program's query rate;
- the turbid canopy: samples per second through a box of Lambertian leaves
  (density 2, reflectance 0.5) under sun and sky on both modules, and how
  long the device took to create the turbid program's pipeline;
- a thermal image of two canopies in two Turbid domains whose leaves emit
  through a resident thermal field each, which every call merges (tables
  made, copied and freed): samples per second beside the same image
  without fields, where the leaves emit their material's temperature
  (best of --repeat calls of each: the field's warm-up lies between them).
Pipelines are created before the timing. The canopies' figures are medians
of --rounds interleaved rounds (one call of each a round) and their ratios
the median [min-max] of the rounds' ratios. Figures are reported, never
asserted.

usage: ./dev bench vulkan_backward [--leaves N] [--spp N] [--rounds N] [--repeat K]
"""

import argparse
import time

import numpy as np
from scenes import sun_direction

import baseline
from baseline import best_seconds, hits, thread_counts, timed_rate
from vulkan import report_ratio
from vulkan_trace_closest import raw_timer

TILE = 10.0
SIZE = 256


def depth_one_queries(scene, origins, directions):
    """Ray queries a sample of a depth-1 backward path on the leaf canopy:
    (without, with every) wall re-entry of the shadow rays."""
    sun = sun_direction(35.0)
    points, normals = hits(scene, origins, directions)
    facing = normals @ sun > 0.0
    top = float(scene.primitive_geometry()["vertices"].reshape(-1, 3)[:, 2].max())
    # Walls of the tile lattice crossed on the way up to the top height.
    reach = np.maximum(top - points[facing, 2], 0.0)[:, None] / sun[2] * sun[None, :2]
    start = points[facing, :2]
    crossings = np.abs(np.floor((start + reach) / TILE) - np.floor(start / TILE)).sum(axis=1)
    n = len(origins)
    return 1.0 + facing.sum() / n, 1.0 + (facing.sum() + crossings.sum()) / n


def main():
    import _trace_cpu
    import _trace_vk
    from observation_canopies import TWO_BOXES, Canopy
    from scenes import leaf_canopy, vegetation_box

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--leaves", type=int, default=10_000)
    parser.add_argument("--spp", type=int, default=4)
    baseline.add_rounds_argument(parser)
    parser.add_argument("--repeat", type=int, default=2, help="calls of each thermal image, the fastest taken")
    args = parser.parse_args()

    vk = leaf_canopy(_trace_vk, args.leaves, size=SIZE)
    cpu = leaf_canopy(_trace_cpu, args.leaves, size=SIZE)
    samples = SIZE * SIZE * args.spp
    print(f"canopy of {args.leaves} leaves over a {TILE:g} m tile, {SIZE} x {SIZE} pixels, spp {args.spp}, "
          f"{args.rounds} interleaved rounds", flush=True)
    rng = np.random.default_rng(7)
    n = SIZE * SIZE
    camera_origins = np.column_stack([rng.uniform(0, TILE, (n, 2)), np.full(n, 20.0)]).astype(np.float32)
    camera_directions = np.tile(np.array([0, 0, -1], np.float32), (n, 1))
    shadow_origins = np.column_stack([rng.uniform(0, TILE, (n, 2)), rng.uniform(0.0, 4.0, n)]).astype(np.float32)
    shadow_directions = np.tile(sun_direction(35.0).astype(np.float32), (n, 1))
    timers = {}
    for name, origins, directions in (("camera", camera_origins, camera_directions),
                                      ("shadow", shadow_origins, shadow_directions)):
        timers[name], hit_count = raw_timer(vk, origins, directions)
        print(f"  raw {name} ray queries: {hit_count} hits of {n}")
    for depth in (16, 1):
        vk.simulate_backward(spp=1, max_depth=depth)  # pipelines and buffers made outside the timing
        timers[("vulkan", depth)] = timed_rate(samples, lambda d=depth: vk.simulate_backward(spp=args.spp, max_depth=d))
        timers[("cpu", depth)] = timed_rate(samples, lambda d=depth: _trace_cpu.simulate_cpu(cpu, spp=args.spp,
                                                                                              max_depth=d))
    rates = baseline.interleave(timers, args.rounds)
    threads = thread_counts()[0]
    for depth in (16, 1):
        report_ratio(f"backward depth {depth}", threads, rates[("vulkan", depth)], "samples",
                     cpu=rates[("cpu", depth)])
    low, high = depth_one_queries(cpu, camera_origins, camera_directions)
    program = np.asarray(rates[("vulkan", 1)])
    # The raw rate of camera and shadow queries in the program's mix, round by round.
    mix = low / (1.0 / np.asarray(rates["camera"]) + (low - 1.0) / np.asarray(rates["shadow"]))
    print(f"  depth 1: {low:.3f} to {high:.3f} ray queries a sample (camera, shadow, wall re-entries), "
          f"{low * np.median(program):.3e} to {high * np.median(program):.3e} ray queries/s in the program; "
          f"raw camera and shadow queries in that mix {np.median(mix):.3e}/s")
    report_ratio("backward depth 1 queries", threads, low * program, "ray queries (low)", raw=mix)

    turbid_size = 64
    turbid = [vegetation_box(module, 2.0, reflectance=0.5, sky=0.2, sun=1.0, build=False)
              for module in (_trace_vk, _trace_cpu)]
    for scene in turbid:
        scene.set_sensor(0, turbid_size, turbid_size, 8.0, 8.0, np.array(
            [1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 5, 0, 0, 0, 1], np.float64))
        scene.build()
    start = time.perf_counter()
    turbid[0].simulate_backward(spp=1, max_depth=1)
    print(f"turbid canopy (density 2), {turbid_size} x {turbid_size} pixels, spp {args.spp}: first call with "
          f"pipeline creation {time.perf_counter() - start:.1f} s")
    turbid_samples = turbid_size * turbid_size * args.spp
    timers = {}
    for depth in (16, 1):
        timers[("vulkan", depth)] = timed_rate(turbid_samples, lambda d=depth: turbid[0].simulate_backward(
            spp=args.spp, max_depth=d))
        timers[("cpu", depth)] = timed_rate(turbid_samples, lambda d=depth: _trace_cpu.simulate_cpu(
            turbid[1], spp=args.spp, max_depth=d))
    rates = baseline.interleave(timers, args.rounds)
    for depth in (16, 1):
        report_ratio(f"turbid backward depth {depth}", threads, rates[("vulkan", depth)], "samples",
                     cpu=rates[("cpu", depth)])

    # Two observation fields, merged by every call, beside no field.
    fields = Canopy(_trace_vk, TWO_BOXES, size=turbid_size)
    fields.thermal()
    fields.image(1, outputs=("radiance",))
    t_bare = best_seconds(lambda: fields.image(args.spp, outputs=("radiance",)), args.repeat)
    fields.warm()
    fields.image(1, outputs=("radiance",))
    t_fields = best_seconds(lambda: fields.image(args.spp, outputs=("radiance",)), args.repeat)
    print(f"thermal canopies of two domains, {turbid_size} x {turbid_size} pixels, spp {args.spp}, depth 1: "
          f"{turbid_samples / t_fields:.3e} samples/s with two merged fields, {turbid_samples / t_bare:.3e} "
          f"without (ratio {t_bare / t_fields:.3f}; {1e3 * (t_fields - t_bare):.1f} ms more a call)")


if __name__ == "__main__":
    main()
