"""Seconds from Ctrl-C to KeyboardInterrupt in every long run of each module,
on an otherwise idle machine and with every core kept busy.

The runs are the long calls of the interrupt tests, read from the test files
themselves: RUNS and SET_UP_RUNS of tests/backends/cpu/runtime/test_interrupt.py
(_trace_cpu), RUNS, SHORT_PASS_RUNS and SET_UP_RUNS of
tests/backends/vulkan/test_vulkan_interrupt.py (_trace_vk on device 0) and
RUNS and SET_UP_RUNS of tests/backends/optix/test_nv_interrupt.py (the
host-emulation build of _trace_nv, each row in a child process started from
the test's CHILD). The SET_UP_RUNS rows (a LiDAR beam of 4096^2 samples on
each module, a microwave wavefront of 2^22 rays on _trace_vk) spend their
first second or more before the first pass.
As in the tests, a row's short call runs first, so that its programs and
pipelines are made, and the long call then runs on a new scene; SIGINT
comes 1 s in, from another process, as a user's Ctrl-C would
(interrupts.seconds_to_interrupt); a row whose call ends within 1 s on the
machine gets it 0.3 s in, as in the tests, and says so. One more row, "vulkan pipeline creation
(cold shader cache)", runs the first simulate_backward of a fresh context in
a child process whose MESA_SHADER_CACHE_DIR is a new empty folder, so the
signal comes while lavapipe compiles the program.

Every row then runs again while one busy-loop process per CPU spins (each
ends by itself after --busy-limit seconds, or when this process is gone).
Each row prints the 1-minute load average just after it. The kernels and
lavapipe run on every CPU, or on --threads N each, a test worker's share
under ./dev test. --quick runs the first row of each table and the cold
pipeline, --only the rows whose "module run" matches a regular expression.
Figures are reported, never asserted.

usage: ./dev bench interrupt [--quick] [--only PATTERN] [--threads N] [--no-busy] [--busy-limit S]
"""

import argparse
import importlib.util
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import textwrap

import pytest

HERE = pathlib.Path(__file__).resolve().parent
TESTS = HERE.parent / "tests"
VULKAN_TESTS = TESTS / "backends/vulkan/test_vulkan_interrupt.py"
SIGNAL_AFTER = 1.0
# A row whose call ends within SIGNAL_AFTER on this machine gets the signal
# at the tests' time instead, and says so.
EARLY_SIGNAL = 0.3
# A child row that takes longer than this has lost its signal.
CHILD_SECONDS = 600


