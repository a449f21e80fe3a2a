"""The raw-traversal baseline of the CPU benchmarks.

A kernel's own rays: Recorded runs one kernel call on one CPU with the ray
recorder on (record_rays, preloaded into the benchmark's process by
preload_recorder), which counts its rtcIntersect1 / rtcOccluded1 queries
and keeps every ray in the order traced; the C++ program raw_traversal
traces exactly those rays, closest-hit and occlusion queries interleaved as
the kernel traced them, with plain rtcIntersect1 / rtcOccluded1, pinned to
the CPUs the kernel ran on (with_threads; each thread a contiguous share of
the recording), on a robust flat scene of the world triangles and on the
module's own structure: the two levels it builds (a scene per instance
under a top level), or, where the kernel's hits came through no instance
(a scene of identity instances, which the module builds flat), the flat
scene again.
Repetitive scenes are traced as their one tile, rays inside it, as the
kernels trace them. Recorded.report times the kernel and the replay in
interleaved rounds and prints medians with their spread: one draw of a
machine's noise is not a figure. interleave and spread are those rounds and
that spread for every benchmark that prints a ratio (the Vulkan ones report
theirs through vulkan.report_ratio).

Batches of rays made here (after_hits) serve the benchmarks that measure
traversal itself (watertight).
"""

import ctypes
import json
import os
import pathlib
import re
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

CLOSEST, OCCLUDED, MIXED = 0, 1, 2
EPSILON = 1e-3  # ray start offset from a surface, m
ROUNDS = 5  # interleaved kernel and raw rounds of a ratio, unless ORVIK_BENCH_ROUNDS says otherwise

# One recorded query, as record_rays keeps it: the ray (origin, direction,
# tnear, tfar), how it ended (closest: hit distance or +inf; occlusion:
# -inf if blocked, else +inf), its kind (CLOSEST or OCCLUDED), its flags
# (RAN_FILTER: the kernel ran a filter with it; THROUGH_INSTANCE: a closest
# hit reached through an instance, in a scene of two levels), and the
# Embree scene (in order first met).
RECORD = np.dtype([("ray", "<f4", 8), ("result", "<f4"), ("kind", "u1"), ("flags", "u1"), ("scene", "<u2")])
RAN_FILTER, THROUGH_INSTANCE = 1, 2


def thread_counts():
    """All CPUs the process may use, then one."""
    return len(os.sched_getaffinity(0)), 1


def ratio_counts():
    """The thread counts a kernel is compared with raw traversal at: all CPUs
    the process may use, 4 where that lies between, and one."""
    many, one = thread_counts()
    return tuple(sorted({many, min(4, many), one}, reverse=True))


def positive_count(text):
    """The positive integer `text` spells (argparse's type of a count)."""
    if not text.isdigit() or int(text) < 1:
        raise ValueError(text)
    return int(text)


def add_rounds_argument(parser):
    """--rounds N, the interleaved kernel and raw rounds of each ratio of a
    benchmark: ORVIK_BENCH_ROUNDS by default, else ROUNDS."""
    value = os.environ.get("ORVIK_BENCH_ROUNDS", str(ROUNDS))
    try:
        default = positive_count(value)
    except ValueError:
        raise SystemExit(f"ORVIK_BENCH_ROUNDS must be a positive integer: {value!r}") from None
    parser.add_argument("--rounds", type=positive_count, default=default,
                        help=f"interleaved kernel and raw rounds of each ratio (default ORVIK_BENCH_ROUNDS or {ROUNDS})")


