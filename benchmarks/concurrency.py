"""Many runs at once: how long a call keeps other Python threads waiting,
what two threads gain, and a Dask sweep against one process, on an otherwise
idle machine and with every core kept busy.

1. The lock: on each module, while a long call runs, another Python thread
   sleeps 1 ms in a loop; the longest it waited beyond its 1 ms (for the
   interpreter lock) is printed beside the call's seconds. A call that keeps
   the lock makes it wait the whole call; one that runs its native work
   without it, about the length of a progress report or a look for Ctrl-C.
2. Two threads: the first call of each module on two scenes from two
   threads at once, each scene on its own context (_trace_vk, _trace_nv),
   against the same two calls one after the other; the row's process has
   half the cores for each (OMP_NUM_THREADS and LP_NUM_THREADS: the loops
   and lavapipe read them). A ratio near 0.5 means the two ran side by side.
3. The sweep of examples/brf_lookup_table.py on a LocalCluster (its default:
   half as many processes as cores, each with its share of the cores and two
   task threads) against the same sweep one task after the other in one
   process with every core, and whether the two tables are bit for bit equal.

Each module's rows run in a child process of their own (the host-emulation
build of _trace_nv shares its module name with the device build, so it can
only run in one), after one call of each row that makes its programs and
pipelines. Then every row runs again while one busy-loop process per CPU
spins (as in ./dev bench interrupt). The 1-minute load average is printed
after each row. Figures are reported, never asserted.

usage: ./dev bench concurrency [--quick] [--no-busy] [--only PATTERN] [--busy-limit S]
"""

import argparse
import importlib
import math
import os
import pathlib
import re
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
SUPPORT = HERE.parent / "tests" / "support"
MODULES = ("_trace_cpu", "_trace_vk", "_trace_nv")
# Five views of the quick-start demo (zenith, azimuth in degrees).
VIEWS = ((0, 0), (20, 0), (40, 0), (40, 180), (60, 90))


def view_directions():
    import numpy as np

    return np.array([[math.sin(math.radians(z)) * math.sin(math.radians(a)),
                      math.sin(math.radians(z)) * math.cos(math.radians(a)), math.cos(math.radians(z))]
                     for z, a in VIEWS], np.float32).ravel()


class Kit:
    """A module with a context and Simulator of its own where it has them."""

    def __init__(self, name):
        self.module = importlib.import_module(name)
        self.context = self.simulator = None
        if name == "_trace_vk":
            self.context = self.module.VulkanContext()
        elif name == "_trace_nv":
            self.context = self.module.OptiXContext()
            programs = pathlib.Path(self.module.__file__).parent / "_trace_nv_programs"
            self.simulator = self.module.Simulator(self.context, str(programs))

    def canopy(self, size):
        """The quick-start canopy (600 leaves) on this kit's context, seen by a size x size camera."""
        from scenes import leaf_canopy

        return leaf_canopy(self.module, 600, tile=10.0, heights=(1.0, 3.0), leaf_size=0.25, seed=7, size=size,
                           context=self.context)


def forward(kit, scene, photons):
    import numpy as np

    return kit.simulator.simulate_forward(scene, layer_heights=np.float32([0.0, 4.0]), num_photons=photons,
                                          num_bands=2, brf_directions=view_directions(), num_brf_dirs=len(VIEWS),
                                          prob_sun=0.8, max_depth=8)


# Per module: (label, camera size, call(kit, scene)). The first row of each
# module is also the call of the two-thread rows.
CALLS = {
    "_trace_cpu": [
        ("simulate_cpu 128x128, 64 spp, depth 8", 128,
         lambda kit, scene: kit.module.simulate_cpu(scene, spp=64, max_depth=8)),
        ("simulate_brf_cpu 5 views, 2^20 paths", 1,
         lambda kit, scene: kit.module.simulate_brf_cpu(scene, view_directions(), 1 << 20, max_depth=8)),
    ],
    "_trace_vk": [
        ("simulate_backward 64x64, 16 spp, depth 4", 64,
         lambda kit, scene: scene.simulate_backward(spp=16, max_depth=4)),
        ("simulate_brf 5 views, 2560 paths, depth 4", 1,
         lambda kit, scene: scene.simulate_brf(view_directions(), 2560, max_depth=4)),
    ],
    "_trace_nv": [
        ("Simulator.simulate 128x128, 32 spp, depth 8", 128,
         lambda kit, scene: kit.simulator.simulate(scene, spp=32, max_depth=8)),
        ("Simulator.simulate_forward 5 views, 2^18", 1, lambda kit, scene: forward(kit, scene, 1 << 18)),
    ],
}


