import importlib
import sys

import pytest

from backend_modules import import_backend

# (module, HAS_OPTIX, HAS_VULKAN, HAS_EMBREE)
MODULES = [
    ("_trace_cpu", False, False, True),
    ("_trace_vk", False, True, False),
    ("_trace_nv", True, False, False),
]
# Each module body sets its flags in this order, whichever step sets them.
FLAG_ORDER = ["HAS_VULKAN", "HAS_OPTIX", "HAS_EMBREE"]


@pytest.mark.parametrize("name, optix, vulkan, embree", MODULES)
def test_identity_and_backend_flags(name, optix, vulkan, embree):
    m = import_backend(name)
    assert m.__doc__ == "ORVIK - multi-backend 3D Radiative Transfer Model"
    assert m.__version__ == "3.0.7"
    # The flags are the interpreter's own singletons, exactly one True.
    assert (m.HAS_OPTIX, m.HAS_VULKAN, m.HAS_EMBREE) == (optix, vulkan, embree)
    assert all(getattr(m, f) is True or getattr(m, f) is False for f in FLAG_ORDER)


@pytest.mark.parametrize("name", [m[0] for m in MODULES])
def test_attributes_set_in_the_module_order(name):
    m = import_backend(name)
    keys = list(vars(m))
    positions = [keys.index(f) for f in FLAG_ORDER]
    assert positions == sorted(positions), keys
    assert keys.index("__version__") < min(positions)


@pytest.mark.parametrize("name", [m[0] for m in MODULES])
def test_body_runs_once_per_interpreter(name):
    first = import_backend(name)
    del sys.modules[name]
    try:
        again = importlib.import_module(name)
    finally:
        sys.modules[name] = first
    assert again is first


def test_a_registry_failure_fails_the_import():
    with pytest.raises(ImportError, match="^duplicate native model binding: sensor.radiometer$"):
        importlib.import_module("_orvik_bad_registry")
