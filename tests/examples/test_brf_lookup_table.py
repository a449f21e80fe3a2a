"""The Dask parameter sweep of examples/brf_lookup_table.py on LocalClusters
of the loopback interface: its table equals the one-process table bit for
bit, also when a worker process is killed during the sweep; a worker's
event loop keeps answering while a task runs a long native call; and the
example runs from the command line on each module."""

import concurrent.futures
import functools
import importlib.util
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from worker_calls import (EXAMPLE, event_loop_messages, executing, last_seen, load_example, long_image,
                          watch_event_loop)

# Every test worker collects this file: distributed, which takes most of a
# second to import, is imported by the tests that run.
pytestmark = pytest.mark.skipif(importlib.util.find_spec("distributed") is None, reason="distributed is not installed")

# The native threads of each worker and of the one-process run.
CORES = 2
# Bounds that only a broken run reaches.
SWEEP_SECONDS = 600
WAIT_SECONDS = 300


example = load_example()

# Four tasks: two canopies under two suns.
SMALL = example.Grid(leaves=(60, 240), leaf_reflectance=(0.1, 0.4), sun_zenith=(20.0, 50.0),
                     view_zenith=(0.0, 40.0), view_azimuth=(0.0, 180.0))
PHOTONS = 2048


@pytest.fixture
def cores(monkeypatch):
    """The one-process run's native threads: the workers'."""
    monkeypatch.setenv("OMP_NUM_THREADS", str(CORES))


def cluster(workers, threads=2, cores=CORES):
    return example.local_cluster(workers, cores, threads)


@functools.cache
def one_process_table():
    """The sweep of SMALL in this process (on CORES threads: the cores fixture)."""
    return example.sweep(SMALL, "cpu", photons=PHOTONS)


def connect(cluster):
    import distributed
    return distributed.Client(cluster)


def in_background(call):
    """call() on a thread of its own: a future, whose result the test waits
    for with a bound (a sweep that never ends fails the test)."""
    threads = concurrent.futures.ThreadPoolExecutor(1)
    try:
        return threads.submit(call)
    finally:
        threads.shutdown(wait=False)


def until(condition, what):
    """Polls condition() until it returns a true value, which it returns."""
    end = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    pytest.fail(f"gave up waiting for {what}")


def test_the_sweep_on_two_processes_equals_the_one_process_table(cores, tmp_path):
    alone = one_process_table()
    assert alone.shape == SMALL.shape and np.isfinite(alone).all()
    # A reflectance factor per case; brighter leaves reflect more in every
    # view (every channel of a task follows the same paths).
    assert (alone > 0).all() and (np.diff(alone, axis=1) >= 0).all() and np.diff(alone, axis=1).mean() > 0
    with cluster(2) as c, connect(c) as client:
        spread = in_background(lambda: example.sweep(SMALL, "cpu", client, photons=PHOTONS)).result(SWEEP_SECONDS)
    np.testing.assert_array_equal(spread, alone)
    # The files hold the table and its grid.
    example.write_table(tmp_path, SMALL, spread)
    np.testing.assert_array_equal(np.load(tmp_path / "brf.npy"), spread)
    grid = np.load(tmp_path / "grid.npz")
    assert [list(grid[axis]) for axis in SMALL.AXES] == [list(getattr(SMALL, axis)) for axis in SMALL.AXES]
    lines = (tmp_path / "brf.csv").read_text().splitlines()
    assert lines[0] == ",".join([*SMALL.AXES, "brf"]) and len(lines) == 1 + spread.size
    assert lines[-1].split(",")[:-1] == ["240", "0.4", "50.0", "40.0", "180.0", "nir"]
    assert float(lines[-1].split(",")[-1]) == pytest.approx(spread[(-1,) * spread.ndim], abs=1e-6)


def test_the_cluster_leaves_the_callers_environment_as_it_found_it(monkeypatch):
    """Dask's nannies write OMP_NUM_THREADS=1 (and their other variables)
    into the starting process where it lacks them: a one-process run after
    the cluster would run on one thread."""
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    monkeypatch.setenv("LP_NUM_THREADS", "3")  # one the caller set: kept as it was
    before = dict(os.environ)
    with cluster(1) as c, connect(c) as client:
        client.wait_for_workers(1)
        # The worker has its share, this process its own variables back only at the close.
        assert client.run(lambda: os.environ["OMP_NUM_THREADS"]) == {a: str(CORES) for a in client.run(os.getpid)}
    assert dict(os.environ) == before


def test_a_worker_killed_during_the_sweep_loses_no_case(cores):
    alone = one_process_table()
    with cluster(2) as c, connect(c) as client:
        client.wait_for_workers(2)
        pids = client.run(os.getpid)
        sweeping = in_background(lambda: example.sweep(SMALL, "cpu", client, photons=PHOTONS))
        busy = until(lambda: [a for a, keys in client.run(executing).items() if keys], "a task to start")
        os.kill(pids[busy[0]], signal.SIGKILL)
        # Dask runs the killed worker's tasks again, on the other worker or
        # on the process its nanny starts in its place.
        spread = sweeping.result(SWEEP_SECONDS)
    np.testing.assert_array_equal(spread, alone)