def longest_wait(call):
    """(seconds of call(), the longest another thread sleeping 1 ms in a
    loop waited beyond its 1 ms meanwhile)."""
    stop, longest = threading.Event(), [0.0]

    def watch():
        last = time.perf_counter()
        while not stop.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            longest[0] = max(longest[0], now - last - 0.001)
            last = now

    watcher = threading.Thread(target=watch)
    watcher.start()
    start = time.perf_counter()
    try:
        call()
    finally:
        seconds = time.perf_counter() - start
        stop.set()
        watcher.join()
    return seconds, longest[0]


def both(calls):
    """Seconds to run the calls each on a thread of its own, all at once."""
    errors = []

    def run(call):
        try:
            call()
        except Exception as e:  # reported with the row
            errors.append(e)

    threads = [threading.Thread(target=run, args=(call,)) for call in calls]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return time.perf_counter() - start


def module_rows(name, part, only=None):
    """In a module's child process: the lock rows ("lock"), or the
    two-thread row ("threads"). Returns [[part, label, figures...] or
    [part, label, error]]."""
    rows = []
    calls = CALLS[name] if part == "lock" else CALLS[name][:1]
    for label, size, call in calls:
        if only and not re.search(only, f"{name} {label}", re.IGNORECASE):
            continue
        try:
            if part == "lock":
                kit = Kit(name)
                scene = kit.canopy(size)
                call(kit, scene)  # programs and pipelines
                seconds, wait = longest_wait(lambda: call(kit, scene))
                rows.append([part, label, seconds, wait, os.getloadavg()[0]])
                continue
            kits = [Kit(name), Kit(name)]
            scenes = [k.canopy(size) for k in kits]
            for k, scene in zip(kits, scenes):
                call(k, scene)
            calls = [lambda k=k, scene=scene: call(k, scene) for k, scene in zip(kits, scenes)]
            together = both(calls)
            start = time.perf_counter()
            for c in calls:
                c()
            apart = time.perf_counter() - start
            rows.append([part, label, together, apart, os.getloadavg()[0]])
        except Exception as e:
            rows.append([part, label, f"{type(e).__name__}: {e}"[:200]])
    return rows


