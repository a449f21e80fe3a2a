"""VulkanContext and list_vulkan_devices on the machine's device, the module
without any driver, and the validation harness itself."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

DEVICE_KEYS = [
    "device_index", "physical_index", "name", "vendor_id", "device_id", "device_type", "is_discrete",
    "api_version", "device_local_memory_mb", "has_compute_queue", "has_acceleration_structure", "has_ray_query",
    "has_buffer_device_address", "compatible", "unavailable_reason",
]


def test_lists_devices_ranked_with_their_keys(trace_vk, vulkan_device):
    devices = trace_vk.list_vulkan_devices()
    assert all(list(d) == DEVICE_KEYS for d in devices)
    compatible = [d for d in devices if d["compatible"]]
    assert devices[:len(compatible)] == compatible, "compatible devices come first"
    assert [d["device_index"] for d in devices] == list(range(len(compatible))) + [-1] * (len(devices) - len(compatible))
    for d in devices:
        assert d["is_discrete"] == (d["device_type"] == 2)
        assert (d["unavailable_reason"] == "") == d["compatible"]
    llvmpipe = [d for d in devices if d["name"].startswith("llvmpipe")]
    if llvmpipe:
        assert llvmpipe[0]["compatible"] and llvmpipe[0]["device_type"] == 4
        assert llvmpipe[0]["api_version"] >= (1 << 22 | 2 << 12)


def test_context_opens_the_first_listed_device(trace_vk, vulkan_device):
    first = trace_vk.list_vulkan_devices()[0]
    ctx = trace_vk.VulkanContext()
    assert ctx.device_index() == 0
    assert ctx.device_name() == first["name"]
    assert ctx.physical_device_index() == first["physical_index"]
    assert ctx.total_vram_mb() == first["device_local_memory_mb"]
    assert ctx.api_version() == first["api_version"]
    assert isinstance(ctx.queue_family_index(), int)
    assert ctx.pipeline_cache_persistent() is False
    assert ctx.pipeline_cache_location() == ""
    assert ctx.persist_pipeline_cache() is False


@pytest.mark.parametrize("args, error, message", [
    ((-1,), IndexError, "Vulkan device index must be non-negative"),
    ((1 << 20,), IndexError, "Vulkan compatible device index 1048576 is outside [0, "),
    ((0.0,), TypeError, None),
    ((1 << 31,), TypeError, None),
])
def test_context_refuses_bad_device_arguments(trace_vk, vulkan_device, args, error, message):
    with pytest.raises(error) as info:
        trace_vk.VulkanContext(*args)
    if message:
        assert str(info.value).startswith(message)


def test_pipeline_cache_persists_in_a_created_directory(trace_vk, vulkan_device, tmp_path):
    directory = tmp_path / "a" / "b"
    ctx = trace_vk.VulkanContext(pipeline_cache_directory=str(directory))
    location = pathlib.Path(ctx.pipeline_cache_location())
    assert ctx.pipeline_cache_persistent() is True
    assert location.parent == directory and location.name.startswith("pipeline-") and len(location.name) == 63
    assert ctx.persist_pipeline_cache() is True
    assert [p.name for p in directory.iterdir()] == [location.name], "no temporary file is left"
    again = trace_vk.VulkanContext(0, str(directory))
    assert again.pipeline_cache_location() == str(location)
    for p in directory.iterdir():
        p.unlink()
    directory.rmdir()
    assert again.persist_pipeline_cache() is False


NO_DRIVER = textwrap.dedent("""
    import _trace_vk
    for call in (_trace_vk.list_vulkan_devices, _trace_vk.VulkanContext):
        try:
            call()
        except RuntimeError as e:
            print("RuntimeError:", e)
        else:
            print("no error")