def built(name):
    build = pathlib.Path(os.environ.get("ORVIK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[1] / "build"))
    path = build / "benchmarks" / name
    if not path.exists():
        raise SystemExit(f"{path} is missing: run ./dev build")
    return path


def executable():
    return built("raw_traversal")


def preload_recorder():
    """Re-executes the benchmark with the ray recorder in LD_PRELOAD unless it
    is there already; call it first in main. The recorder must come before
    the module's libembree4 in symbol lookup, which only a preload ensures;
    dormant it costs each query one indirect call."""
    path = str(built("librecord_rays.so"))
    preload = os.environ.get("LD_PRELOAD", "")
    if path in preload.replace(":", " ").split():
        return
    # After whatever is preloaded already (a sanitizer runtime must stay first).
    env = dict(os.environ, LD_PRELOAD=f"{preload} {path}".strip())
    sys.stdout.flush()
    os.execve(sys.executable, [sys.executable, *sys.orig_argv[1:]], env)


def recorder():
    """The preloaded record_rays (see preload_recorder)."""
    path = str(built("librecord_rays.so"))
    if path not in os.environ.get("LD_PRELOAD", "").replace(":", " ").split():
        raise SystemExit("the ray recorder is not preloaded: call baseline.preload_recorder() first in main")
    lib = ctypes.CDLL(path)
    lib.orvik_record_rays.argtypes = [ctypes.c_int]
    lib.orvik_recorded_counts.argtypes = [ctypes.POINTER(ctypes.c_uint64)] * 2
    lib.orvik_recorded_size.restype = ctypes.c_uint64
    lib.orvik_take_records.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
    lib.orvik_take_records.restype = ctypes.c_uint64
    return lib


def record(function, threads=1, keep=True):
    """Runs function on `threads` CPUs with the recorder on: returns its
    closest-hit and occlusion query counts and, with keep, its RECORD array
    (each thread's rays in the order traced, thread after thread)."""
    lib = recorder()
    lib.orvik_record_rays(2 if keep else 1)
    try:
        with_threads(threads, function)
    finally:
        lib.orvik_record_rays(0)
    closest, occluded = ctypes.c_uint64(), ctypes.c_uint64()
    lib.orvik_recorded_counts(ctypes.byref(closest), ctypes.byref(occluded))
    records = None
    if keep:
        records = np.empty(lib.orvik_recorded_size(), RECORD)
        records = records[:lib.orvik_take_records(records.ctypes.data, len(records))]
    return closest.value, occluded.value, records


class Recorded:
    """The path segments of one kernel call, counted, and the raw rate of
    exactly its rays.

    function() runs once on one CPU with the recorder on (untimed), giving
    the closest-hit and occlusion queries per unit (`units` of `unit` per
    call, e.g. photons); it runs once more on every CPU to confirm that the
    count does not depend on the thread count. report() then times the
    kernel against raw_traversal's replay of the recorded rays, in their
    order, on the scene's world triangles. What the replay does not cover
    (rays on another Embree scene, such as a media box's; queries the kernel
    filtered) and rays that end otherwise in the replay go to self.notes."""

    def __init__(self, scene, function, units, unit):
        many, one = thread_counts()
        closest, occluded, records = record(function, one)
        self.scene, self.function, self.units, self.unit = scene, function, units, unit
        self.closest, self.occluded = closest / units, occluded / units
        self.notes = []
        if many != one:
            c, o, _ = record(function, many, keep=False)
            if (c, o) != (closest, occluded):
                self.notes.append(f"on {many} threads: {c / units:.3f} closest + {o / units:.3f} occluded "
                                  f"per {unit}")
        scenes, counts = np.unique(records["scene"], return_counts=True)
        if len(scenes) > 1:
            self.notes.append(f"{(len(records) - counts.max()) / units:.3f} per {unit} on {len(scenes) - 1} other "
                              "Embree scene(s), not replayed")
        records = records[records["scene"] == scenes[np.argmax(counts)]] if len(scenes) else records
        filtered = (records["flags"] & RAN_FILTER) != 0
        if filtered.any():
            self.notes.append(f"{filtered.sum() / units:.3f} per {unit} ran the kernel's filter, replayed "
                              "without it")
        self.records = records
        # The module builds a scene of identity instances flat: then its own
        # structure is the flat replay. Without a closest hit to tell, the
        # two levels stand for it.
        hits = (records["kind"] == CLOSEST) & np.isfinite(records["result"])
        self.two_levels = not hits.any() or bool((records["flags"][hits] & THROUGH_INSTANCE).any())
        if not self.two_levels:
            self.notes.append("the module traced this scene flat: raw on its structure is the flat replay")

    def text(self):
        return (f"measured: {self.closest + self.occluded:.3f} segments per {self.unit} "
                f"({self.closest:.3f} closest + {self.occluded:.3f} occluded)")

    def report(self, label, rounds):
        """Times `rounds` interleaved rounds at each of ratio_counts(): in
        each round and at each thread count, one call of the recorded
        function (under with_threads, timed whole), then the replay
        of its rays on the flat scene, then, where the module built two
        levels, on those.
        Prints the medians and spreads (see report) and the notes; returns
        {threads: median units per second of the kernel}."""
        per_unit = self.closest + self.occluded
        counts = ratio_counts()
        checks = {}
        with tempfile.TemporaryDirectory() as tmp:
            path = pathlib.Path(tmp) / "rays.bin"
            write(path, self.scene, [("recorded", MIXED, self.records)])

            replayed = []

            def raw(t):
                # The first replay also counts the rays that end otherwise.
                flags = (["--structured"] if self.two_levels else []) + (["--no-check"] if replayed else [])
                replayed.append(t)
                return replay(path, t, flags, {"recorded": len(self.records)}, checks=checks)

            timers = {}
            for t in counts:
                timers[("kernel", t)] = lambda t=t: with_threads(t, timed_rate(self.units, self.function))
                timers[("raw", t)] = lambda t=t: raw(t)
            rounds_of = interleave(timers, rounds)
        kernel = {t: [k * per_unit for k in rounds_of[("kernel", t)]] for t in counts}
        flat = {t: [r["recorded"] for r in rounds_of[("raw", t)]] for t in counts}
        own = "recorded:structured" if self.two_levels else "recorded"
        structured = {t: [r[own] for r in rounds_of[("raw", t)]] for t in counts}
        report(label, kernel, flat, structured, f"{self.text()}; {rounds_text(rounds)}")
        for name, scene in (("recorded", "flat scene"), ("recorded:structured", "two levels")):
            if checks.get(name):
                self.notes.append(f"{checks[name]} of {len(self.records)} replayed rays end otherwise than in the "
                                  f"kernel on the {scene}")
        for note in self.notes:
            print(f"  note: {note}")
        return {t: float(np.median(rounds_of[("kernel", t)])) for t in counts}


def interleave(timers, rounds):
    """`rounds` rounds of the timers ({name: function() -> a figure, such as
    a rate}), each round calling every timer once in the dict's order:
    {name: [its figure in each round]}. Kernel and raw taking turns, a
    machine whose speed drifts from minute to minute moves both alike, and
    each round's ratio holds where the figures themselves do not."""
    figures = {name: [] for name in timers}
    for _ in range(rounds):
        for name, timer in timers.items():
            figures[name].append(timer())
    return figures


def timed_rate(work, function):
    """A timer for interleave: `work` units over the wall seconds of one
    call of function."""
    return lambda: work / best_seconds(function, 1)


def spread(values, form="{:.3f}"):
    """The median of the values (one figure of each round) and their
    [min-max], each in `form`."""
    values = np.asarray(values, float)
    return f"{form.format(np.median(values))} [{form.format(values.min())}-{form.format(values.max())}]"


def rounds_text(rounds):
    """What spread's figures are, for the line that prints them."""
    return f"median [min-max] of {rounds} interleaved rounds"


def rays(origins, directions, tnear=0.0, tfar=np.inf):
    """(n, 8) rows of origin, direction, tnear and tfar."""
    origins, directions = np.asarray(origins, np.float32), np.asarray(directions, np.float32)
    out = np.empty((len(origins), 8), np.float32)
    out[:, :3], out[:, 3:6], out[:, 6], out[:, 7] = origins, directions, tnear, tfar
    return out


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


def write(path, scene, batches):
    """The ray file of raw_traversal (its header comment gives the layout) of
    the scene's world triangles, with the instance of each; a MIXED batch is
    a RECORD array."""
    geometry = scene.primitive_geometry()
    triangles = geometry["vertices"].reshape(-1, 9)
    with open(path, "wb") as f:
        f.write(b"ORVKRAYS" + struct.pack("<II", 3, len(triangles)))
        f.write(np.ascontiguousarray(triangles, np.float32).tobytes())
        f.write(np.ascontiguousarray(geometry["instance_ids"], "<u4").tobytes())
        f.write(struct.pack("<I", len(batches)))
        for name, kind, batch in batches:
            f.write(struct.pack("<I", len(name)) + name.encode() + struct.pack("<II", kind, len(batch)))
            if kind == MIXED:
                f.write(np.ascontiguousarray(batch["ray"]).tobytes())
                f.write(np.ascontiguousarray(batch["kind"]).tobytes())
                f.write(np.ascontiguousarray(batch["result"]).tobytes())
            else:
                f.write(np.ascontiguousarray(batch, np.float32).tobytes())


def measure(scene, batches, threads=None, repeat=3, checks=None):
    """Raw rays per second of the batches [(name, kind, (n, 8) rays or, for
    MIXED, a RECORD array)] on the scene's world triangles: {threads: rays
    per second of the whole mix}; checks (a dict), if given, gets the number
    of rays of each MIXED batch that end otherwise than recorded.

    Each thread count runs as the kernels do under with_threads: on the
    first `threads` CPUs the process may use, and the best of `repeat`
    repetitions (each the mean of its iterations) is taken, as best_seconds
    takes the best call."""
    threads = threads or thread_counts()
    sizes = {name: len(batch) for name, _, batch in batches}
    rates = batch_rates(scene, batches, threads, repeat, checks=checks)
    # The mix in the kernel's proportions: total rays over total time.
    return {t: sum(sizes.values()) / sum(n / rates[(name, t)] for name, n in sizes.items()) for t in threads}


def batch_rates(scene, batches, threads, repeat=3, non_robust=False, checks=None):
    """{(batch name, threads): raw rays per second} of each batch on the
    scene's world triangles (see measure), the best of `repeat`
    repetitions; with non_robust also of each batch on a scene built without
    Embree's robust flag, as "NAME:non-robust"."""
    sizes = {name: len(batch) for name, _, batch in batches}
    rates = {}
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "rays.bin"
        write(path, scene, batches)
        for t in threads:
            found = replay(path, t, ["--non-robust"] if non_robust else [], sizes, repeat, checks)
            rates.update({(name, t): rate for name, rate in found.items()})
    return rates


def replay(path, threads, flags, sizes, repeat=1, checks=None):
    """One run of raw_traversal (with `flags`) on the ray file at `path`,
    pinned to the first `threads` CPUs the process may use, without the
    recorder preloaded: {benchmark name: rays per second, the best of
    `repeat` repetitions}. sizes gives each batch's ray count; checks (a
    dict), if given, gets the program's counts of rays that end otherwise
    than recorded."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    # The child inherits its CPUs from this process, pinned while it starts
    # it: a preexec_fn would make subprocess fork rather than vfork, and the
    # kernel's next call would then fault on every heap page it writes
    # (copy-on-write), 40 % of a LiDAR call's time.
    run = with_threads(threads, lambda: subprocess.run(
        [str(executable()), str(path), str(threads), *flags, "--benchmark_format=json", "--benchmark_min_time=0.2s",
         f"--benchmark_repetitions={repeat}"], check=True, capture_output=True, text=True, env=env))
    if checks is not None:
        checks.update({m[1]: int(m[2]) for m in re.finditer(r"^check (.*): (\d+) of \d+$", run.stderr, re.M)})
    seconds = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    rates = {}
    # Every iteration traces the whole batch, shared among the threads;
    # Google Benchmark's own rate of a threaded run is per thread.
    for entry in json.loads(run.stdout)["benchmarks"]:
        if entry.get("run_type", "iteration") != "iteration":
            continue
        name = entry["run_name"].split("/")[0]
        rate = sizes[name.removesuffix(":non-robust").removesuffix(":structured")] / (
            entry["real_time"] * seconds[entry["time_unit"]])
        rates[name] = max(rate, rates.get(name, 0.0))
    return rates


def report(label, segments, flat, structured, count):
    """Prints, at each thread count, the medians over rounds of the kernel's
    rate and of the raw traversal's on the flat scene, then the median
    [min-max] of each round's kernel/raw ratio and of its raw
    structured/flat ratio, and where one thread was measured too the
    thread-scaling efficiency (speed-up at N threads / N) of both and the
    kernel's share of raw's, median [min-max] of each round's. Each argument
    but label and count is {threads: [rate of each round]}; `count` says how
    the segments were counted."""
    counts = sorted(set(segments) & set(flat), reverse=True)
    k, f, s = ({t: np.asarray(x[t], float) for t in counts} for x in (segments, flat, structured))
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"{label} (load average {load}):")
    print(f"  {count}")
    scaled = 1 in counts and len(counts) > 1
    print(f"  {'threads':>7}  {'segments/s':>10}  {'raw rays/s':>10}  {'segments/raw':<19}  "
          f"{'raw structured/flat':<19}" + ("  efficiency kernel, raw, kernel/raw" if scaled else ""))
    for t in counts:
        line = (f"  {t:>7}  {np.median(k[t]):10.3e}  {np.median(f[t]):10.3e}  {spread(k[t] / f[t], '{:.3f}'):<19}  "
                f"{spread(s[t] / f[t], '{:.3f}'):<19}")
        if scaled and t > 1:
            ke, re_ = k[t] / k[1] / t, f[t] / f[1] / t
            line += f"  {np.median(ke):.2f}, {np.median(re_):.2f}, {spread(ke / re_, '{:.2f}')}"
        print(line)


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
