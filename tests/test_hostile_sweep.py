"""Every public callable of the three modules under hostile arguments: a
clean exception or an accepted call, never a crash or a hang, and a refused
scene call leaves the scene as it was. The sweep runs in a child process
(support/hostile_sweep.py); the heavy round takes every hostile value."""

import functools
import importlib.util
import json
import os
import pathlib
import subprocess
import sys

import pytest

SWEEP = pathlib.Path(__file__).parent / "support" / "hostile_sweep.py"
# Exceptions that are a clean refusal; anything else (SystemError, a crash,
# a scene changed by a refused call) is a fault.
CLEAN = {"TypeError", "ValueError", "RuntimeError", "IndexError", "KeyError", "OverflowError", "ProgressStop"}


@functools.cache
def run_sweep(module, round_name, first_path=None):
    """The sweep's results; first_path goes before sys.path in the child (the
    host-emulation build of _trace_nv)."""
    if first_path is None and importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} was not built on this machine")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(([str(first_path)] if first_path else []) + sys.path))
    child = subprocess.run([sys.executable, str(SWEEP), module, round_name], capture_output=True, text=True,
                           env=env, timeout=600)
    calls = [line for line in child.stderr.splitlines() if line.startswith("CALL ")]
    report = [line for line in child.stderr.splitlines() if not line.startswith("CALL ")]
    assert child.returncode == 0, f"the sweep died ({child.returncode}) in {calls[-1:]}: " + "\n".join(report[-40:])
    return tuple(json.loads(line) for line in child.stdout.splitlines())


def faults(results):
    return [r for r in results if r["outcome"] not in CLEAN and r["outcome"] != "accepted"]


@pytest.mark.parametrize("module", ["_trace_cpu", "_trace_vk", "_trace_nv"])
def test_every_callable_refuses_hostile_arguments_cleanly(module):
    results = run_sweep(module, "light")
    assert results
    assert faults(results) == []


def test_the_emulated_device_refuses_hostile_arguments_cleanly(nv_emulation):
    results = run_sweep("_trace_nv", "light", nv_emulation.folder)
    assert results
    assert faults(results) == []


@pytest.mark.slow
@pytest.mark.parametrize("module", ["_trace_cpu", "_trace_vk", "_trace_nv"])
def test_every_callable_refuses_every_hostile_value_cleanly(module):
    assert faults(run_sweep(module, "heavy")) == []


def test_the_sweep_reaches_every_scene_function_and_method(trace_cpu):
    """An unconstructed scene is refused by every function and method that takes one."""
    results = {r["call"]: r["outcome"] for r in run_sweep("_trace_cpu", "light")}
    scene_calls = {call: outcome for call, outcome in results.items() if "unconstructed" in call}
    methods = [m for m in dir(trace_cpu.EmbreeSceneManager) if not m.startswith(("__", "_pybind11"))]
    assert {c.split("(")[0] for c in scene_calls} >= {f"EmbreeSceneManager.{m}" for m in methods}
    assert set(scene_calls.values()) == {"TypeError"}
