"""The Vulkan validation harness of the Python tests.

The Khronos validation layer is switched on through the loader's environment
(tests/backends/vulkan/validation.env, the same file CTest uses) and logs to a
file of this process. The autouse fixture empties the log before each test and
fails the test if the layer logged an error meanwhile. Tests that need a
device take the vulkan_device fixture: without a device they skip with the
reason, or fail when CI=true.
"""

import os
import pathlib
import tempfile

import pytest

ENV_FILE = pathlib.Path(__file__).resolve().parents[1] / "backends" / "vulkan" / "validation.env"
LOG_VARIABLE = "VK_KHRONOS_VALIDATION_LOG_FILENAME"


def loader_environment():
    """The KEY=VALUE settings of the validation environment file."""
    settings = {}
    for line in ENV_FILE.read_text().splitlines():
        key, sep, value = line.partition("=")
        if sep and value and not line.startswith("#"):
            settings[key] = value
    return settings


@pytest.fixture(scope="session")
def validation_log():
    """Turns the layer on for this process (before any instance exists) and
    gives it a log of its own."""
    for key, value in loader_environment().items():
        os.environ.setdefault(key, value)
    fd, path = tempfile.mkstemp(prefix="orvik-vulkan-validation-", suffix=".log")
    os.close(fd)
    os.environ[LOG_VARIABLE] = path
    yield pathlib.Path(path)
    os.unlink(path)


def _fail_on_logged_errors(path):
    # A writer that kept its old position leaves zero bytes in front.
    logged = path.read_bytes().replace(b"\0", b"").decode(errors="replace")
    path.write_bytes(b"")
    if "Validation Error" in logged:
        pytest.fail("the Vulkan validation layer logged errors during this test:\n" + logged, pytrace=False)


@pytest.fixture(autouse=True)
def vulkan_validation(validation_log):
    # The layer reopens and truncates the log with every instance, so it is
    # emptied here and read whole afterwards. Errors of objects that fixtures
    # hold show at teardown.
    validation_log.write_bytes(b"")
    yield
    _fail_on_logged_errors(validation_log)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    """Fails the test itself when the layer logged an error while it ran (its
    local objects are gone by now)."""
    result = yield
    log = os.environ.get(LOG_VARIABLE)
    if "vulkan_validation" in item.fixturenames and log:
        _fail_on_logged_errors(pathlib.Path(log))
    return result


@pytest.fixture(scope="session")
def _missing_device_reason(trace_vk, validation_log):
    try:
        devices = trace_vk.list_vulkan_devices()
    except RuntimeError as e:
        return str(e)
    if any(d["compatible"] for d in devices):
        return ""
    return "no Vulkan device supports acceleration structures and ray query"


@pytest.fixture
def vulkan_device(_missing_device_reason):
    """Needs a device that runs the backend."""
    if _missing_device_reason:
        if os.environ.get("CI") == "true":
            pytest.fail("CI=true and no usable Vulkan device: " + _missing_device_reason, pytrace=False)
        pytest.skip(_missing_device_reason)


@pytest.fixture(scope="module")
def context(trace_vk, _missing_device_reason):
    """One context (device 0) for a test module's scenes."""
    if _missing_device_reason:
        pytest.skip(_missing_device_reason)
    return trace_vk.VulkanContext()
