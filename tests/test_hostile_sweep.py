"""Every public callable of the three modules under hostile arguments: a
clean exception or an accepted call, never a crash, a hang or a MemoryError
from an argument whose data is small, and a refused scene call leaves the
scene as it was. The callables are discovered (support/hostile_sweep.py
lists them), so a new function is swept as soon as it exists; they are
swept in slices by child processes running in parallel. The heavy round
takes every hostile value the light one leaves out."""

import concurrent.futures
import functools
import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import pytest

from vulkan_validation import loader_environment

SWEEP = pathlib.Path(__file__).parent / "support" / "hostile_sweep.py"
# Exceptions that are a clean refusal; anything else (SystemError, a crash,
# a scene changed by a refused call) is a fault.
CLEAN = {"TypeError", "ValueError", "RuntimeError", "IndexError", "KeyError", "OverflowError", "ProgressStop",
         "BackendFeatureUnavailableError"}
WORKERS = max(2, min(4, os.cpu_count() or 2))


def child_environment(module, log, first_path=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(([str(first_path)] if first_path else []) + sys.path))
    if module == "_trace_vk":
        env.update(loader_environment())
        env["VK_KHRONOS_VALIDATION_LOG_FILENAME"] = str(log)
    return env


def run_slice(module, round_name, start, stop, first_path=None):
    """(results, faults) of one slice; a child that dies is a fault of the
    call it was in, and the slice goes on after that callable."""
    results, faults = [], []
    while start < stop:
        with tempfile.TemporaryDirectory(prefix="orvik-sweep-") as scratch:
            log, out = pathlib.Path(scratch) / "validation.log", pathlib.Path(scratch) / "results.jsonl"
            log.touch()
            child = subprocess.run([sys.executable, str(SWEEP), module, round_name, str(start), str(stop), str(out)],
                                   capture_output=True, text=True, env=child_environment(module, log, first_path),
                                   timeout=900)
            logged = log.read_bytes().replace(b"\0", b"").decode(errors="replace")
            if out.exists():
                results += [json.loads(line) for line in out.read_text().splitlines()]
        if "Validation Error" in logged:
            faults.append({"call": f"slice {start}..{stop}", "outcome": "validation error: " + logged[:2000]})
        if child.returncode == 0:
            break
        calls = [line.split(" ", 2) for line in child.stderr.splitlines() if line.startswith("CALL ")]
        if not calls:
            faults.append({"call": f"slice {start}..{stop}", "outcome": child.stderr[-2000:]})
            break
        _, index, label = calls[-1]
        report = [line for line in child.stderr.splitlines() if not line.startswith("CALL ")]
        faults.append({"call": label, "outcome": f"died ({child.returncode}): " + "\n".join(report[-5:])})
        start = int(index) + 1
    return results, faults


def is_fault(result):
    outcome = result["outcome"]
    if result["kind"] == "joint":
        return outcome not in CLEAN
    if outcome == "MemoryError":
        # The binding library's list conversion reserves what __len__ claims:
        # a clean refusal there; anywhere else the argument's data is small.
        return not (result["kind"] == "list" and result["tag"] == "lying len")
    return outcome not in CLEAN and outcome not in ("accepted", "not called")


@functools.cache
def run_sweep(module, round_name, first_path=None):
    """The sweep's results; first_path goes before sys.path in the child (the
    host-emulation build of _trace_nv)."""
    if first_path is None and importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} was not built on this machine")
    listing = subprocess.run([sys.executable, str(SWEEP), module, "list"], capture_output=True, text=True,
                             env=child_environment(module, os.devnull, first_path), timeout=120, check=True)
    count = len(json.loads(listing.stdout))
    # One slice per parallel child: a child pays for its start and makes
    # every Vulkan program its calls run, so fewer children cost less.
    size = max(1, -(-count // WORKERS))
    slices = [(start, min(start + size, count)) for start in range(0, count, size)]
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        done = list(pool.map(lambda s: run_slice(module, round_name, *s, first_path), slices))
    results = tuple(r for slice_results, _ in done for r in slice_results)
    faults = [f for _, slice_faults in done for f in slice_faults]
    faults += [r for r in results if is_fault(r)]
    return results, count, faults


@pytest.mark.parametrize("module", ["_trace_cpu", "_trace_vk", "_trace_nv"])
def test_every_callable_refuses_hostile_arguments_cleanly(module):
    results, count, faults = run_sweep(module, "light")
    assert len({r["call"].split("(")[0] for r in results}) == count
    assert faults == []


def test_the_emulated_device_refuses_hostile_arguments_cleanly(nv_emulation):
    results, count, faults = run_sweep("_trace_nv", "light", nv_emulation.folder)
    assert len({r["call"].split("(")[0] for r in results}) == count
    assert faults == []


@pytest.mark.slow
@pytest.mark.parametrize("module", ["_trace_cpu", "_trace_vk", "_trace_nv"])
def test_every_callable_refuses_every_hostile_value_cleanly(module):
    assert run_sweep(module, "light")[2] + run_sweep(module, "heavy")[2] == []


@pytest.mark.parametrize("module", ["_trace_cpu", "_trace_vk"])
def test_methods_without_a_native_object_are_refused(module):
    """None or an unconstructed instance as self: TypeError from every method of every class."""
    results, _, _ = run_sweep(module, "light")
    self_calls = {r["call"]: r["outcome"] for r in results if r["kind"] == "self"}
    assert self_calls
    assert {call: o for call, o in self_calls.items() if o != "TypeError"} == {}


def test_the_sweep_reaches_every_scene_function_and_method(trace_cpu):
    """An unconstructed scene is refused by every function and method that takes one."""
    results, _, _ = run_sweep("_trace_cpu", "light")
    scene_calls = {r["call"]: r["outcome"] for r in results if r["tag"] == "unconstructed"}
    methods = [m for m in dir(trace_cpu.EmbreeSceneManager) if not m.startswith(("__", "_pybind11"))]
    assert {c.split("(")[0] for c in scene_calls} >= {f"EmbreeSceneManager.{m}" for m in methods}
    assert set(scene_calls.values()) == {"TypeError"}
