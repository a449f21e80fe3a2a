"""The Examples sections of the main task calls run as written (doctest) on
the three modules, and help() names the modules' classes by their Python
names."""

import functools
import json
import os
import pathlib
import subprocess
import sys

import pytest

from nv_emulation import emulation_dir

SUPPORT = pathlib.Path(__file__).parent / "support"

# The main call of each task, per module, whose docstring carries Examples.
MAIN_CALLS = {
    "_trace_cpu": ("simulate_cpu", "simulate_brf_cpu", "simulate_forward_cpu", "simulate_flux_cpu",
                   "simulate_four_component_cpu", "simulate_lidar_cpu", "run_energy_balance_cpu",
                   "run_energy_balance_multiband_cpu", "assemble_mesh_sif_source_cpu",
                   "execute_photosynthesis_process_static_cpu"),
    "_trace_vk": ("VulkanSceneManager.simulate_backward", "VulkanSceneManager.simulate_brf",
                  "VulkanSceneManager.simulate_forward_radiation", "VulkanSceneManager.simulate_flux",
                  "VulkanSceneManager.simulate_four_component", "VulkanSceneManager.simulate_lidar",
                  "VulkanSceneManager.run_energy_balance_gpu", "VulkanSceneManager.run_energy_balance_multiband_gpu",
                  "VulkanSceneManager.run_microwave_wavefront", "assemble_mesh_sif_source_vulkan",
                  "execute_photosynthesis_process_static_vulkan"),
    "_trace_nv": ("Simulator.simulate", "Simulator.simulate_forward", "Simulator.simulate_flux",
                  "Simulator.simulate_four_component", "Simulator.simulate_lidar", "Simulator.run_energy_balance",
                  "Simulator.run_energy_balance_multiband", "Simulator.simulate_microwave",
                  "assemble_mesh_sif_source_optix", "execute_photosynthesis_process_static_optix"),
}

# Runs in a child: the emulated _trace_nv shares its module name with the
# device build. The examples read `scene` (and on _trace_nv `simulator`): the
# flat ground the texts describe, built as a user builds it.
RUNNER = r"""
import doctest, importlib, json, pathlib, re, sys
import numpy as np
name, labels = sys.argv[1], json.loads(sys.argv[2])
module = importlib.import_module(name)
# One context for every example, as a user's session has: a context makes
# each program it runs anew.
context = module.OptiXContext() if name == "_trace_nv" else module.VulkanContext() if name == "_trace_vk" else None

def ground_scene():
    if name == "_trace_nv":
        scene = module.SceneManager(context)
    elif name == "_trace_vk":
        shader = pathlib.Path(module.__file__).parent / "_trace_vk_shaders" / "trace.spv"
        scene = module.VulkanSceneManager(context, str(shader))
    else:
        scene = module.EmbreeSceneManager()
    v = np.array([[-5, -5, 0], [15, -5, 0], [-5, 15, 0], [15, 15, 0]], np.float32)
    n = np.tile(np.float32([0, 0, 1]), (4, 1))
    scene.add_instance(scene.add_mesh(v, n, np.array([[0, 1, 2], [1, 3, 2]], np.int32), material_id=0), 0, 0, 0, 1)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.2, 1.0, 0.0]))  # reflectance, sun, sky
    scene.add_material(14, 0, [], 0, "surface.lambertian")
    scene.set_emitter(0, np.float32([0, 0, 1]), 1)
    scene.set_sky(2)
    scene.set_repetitive(100, 10.0, 10.0)
    xform = np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 5, 0, 0, 0, 1], np.float32)
    scene.set_sensor(0, 4, 4, 10.0, 10.0, xform)
    scene.set_field_program_requirements(
        workflow="optical_surface", profile="constant", value_types=0, representations=0, mappings=0, filters=0,
        wraps=0, quantities=0, models=1, domains=1, requires_footprint=False, semantic_version=1,
        identity_sha256="0" * 64)
    scene.build()
    return scene

found = {}
for label in labels:
    obj = module
    for part in label.split("."):
        obj = getattr(obj, part)
    globs = {"np": np, name: module, "scene": ground_scene()}
    if name == "_trace_nv":
        programs = pathlib.Path(module.__file__).parent / "_trace_nv_programs"
        globs["simulator"] = module.Simulator(context, str(programs))
    doc = obj.__doc__ or ""
    # A text the three modules share shows the _trace_cpu call; the others
    # run it with their own (the text names them).
    base = label.rsplit("_", 1)[0]
    if name != "_trace_cpu" and base + "_cpu(" in doc:
        owner = "simulator" if name == "_trace_nv" else "scene"
        # A _trace_nv function that takes the Simulator and the scene.
        if name == "_trace_nv" and re.match(rf"{re.escape(label)}\(simulator: [^,]*, scene: ", doc):
            owner = "simulator, scene"
        doc = doc.replace(f"_trace_cpu.{base}_cpu(scene, ", f"{name}.{label}({owner}, ")
    test = doctest.DocTestParser().get_doctest(doc, globs, label, None, 0)
    out = []
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test, out=out.append)
    found[label] = {"examples": len(test.examples), "failed": runner.failures, "report": "".join(out)}
"""


