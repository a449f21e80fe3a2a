"""The programs of _trace_vk lie in one directory beside the module."""

import hashlib
import importlib.util
import pathlib
import re

from backend_modules import vulkan_program_path


def test_programs_lie_beside_the_module():
    directory = pathlib.Path(vulkan_program_path()).parent
    assert directory.is_dir(), directory
    assert all(p.suffix == ".spv" for p in directory.iterdir())


def test_the_demo_builds_the_program_its_vulkan_image_runs(trace_vk, vulkan_device):
    """`./dev demo` builds only the programs it names; an image that picked
    another one would fail on a fresh checkout with a missing program file."""
    top = pathlib.Path(__file__).resolve().parents[3]
    targets = re.search(r"^DEMO_TARGETS=\(([^)]*)\)", (top / "dev").read_text(), re.M).group(1).split()
    programs = [t.removeprefix("orvik_spirv_") for t in targets if t.startswith("orvik_spirv_")]
    assert "trace" in programs  # read by list_vulkan_devices
    spec = importlib.util.spec_from_file_location("quick_start", top / "examples" / "quick_start.py")
    quick_start = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(quick_start)

    scene = quick_start.build_scene(trace_vk, n_leaves=8, size=4)
    record = scene.simulate_backward(spp=1, max_depth=2)["_execution"]
    built = {hashlib.sha256(pathlib.Path(vulkan_program_path(f"{p}.spv")).read_bytes()).hexdigest(): p
             for p in programs}
    assert record["field_program_source_sha256"] in built, record