def test_tables(path, *names):
    """The tables `names` of the test file at `path` (imported, not copied:
    the tests and this benchmark run the same calls)."""
    spec = importlib.util.spec_from_file_location(f"interrupt_rows_{path.stem}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return [getattr(module, name) for name in names]


class Row:
    """One long run: `measure()` returns the seconds from the signal to the
    KeyboardInterrupt and the seconds into the run the signal came;
    `prepare()` (run once, before the first measurement) makes what the run
    needs outside the timing."""

    def __init__(self, module, name, measure, prepare=None):
        self.module, self.name, self.measure, self.prepare = module, name, measure, prepare

    @property
    def label(self):
        return f"{self.module} {self.name}"


def signal_seconds(attempt):
    """(seconds from the signal to the KeyboardInterrupt, seconds into the
    run the signal came) of attempt(after), which runs a new long call with
    SIGINT `after` seconds in: SIGNAL_AFTER, or EARLY_SIGNAL where the call
    ended before that."""
    from interrupts import ENDED_BEFORE_THE_SIGNAL

    try:
        return attempt(SIGNAL_AFTER), SIGNAL_AFTER
    except (pytest.fail.Exception, AssertionError) as e:
        # An emulated row's failure comes back as the child's traceback.
        if ENDED_BEFORE_THE_SIGNAL not in str(e):
            raise
    return attempt(EARLY_SIGNAL), EARLY_SIGNAL


def cpu_rows():
    import _trace_cpu
    from interrupts import seconds_to_interrupt
    from scenes import lambertian_ground

    runs, set_up_runs = test_tables(TESTS / "backends/cpu/runtime/test_interrupt.py", "RUNS", "SET_UP_RUNS")

    def measure(long_run):
        def attempt(after):
            scene = lambertian_ground(_trace_cpu, 0.3, size=4)
            return seconds_to_interrupt(lambda: long_run(_trace_cpu, scene), after=after)

        return signal_seconds(attempt)

    return [Row("_trace_cpu", name, lambda long_run=long_run: measure(long_run))
            for name, long_run, _ in runs + set_up_runs]


def vulkan_rows():
    import _trace_vk
    from interrupts import seconds_to_interrupt
    from scenes import shared_vulkan_context

    if not any(d["compatible"] for d in _trace_vk.list_vulkan_devices()):
        print("no Vulkan device with ray queries: no _trace_vk rows", flush=True)
        return []
    runs, short_pass_runs, set_up_runs = test_tables(VULKAN_TESTS, "RUNS", "SHORT_PASS_RUNS", "SET_UP_RUNS")
    m, c = _trace_vk, shared_vulkan_context(_trace_vk)
    rows = []
    for name, make_scene, long_run, short_run in runs:
        def measure(make_scene=make_scene, long_run=long_run):
            def attempt(after):
                scene = make_scene(m, c)
                return seconds_to_interrupt(lambda: long_run(m, c, scene), after=after)

            return signal_seconds(attempt)

        def prepare(make_scene=make_scene, short_run=short_run):
            short_run(m, c, make_scene(m, c))

        rows.append(Row("_trace_vk", name, measure, prepare))
    for name, make_scene, long_run, short_run in short_pass_runs + set_up_runs:
        def measure(make_scene=make_scene, long_run=long_run):
            return signal_seconds(lambda after: seconds_to_interrupt(long_run(make_scene(m, c)), after=after))

        def prepare(make_scene=make_scene, short_run=short_run):
            short_run(make_scene(m, c))

        rows.append(Row("_trace_vk", name, measure, prepare))
    rows.append(Row("_trace_vk", "pipeline creation (cold shader cache)",
                    lambda: (cold_pipeline_seconds(), SIGNAL_AFTER)))
    return rows


def cold_pipeline_seconds():
    """The signal 1 s into the first backward image (the "backward image" row
    of the Vulkan table) of a fresh context in a child process with an empty
    shader cache."""
    source = textwrap.dedent(f"""
        import sys
        import _trace_vk
        from interrupts import seconds_to_interrupt
        sys.path.insert(0, {str(HERE)!r})
        from interrupt import VULKAN_TESTS, test_tables
        (runs,) = test_tables(VULKAN_TESTS, "RUNS")
        _, make_scene, long_run, _ = next(r for r in runs if r[0] == "backward image")
        context = _trace_vk.VulkanContext()
        scene = make_scene(_trace_vk, context)
        seconds = seconds_to_interrupt(lambda: long_run(_trace_vk, context, scene), after={SIGNAL_AFTER})
        print("RESULT", seconds)
    """)
    with tempfile.TemporaryDirectory(prefix="orvik-cold-mesa-") as cache:
        env = dict(os.environ, MESA_SHADER_CACHE_DIR=cache)
        child = subprocess.run([sys.executable, "-c", source], env=env, capture_output=True, text=True,
                               timeout=CHILD_SECONDS)
    return child_result(child)


def child_result(child):
    lines = [line for line in child.stdout.splitlines() if line.startswith("RESULT ")]
    if child.returncode != 0 or not lines:
        raise RuntimeError(f"the child failed ({child.returncode}): {child.stderr.strip()[-300:]}")
    return float(lines[-1].split()[1])


def nv_rows():
    from nv_emulation import EmulatedModule

    build = pathlib.Path(os.environ.get("ORVIK_BUILD_DIR", HERE.parent / "build"))
    folder = build / "python-emulation"
    if not any(folder.glob("_trace_nv*.so")):
        print(f"{folder} holds no _trace_nv (no CUDA toolkit?): no _trace_nv rows", flush=True)
        return []
    runs, set_up_runs, child = test_tables(TESTS / "backends/optix/test_nv_interrupt.py", "RUNS", "SET_UP_RUNS",
                                           "CHILD")
    emulated = EmulatedModule(folder)

    def measure(make_scene, long_run, short_run):
        def attempt(after):
            # Indented as the test's CHILD, with which it is dedented.
            source = textwrap.indent(f"s = {make_scene}\n{short_run}\n"
                                     f"result = seconds_to_interrupt(lambda: {long_run}, after={after})\n", " " * 8)
            seconds, _ = emulated.run(fixed_passes=False, source=child + source)
            return seconds

        return signal_seconds(attempt)

    return [Row("_trace_nv", row[0], lambda row=row: measure(*row[1:])) for row in runs + set_up_runs]


def busy_loops(count, limit):
    """`count` processes that spin until `limit` seconds have passed or this
    process is gone."""
    spin = textwrap.dedent(f"""
        import os, time
        parent, end = {os.getpid()}, time.monotonic() + {limit}
        while time.monotonic() < end and os.getppid() == parent:
            for _ in range(100000):
                pass
    """)
    return [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(count)]


def run_table(title, rows):
    print(f"\n{title}", flush=True)
    print(f"  {'module':<10} {'run':<40} {'seconds':>8} {'load 1 min':>10}", flush=True)
    for row in rows:
        note = ""
        try:
            seconds, after = row.measure()
            figure = f"{seconds:8.3f}"
            if after != SIGNAL_AFTER:
                note = f"  (signal {after} s in: the call ends within {SIGNAL_AFTER} s here)"
        except (Exception, pytest.fail.Exception) as e:
            # The last line: an emulated row's reason ends the child's traceback.
            lines = str(e).strip().splitlines()
            figure = f"failed: {type(e).__name__}: {lines[-1] if lines else ''}"[:160]
        print(f"  {row.module:<10} {row.name:<40} {figure:>8} {os.getloadavg()[0]:10.2f}{note}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="the first row of each table and the cold pipeline")
    parser.add_argument("--only", metavar="PATTERN", help="rows whose 'module run' matches this regular expression")
    parser.add_argument("--no-busy", action="store_true", help="skip the run with every core busy")
    parser.add_argument("--busy-limit", type=float, default=900.0,
                        help="seconds after which a busy loop ends by itself")
    parser.add_argument("--threads", type=int,
                        help="the team and lavapipe threads (OMP_NUM_THREADS, LP_NUM_THREADS), as a test worker's "
                             "share of the cores under ./dev test")
    args = parser.parse_args()
    if args.threads:
        os.environ["OMP_NUM_THREADS"] = os.environ["LP_NUM_THREADS"] = str(args.threads)

    tables = [cpu_rows(), vulkan_rows(), nv_rows()]
    if args.quick:
        tables = [table[:1] + [r for r in table[1:] if "cold" in r.name] for table in tables]
    rows = [row for table in tables for row in table]
    if args.only:
        rows = [row for row in rows if re.search(args.only, row.label, re.IGNORECASE)]
    if not rows:
        sys.exit("no row matches")
    prepared = [row for row in rows if row.prepare]
    if prepared:
        print(f"making the programs and pipelines of {len(prepared)} rows (minutes when the shader cache is cold)",
              flush=True)
    for row in prepared:
        row.prepare()
    cpus = len(os.sched_getaffinity(0))
    every = f"{cpus} (every CPU)"
    print(f"SIGINT {SIGNAL_AFTER:g} s into each run; team threads {os.environ.get('OMP_NUM_THREADS', every)}, "
          f"lavapipe threads {os.environ.get('LP_NUM_THREADS', every)}", flush=True)
    run_table("no busy loop", rows)
    if args.no_busy:
        return
    busy = busy_loops(cpus, args.busy_limit)
    try:
        run_table(f"{len(busy)} busy loops (one per CPU)", rows)
    finally:
        for process in busy:
            process.kill()
            process.wait()


if __name__ == "__main__":
    main()
