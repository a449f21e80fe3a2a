"""A BRF lookup table over canopy and view parameters, computed on a Dask cluster.

Each case of the table is a canopy of random leaf triangles 1 to 3 m above a
soil, repeated over 10 x 10 m tiles (leaves per tile, leaf reflectance), a
sun zenith, a view direction (zenith, and azimuth from the sun's side: 0 is
the backscatter side with the hotspot, 180 the forward side) and a band (red
or NIR); its value is the bidirectional reflectance factor. One task computes
one canopy under one sun: it builds the scene on its worker from its
parameters (no scene is sent over the network), and one BRF call gives every
view direction, band and leaf reflectance at once, each pair of band and
leaf reflectance a spectral channel of the scene. The leaves of a canopy are
drawn from a generator seeded by --seed and the leaf count, and the module
seeds each sample's random stream by the sample's index, so the table does
not depend on which worker ran which task, or when, or on a worker lost and
replaced on the way.

The table is written to --out as brf.npy (axes: leaves, leaf_reflectance,
sun_zenith, view_zenith, view_azimuth, band), grid.npz (the values along
each axis) and brf.csv (one row per case).

By default the sweep runs on a LocalCluster on this machine: --workers
processes (half the cores by default), each with --cores-per-worker cores
(the rest of the division) for its native calls, given to it as
OMP_NUM_THREADS and LP_NUM_THREADS in its environment, and
--threads-per-worker task threads (2): while one task's BRF call runs
without the interpreter lock, the other builds its next scene. With
--scheduler ADDRESS it runs on a cluster started with `dask scheduler` and
`dask worker`, whose workers must import the module (and be given their
share of the cores when started). --in-process runs the same tasks one
after the other in this process, without Dask.

--backend cpu runs simulate_brf_cpu on _trace_cpu; vk runs
VulkanSceneManager.simulate_brf on _trace_vk (a Vulkan device with ray
queries on every worker; lavapipe is about a thousand times slower than
Embree, so give it far fewer --photons); nv runs _trace_nv's forward photon
run (Simulator.simulate_forward with BRF directions), which has no backward
BRF call, on an NVIDIA GPU, or with --nv-emulation on the module's host
emulation build, which every worker of the machine then imports. The forward
run estimates the same reflectance factors as the backward BRF of the other
two modules, within their Monte Carlo errors.

It needs the module of its backend, Dask's distributed and canopy.py beside
it, nothing else of the checkout; the workers of a cluster need the module.

usage: ./dev python examples/brf_lookup_table.py [--backend cpu|vk|nv] [--scheduler ADDRESS]
           [--workers N] [--cores-per-worker N] [--threads-per-worker N] [--leaves N ...]
           [--leaf-reflectance R ...] [--sun-zenith DEG ...] [--view-zenith DEG ...]
           [--view-azimuth DEG ...] [--photons N] [--max-depth N] [--seed N] [--out DIR]
"""

import argparse
import csv
import dataclasses
import importlib
import importlib.util
import itertools
import math
import os
import pathlib
import sys
import time

import numpy as np

BANDS = ("red", "nir")
SOIL_REFLECTANCE = (0.15, 0.25)
SUN_IRRADIANCE = (1.5, 1.0)  # W m-2 nm-1 at the top of the canopy, per band
SKY_RADIANCE = (0.05, 0.02)  # W m-2 sr-1 nm-1, uniform over the sky
TILE = 10.0                  # m, side of the repeated scene tile
LEAF_HEIGHTS = (1.0, 3.0)    # m, the layer the leaf centres fill
LEAF_SIZE = 0.25             # m, distance of a leaf's corners from its centre

MODULES = {"cpu": "_trace_cpu", "vk": "_trace_vk", "nv": "_trace_nv"}


