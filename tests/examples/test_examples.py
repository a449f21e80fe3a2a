"""Every file in examples/ runs as a user runs it, at small sizes, in a
process of its own from outside the checkout, so that what users copy stays
true: a new example without a row here fails the table's own test."""

import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
# A bound that only a hung example reaches.
RUN_SECONDS = 300


def task_names():
    """The tasks of examples/tasks.py, in its order."""
    spec = importlib.util.spec_from_file_location("example_tasks", EXAMPLES / "tasks.py")
    sys.path.insert(0, str(EXAMPLES))
    try:
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    finally:
        sys.path.remove(str(EXAMPLES))
    return [task.__name__ for task in module.TASKS]


# Each example's small run: the arguments after the file (None: a module
# the others import, imported only).
RUNS = {
    "canopy.py": None,
    "first_scene.py": ["--size", "16", "--spp", "2", "--photons", "2000", "--leaves", "50"],
    "quick_start.py": ["--out", "{tmp}/quick_start", "--spp", "2", "--no-vulkan"],
    "brf_lookup_table.py": ["--workers", "1", "--cores-per-worker", "2", "--leaves", "60", "--leaf-reflectance",
                            "0.1", "--sun-zenith", "30", "--view-zenith", "0", "--view-azimuth", "0", "--photons",
                            "256", "--out", "{tmp}/lookup"],
    **{f"tasks.py {name}": [name] for name in task_names()},
}


def test_every_example_has_a_run():
    files = sorted(p.name for p in EXAMPLES.glob("*.py"))
    assert sorted({name.split()[0] for name in RUNS}) == files


def run(arguments, tmp_path):
    env = dict(os.environ, OMP_NUM_THREADS="2", LP_NUM_THREADS="2")
    done = subprocess.run([sys.executable, *arguments], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=RUN_SECONDS)
    assert done.returncode == 0, f"{' '.join(map(str, arguments))} failed:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done.stdout


@pytest.mark.parametrize("name", list(RUNS))
def test_the_example_runs(name, tmp_path):
    file, *task = name.split()
    arguments = RUNS[name]
    if arguments is None:
        run(["-c", f"import sys; sys.path.insert(0, {str(EXAMPLES)!r}); import {file[:-3]}"], tmp_path)
        return
    if file == "brf_lookup_table.py" and importlib.util.find_spec("distributed") is None:
        pytest.skip("distributed is not installed")
    printed = run([EXAMPLES / file, *(a.format(tmp=tmp_path) for a in arguments)], tmp_path)
    # A task prints what it computed, led by its own name.
    if task:
        assert printed.strip(), f"{name} printed nothing"
