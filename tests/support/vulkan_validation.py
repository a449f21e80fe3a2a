"""The Vulkan validation harness of the Python tests.

The Khronos validation layer is switched on through the loader's environment
(tests/backends/vulkan/validation.env, the same file CTest uses) and logs to a
file of this process. The autouse fixture empties the log before each test and
fails the test if the layer logged an error meanwhile; what it logs after the
last test (the process's shared context closing with objects left on its
device) fails the run. Tests that need a device take the vulkan_device
fixture: without a device they skip with the reason, or fail when CI=true.
"""

import gc
import os
import pathlib
import tempfile

import pytest
import scenes

ENV_FILE = pathlib.Path(__file__).resolve().parents[1] / "backends" / "vulkan" / "validation.env"
LOG_VARIABLE = "VK_KHRONOS_VALIDATION_LOG_FILENAME"
# An xdist worker hands the errors logged after its last test to the
# controller under this key of its workeroutput.
ERRORS_AT_EXIT = "orvik_vulkan_validation_errors_at_exit"

_log = None  # this process's log, once the layer is on
_errors_at_exit = []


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
    gives it a log of its own, read a last time and removed by
    pytest_sessionfinish."""
    global _log
    for key, value in loader_environment().items():
        os.environ.setdefault(key, value)
    fd, path = tempfile.mkstemp(prefix="orvik-vulkan-validation-", suffix=".log")
    os.close(fd)
    os.environ[LOG_VARIABLE] = path
    _log = pathlib.Path(path)
    return _log


def _take_logged_errors(path):
    """What the layer logged since the log was emptied, when it holds an
    error; empties the log."""
    # A writer that kept its old position leaves zero bytes in front.
    logged = path.read_bytes().replace(b"\0", b"").decode(errors="replace")
    path.write_bytes(b"")
    return logged if "Validation Error" in logged else ""


def fail_on_logged_errors(path):
    """Fails the running test (or fixture teardown) when the layer logged an
    error since the log was last emptied; empties it."""
    logged = _take_logged_errors(path)
    if logged:
        pytest.fail("the Vulkan validation layer logged errors during this test:\n" + logged, pytrace=False)


@pytest.fixture(autouse=True)
def vulkan_validation(validation_log):
    # The layer reopens and truncates the log with every instance, so it is
    # emptied here and read whole afterwards. Errors of objects that fixtures
    # hold show at teardown.
    validation_log.write_bytes(b"")
    yield
    fail_on_logged_errors(validation_log)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    """Fails the test itself when the layer logged an error while it ran (its
    local objects are gone by now)."""
    result = yield
    log = os.environ.get(LOG_VARIABLE)
    if "vulkan_validation" in item.fixturenames and log:
        fail_on_logged_errors(pathlib.Path(log))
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


@pytest.fixture(scope="session")
def context(trace_vk, _missing_device_reason):
    """The process's shared context (scenes.shared_vulkan_context, which
    scenes.new_scene opens its scenes on too), so that each program's
    pipeline is made once. It closes after the last test: what the layer
    finds left on the device then fails the run (pytest_sessionfinish)."""
    if _missing_device_reason:
        pytest.skip(_missing_device_reason)
    return scenes.shared_vulkan_context(trace_vk)


def pytest_sessionfinish(session):
    """Reads the log a last time once every fixture has let its objects go
    (tests/conftest.py registers this hook in every process): an xdist
    worker hands the errors to the controller, which reports those of every
    worker and fails the run."""
    global _log
    if _log is not None:
        scenes.close_shared_vulkan_context()
        gc.collect()
        errors = _take_logged_errors(_log)
        _log.unlink(missing_ok=True)
        _log = None
        if errors and hasattr(session.config, "workeroutput"):
            session.config.workeroutput[ERRORS_AT_EXIT] = errors
        elif errors:
            _errors_at_exit.append(errors)
    if _errors_at_exit:
        text = ("the Vulkan validation layer logged errors after the last test (such as objects left on the "
                f"device of a process's shared context when it closed; {scenes.FRESH_CONTEXTS_VARIABLE}=1 gives "
                "each scene and test a context of its own, so that the test leaving them fails):\n"
                + "\n".join(_errors_at_exit))
        terminal = session.config.pluginmanager.get_plugin("terminalreporter")
        if terminal is not None:
            terminal.ensure_newline()
            terminal.write_line(text, red=True)
        else:
            print(text)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    """The controller keeps what a worker's log held after its last test."""
    errors = getattr(node, "workeroutput", {}).get(ERRORS_AT_EXIT)
    if errors:
        _errors_at_exit.append(errors)
