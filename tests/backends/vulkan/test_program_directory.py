"""The programs of _trace_vk lie in one directory beside the module."""

import pathlib

from backend_modules import vulkan_program_path


def test_programs_lie_beside_the_module():
    directory = pathlib.Path(vulkan_program_path()).parent
    assert directory.is_dir(), directory
    assert all(p.suffix == ".spv" for p in directory.iterdir())