def module_path(module):
    """PYTHONPATH of a child that imports the module, or None when this build
    has none (the emulated _trace_nv without a CUDA toolkit)."""
    paths = list(sys.path)
    if module == "_trace_nv":
        emulated = emulation_dir()
        if emulated is None or not any(emulated.glob("_trace_nv*.so")):
            return None
        paths.insert(0, str(emulated))
    return os.pathsep.join(paths)


def child(source, *args, module):
    path = module_path(module)
    if path is None:
        pytest.skip("the host-emulation build of _trace_nv was not built")
    run = subprocess.run([sys.executable, "-c", source, module, *args], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, PYTHONPATH=path))
    assert run.returncode == 0, run.stderr[-4000:]
    # The result's own line: a driver may write lines of its own as the child ends.
    results = [line[len("RESULT "):] for line in run.stdout.splitlines() if line.startswith("RESULT ")]
    assert results, f"no result line in the child's output:\n{run.stdout[-4000:]}\n{run.stderr[-4000:]}"
    return json.loads(results[-1])


@pytest.mark.parametrize("module", sorted(MAIN_CALLS))
def test_main_calls_examples_run_as_written(module):
    found = answers(module)["examples"]
    without = [label for label, entry in found.items() if entry["examples"] == 0]
    assert not without, f"{module}: no Examples section: {without}"
    failed = {label: entry["report"] for label, entry in found.items() if entry["failed"]}
    assert not failed, "\n".join(f"{module}.{label}:\n{report}" for label, report in failed.items())


# Every signature line of every callable of the module, as help() shows it.
SIGNATURES = r"""
import importlib, json, sys
module = importlib.import_module(sys.argv[1])
lines = []
def visit(label, obj):
    doc = getattr(obj, "__doc__", None) or ""
    name = label.rpartition(".")[2]
    lines.extend([label, line] for line in doc.splitlines()
                 if line.startswith(name + "(") or line.split(". ", 1)[-1].startswith(name + "("))
for name in dir(module):
    obj = getattr(module, name)
    if isinstance(obj, type):
        for member in vars(obj):
            attribute = getattr(obj, member, None)
            if callable(attribute):
                visit(name + "." + member, attribute)
    elif callable(obj):
        visit(name, obj)
"""


@functools.cache
def answers(module):
    """{"examples": the runner's, "signatures": the signature lines} of the
    module, from one child."""
    source = RUNNER + SIGNATURES + 'print("RESULT " + json.dumps({"examples": found, "signatures": lines}))\n'
    return child(source, json.dumps(MAIN_CALLS[module]), module=module)


@pytest.mark.parametrize("module", sorted(MAIN_CALLS))
def test_signatures_name_python_classes(module):
    """A function bound before the class it takes would show the class's C++
    name (orvik::embree::EmbreeSceneManager) where help() should show the
    Python one."""
    lines = answers(module)["signatures"]
    assert lines, f"{module}: no signature lines found"
    cpp = [f"{label}: {line}" for label, line in lines if "orvik::" in line]
    assert not cpp, "\n".join(cpp)
