"""Imports of the backend modules for tests."""

import importlib

import pytest


def import_backend(name):
    """Imports a backend module, or skips when this build does not have it."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError:
        if name == "_trace_nv":
            pytest.skip("_trace_nv was not built: no CUDA toolkit on this machine")
        raise