def sweep_row(quick):
    """In a child process: seconds of the sweep on a LocalCluster and in one
    process, the cluster's shape, and whether the tables are equal."""
    from distributed import Client

    import _trace_cpu
    from worker_calls import EXAMPLE, load_example

    # The example imports canopy.py from its folder, here and in the cluster's
    # worker processes, which find it and the module through the environment
    # (this child was started without PYTHONPATH).
    sys.path.insert(0, str(EXAMPLE.parent))
    os.environ["PYTHONPATH"] = os.pathsep.join([str(EXAMPLE.parent), str(pathlib.Path(_trace_cpu.__file__).parent)])
    example = load_example()
    grid = example.Grid(leaves=(100, 300, 1000) if quick else (100, 300, 1000, 3000),
                        sun_zenith=(20.0, 45.0) if quick else (20.0, 35.0, 50.0, 65.0))
    options = dict(photons=2048 if quick else 8192)
    cores = len(os.sched_getaffinity(0))
    # One process: every core, read by the loops at every call.
    os.environ["OMP_NUM_THREADS"] = str(cores)
    start = time.perf_counter()
    alone = example.sweep(grid, "cpu", **options)
    one_process = time.perf_counter() - start
    workers = max(1, cores // 2)
    share = max(1, cores // workers)
    cluster = example.local_cluster(workers, share, 2)
    try:
        with Client(cluster) as client:
            client.wait_for_workers(workers)
            start = time.perf_counter()
            spread = example.sweep(grid, "cpu", client, **options)
            on_cluster = time.perf_counter() - start
    finally:
        cluster.close()
    shape = f"{len(grid.canopies())} tasks, {workers} x {share} cores"
    return [["sweep", shape, on_cluster, one_process, bool((alone == spread).all()), os.getloadavg()[0]]]


def child_rows(name, source):
    """Runs source (which sets `result`) in a child process whose modules
    are this build's, or the host-emulation build for _trace_nv."""
    from nv_emulation import EmulatedModule

    build = pathlib.Path(os.environ.get("ORVIK_BUILD_DIR", HERE.parent / "build"))
    folder = build / ("python-emulation" if name == "_trace_nv" else "python")
    if not any(folder.glob(f"{name}*.so")):
        return [["lock", f"{folder} holds no {name}"]]
    prelude = f"sys.path[1:1] = [{str(SUPPORT)!r}, {str(HERE)!r}]\nimport concurrency\n"
    try:
        rows, _ = EmulatedModule(folder).run(prelude + source, fixed_passes=False)
        return rows
    except AssertionError as e:
        return [["lock", f"the child failed: {str(e).strip().splitlines()[-1][:200]}"]]


def print_tables(rows):
    print(f"  {'module':<10} {'call':<44} {'call s':>8} {'longest wait s':>15} {'load':>6}")
    for name, row in rows:
        if row[0] == "lock":
            print(f"  {name:<10} {row[1]:<44} " + (f"{row[2]:8.3f} {row[3]:15.4f} {row[4]:6.2f}"
                                                   if len(row) > 3 else row[2] if len(row) > 2 else ""))
    print(f"\n  {'module':<10} {'two threads, half the cores each':<44} {'both s':>8} {'one by one s':>13} "
          f"{'ratio':>6} {'load':>6}")
    for name, row in rows:
        if row[0] == "threads":
            print(f"  {name:<10} {row[1]:<44} " + (f"{row[2]:8.3f} {row[3]:13.3f} {row[2] / row[3]:6.2f} {row[4]:6.2f}"
                                                   if len(row) > 3 else row[2]))
    for name, row in rows:
        if row[0] == "sweep":
            print(f"\n  {'BRF sweep (_trace_cpu)':<40} {'cluster s':>10} {'one process s':>14} {'ratio':>6} "
                  f"{'equal':>6} {'load':>6}")
            print(f"  {row[1]:<40} " + (f"{row[2]:10.2f} {row[3]:14.2f} {row[2] / row[3]:6.2f} "
                                        f"{'yes' if row[4] else 'NO':>6} {row[5]:6.2f}" if len(row) > 3 else row[2]))


def run_all(args):
    half = str(max(1, len(os.sched_getaffinity(0)) // 2))
    rows = []
    for name in MODULES:
        for part, setting in (("lock", ""),
                              ("threads", f"os.environ['OMP_NUM_THREADS'] = os.environ['LP_NUM_THREADS'] = {half!r}")):
            source = f"import os\n{setting}\nresult = concurrency.module_rows({name!r}, {part!r}, {args.only!r})"
            for row in child_rows(name, source):
                rows.append((name, row))
                print(f"  ... {name} {row[0]} {row[1]}", flush=True)
    if not args.only or re.search(args.only, "sweep", re.IGNORECASE):
        for row in child_rows("_trace_cpu", f"result = concurrency.sweep_row({args.quick!r})"):
            rows.append(("_trace_cpu", row))
    print_tables(rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smaller sweep")
    parser.add_argument("--only", metavar="PATTERN", help="rows whose 'module call' matches (or 'sweep')")
    parser.add_argument("--no-busy", action="store_true", help="skip the run with every core busy")
    parser.add_argument("--busy-limit", type=float, default=900.0,
                        help="seconds after which a busy loop ends by itself")
    args = parser.parse_args()
    sys.path.insert(0, str(SUPPORT))
    from interrupt import busy_loops

    cpus = len(os.sched_getaffinity(0))
    print(f"{cpus} CPUs; load average {os.getloadavg()[0]:.2f} before the run", flush=True)
    print("\nno busy loop", flush=True)
    run_all(args)
    if args.no_busy:
        return
    busy = busy_loops(cpus, args.busy_limit)
    try:
        print(f"\n{len(busy)} busy loops (one per CPU)", flush=True)
        run_all(args)
    finally:
        for process in busy:
            process.kill()
            process.wait()


if __name__ == "__main__":
    main()
