"""The CPU benchmarks' baseline: the ray recorder (record_rays, preloaded)
keeps the module's own queries, and raw_traversal replays a recording."""

import json
import os
import pathlib
import subprocess
import sys

import numpy as np

import _trace_cpu

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(_trace_cpu.__file__).resolve().parents[1]

# Three rays down onto the unit quad at z = 0 (one beside it misses) and one
# up: traced by the module with the recorder counting, then recording, then
# dormant.
CHILD = """
import json
import numpy as np
import _trace_cpu
import baseline
from scenes import flat_scene

scene = flat_scene(_trace_cpu, triangles=2)
origins = np.array([[0.25, 0.5, 2.0], [0.75, 0.25, 3.0], [4.0, 4.0, 1.0]], np.float32)
directions = np.tile(np.array([0.0, 0.0, -1.0], np.float32), (3, 1))
trace = lambda: scene.trace_closest(origins, directions)
counted = baseline.record(trace, keep=False)
closest, occluded, records = baseline.record(trace)
dormant = baseline.record(lambda: baseline.recorder().orvik_record_rays(0) or trace())
# The same rays on the quad and a copy moved by (2, 0, 1): two levels.
moved = flat_scene(_trace_cpu, triangles=2, build=False)
moved.add_instance(0, 2, 0, 1, 1)
moved.build()
two_levels = baseline.record(lambda: moved.trace_closest(origins, directions))[2]
print(json.dumps({"counted": counted[:2], "counts": [closest, occluded], "dormant": dormant[:2],
                  "rays": records["ray"].tolist(), "result": records["result"].tolist(),
                  "kind": records["kind"].tolist(), "scene": records["scene"].tolist(),
                  "flags": records["flags"].tolist(), "moved": two_levels["flags"].tolist(),
                  "t": trace()["t"].tolist()}))
"""


def child_env(**extra):
    paths = [str(BUILD / "python"), str(ROOT / "tests" / "support"), str(ROOT / "benchmarks")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths), ORVIK_BUILD_DIR=str(BUILD), **extra)


def test_recorder_keeps_the_module_queries_in_order():
    # preload_recorder re-executes the child with the recorder preloaded.
    script = "import baseline\nbaseline.preload_recorder()\n" + CHILD
    out = json.loads(subprocess.run([sys.executable, "-c", script], env=child_env(), check=True,
                                    capture_output=True, text=True, timeout=60).stdout)
    assert out["counted"] == [3, 0]
    assert out["counts"] == [3, 0]
    assert out["dormant"] == [0, 0]
    rays = np.array(out["rays"])
    assert rays.shape == (3, 8)
    np.testing.assert_array_equal(rays[:, :3], [[0.25, 0.5, 2.0], [0.75, 0.25, 3.0], [4.0, 4.0, 1.0]])
    np.testing.assert_array_equal(rays[:, 3:6], np.tile([0.0, 0.0, -1.0], (3, 1)))
    assert out["kind"] == [0, 0, 0] and out["scene"] == [0, 0, 0]
    # How each query ended: the module's hit distances, the miss as +inf.
    assert out["result"][:2] == out["t"][:2] == [2.0, 3.0]
    assert out["result"][2] == np.inf
    # No filter ran, and only hits through an instance of a scene of two
    # levels say so: the module builds a scene of identity instances flat.
    assert out["flags"] == [0, 0, 0]
    assert out["moved"] == [2, 2, 0]


def test_recorder_refuses_when_not_preloaded():
    run = subprocess.run([sys.executable, "-c", "import baseline\nbaseline.recorder()"],
                         env=child_env(LD_PRELOAD=""), capture_output=True, text=True, timeout=60)
    assert run.returncode != 0 and "the ray recorder is not preloaded" in run.stderr


def benchmark_baseline():
    sys.path.insert(0, str(ROOT / "benchmarks"))
    try:
        import baseline
    finally:
        sys.path.pop(0)
    return baseline


