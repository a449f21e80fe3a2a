"""Which folders may include which: a backend reads its own files and the
shared ones, never another backend's; the shared folders (core, models,
physiology, turbid) read no backend at all, so a change to one backend's
file cannot silently change another's programs."""

import pytest
from include_chains import INCLUDE, ROOT

BACKENDS = ("cpu", "vulkan", "optix")
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cu", ".cuh", ".comp", ".glsl"}
# Benchmarks and the test seam modules (tests/support) each drive one backend
# on purpose; they are harnesses, not code a backend is built from.
SCANNED = ("core", "models", "physiology", "turbid", "backends", "tests/core", "tests/models", "tests/physiology",
           "tests/turbid", "tests/backends")


def backend_of(rel_parts):
    """The backend a path belongs to (backends/<b>/... or tests/backends/<b>/...), or None for shared code."""
    if len(rel_parts) > 1 and rel_parts[0] == "backends":
        return rel_parts[1]
    if len(rel_parts) > 2 and rel_parts[:2] == ("tests", "backends"):
        return rel_parts[2]
    return None


def broken_includes(path, root=ROOT):
    """Returns the quoted includes of path that reach a backend it does not belong to."""
    rel = path.relative_to(root).parts
    own = backend_of(rel)
    bad = []
    for kind, name in INCLUDE.findall(path.read_text(errors="replace")):
        parts = tuple(name.split("/"))
        if kind != '"' or len(parts) < 2 or parts[0] != "backends":
            continue
        if parts[1] != own:
            bad.append(name)
    return bad


def sources(root=ROOT):
    found = []
    for folder in SCANNED:
        found += [p for p in (root / folder).rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file()]
    return sorted(found)


def test_the_sources_of_every_folder_are_scanned():
    names = {p.relative_to(ROOT).as_posix() for p in sources()}
    for expected in ("core/shading/expand_hit.h", "core/transport/backward_sample.h",
                     "backends/optix/programs/backward_raygen.h", "backends/vulkan/transport/energy_balance.cpp",
                     "models/water_lidar_returns.h", "core/runtime/parallel_for.cpp"):
        assert expected in names


def test_no_folder_includes_another_backend():
    offenders = {p.relative_to(ROOT).as_posix(): bad for p in sources() if (bad := broken_includes(p))}
    assert offenders == {}


@pytest.mark.parametrize(
    "path, text, bad",
    [
        ("backends/optix/programs/p.h", '#include "backends/cpu/shading/camera.h"', ["backends/cpu/shading/camera.h"]),
        ("backends/vulkan/scene/s.cpp", '#  include "backends/optix/runtime/launch.h"',
         ["backends/optix/runtime/launch.h"]),
        ("models/m.h", '#include "backends/vulkan/runtime/buffer.h"', ["backends/vulkan/runtime/buffer.h"]),
        ("core/shading/c.h", '#include "backends/cpu/scene/embree_tracer.h"', ["backends/cpu/scene/embree_tracer.h"]),
        ("tests/backends/vulkan/t.cpp", '#include "backends/cpu/transport/embree_modes.h"',
         ["backends/cpu/transport/embree_modes.h"]),
        # A backend's own files, the shared ones and system headers are fine.
        ("backends/cpu/transport/t.cpp", '#include "backends/cpu/scene/embree_tracer.h"\n#include "core/shading/sky.h"',
         []),
        ("tests/backends/optix/t.cpp", '#include "backends/optix/runtime/launch.h"\n#include <backends/cpu/x.h>', []),
        ("core/c.h", '// #include "backends/cpu/x.h" was here once\n#include "core/device/vec3.h"', []),
    ],
)
def test_a_planted_include_is_found(tmp_path, path, text, bad):
    planted = tmp_path / path
    planted.parent.mkdir(parents=True)
    planted.write_text(text + "\n")
    assert broken_includes(planted, tmp_path) == bad
