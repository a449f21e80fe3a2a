"""Kernels and model numerics must not parse pybind11, directly or through
the project's headers: the Python glue lives in binding files."""

import pytest
from include_chains import ROOT, include_chain


def is_binding(path):
    rel = path.relative_to(ROOT)
    return "bindings" in rel.parts or rel.name.startswith("bind_") or rel.name.endswith("_module.cpp")


def native_sources():
    files = [p for p in (ROOT / "backends/cpu").rglob("*") if p.suffix in (".h", ".cpp")]
    # Numerics in subfolders (physiology/device) too; bindings/ is glue.
    for folder in ("core/shading", "core/transport", "core/runtime", "models", "turbid", "physiology"):
        files += [p for p in (ROOT / folder).rglob("*") if p.suffix in (".h", ".cpp")]
    return sorted(p for p in files if not is_binding(p))


def pybind11_path(path, root=ROOT):
    """Returns the include chain from path to a pybind11 header, or None."""
    return include_chain(path, lambda name: name.startswith("pybind11/"), root)


def test_the_native_sources_are_found():
    names = {p.relative_to(ROOT).as_posix() for p in native_sources()}
    assert {
        "backends/cpu/transport/backward/optical_backward.cpp",
        "models/lidar_survey.cpp",
        "turbid/domain_view.cpp",
        "physiology/device/leaf_physiology.h",
    } <= names
    assert not {n for n in names if "/bindings/" in n or "/bind_" in n}


@pytest.mark.parametrize("source", native_sources(), ids=lambda p: str(p.relative_to(ROOT)))
def test_native_source_does_not_reach_pybind11(source):
    assert pybind11_path(source) is None


@pytest.mark.parametrize(
    "files, chain",
    [
        ({"a.cpp": '#include "b.h"', "b.h": "#include <pybind11/numpy.h>"}, ["b.h", "pybind11/numpy.h"]),
        ({"a.cpp": '#include "b.h"', "b.h": '#include "c.h"', "c.h": "#  include <pybind11/pybind11.h>"},
         ["b.h", "c.h", "pybind11/pybind11.h"]),
        ({"a.cpp": '#include "b.h"\n#include <vector>', "b.h": '#include "a.cpp"'}, None),
        ({"a.cpp": "// #include <pybind11/pybind11.h> is not here\n#include <span>"}, None),
    ],
)
def test_include_chains_are_followed(tmp_path, files, chain):
    for name, text in files.items():
        (tmp_path / name).write_text(text + "\n")
    assert pybind11_path(tmp_path / "a.cpp", tmp_path) == chain