def test_raw_traversal_replays_a_mixed_recording():
    baseline = benchmark_baseline()
    from scenes import flat_scene
    # The unit quad at z = 0; closest-hit and occlusion queries interleaved,
    # two recorded as they do not end on these triangles.
    scene = flat_scene(_trace_cpu, triangles=2)
    records = np.zeros(5, baseline.RECORD)
    down, inf = [0, 0, -1], np.inf
    records["ray"] = [[0.5, 0.5, 2, *down, 0, inf], [0.5, 0.5, 1, *down, 0, inf], [3, 3, 1, *down, 0, inf],
                      [0.5, 0.5, 1, *down, 0, 5], [0.5, 0.5, 1, *down, 0, 0.5]]
    records["kind"] = [0, 1, 0, 1, 1]
    records["result"] = [2.0, -inf, 1.0, -inf, -inf]
    checks = {}
    rates = baseline.measure(scene, [("recorded", baseline.MIXED, records),
                                     ("closest", baseline.CLOSEST, records["ray"][:1])],
                             threads=(1, 2), repeat=1, checks=checks)
    # The miss recorded as a hit at 1 and the short occlusion ray recorded
    # as blocked end otherwise in the replay.
    assert checks == {"recorded": 2}
    assert sorted(rates) == [1, 2] and all(r > 0 for r in rates.values())


def test_raw_traversal_replays_on_the_two_levels(tmp_path):
    baseline = benchmark_baseline()
    from scenes import flat_scene
    # Two instances of the unit quad, the second moved by (2, 0, 1): each
    # bottom level must hold its own instance's world triangles.
    scene = flat_scene(_trace_cpu, triangles=2, build=False)
    scene.add_instance(0, 2, 0, 1, 1)
    scene.build()
    records = np.zeros(4, baseline.RECORD)
    down, inf = [0, 0, -1], np.inf
    records["ray"] = [[0.5, 0.5, 2, *down, 0, inf], [2.5, 0.5, 3, *down, 0, inf], [1.5, 0.5, 3, *down, 0, inf],
                      [2.5, 0.5, 3, *down, 0, inf]]
    records["result"] = [2.0, 2.0, inf, 1.0]
    path = tmp_path / "rays.bin"
    baseline.write(path, scene, [("recorded", baseline.MIXED, records)])
    checks = {}
    rates = baseline.replay(path, 1, ["--structured"], {"recorded": 4}, checks=checks)
    # Only the last ray, recorded at the wrong distance, ends otherwise.
    assert checks == {"recorded": 1, "recorded:structured": 1}
    assert sorted(rates) == ["recorded", "recorded:structured"] and all(r > 0 for r in rates.values())
    checks = {}
    assert sorted(baseline.replay(path, 1, ["--no-check"], {"recorded": 4}, checks=checks)) == ["recorded"]
    assert checks == {}


def test_a_replay_runs_on_its_cpus_and_leaves_the_benchmark_s_pages_writable(tmp_path, monkeypatch):
    import mmap
    import resource
    baseline = benchmark_baseline()
    # A stand-in for raw_traversal: it reports the CPUs it may use as a check.
    fake = tmp_path / "raw_traversal"
    fake.write_text(f"#!{sys.executable}\n"
                    "import json, os, sys\n"
                    "print(f'check cpus: {len(os.sched_getaffinity(0))} of 0', file=sys.stderr)\n"
                    "print(json.dumps({'benchmarks': [{'run_name': 'recorded', 'real_time': 1, 'time_unit': 's'}]}))\n")
    fake.chmod(0o755)
    monkeypatch.setattr(baseline, "executable", lambda: fake)
    # Pages the benchmark wrote before the replay: a forked child would have
    # left them copy-on-write, and the kernel's next call would fault on each.
    pages = 1024
    memory = mmap.mmap(-1, pages * mmap.PAGESIZE, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    memory.madvise(mmap.MADV_NOHUGEPAGE)
    memory.write(b"\1" * len(memory))
    cpus = os.sched_getaffinity(0)
    checks = {}
    assert baseline.replay(tmp_path / "rays.bin", 1, [], {"recorded": 5}, checks=checks) == {"recorded": 5.0}
    assert checks == {"cpus": 1} and os.sched_getaffinity(0) == cpus
    again = b"\2" * len(memory)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    memory.seek(0)
    memory.write(again)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before < pages // 4