@dataclasses.dataclass(frozen=True)
class Grid:
    """The values along each axis of the table (angles in degrees)."""

    leaves: tuple = (100, 300, 1000)
    leaf_reflectance: tuple = (0.05, 0.25, 0.45)
    sun_zenith: tuple = (20.0, 45.0)
    view_zenith: tuple = (0.0, 30.0, 60.0)
    view_azimuth: tuple = (0.0, 90.0, 180.0)
    band: tuple = BANDS

    AXES = ("leaves", "leaf_reflectance", "sun_zenith", "view_zenith", "view_azimuth", "band")

    @property
    def shape(self):
        return tuple(len(getattr(self, axis)) for axis in self.AXES)

    def canopies(self):
        """The (leaves, sun zenith) of each task, in the table's order."""
        return list(itertools.product(self.leaves, self.sun_zenith))

    def views(self):
        """Unit vectors towards the viewer, zenith-major; azimuth from the
        sun's side (the sun lies at azimuth 0, towards +y), towards +x."""
        return np.array([[math.sin(math.radians(z)) * math.sin(math.radians(a)),
                          math.sin(math.radians(z)) * math.cos(math.radians(a)),
                          math.cos(math.radians(z))]
                         for z, a in itertools.product(self.view_zenith, self.view_azimuth)], np.float32)


def import_module(backend, module_dir=None):
    """The backend's module; module_dir, when given, is searched first (the
    host emulation build of _trace_nv)."""
    if module_dir and module_dir not in sys.path:
        sys.path.insert(0, module_dir)
    return importlib.import_module(MODULES[backend])


def canopy_brf(leaves, sun_zenith, *, backend, leaf_reflectance, views, photons, max_depth, seed, module_dir=None):
    """The reflectance factors of one canopy under one sun, as an array
    (views, bands, leaf reflectances). Runs on a worker: it builds its own
    scene from its parameters."""
    from canopy import leaf_canopy

    module = import_module(backend, module_dir)
    bands, reflectances = len(BANDS), len(leaf_reflectance)
    # Channel b * reflectances + r: band b with leaf reflectance r.
    per_channel = lambda values: [v for v in values for _ in leaf_reflectance]  # noqa: E731
    context = simulator = None
    if backend == "nv":
        context = module.OptiXContext()
        simulator = module.Simulator(context, str(pathlib.Path(module.__file__).parent / "_trace_nv_programs"))
    scene = leaf_canopy(module, int(leaves), tile=TILE, heights=LEAF_HEIGHTS, leaf_size=LEAF_SIZE,
                        seed=np.random.SeedSequence([seed, int(leaves)]), soil=per_channel(SOIL_REFLECTANCE),
                        leaf=list(leaf_reflectance) * bands, sun=per_channel(SUN_IRRADIANCE),
                        sky=per_channel(SKY_RADIANCE), sun_zenith_deg=sun_zenith, sun_azimuth_deg=0.0, size=1,
                        context=context)
    directions = np.ascontiguousarray(views, np.float32).ravel()
    count = len(views)
    # "brf" is the tile's radiance towards each view times the tile's area
    # and the view cosine; over the downwelling irradiance divided by pi it
    # is the reflectance factor.
    direct = np.array(per_channel(SUN_IRRADIANCE)) * math.cos(math.radians(sun_zenith))
    downwelling = direct + math.pi * np.array(per_channel(SKY_RADIANCE))
    # The forward photon run (_trace_nv) sends this share of its photons from
    # the sun, the rest from the sky, each weighed by its odds: the sun's
    # share of the power, so that neither source is left out.
    sun_share = float(direct.sum() / downwelling.sum())
    if backend == "cpu":
        brf = module.simulate_brf_cpu(scene, directions, num_photons=photons * count, max_depth=max_depth)["brf"]
    elif backend == "vk":
        brf = scene.simulate_brf(directions, photons * count, max_depth=max_depth)["brf"]
    else:
        brf = simulator.simulate_forward(scene, layer_heights=np.float32([0.0, LEAF_HEIGHTS[1] + 1.0]),
                                         num_photons=photons * count, num_bands=bands * reflectances,
                                         brf_directions=directions, num_brf_dirs=count, prob_sun=sun_share,
                                         max_depth=max_depth)["brf"]
    factor = math.pi * brf.astype(np.float64) / (TILE * TILE * views[:, 2:3].astype(np.float64)) / downwelling
    return factor.reshape(count, bands, reflectances)


