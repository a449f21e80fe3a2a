"""Every Vulkan benchmark in one run, and one table of their ratios.

Runs each benchmarks/vulkan_*.py in turn (their own output passes through)
and then prints one row per measured figure: the Vulkan rate, its ratio to
the raw ray-query rate of the same rays (_vulkan_raw_trace) and its ratio
to _trace_cpu's rate of the same work, where the benchmark measures them.
A benchmark hands its figures over with report_ratio. Figures are reported,
never asserted.

usage: ./dev bench vulkan [--OPTION VALUE...]   (each option goes to every
    benchmark that takes it, e.g. --leaves N, --repeat K; an option no
    benchmark takes is an error)
"""

import json
import os
import pathlib
import re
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


def ratio(numerator, denominator):
    return f"{numerator / denominator:.3g}" if denominator else "-"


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
    print("\n{:<24} {:<26} {:>7} {:>11} {:<18} {:>9} {:>9}".format(
        "benchmark", "mode", "threads", "rate /s", "unit", "/ raw", "/ CPU"))
    for r in rows:
        print("{:<24} {:<26} {:>7} {:>11.3e} {:<18} {:>9} {:>9}".format(
            r["benchmark"], r["mode"], r["threads"], r["rate"], r["unit"], ratio(r["rate"], r["raw"]),
            ratio(r["rate"], r["cpu"])))


if __name__ == "__main__":
    main()
