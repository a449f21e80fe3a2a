"""What help() shows: every public callable of the three modules describes
itself (a summary, each parameter by name, what it returns and what it
refuses), parameters have names, and the reference texts name only
callables that exist. The texts live in core/bindings/docstrings/*.txt."""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import plant_requests
from hostile_sweep import split_arguments
from nv_emulation import emulation_dir

DOCSTRINGS = pathlib.Path(__file__).parent.parent / "core" / "bindings" / "docstrings"
MODULES = ("_trace_cpu", "_trace_vk", "_trace_nv")
SCENE_CLASSES = {"EmbreeSceneManager", "VulkanSceneManager", "SceneManager"}
CONTEXT_CLASSES = {"VulkanContext", "OptiXContext"}

# Run in a child: the emulated _trace_nv shares its module name with the
# device build.
LISTER = """
import importlib, json, sys
module = importlib.import_module(sys.argv[1])
out = {}
for name in sorted(dir(module)):
    obj = getattr(module, name)
    if isinstance(obj, type):
        out[name] = {"doc": obj.__doc__, "class": True}
        for member in sorted(vars(obj)):
            if member.startswith("__") and member != "__init__":
                continue
            raw = vars(obj)[member]
            if isinstance(raw, property) or not callable(getattr(obj, member)):
                continue
            out[name + "." + member] = {"doc": getattr(obj, member).__doc__, "class": False}
    elif callable(obj) and not name.startswith("__"):
        out[name] = {"doc": obj.__doc__, "class": False}
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def surfaces():
    """{module: {label: {"doc", "class"}}} of every module this build has."""
    found = {}
    for module in MODULES:
        paths = list(sys.path)
        if module == "_trace_nv":
            emulated = emulation_dir()
            if emulated is None or not emulated.exists():
                continue
            paths.insert(0, str(emulated))
        child = subprocess.run([sys.executable, "-c", LISTER, module], capture_output=True, text=True, timeout=120,
                               env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths)))
        assert child.returncode == 0, child.stderr[-2000:]
        found[module] = json.loads(child.stdout.splitlines()[-1])
    return found


def is_public(label):
    owner, _, member = label.rpartition(".")
    if owner and owner.startswith("_"):
        return False
    return member == "__init__" or not member.startswith("_")


def signatures(label, doc):
    """The pybind11 signature lines at the start of a docstring."""
    name = label.rpartition(".")[2]
    lines = doc.splitlines()
    if lines and lines[0] == "Overloaded function.":
        return [re.sub(r"^\d+\. ", "", line) for line in lines if re.match(rf"^\d+\. {re.escape(name)}\(", line)]
    return [lines[0]] if lines and lines[0].startswith(name + "(") else []


def parameter_names(signature):
    inner, depth = "", 0
    for i, ch in enumerate(signature[signature.index("("):]):
        depth += ch == "("
        depth -= ch == ")"
        if depth == 0:
            inner = signature[signature.index("(") + 1:signature.index("(") + i]
            break
    names = []
    for part in split_arguments(inner):
        name = re.split(r"[:=]", part, maxsplit=1)[0].strip().lstrip("*")
        if name and name not in ("self", "/", ""):
            names.append(name)
    return names


def section(doc, title):
    """The text of a numpydoc section, or None."""
    match = re.search(rf"^{title}\n-+\n(.*?)(?=^\S[^\n]*\n-+\n|\Z)", doc, re.M | re.S)
    return match.group(1) if match else None


def documented_parameters(doc):
    text = section(doc, "Parameters") or ""
    names = set()
    for line in text.splitlines():
        match = re.match(r"^([A-Za-z_*][\w, *]*?)(?: :|$)", line)
        if match:
            names.update(n.strip().lstrip("*") for n in match.group(1).split(","))
    return names


def faults_of(label, entry):
    doc = entry["doc"] or ""
    if entry["class"]:
        return [] if doc.strip() and not doc.startswith("pybind11") else ["no class description"]
    sigs = signatures(label, doc)
    if not sigs:
        return ["no signature line"]
    faults = []
    if any(re.search(r"\barg\d+\b", s) for s in sigs):
        faults.append("unnamed parameters (argN)")
    body = doc.split("\n\n", 1)[1] if "\n\n" in doc else ""
    if not body.strip():
        return faults + ["no description"]
    wanted = {n for s in sigs for n in parameter_names(s)}
    missing = sorted(wanted - documented_parameters(doc))
    if missing:
        faults.append("parameters not described: " + ", ".join(missing))
    if not label.endswith("__init__") and section(doc, "Returns") is None:
        faults.append("no Returns section")
    if wanted and section(doc, "Raises") is None:
        faults.append("no Raises section")
    return faults


def test_every_public_callable_documents_itself(surfaces):
    report = []
    for module, labels in surfaces.items():
        for label, entry in labels.items():
            if is_public(label):
                report += [f"{module}: {label}: {fault}" for fault in faults_of(label, entry)]
    assert not report, f"{len(report)} faults:\n" + "\n".join(report)


def test_no_public_callable_shows_unnamed_parameters(surfaces):
    unnamed = [f"{module}: {label}" for module, labels in surfaces.items() for label, entry in labels.items()
               if is_public(label) and re.search(r"\barg\d+\b", "\n".join(signatures(label, entry["doc"] or "")))]
    assert not unnamed


def reference_keys():
    keys = []
    for path in sorted(DOCSTRINGS.glob("*.txt")):
        for line in path.read_text().splitlines():
            if line.startswith("@@"):
                keys += [(path.name, key) for key in line[2:].split()]
    return keys


def test_every_reference_text_names_a_callable(surfaces):
    """A text whose callable was renamed or removed would silently go unseen."""
    def exists(key):
        module, _, rest = key.rpartition(":")
        modules = [module] if module else list(surfaces)
        owner, _, member = rest.rpartition(".")
        classes = SCENE_CLASSES if owner == "Scene" else CONTEXT_CLASSES if owner == "Context" else {owner}
        labels = {f"{c}.{member}" for c in classes} if owner else {rest}
        return any(label in surfaces.get(m, {}) for m in modules for label in labels)

    keys = reference_keys()
    assert keys, "no reference texts found"
    assert len({k for _, k in keys}) == len(keys), "a key is named twice"
    stale = [f"{name}: {key}" for name, key in keys if not exists(key)]
    assert not stale


# A valid request of each plant process, as the process tests build it.
PLANT_REQUESTS = {
    "solve_physiology": plant_requests.physiology_request([{}], dynamic_energy_balance=True),
    "execute_energy_balance_process": plant_requests.eb_request(),
    "extract_absorbed_par": plant_requests.absorption_request(),
    "execute_photosynthesis_process_static": plant_requests.static_request(),
    "execute_photosynthesis_process_dynamic": plant_requests.dynamic_request(),
}


@pytest.mark.parametrize("process", sorted(PLANT_REQUESTS))
def test_plant_process_docs_name_every_request_key(surfaces, process):
    """Each key a valid request carries is described (as "key : ...") in the
    process's docstring on every module."""
    suffixes = {"_trace_cpu": "_cpu", "_trace_vk": "_vulkan", "_trace_nv": "_optix"}
    for module, labels in surfaces.items():
        doc = labels[process + suffixes[module]]["doc"] or ""
        missing = [key for key in PLANT_REQUESTS[process] if not re.search(rf"^\s+{key} :", doc, re.M)]
        assert not missing, f"{module}: {process}: keys not described: {missing}"