def sweep(grid, backend="cpu", client=None, *, photons=4096, max_depth=8, seed=7, module_dir=None, progress=False):
    """The table of reflectance factors over the grid (an array of
    grid.shape): one task per canopy and sun on the client's cluster, or,
    without a client, one after the other in this process."""
    canopies = grid.canopies()
    constants = dict(backend=backend, leaf_reflectance=tuple(grid.leaf_reflectance), views=grid.views(),
                     photons=photons, max_depth=max_depth, seed=seed, module_dir=module_dir)
    leaves, suns = zip(*canopies)
    if client is None:
        results = [canopy_brf(n, s, **constants) for n, s in canopies]
    else:
        # The tasks build their scenes with canopy.py: the workers get it
        # from here, so that they need nothing but the modules. Written to
        # each worker's folder, which is on its path, and imported by the
        # first task: loading it now would reload the module in every
        # process that has it, this one too under a LocalCluster.
        client.upload_file(str(pathlib.Path(__file__).with_name("canopy.py")), load=False)
        futures = client.map(canopy_brf, leaves, suns, pure=False, **constants)
        if progress:
            from distributed import progress as progress_bar
            progress_bar(futures)
        results = client.gather(futures)
    table = np.empty(grid.shape)
    views, bands = (len(grid.view_zenith), len(grid.view_azimuth)), len(grid.band)
    for (n, s), result in zip(canopies, results):
        # (views, bands, reflectances) -> (reflectances, view zeniths, view azimuths, bands)
        block = result.reshape(*views, bands, -1).transpose(3, 0, 1, 2)
        table[grid.leaves.index(n), :, grid.sun_zenith.index(s)] = block
    return table


def local_cluster(workers, cores_per_worker, threads_per_worker):
    """A LocalCluster of worker processes on the loopback interface, each
    with cores_per_worker cores for its native calls, set in its environment
    before its first task loads a module (a Dask worker otherwise runs with
    OMP_NUM_THREADS=1). Its nannies write into this process's environment
    too, where it lacks them, before each worker process starts: Dask's
    variables for the workers (OMP_NUM_THREADS=1, MKL_NUM_THREADS=1,
    OPENBLAS_NUM_THREADS=1, MALLOC_TRIM_THRESHOLD_, PYTHONHASHSEED) and
    DASK_PARENT. Closing the cluster puts the environment back as it was,
    so that a one-process run after it (--in-process, a notebook's next
    cell) keeps the caller's thread count."""
    from distributed import LocalCluster

    kept = dict(os.environ)

    def restore():
        for name in set(os.environ) - set(kept):
            del os.environ[name]
        for name, value in kept.items():
            if os.environ.get(name) != value:
                os.environ[name] = value

    class Cluster(LocalCluster):
        def close(self, *args, **kwargs):
            try:
                return super().close(*args, **kwargs)
            finally:
                restore()

    share = str(cores_per_worker)
    try:
        return Cluster(n_workers=workers, threads_per_worker=threads_per_worker, processes=True, host="127.0.0.1",
                       dashboard_address=None, env={"OMP_NUM_THREADS": share, "LP_NUM_THREADS": share})
    except BaseException:
        restore()
        raise


