"""Every Vulkan benchmark in one run, and one table of their ratios.

Runs each benchmarks/vulkan_*.py in turn (their own output passes through)
and then prints one row per measured figure: the Vulkan rate, its ratio to
the raw ray-query rate of the same rays (_vulkan_raw_trace) and its ratio
to _trace_cpu's rate of the same work, where the benchmark measures them.
A benchmark hands its figures over with report_ratio. Figures are reported,
never asserted.

usage: ./dev bench vulkan [ARGS...]   (ARGS go to every benchmark; each takes
                                      --leaves N and --repeat K)
"""

import json
import os
import pathlib
import subprocess
import sys

# A line of a benchmark's output that carries one figure for the table.
PREFIX = "ratio\t"


def report_ratio(mode, threads, rate, unit, raw=None, cpu=None):
    """Prints one figure for the table: rate (unit per second) of the Vulkan
    mode at `threads` lavapipe threads, with the raw ray-query rate and the
    CPU rate it compares with (None where the benchmark has none)."""
    row = dict(mode=mode, threads=threads, rate=rate, unit=unit, raw=raw, cpu=cpu)
    print(PREFIX + json.dumps(row), flush=True)


def run(script, arguments):
    rows = []
    # Unbuffered, so that a benchmark's lines and its children's keep their order.
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    with subprocess.Popen([sys.executable, str(script), *arguments], stdout=subprocess.PIPE, text=True,
                          env=env) as child:
        for line in child.stdout:
            if line.startswith(PREFIX):
                rows.append(json.loads(line[len(PREFIX):]))
            else:
                sys.stdout.write(line)
                sys.stdout.flush()
    if child.returncode != 0:
        print(f"{script.name} failed with exit status {child.returncode}", flush=True)
    return rows


def ratio(numerator, denominator):
    return f"{numerator / denominator:.3g}" if denominator else "-"


def main():
    scripts = sorted(pathlib.Path(__file__).parent.glob("vulkan_*.py"))
    rows = []
    for script in scripts:
        print(f"== {script.stem}", flush=True)
        rows += [dict(r, benchmark=script.stem) for r in run(script, sys.argv[1:])]
    print("\n{:<24} {:<26} {:>7} {:>11} {:<18} {:>9} {:>9}".format(
        "benchmark", "mode", "threads", "rate /s", "unit", "/ raw", "/ CPU"))
    for r in rows:
        print("{:<24} {:<26} {:>7} {:>11.3e} {:<18} {:>9} {:>9}".format(
            r["benchmark"], r["mode"], r["threads"], r["rate"], r["unit"], ratio(r["rate"], r["raw"]),
            ratio(r["rate"], r["cpu"])))


if __name__ == "__main__":
    main()