""")


def without_driver(tmp_path, **extra):
    """The environment of a child whose loader finds no driver: it reads only
    a driver manifest that does not exist."""
    missing = str(tmp_path / "missing_icd.json")
    return dict(os.environ, VK_DRIVER_FILES=missing, VK_ICD_FILENAMES=missing, **extra)


def test_without_a_driver_the_module_imports_and_calls_raise(tmp_path):
    env = without_driver(tmp_path)
    result = subprocess.run([sys.executable, "-c", NO_DRIVER], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 2 and all(line.startswith("RuntimeError: Vulkan") for line in lines), result.stdout


BREAK_A_VULKAN_RULE = textwrap.dedent("""
    import ctypes

    import pytest

    def break_a_vulkan_rule():
        vk = ctypes.CDLL("libvulkan.so.1")

        class InstanceCreateInfo(ctypes.Structure):
            _fields_ = [("sType", ctypes.c_int), ("pNext", ctypes.c_void_p), ("flags", ctypes.c_uint),
                        ("pApplicationInfo", ctypes.c_void_p), ("enabledLayerCount", ctypes.c_uint),
                        ("ppEnabledLayerNames", ctypes.c_void_p), ("enabledExtensionCount", ctypes.c_uint),
                        ("ppEnabledExtensionNames", ctypes.c_void_p)]

        class ApplicationInfo(ctypes.Structure):
            _fields_ = [("sType", ctypes.c_int), ("pNext", ctypes.c_void_p), ("pApplicationName", ctypes.c_char_p),
                        ("applicationVersion", ctypes.c_uint), ("pEngineName", ctypes.c_char_p),
                        ("engineVersion", ctypes.c_uint), ("apiVersion", ctypes.c_uint)]

        app = ApplicationInfo(sType=1, apiVersion=1 << 22)  # the type of an application info is 0
        info = InstanceCreateInfo(sType=1, pApplicationInfo=ctypes.addressof(app))
        instance = ctypes.c_void_p()
        if vk.vkCreateInstance(ctypes.byref(info), None, ctypes.byref(instance)) == 0:
            vk.vkDestroyInstance(instance, None)
""")

INVALID_CALL = BREAK_A_VULKAN_RULE + textwrap.dedent("""
    def test_breaks_a_vulkan_rule(vulkan_device):
        break_a_vulkan_rule()
""")

# What the layer logs once the tests are over, as when the shared context
# closes with objects left on its device.
RULE_BROKEN_AFTER_THE_LAST_TEST = BREAK_A_VULKAN_RULE + textwrap.dedent("""
    @pytest.fixture(scope="session")
    def rule_broken_at_exit(_missing_device_reason):
        yield
        break_a_vulkan_rule()

    @pytest.mark.parametrize("i", range(2))
    def test_uses_the_shared_context(context, rule_broken_at_exit, i):
        assert context is not None
""")


HARNESS_CONFTEST = textwrap.dedent("""
    import pytest
    from backend_modules import import_backend
    from vulkan_validation import (_missing_device_reason, context, pytest_runtest_call, pytest_sessionfinish,
                                   pytest_testnodedown, validation_log, vulkan_device, vulkan_validation)

    @pytest.fixture(scope="session")
    def trace_vk():
        return import_backend("_trace_vk")
""")


def run_pytest(directory, test_source, env=None, args=()):
    """Runs pytest in a child on one test file beside the harness's conftest."""
    (directory / "conftest.py").write_text(HARNESS_CONFTEST)
    (directory / "test_child.py").write_text(test_source)
    env = dict(env or os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args, str(directory)],
                          cwd=directory, env=env, capture_output=True, text=True, timeout=300)


def test_harness_fails_a_test_that_breaks_a_vulkan_rule(tmp_path, vulkan_device):
    result = run_pytest(tmp_path, INVALID_CALL)
    assert result.returncode == 1, result.stdout
    assert "1 failed in" in result.stdout and "1 error" not in result.stdout, result.stdout
    assert "VUID-VkApplicationInfo-sType-sType" in result.stdout


@pytest.mark.parametrize("args", [(), ("-n", "2")], ids=["one process", "two workers"])
def test_harness_fails_the_run_on_errors_logged_after_the_last_test(tmp_path, vulkan_device, args):
    result = run_pytest(tmp_path, RULE_BROKEN_AFTER_THE_LAST_TEST, args=args)
    assert result.returncode == 1, result.stdout
    assert "2 passed" in result.stdout and "logged errors after the last test" in result.stdout, result.stdout
    assert "VUID-VkApplicationInfo-sType-sType" in result.stdout


@pytest.mark.parametrize("ci, outcome, returncode", [("true", "1 error", 1), ("", "1 skipped", 0)])
def test_without_a_device_tests_skip_or_fail_under_ci(tmp_path, ci, outcome, returncode):
    result = run_pytest(tmp_path, "def test_needs_a_device(vulkan_device):\n    pass\n",
                        without_driver(tmp_path, CI=ci))
    assert outcome in result.stdout and result.returncode == returncode, result.stdout