def write_table(out, grid, table):
    out.mkdir(parents=True, exist_ok=True)
    np.save(out / "brf.npy", table)
    np.savez(out / "grid.npz", **{axis: np.array(getattr(grid, axis)) for axis in grid.AXES})
    with open(out / "brf.csv", "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow([*grid.AXES, "brf"])
        for index in np.ndindex(*grid.shape):
            writer.writerow([getattr(grid, axis)[i] for axis, i in zip(grid.AXES, index)]
                            + [f"{table[index]:.6f}"])


def nv_emulation_dir():
    """<build>/python-emulation, beside the build's folder of the modules."""
    spec = importlib.util.find_spec("_trace_cpu")
    build = spec and spec.origin and pathlib.Path(spec.origin).parent.parent
    if not build or not (build / "CMakeCache.txt").exists():
        sys.exit("--nv-emulation runs the host emulation build of _trace_nv, a test build of a checkout "
                 "(./dev build, with a CUDA toolkit): it is not part of an install")
    folder = build / "python-emulation"
    if not any(folder.glob("_trace_nv*.so")):
        sys.exit("the host emulation build of _trace_nv was not built (it needs a CUDA toolkit): run ./dev build")
    return str(folder)


def main():
    cores = len(os.sched_getaffinity(0))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--backend", choices=sorted(MODULES), default="cpu")
    parser.add_argument("--nv-emulation", action="store_true", help="run _trace_nv's host emulation build")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="the scheduler of an existing cluster")
    parser.add_argument("--in-process", action="store_true", help="run the tasks in this process, without Dask")
    parser.add_argument("--workers", type=int, default=max(1, cores // 2), help="processes of the LocalCluster")
    parser.add_argument("--cores-per-worker", type=int, help="native threads of each worker (default: its share)")
    parser.add_argument("--threads-per-worker", type=int, default=2, help="task threads of each worker")
    grid_defaults = Grid()
    for axis, kind in (("leaves", int), ("leaf_reflectance", float), ("sun_zenith", float),
                       ("view_zenith", float), ("view_azimuth", float)):
        parser.add_argument("--" + axis.replace("_", "-"), type=kind, nargs="+", default=getattr(grid_defaults, axis),
                            help=f"values of the axis (default: {' '.join(map(str, getattr(grid_defaults, axis)))})")
    parser.add_argument("--photons", type=int, default=4096, help="paths per view direction")
    parser.add_argument("--max-depth", type=int, default=8)
    parser.add_argument("--seed", type=int, default=7, help="seed of the leaf positions")
    parser.add_argument("--out", default="brf_lookup_table_output", help="output folder (created)")
    args = parser.parse_args()
    grid = Grid(**{axis: tuple(getattr(args, axis)) for axis in Grid.AXES if axis != "band"})
    module_dir = nv_emulation_dir() if args.nv_emulation else None
    options = dict(photons=args.photons, max_depth=args.max_depth, seed=args.seed, module_dir=module_dir)
    cases, tasks = math.prod(grid.shape), len(grid.canopies())
    print(f"{cases} cases in {tasks} tasks on {MODULES[args.backend]}")

    start = time.perf_counter()
    if args.in_process:
        table = sweep(grid, args.backend, **options)
    else:
        from distributed import Client

        cluster = None
        if args.scheduler:
            client = Client(args.scheduler)
        else:
            per_worker = args.cores_per_worker or max(1, cores // args.workers)
            cluster = local_cluster(args.workers, per_worker, args.threads_per_worker)
            client = Client(cluster)
            print(f"LocalCluster: {args.workers} processes of {per_worker} cores and {args.threads_per_worker} "
                  f"task threads")
        try:
            table = sweep(grid, args.backend, client, progress=True, **options)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    seconds = time.perf_counter() - start
    out = pathlib.Path(args.out).resolve()
    write_table(out, grid, table)

    # The nadir view of each canopy: a glance at the table.
    nadir = grid.view_zenith.index(min(grid.view_zenith))
    print(f"\nreflectance factor at view zenith {grid.view_zenith[nadir]:g}, azimuth {grid.view_azimuth[0]:g}, "
          f"sun zenith {grid.sun_zenith[0]:g}")
    print(" leaves  leaf refl. " + "".join(f"{b:>9}" for b in grid.band))
    for i, n in enumerate(grid.leaves):
        for j, r in enumerate(grid.leaf_reflectance):
            print(f" {n:6d}  {r:10.3f} " + "".join(f"{v:9.4f}" for v in table[i, j, 0, nadir, 0]))
    print(f"\nwrote brf.npy, grid.npz and brf.csv to {out} ({seconds:.1f} s)")


if __name__ == "__main__":
    main()
