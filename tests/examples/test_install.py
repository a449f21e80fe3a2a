"""The README's install path: a fresh venv that sees the system's packages,
`pip install --no-build-isolation .` of the checkout without an index, the
modules imported from outside the checkout, and the examples, copied out
with canopy.py alone, run by the venv's Python (the lookup table on a
LocalCluster of one worker).

The install builds in a folder beside the build that pip keeps, with the
build's options and ccache, so that only a first run compiles (from the
build's cache) and a later one only configures and packs."""

import fcntl
import json
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = TOP / "examples"
# Bounds that only a broken run reaches: a first install on a cold cache
# compiles every module.
INSTALL_SECONDS = 1800
RUN_SECONDS = 300

# A first run on a cold build folder takes minutes; later ones seconds.
pytestmark = pytest.mark.slow


def build_dir():
    """The build whose modules the tests import: <build>/python/_trace_cpu*.so."""
    import _trace_cpu
    return pathlib.Path(_trace_cpu.__file__).resolve().parent.parent


def build_options(build):
    """The -D options the build was configured with (tools/build.sh) and its
    compilers, by the names it calls them (ccache tells names apart), without
    CUDA: the install's _trace_nv would only add compile time."""
    stamp = build / ".orvik-options"
    if not stamp.exists():
        pytest.skip(f"{build} was not configured by ./dev build")
    options = [o for o in stamp.read_text().split() if "CUDA" not in o]
    if "-DORVIK_SANITIZE=OFF" not in options:
        pytest.skip("the install path is checked on builds without sanitizers")
    cache = (build / "CMakeCache.txt").read_text().splitlines()
    compilers = [f"-D{line.replace(':FILEPATH', '')}" for line in cache
                 if line.startswith(("CMAKE_C_COMPILER:FILEPATH=", "CMAKE_CXX_COMPILER:FILEPATH="))]
    return [*options, *compilers, "-DORVIK_WITH_CUDA=OFF"]


def run(command, cwd, env, timeout=RUN_SECONDS):
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, f"{' '.join(map(str, command))} failed:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done.stdout


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A venv with the checkout installed as the README says, and the
    environment its processes run in: nothing of the checkout on the path."""
    build = build_dir()
    options = build_options(build)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "ORVIK_BUILD_DIR")}
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = str(len(os.sched_getaffinity(0)))
    folder = tmp_path_factory.mktemp("install")
    venv = folder / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], folder, env)
    # Beside the build, at its depth under the checkout: ccache's paths
    # relative to the checkout then match the build's, and so do its hits.
    kept = build.parent / f"{build.name}-install"
    settings = [f"--config-settings=build-dir={kept}",
                "--config-settings=cmake.define.CMAKE_C_COMPILER_LAUNCHER=ccache",
                "--config-settings=cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache",
                *(f"--config-settings=cmake.define.{o[2:]}" for o in options)]
    kept.mkdir(parents=True, exist_ok=True)
    with open(kept / "orvik-install.lock", "w") as lock:
        # One install at a time uses the kept folder.
        fcntl.flock(lock, fcntl.LOCK_EX)
        printed = run([venv / "bin" / "pip", "install", "--no-build-isolation", "--no-index", "-v", *settings, "."],
                      TOP, env, INSTALL_SECONDS)
    # A pip that reports success must have put both modules in the venv.
    installed = sorted(p.name for p in venv.glob("lib/python3*/site-packages/_trace_*"))
    assert any(n.startswith("_trace_cpu.") for n in installed) and any(n.startswith("_trace_vk.") for n in installed), (
        f"the venv holds {installed} after pip install; pip printed:\n{printed[-6000:]}")
    return venv, env


def test_the_modules_import_from_the_venv_outside_the_checkout(venv, tmp_path):
    python, env = venv[0] / "bin" / "python", venv[1]
    found = run([python, "-c", "import _trace_cpu, _trace_vk, json; "
                               "print(json.dumps([_trace_cpu.__file__, _trace_vk.__file__, _trace_cpu.__version__]))"],
                tmp_path, env)
    cpu, vk, version = json.loads(found.splitlines()[-1])
    site = (venv[0] / "lib").resolve()
    assert pathlib.Path(cpu).resolve().is_relative_to(site) and pathlib.Path(vk).resolve().is_relative_to(site)
    import _trace_cpu
    assert version == _trace_cpu.__version__
    # _trace_vk's programs lie beside it.
    assert (pathlib.Path(vk).parent / "_trace_vk_shaders" / "trace.spv").exists()


def vulkan_expected():
    import _trace_vk
    return os.environ.get("CI") == "true" or any(d["compatible"] for d in _trace_vk.list_vulkan_devices())


def copied_examples(folder, *names):
    """The examples named, with canopy.py, in a folder of their own."""
    folder.mkdir()
    for name in (*names, "canopy.py"):
        shutil.copy(EXAMPLES / name, folder)
    return folder


def test_the_quick_start_runs_with_the_venvs_python(venv, tmp_path):
    python, env = venv[0] / "bin" / "python", venv[1]
    examples = copied_examples(tmp_path / "examples", "quick_start.py")
    out = tmp_path / "out"
    printed = run([python, examples / "quick_start.py", "--out", out, "--spp", "2", "--vulkan-size", "32",
                   "--vulkan-spp", "4"], tmp_path, env)
    image = np.load(out / "radiance.npy")
    assert image.shape == (160, 160, 2) and (image > 0).all() and (out / "radiance.png").exists()
    assert np.load(out / "brf.npy").shape == (5, 2)
    if vulkan_expected():
        assert "Vulkan image 32x32, 4 spp" in printed, printed[-2000:]


def test_the_lookup_table_runs_on_a_local_cluster_with_the_venvs_python(venv, tmp_path):
    python, env = venv[0] / "bin" / "python", venv[1]
    examples = copied_examples(tmp_path / "examples", "brf_lookup_table.py")
    out = tmp_path / "out"
    run([python, examples / "brf_lookup_table.py", "--workers", "1", "--cores-per-worker", "2", "--leaves", "100",
         "--leaf-reflectance", "0.1", "0.4", "--sun-zenith", "30", "--view-zenith", "0", "50", "--view-azimuth", "0",
         "--photons", "512", "--out", out], tmp_path, env)
    table = np.load(out / "brf.npy")
    assert table.shape == (1, 2, 1, 2, 1, 2) and (table > 0).all() and (table < 1).all()
    # The emulation build of _trace_nv is a checkout's, not an install's.
    refused = subprocess.run([python, examples / "brf_lookup_table.py", "--backend", "nv", "--nv-emulation"],
                             cwd=tmp_path, env=env, capture_output=True, text=True, timeout=RUN_SECONDS)
    assert refused.returncode == 1 and "not part of an install" in refused.stderr, refused.stderr[-2000:]
