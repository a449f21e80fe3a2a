"""Every public callable of the three modules under hostile arguments: a
clean exception or an accepted call, never a crash, a hang or a MemoryError
from an argument whose data is small, and a refused scene call leaves the
scene as it was. The callables are discovered (support/hostile_sweep.py
lists them), so a new function is swept as soon as it exists; they are
swept by a child process per module, which runs the heavy round too where
the session runs it. The heavy round takes every hostile value the light
one leaves out."""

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


def child_environment(module, log, first_path=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(([str(first_path)] if first_path else []) + sys.path))
    if module == "_trace_vk":
        env.update(loader_environment())
        env["VK_KHRONOS_VALIDATION_LOG_FILENAME"] = str(log)
    return env


def run_child(module, rounds, first_path=None):
    """(results, faults, counts) of the rounds, one child for them all: a
    child pays for its start and makes every Vulkan program its calls run,
    so one child per module costs the least. A child that dies is a fault of
    the call it was in, and its round goes on after that callable in a new
    child. Every result and fault names its round."""
    results, faults, counts = [], [], set()
    todo = [(name, 0) for name in rounds]
    while todo:
        with tempfile.TemporaryDirectory(prefix="orvik-sweep-") as scratch:
            log, out = pathlib.Path(scratch) / "validation.log", pathlib.Path(scratch) / "results.jsonl"
            log.touch()
            child = subprocess.run([sys.executable, str(SWEEP), module, str(out),
                                    *(f"{name}:{start}" for name, start in todo)],
                                   capture_output=True, text=True, env=child_environment(module, log, first_path),
                                   timeout=900)
            logged = log.read_bytes().replace(b"\0", b"").decode(errors="replace")
            lines = [json.loads(line) for line in out.read_text().splitlines()] if out.exists() else []
        results += [line for line in lines if "call" in line]
        counts |= {line["count"] for line in lines if "count" in line}
        where = " and ".join(f"the {name} round from callable {start}" for name, start in todo)
        if "Validation Error" in logged:
            # The log is the child's: a fault of every round it ran.
            faults += [{"round": name, "call": where, "outcome": "validation error: " + logged[:2000]}
                       for name, _ in todo]
        if child.returncode == 0:
            break
        calls = [line.split(" ", 3) for line in child.stderr.splitlines() if line.startswith("CALL ")]
        if not calls:
            faults += [{"round": name, "call": where, "outcome": child.stderr[-2000:]} for name, _ in todo]
            break
        _, name, index, label = calls[-1]
        report = [line for line in child.stderr.splitlines() if not line.startswith("CALL ")]
        died = f"died ({child.returncode}): " + "\n".join(report[-5:])
        faults.append({"round": name, "call": label, "outcome": died})
        names = [other for other, _ in todo]
        todo = [(name, int(index) + 1)] + [(other, 0) for other in names[names.index(name) + 1:]]
    return results, faults, counts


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
def sweep_rounds(module, rounds, first_path=None):
    """{round: (results, callable count, faults)} of the sweep's rounds, run
    by the same child; first_path goes before sys.path in the child (the
    host-emulation build of _trace_nv)."""
    if first_path is None and importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} was not built on this machine")
    all_results, all_faults, counts = run_child(module, rounds, first_path)
    answer = {}
    for name in rounds:
        results = tuple(r for r in all_results if r["round"] == name)
        faults = [f for f in all_faults if f["round"] == name] + [r for r in results if is_fault(r)]
        if len(counts) > 1:
            faults.append({"round": name, "call": "the list of callables", "outcome": f"counts differ: {counts}"})
        answer[name] = results, max(counts, default=0), faults
    return answer


HEAVY_TEST = "test_every_callable_refuses_every_hostile_value_cleanly"


def run_sweep(request, module, round_name, first_path=None):
    """The results, callable count and faults of one round of the sweep.
    Where the session also runs the module's heavy round, both rounds run
    at once, in the same child."""
    heavy = round_name == "heavy" or first_path is None and any(
        getattr(item, "originalname", None) == HEAVY_TEST and item.callspec.params.get("module") == module
        for item in request.session.items)
    return sweep_rounds(module, ("light", "heavy") if heavy else ("light",), first_path)[round_name]


@pytest.mark.parametrize("module", ["_trace_cpu", "_trace_vk", "_trace_nv"])
def test_every_callable_refuses_hostile_arguments_cleanly(request, module):
    results, count, faults = run_sweep(request, module, "light")
    assert len({r["call"].split("(")[0] for r in results}) == count
    assert faults == []


def test_the_emulated_device_refuses_hostile_arguments_cleanly(request, nv_emulation):
    results, count, faults = run_sweep(request, "_trace_nv", "light", nv_emulation.folder)
    assert len({r["call"].split("(")[0] for r in results}) == count
    assert faults == []


@pytest.mark.slow
@pytest.mark.parametrize("module", ["_trace_cpu", "_trace_vk", "_trace_nv"])
def test_every_callable_refuses_every_hostile_value_cleanly(request, module):
    assert run_sweep(request, module, "light")[2] + run_sweep(request, module, "heavy")[2] == []


@pytest.mark.parametrize("module", ["_trace_cpu", "_trace_vk"])
def test_methods_without_a_native_object_are_refused(request, module):
    """None or an unconstructed instance as self: TypeError from every method of every class."""
    results, _, _ = run_sweep(request, module, "light")
    self_calls = {r["call"]: r["outcome"] for r in results if r["kind"] == "self"}
    assert self_calls
    assert {call: o for call, o in self_calls.items() if o != "TypeError"} == {}


def test_the_sweep_reaches_every_scene_function_and_method(request, trace_cpu):
    """An unconstructed scene is refused by every function and method that takes one."""
    results, _, _ = run_sweep(request, "_trace_cpu", "light")
    scene_calls = {r["call"]: r["outcome"] for r in results if r["tag"] == "unconstructed"}
    methods = [m for m in dir(trace_cpu.EmbreeSceneManager) if not m.startswith(("__", "_pybind11"))]
    assert {c.split("(")[0] for c in scene_calls} >= {f"EmbreeSceneManager.{m}" for m in methods}
    assert set(scene_calls.values()) == {"TypeError"}