def test_a_worker_answers_while_its_task_runs_a_long_call(tmp_path):
    # One native thread: a call releases the lock around its work whatever
    # its threads, and the seconds it runs cost one core, not two.
    with cluster(1, threads=1, cores=1) as c, connect(c) as client:
        client.wait_for_workers(1)
        (address,) = client.run(watch_event_loop)
        future = client.submit(long_image, str(tmp_path), pure=False)
        until(lambda: (tmp_path / "started").exists(), "the call to start")
        start = time.monotonic()
        # What the worker's event loop runs comes back while the call runs:
        # the task has not ended when the loop runs it.
        ended = lambda: (tmp_path / "ended").exists()  # noqa: E731
        assert client.run(ended, workers=[address])[address] is False
        # Its heartbeats reach the scheduler meanwhile.
        seen = client.run_on_scheduler(last_seen, address=address)
        until(lambda: client.run_on_scheduler(last_seen, address=address) > seen, "a heartbeat")
        assert not ended(), "the heartbeat came only after the call"
        # Longer than the event loop's tick limit, so that a blocked loop would be reported.
        import dask
        limit = dask.utils.parse_timedelta(dask.config.get("distributed.admin.tick.limit"))
        while time.monotonic() < start + 2 * limit:
            assert client.run(ended, workers=[address])[address] is False
            time.sleep(0.2)
        (tmp_path / "stop").touch()
        assert future.result(timeout=WAIT_SECONDS) == "stopped"
        messages = client.run(event_loop_messages)[address]
    assert not [m for m in messages if "unresponsive" in m], messages


@pytest.mark.parametrize("backend", ["cpu", "vk", "nv"])
def test_the_example_runs_from_the_command_line_on_each_backend(backend, tmp_path):
    """As the README runs it, on a LocalCluster of one worker, each task on
    the backend's own module (_trace_nv's host emulation build)."""
    if backend == "vk":
        import _trace_vk
        if not any(d["compatible"] for d in _trace_vk.list_vulkan_devices()) and os.environ.get("CI") != "true":
            pytest.skip("no Vulkan device with ray queries")
    if backend == "nv":
        from nv_emulation import emulation_dir
        folder = emulation_dir()
        if folder is None or not any(folder.glob("_trace_nv*.so")):
            pytest.skip("the host-emulation build of _trace_nv was not built: no CUDA toolkit on this machine")
    arguments = ["--backend", backend, "--workers", "1", "--cores-per-worker", str(CORES), "--leaves", "100",
                 "--leaf-reflectance", "0.1", "0.4", "--sun-zenith", "30", "--view-zenith", "0", "50",
                 "--view-azimuth", "0", "--photons", "64" if backend == "vk" else "1024", "--out", str(tmp_path)]
    if backend == "nv":
        arguments.append("--nv-emulation")
    run = subprocess.run([sys.executable, str(EXAMPLE), *arguments], capture_output=True, text=True,
                         timeout=SWEEP_SECONDS)
    assert run.returncode == 0, run.stderr[-3000:]
    table = np.load(tmp_path / "brf.npy")
    assert table.shape == (1, 2, 1, 2, 1, 2) and (table > 0).all() and (table < 1).all()
    assert len((tmp_path / "brf.csv").read_text().splitlines()) == 1 + table.size


def test_the_forward_table_of_nv_is_the_backward_table_of_cpu(tmp_path):
    """_trace_nv's forward photons and _trace_cpu's backward paths estimate
    the same reflectance factors of a 1,000-leaf canopy, which follow the leaf
    reflectance. Their Monte Carlo spread at these counts is some 0.5 %; a
    forward run whose photons never lit the leaves missed the bright leaves
    by 17 %."""
    from nv_emulation import emulation_dir
    folder = emulation_dir()
    if folder is None or not any(folder.glob("_trace_nv*.so")):
        pytest.skip("the host-emulation build of _trace_nv was not built: no CUDA toolkit on this machine")
    tables = {}
    for backend in ("cpu", "nv"):
        out = tmp_path / backend
        arguments = ["--backend", backend, "--in-process", "--leaves", "1000", "--leaf-reflectance", "0.05", "0.45",
                     "--sun-zenith", "30", "--view-zenith", "0", "50", "--view-azimuth", "0", "--photons", "16384",
                     "--out", str(out)] + (["--nv-emulation"] if backend == "nv" else [])
        run = subprocess.run([sys.executable, str(EXAMPLE), *arguments], capture_output=True, text=True,
                             timeout=SWEEP_SECONDS)
        assert run.returncode == 0, run.stderr[-3000:]
        tables[backend] = np.load(out / "brf.npy")
    np.testing.assert_allclose(tables["nv"], tables["cpu"], rtol=0.03)
