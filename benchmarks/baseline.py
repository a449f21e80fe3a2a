"""The raw-traversal baseline of the CPU benchmarks.

A benchmark hands over its scene's world triangles and batches of the rays
its kernel traces (camera, shadow, bounce, photon rays); they go to a
temporary file that the C++ program raw_traversal traces with plain
rtcIntersect1 / rtcOccluded1 on every CPU the process may use and on one,
pinned and timed as the kernels are (with_threads, best_seconds), on a
robust scene as the modules build theirs. Repetitive scenes are traced as
their one tile, rays inside it.
"""

import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

CLOSEST, OCCLUDED = 0, 1
EPSILON = 1e-3  # ray start offset from a surface, m


def thread_counts():
    """All CPUs the process may use, then one."""
    return len(os.sched_getaffinity(0)), 1


def executable():
    build = pathlib.Path(os.environ.get("ORVIK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[1] / "build"))
    path = build / "benchmarks" / "raw_traversal"
    if not path.exists():
        raise SystemExit(f"{path} is missing: run ./dev build")
    return path


def rays(origins, directions, tnear=0.0, tfar=np.inf):
    """(n, 8) rows of origin, direction, tnear and tfar."""
    origins, directions = np.asarray(origins, np.float32), np.asarray(directions, np.float32)
    out = np.empty((len(origins), 8), np.float32)
    out[:, :3], out[:, 3:6], out[:, 6], out[:, 7] = origins, directions, tnear, tfar
    return out


def down_rays(rng, n, lo, hi, z):
    """Rays straight down from uniform points of the rectangle [lo, hi] at height z."""
    origins = np.column_stack([rng.uniform(lo[0], hi[0], n), rng.uniform(lo[1], hi[1], n), np.full(n, z)])
    return origins, np.tile(np.array([0.0, 0.0, -1.0]), (n, 1))


def cosine_directions(rng, normals):
    """Cosine-distributed directions about each normal (Malley's method)."""
    n = len(normals)
    r, phi = np.sqrt(rng.uniform(size=n)), rng.uniform(0, 2 * np.pi, n)
    local = np.column_stack([r * np.cos(phi), r * np.sin(phi), np.sqrt(np.maximum(0.0, 1 - r * r))])
    normals = normals / np.linalg.norm(normals, axis=1, keepdims=True)
    helper = np.where(np.abs(normals[:, :1]) > 0.9, [[0.0, 1.0, 0.0]], [[1.0, 0.0, 0.0]])
    t = np.cross(helper, normals)
    t /= np.linalg.norm(t, axis=1, keepdims=True)
    b = np.cross(normals, t)
    return local[:, :1] * t + local[:, 1:2] * b + local[:, 2:] * normals


def hits(scene, origins, directions):
    """Hit points and the normals facing the ray, of the rays that hit."""
    o, d = np.asarray(origins, np.float32), np.asarray(directions, np.float32)
    r = scene.trace_closest(o, d)
    hit = r["hit"].astype(bool)
    points = o[hit] + r["t"][hit, None] * d[hit]
    normals = r["geometric_normal"][hit]
    normals = np.where((np.sum(normals * d[hit], axis=1) > 0)[:, None], -normals, normals)
    return points, normals


def after_hits(rng, scene, origins, directions, sun):
    """The shadow rays towards the sun and the diffuse bounce rays that
    follow the closest hits of the given rays."""
    points, normals = hits(scene, origins, directions)
    start = points + EPSILON * normals
    shadow = rays(start, np.tile(sun, (len(start), 1)))
    bounce = rays(start, cosine_directions(rng, normals))
    return shadow, bounce


def write(path, triangles, batches):
    with open(path, "wb") as f:
        f.write(b"ORVKRAYS" + struct.pack("<II", 1, len(triangles)))
        f.write(np.ascontiguousarray(triangles, np.float32).tobytes())
        f.write(struct.pack("<I", len(batches)))
        for name, kind, batch in batches:
            f.write(struct.pack("<I", len(name)) + name.encode() + struct.pack("<II", kind, len(batch)))
            f.write(np.ascontiguousarray(batch, np.float32).tobytes())


def measure(scene, batches, threads=None, repeat=3):
    """Raw rays per second of the batches [(name, kind, (n, 8) rays)] on the
    scene's world triangles: {threads: rays per second of the whole mix}.

    Each thread count runs as the kernels do under with_threads: on the
    first `threads` CPUs the process may use, and the best of `repeat`
    repetitions (each the mean of its iterations) is taken, as best_seconds
    takes the best call."""
    threads = threads or thread_counts()
    sizes = {name: len(batch) for name, _, batch in batches}
    rates = batch_rates(scene, batches, threads, repeat)
    # The mix in the kernel's proportions: total rays over total time.
    return {t: sum(sizes.values()) / sum(n / rates[(name, t)] for name, n in sizes.items()) for t in threads}


def batch_rates(scene, batches, threads, repeat=3, non_robust=False):
    """{(batch name, threads): raw rays per second} of each batch on the
    scene's world triangles (see measure); with non_robust also of each batch
    on a scene built without Embree's robust flag, as "NAME:non-robust"."""
    triangles = scene.primitive_geometry()["vertices"].reshape(-1, 9)
    cpus = sorted(os.sched_getaffinity(0))
    sizes = {name: len(batch) for name, _, batch in batches}
    seconds = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    rates = {}
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "rays.bin"
        write(path, triangles, batches)
        for t in threads:
            out = subprocess.run([str(executable()), str(path), str(t), *(["--non-robust"] if non_robust else []),
                                  "--benchmark_format=json", "--benchmark_min_time=0.2s",
                                  f"--benchmark_repetitions={repeat}"],
                                 check=True, capture_output=True, text=True,
                                 preexec_fn=lambda t=t: os.sched_setaffinity(0, cpus[:t])).stdout
            # Every iteration traces the whole batch, shared among the
            # threads; Google Benchmark's own rate of a threaded run is per
            # thread.
            for entry in json.loads(out)["benchmarks"]:
                if entry.get("run_type", "iteration") != "iteration":
                    continue
                name = entry["run_name"].split("/")[0]
                rate = sizes[name.removesuffix(":non-robust")] / (entry["real_time"] * seconds[entry["time_unit"]])
                rates[(name, t)] = max(rate, rates.get((name, t), 0.0))
    return rates


def report(label, segments_per_second, raw_per_second, estimate):
    """Prints the kernel's and the raw traversal's rates, their ratio and the
    thread-scaling efficiency (speed-up at N threads / N) of both."""
    many, one = thread_counts()
    k, r = segments_per_second, raw_per_second
    print(f"{label}:")
    print(f"  path segments/s ({estimate}): {k[many]:.3e} on {many} threads, {k[one]:.3e} on 1")
    print(f"  raw traversal rays/s:   {r[many]:.3e} on {many} threads, {r[one]:.3e} on 1")
    print(f"  segments/raw: {k[many] / r[many]:.3f} on {many} threads, {k[one] / r[one]:.3f} on 1")
    print(f"  scaling efficiency on {many} threads: kernel {k[many] / k[one] / many:.2f}, "
          f"raw {r[many] / r[one] / many:.2f}")


def scaling_counts():
    """1, 2, 4, ... threads up to every CPU the process may use."""
    n, counts = len(os.sched_getaffinity(0)), [1]
    while counts[-1] * 2 < n:
        counts.append(counts[-1] * 2)
    return counts + [n] if n > 1 else counts


def report_scaling(label, rates):
    """Prints the rate, speed-up and efficiency (speed-up / threads) of
    {threads: rate}, with the load average the figures were taken under."""
    one = rates[1]
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"{label} thread scaling (load average {load}):")
    for t in sorted(rates):
        print(f"  {t} threads: {rates[t]:.3e}/s, x{rates[t] / one:.2f}, efficiency {rates[t] / one / t:.0%}")


def best_seconds(function, repeat):
    """Wall seconds of the fastest of `repeat` calls, so that one slow call
    does not set the figure."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def scaling(label, work, function, repeat=2):
    """Times function (best of `repeat`) at every count of scaling_counts()
    and prints the scaling of `work` items per second (report_scaling);
    returns {threads: rate}."""
    rates = {t: work / with_threads(t, lambda: best_seconds(function, repeat)) for t in scaling_counts()}
    report_scaling(label, rates)
    return rates


def with_threads(threads, function):
    """Runs function with the process restricted to `threads` CPUs (the
    kernels take one worker per CPU they may use)."""
    cpus = sorted(os.sched_getaffinity(0))
    try:
        os.sched_setaffinity(0, cpus[:threads])
        return function()
    finally:
        os.sched_setaffinity(0, cpus)


def emulated_trace_nv():
    """_trace_nv's host-emulation build, which shares the device build's
    module name: its folder goes first. Returns the module and its program
    folder."""
    build = pathlib.Path(os.environ.get("ORVIK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[1] / "build"))
    folder = build / "python-emulation"
    if not any(folder.glob("_trace_nv*.so")):
        raise SystemExit(f"{folder} holds no _trace_nv: run ./dev build")
    sys.path.insert(0, str(folder))
    import _trace_nv
    return _trace_nv, folder / "_trace_nv_programs"
