import faulthandler
import os
import pathlib

import pytest

import file_seconds
from backend_modules import Backend, import_backend
from nv_emulation import EmulatedBackend, nv_emulation  # noqa: F401  (a fixture)
from vulkan_validation import pytest_sessionfinish, pytest_testnodedown  # noqa: F401  (hooks of every process)


@pytest.fixture(scope="session")
def trace_cpu():
    return import_backend("_trace_cpu")


@pytest.fixture(scope="session")
def trace_vk():
    return import_backend("_trace_vk")


@pytest.fixture(scope="session")
def trace_nv():
    return import_backend("_trace_nv")


@pytest.fixture
def every_cpu(monkeypatch):
    """The kernels and loops given no thread count run one thread per CPU of
    the process's affinity mask, as outside the test run, where each worker
    gets its share of the cores through OMP_NUM_THREADS (tools/test.sh)."""
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)


@pytest.fixture
def seam():
    """The test-only module _orvik_interrupt_seam, reset after the test.
    Imported here, not with a test file: the modules look for Ctrl-C at
    every pass boundary while it is loaded."""
    import _orvik_interrupt_seam
    yield _orvik_interrupt_seam
    _orvik_interrupt_seam.reset()


@pytest.fixture(scope="session")
def backend(request):
    """The backend named by the test's parameter (see backends_offering);
    _trace_nv is its host-emulation build, run in child processes."""
    if request.param == "_trace_nv":
        # Cases measured together must run on one worker: a file's tests do
        # unless the workers share them out test by test.
        together = request.config.getoption("dist", "no") not in ("load", "worksteal")
        return EmulatedBackend(request.getfixturevalue("nv_emulation"), items=request.session.items if together else ())
    return Backend(request.param)


# A test still running after this many seconds is taken for hung: its process
# writes every thread's Python stack and exits, which pytest-xdist reports as
# that test's failure (a run without workers ends there). The slowest test,
# compiling a large program cold on two busy cores, takes a few minutes.
# ORVIK_TEST_HUNG_SECONDS=0 turns it off (for a debugger).
HUNG_SECONDS = float(os.environ.get("ORVIK_TEST_HUNG_SECONDS", "900"))


def stack_file():
    """Where a hung test's stacks go: a file per worker in the folder
    ORVIK_TEST_STACKS (tools/test.sh prints them), else the standard error,
    which pytest captures while a test runs."""
    folder = os.environ.get("ORVIK_TEST_STACKS")
    if not folder:
        return open(os.dup(2), "w")
    name = os.environ.get("PYTEST_XDIST_WORKER", "main")
    # Appended to: a worker that replaces a hung one has the same name.
    return open(pathlib.Path(folder) / f"{name}.txt", "a")


STACKS = []


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    if HUNG_SECONDS <= 0:
        yield
        return
    if not STACKS:
        STACKS.append(stack_file())
    faulthandler.dump_traceback_later(HUNG_SECONDS, exit=True, file=STACKS[0])
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


def pytest_unconfigure(config):
    while STACKS:
        STACKS.pop().close()


# The files that take longest, most of them of few tests, go to the workers
# first: pytest-xdist hands out files by their number of tests, and one of
# these handed out near the end keeps its worker busy long after the others.
# The list is the files of 4 s or more in a warm run on 8 cores, longest
# first: it orders a new build folder's first run, as in CI. After a run, the
# seconds it recorded order every file (file_seconds.py).
LONGEST_FIRST = [
    "tests/examples/test_install.py",  # installs into a new folder in a first run
    "tests/backends/vulkan/test_vulkan_threads.py",
    "tests/test_parity_table.py",
    "tests/backends/vulkan/test_vulkan_robustness.py",
    "tests/backends/vulkan/test_vulkan_flux.py",
    "tests/physics/test_radiance.py",
    "tests/physics/test_photon_tally_range.py",
    "tests/examples/test_brf_lookup_table.py",
    "tests/backends/test_analytic_scenes.py",
    "tests/backends/vulkan/test_vulkan_interrupt.py",
    "tests/backends/vulkan/test_vulkan_leaf_rrt.py",
    "tests/backends/optix/test_nv_robustness.py",
    "tests/backends/optix/test_nv_threads.py",
    "tests/test_hostile_sweep.py",
    "tests/backends/vulkan/test_vulkan_backward_media.py",
    "tests/physics/test_energy.py",
    "tests/backends/test_walk_failures.py",
    "tests/test_doc_raises.py",
    "tests/backends/vulkan/test_vulkan_textured_modes.py",
    "tests/backends/vulkan/test_vulkan_turbid_radiation.py",
    "tests/backends/vulkan/test_vulkan_joint_thermo_physiology.py",
    "tests/backends/optix/test_nv_interrupt.py",
    "tests/backends/vulkan/test_vulkan_backward_fields.py",
    "tests/backends/cpu/runtime/test_threads.py",
    "tests/examples/test_examples.py",
    "tests/backends/cpu/test_hostile_input.py",
    "tests/backends/vulkan/test_vulkan_backward.py",
    "tests/backends/vulkan/test_vulkan_energy_balance.py",
    "tests/physics/test_turbid.py",
    "tests/backends/vulkan/test_spirv_build.py",
    "tests/backends/vulkan/test_vulkan_four_component.py",
    "tests/backends/vulkan/test_vulkan_joint_publication.py",
    "tests/backends/optix/test_nv_backward_media.py",
    "tests/physics/test_repeated_scene_photons.py",
    "tests/backends/cpu/transport/test_photon_tracers.py",
    "tests/backends/vulkan/test_vulkan_turbid_energy_balance.py",
    "tests/backends/vulkan/test_vulkan_scene.py",
    "tests/test_doc_examples.py",
    "tests/physics/test_turbid_tallies.py",
    "tests/backends/optix/test_nv_photons.py",
    "tests/physics/test_lidar.py",
    "tests/physics/test_touching_media.py",
    "tests/backends/vulkan/test_vulkan_context.py",
    "tests/backends/optix/test_optix_sdk_option.py",
]


def pytest_configure(config):
    if not hasattr(config, "workerinput"):
        config.pluginmanager.register(file_seconds.Recorder(config), "orvik-file-seconds")


def pytest_xdist_make_scheduler(config, log):
    if config.getvalue("dist") != "loadfile":
        return None
    from xdist.scheduler import LoadFileScheduling

    class LongestFirst(LoadFileScheduling):
        ordered = False

        def _assign_work_unit(self, node):
            # The first assignment comes before any other: the order must be
            # there for the files each worker starts with.
            if not self.ordered:
                self.ordered = True
                file_seconds.order(self.workqueue, LONGEST_FIRST)
            super()._assign_work_unit(node)

    return LongestFirst(config, log)
