"""Imports of the backend modules for tests."""

import importlib
import pathlib

import pytest


def import_backend(name):
    """Imports a backend module, or skips when this build does not have it."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError:
        if name == "_trace_nv":
            pytest.skip("_trace_nv was not built: no CUDA toolkit on this machine")
        raise


def vulkan_program_path(file_name="trace.spv"):
    """The path of a program of _trace_vk: its programs lie in one directory
    beside the module (as built and as installed), the directory of the
    trace shader that tests hand to VulkanSceneManager."""
    module = import_backend("_trace_vk")
    return str(pathlib.Path(module.__file__).parent / "_trace_vk_shaders" / file_name)
