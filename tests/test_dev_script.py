"""./dev hands the caller's variables to the environment whole (and, on a
Debian 13 host, runs its commands with lavapipe's settings), and refuses a
cache folder it cannot use and a benchmark that does not exist before it
sets anything up or builds. Nothing here builds, mounts or enters a root:
the refusals come first, and the environment's command is run as ./dev
makes it, without the chroot around it."""

import json
import os
import pathlib
import subprocess

import pytest

DEV = pathlib.Path(__file__).resolve().parents[1] / "dev"

# Values that word splitting would take apart: a leading space, a value that
# reads as a command, spaces and a glob.
PASSED = {
    "OMP_NUM_THREADS": " 2",
    "ORVIK_CTEST_REGEX": "a python3.13 -c print(123)",
    "ORVIK_TEST_HUNG_SECONDS": "7  8",
    "LP_NUM_THREADS": "*",
    "ORVIK_BENCH_ROUNDS": "3",
}

SHOW = "import json, os; print(json.dumps({k: os.environ.get(k) for k in %r}))"


@pytest.mark.parametrize("given,expected", [(PASSED, PASSED), ({}, dict.fromkeys(PASSED))], ids=["set", "unset"])
def test_the_environment_gets_each_value_whole_and_runs_the_callers_command(tmp_path, given, expected):
    # ./dev sourced defines its functions only; the command it makes is the
    # one the environment's root runs.
    script = 'source "$1"; inner_command "$PWD" "" python3.13 -c "$2"; exec "${INNER_COMMAND[@]}"'
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), **given}
    run = subprocess.run(["bash", "-c", script, "bash", str(DEV), SHOW % sorted(PASSED)], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == expected


# What the suite and the benchmarks run lavapipe with: the tests without
# LLVM's optimisations on 128-bit vectors, the benchmarks as the driver
# chooses, each in a cache folder of its own.
LAVAPIPE = {
    "tests": ("", {"LP_NATIVE_VECTOR_WIDTH": "128", "GALLIVM_PERF": "nopt", "MESA_SHADER_CACHE_DIR": "mesa-128"}),
    "benchmarks": ('LAVAPIPE_PERF="" LAVAPIPE_VECTOR_WIDTH="" MESA_CACHE=mesa-optimised',
                   {"LP_NATIVE_VECTOR_WIDTH": None, "GALLIVM_PERF": "", "MESA_SHADER_CACHE_DIR": "mesa-optimised"}),
}


@pytest.mark.parametrize("settings,expected", LAVAPIPE.values(), ids=LAVAPIPE.keys())
def test_on_a_debian_13_host_the_command_runs_with_the_lavapipe_settings(tmp_path, settings, expected):
    # There ./dev runs commands without a root of its own; the driver's
    # settings still reach them.
    script = ('source "$1"; host_is_debian13_or_newer() { return 0; }; CACHE_DIR=$3; '
              f'{settings} in_env python3.13 -c "$2"')
    names = [*expected, "CCACHE_DIR"]
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path)}
    run = subprocess.run(["bash", "-c", script, "bash", str(DEV), SHOW % names, str(tmp_path / "cache")],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    cache = {**expected, "MESA_SHADER_CACHE_DIR": str(tmp_path / "cache" / expected["MESA_SHADER_CACHE_DIR"]),
             "CCACHE_DIR": str(tmp_path / "cache" / "ccache")}
    assert json.loads(run.stdout) == cache


def refused(tmp_path, arguments, **variables):
    """./dev's exit status and error text for `arguments`, with its build
    folder below a plain file (any build would fail at once there)."""
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("")
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(tmp_path), "ORVIK_BUILD_DIR": str(blocker / "build"),
           **variables}
    run = subprocess.run([str(DEV), *arguments], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    return run.returncode, run.stderr


@pytest.mark.parametrize("name", ["no_such_benchmark", "../tools/build", "interrupt.py", ""])
def test_a_benchmark_that_does_not_exist_is_refused_before_building(tmp_path, name):
    status, error = refused(tmp_path, ["bench", name], ORVIK_CACHE_DIR=str(tmp_path / "cache"))
    assert status == 1
    assert f"dev: error: no benchmark named '{name}'; the benchmarks are: " in error
    assert " interrupt " in error
    assert not (tmp_path / "cache").exists()


@pytest.mark.parametrize("command", [["python", "-c", "pass"], ["build"], ["bench", "interrupt"], ["setup"]])
@pytest.mark.parametrize("folder", ["a b", "tab\there", "line\nbreak"])
def test_a_cache_folder_with_white_space_is_refused_before_anything_is_made(tmp_path, command, folder):
    cache = tmp_path / folder
    status, error = refused(tmp_path, command, ORVIK_CACHE_DIR=str(cache))
    assert status == 1
    assert f"dev: error: the cache folder '{cache}' has white space in its path" in error
    assert "set ORVIK_CACHE_DIR to a folder without it" in error
    assert not cache.exists()


def test_a_test_worker_killed_from_outside_fails_the_run_instead_of_hanging(tmp_path):
    # pytest-xdist's replacement of a lost worker can wait for ever under
    # --dist loadfile; the test command must end, and end failed.
    tests = tmp_path / "tests"
    tests.mkdir()
    (tests / "test_a.py").write_text("def test_one():\n    pass\n")
    (tests / "test_b.py").write_text("import os\n\ndef test_killed():\n    os.kill(os.getpid(), 9)\n\n"
                                     "def test_after():\n    pass\n")
    (tests / "test_c.py").write_text("def test_three():\n    pass\n")
    build = tmp_path / "build"
    build.mkdir()
    script = DEV.parent / "tools" / "test.sh"
    run = subprocess.run(["sh", str(script), str(DEV.parent), str(build), "-n", "1", "-p", "no:cacheprovider",
                          str(tests)], cwd=tmp_path, env={**os.environ, "ORVIK_CTEST_REGEX": "^$"},
                         capture_output=True, text=True, timeout=120)
    assert run.returncode != 0, run.stdout
    assert "crashed while running" in run.stdout
