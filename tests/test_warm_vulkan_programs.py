"""tools/warm_vulkan_programs.py compiles every program of a build once, on
compiling processes that each serve many programs: a process that dies on
one program must cost that program alone, the others compiled and stamped.
The driver is a stand-in here: the real one is exercised by every ./dev test."""

import os
import pathlib
import struct
import subprocess
import sys

TOOL = pathlib.Path(__file__).resolve().parents[1] / "tools" / "warm_vulkan_programs.py"

# A stand-in for the compiling tool: one answer per program; it dies on a
# program whose path names a crash, as a crashing driver would.
STAND_IN = """#!/bin/sh
[ "$1" = --identity ] && { echo stand-in; exit 0; }
echo "started" >> "$(dirname "$0")/starts"
while IFS= read -r line; do
  case "$line" in *crash*) echo "the driver crashed" >&2; exit 139 ;; esac
  echo "ok 0.5"
done
"""


def spirv(path, bound, entry="main"):
    """A module holding only the header (its id bound set apart from every
    other's, so that no two are one compile) and one entry point."""
    name = entry.encode() + b"\0" * (4 - len(entry) % 4)
    words = [0x07230203, 0x00010500, 0, bound, 0]
    count = 3 + len(name) // 4
    words += [(count << 16) | 15, 5, 1, *struct.unpack(f"<{len(name) // 4}I", name)]
    path.write_bytes(struct.pack(f"<{len(words)}I", *words))


def test_a_process_that_dies_on_a_program_costs_that_program_alone(tmp_path):
    build = tmp_path / "build"
    programs = build / "python" / "_trace_vk_shaders"
    programs.mkdir(parents=True)
    (build / "test_spirv").mkdir()
    names = ["a", "b", "crash", "c", "d", "e"]
    for bound, name in enumerate(names, 10):
        spirv(programs / f"{name}.spv", bound)
    tool = build / "tests" / "orvik_vulkan_warm_program"
    tool.parent.mkdir()
    tool.write_text(STAND_IN)
    tool.chmod(0o755)
    cache = tmp_path / "cache"
    env = {**os.environ, "MESA_SHADER_CACHE_DIR": str(cache), "ORVIK_BUILD_JOBS": "2"}
    env.pop("MESA_SHADER_CACHE_DISABLE", None)
    run = subprocess.run([sys.executable, str(TOOL), str(build)], env=env, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert "6 of 6 compiled" in run.stdout
    assert run.stderr.strip() == "warning: crash: the driver crashed"
    stamped = sorted(p.read_text().split()[0] for p in (cache / "orvik-programs").iterdir() if p.name != ".lock")
    assert stamped == ["a", "b", "c", "d", "e"]
    # A process serves many programs: one per worker, and one more after the
    # crash if that worker takes another program.
    assert len((tool.parent / "starts").read_text().split()) <= 3
    # A second run compiles only what failed.
    again = subprocess.run([sys.executable, str(TOOL), str(build)], env=env, capture_output=True, text=True,
                           timeout=60)
    assert "1 of 6 compiled" in again.stdout
