"""Every Vulkan benchmark in one run, and one table of their ratios.

Runs each benchmarks/vulkan_*.py in turn (their own output passes through)
and then prints one row per measured figure: the Vulkan rate, its ratio to
the raw ray-query rate of the same rays (_vulkan_raw_trace, on the scene's
own top level) and its ratio to _trace_cpu's rate of the same work, where
the benchmark measures them: median rate and median [min-max] of each
round's ratio over the benchmark's interleaved rounds (--rounds N, or
ORVIK_BENCH_ROUNDS for every benchmark). A benchmark hands its figures over
with report_ratio. Figures are reported, never asserted.

usage: ./dev bench vulkan [--OPTION VALUE...]   (each option goes to every
    benchmark that takes it, e.g. --leaves N, --rounds N; an option no
    benchmark takes is an error)
"""

import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np

import baseline

# A line of a benchmark's output that carries one figure for the table.
PREFIX = "ratio\t"


def report_ratio(mode, threads, rate, unit, raw=None, cpu=None):
    """Prints one figure, as a line and as a row for the table: the rate
    (unit per second) of the Vulkan mode at `threads` lavapipe threads, with
    the raw ray-query rate (_vulkan_raw_trace, on the scene's own top level)
    and the _trace_cpu rate it compares with (None where the benchmark has
    none). Each is a list of the rates of the rounds baseline.interleave
    took, kernel, raw and CPU in turn (a single number: one round). The
    line gives the median rates and the median [min-max] of each round's
    ratio."""
    rates = np.atleast_1d(np.asarray(rate, float))
    rounds = len(rates)
    row = dict(mode=mode, threads=threads, rate=float(np.median(rates)), unit=unit, rounds=rounds)
    line = f"  {mode} ({threads} thread(s)): {np.median(rates):.3e} {unit} a second"
    for key, what in (("raw", "raw ray queries on the scene's own top level"), ("cpu", "_trace_cpu")):
        other = {"raw": raw, "cpu": cpu}[key]
        row[key] = row[key + "_ratio"] = None
        if other is None:
            continue
        other = np.atleast_1d(np.asarray(other, float))
        if len(other) != rounds:
            raise ValueError(f"{mode}: {rounds} rounds of the rate but {len(other)} of {key}")
        ratios = rates / other
        row[key] = float(np.median(other))
        row[key + "_ratio"] = [float(np.median(ratios)), float(ratios.min()), float(ratios.max())]
        line += f"; / {key} {ratio_text(row[key + '_ratio'])} ({what} {row[key]:.3e}/s)"
    print(line + (f"; {baseline.rounds_text(rounds)}" if rounds > 1 else ""), flush=True)
    print(PREFIX + json.dumps(row), flush=True)


def ratio_text(ratio):
    """A [median, min, max] ratio as "median [min-max]", a single one alone."""
    if ratio is None:
        return "-"
    median, low, high = ratio
    return f"{median:.3g}" if low == high else baseline.spread([low, median, high], "{:.3g}")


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


def option_groups(arguments):
    """The arguments as (option, [option and its values]) in their order."""
    groups = []
    for argument in arguments:
        if argument.startswith("--"):
            groups.append((argument.split("=", 1)[0], [argument]))
        elif groups:
            groups[-1][1].append(argument)
        else:
            sys.exit(f"./dev bench vulkan: {argument!r} is not an option (--NAME VALUE)")
    return groups


def options_taken(script):
    """The options a benchmark's argument parser lists in its --help."""
    helped = subprocess.run([sys.executable, str(script), "--help"], capture_output=True, text=True)
    return set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", helped.stdout))


def main():
    scripts = sorted(pathlib.Path(__file__).parent.glob("vulkan_*.py"))
    groups = option_groups(sys.argv[1:])
    taken = {script: options_taken(script) for script in scripts} if groups else {}
    unknown = sorted({option for option, _ in groups} - set().union(*taken.values()))
    if unknown:
        sys.exit(f"./dev bench vulkan: no Vulkan benchmark takes {', '.join(unknown)}")
    rows = []
    for script in scripts:
        print(f"== {script.stem}", flush=True)
        arguments = [word for option, words in groups if option in taken[script] for word in words]
        skipped = sorted({option for option, _ in groups} - taken.get(script, set()))
        if skipped:
            print(f"({script.stem} takes no {', '.join(skipped)}: run without it)", flush=True)
        rows += [dict(r, benchmark=script.stem) for r in run(script, arguments)]
    print("\n{:<24} {:<26} {:>7} {:>11} {:<18} {:<22} {:<22} {:>6}".format(
        "benchmark", "mode", "threads", "rate /s", "unit", "/ raw", "/ CPU", "rounds"))
    for r in rows:
        print("{:<24} {:<26} {:>7} {:>11.3e} {:<18} {:<22} {:<22} {:>6}".format(
            r["benchmark"], r["mode"], r["threads"], r["rate"], r["unit"], ratio_text(r["raw_ratio"]),
            ratio_text(r["cpu_ratio"]), r["rounds"]))


if __name__ == "__main__":
    main()
