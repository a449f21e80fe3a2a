import os

import pytest

from backend_modules import Backend, import_backend
from nv_emulation import EmulatedBackend, nv_emulation  # noqa: F401  (a fixture)


@pytest.fixture(scope="session")
def trace_cpu():
    return import_backend("_trace_cpu")


@pytest.fixture(scope="session")
def trace_vk():
    return import_backend("_trace_vk")


@pytest.fixture(scope="session")
def trace_nv():
    return import_backend("_trace_nv")


@pytest.fixture(scope="session")
def backend(request):
    """The backend named by the test's parameter (see backends_offering);
    _trace_nv is its host-emulation build, run in child processes."""
    if request.param == "_trace_nv":
        return EmulatedBackend(request.getfixturevalue("nv_emulation"))
    return Backend(request.param)


def pytest_collection_modifyitems(config, items):
    """Over several workers (pytest-xdist), the lavapipe tests go out first:
    they are the longest by far, and started last they would leave one worker
    running while the others wait."""
    if os.environ.get("PYTEST_XDIST_WORKER"):
        items.sort(key=lambda item: not ("/vulkan/" in item.nodeid or "_trace_vk" in item.nodeid))