# The Turbid chain's stage functions: not public by name, but the README
# sends users to them, so they are held to the same checks.
TURBID_CHAIN = ("_build_turbid_domain", "_build_turbid_domains", "_extend_turbid_samples",
                "_preflight_turbid_sampling", "_turbid_domain_revisions", "_build_turbid_state",
                "_aggregate_turbid_state", "_validate_turbid_state_token", "_execute_turbid_radiation_field",
                "_execute_turbid_static_physiology", "_execute_turbid_energy_balance",
                "_execute_joint_thermo_physiology", "_build_turbid_field", "_lookup_turbid_field",
                "_build_turbid_thermal_source", "_build_turbid_sif_source")
BACKEND_SUFFIXES = {"_trace_cpu": "_embree", "_trace_vk": "_vulkan", "_trace_nv": "_optix"}


@pytest.mark.parametrize("base", TURBID_CHAIN + ("_compile_homogeneous_spectrum",))
def test_turbid_chain_functions_document_themselves(surfaces, base):
    suffixed = base != "_compile_homogeneous_spectrum"
    report = []
    for module, labels in surfaces.items():
        label = base + (BACKEND_SUFFIXES[module] if suffixed else "")
        entry = labels.get(label)
        report += [f"{module}: {label}: {fault}" for fault in (faults_of(label, entry) if entry else ["missing"])]
    assert not report, "\n".join(report)
