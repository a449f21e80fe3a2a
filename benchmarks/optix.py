"""Every emulated mode of _trace_nv against _trace_cpu on the same scene, in
one run: one table of rates and their ratio.

Each row builds its scene in both modules with the shared builders (the
procedural leaf canopy: leaf triangles over a repeated ground tile, every
material Lambertian; its thermal twin; the box of turbid vegetation of the
leaf-transfer tests; a physiology request), runs the mode once outside the
timing (programs, pipelines and buffers are made then) and times the best of
--repeat calls of each module. The host-emulation build runs the device
programs and kernels as host code on its worker pool, so a rate measures the
shared per-sample bodies, the emulated traversal and the launch path, not a
GPU. The microwave images have no CPU twin. The benchmarks of one workflow
each (benchmarks/optix_*.py) run after the table with their own defaults,
their output passed through. Figures are reported, never asserted.

usage: ./dev bench optix [--leaves N] [--scale S] [--repeat K] [--only NAME...]
"""

import argparse
import math
import pathlib
import subprocess
import sys

import numpy as np

from baseline import best_seconds, emulated_trace_nv

HEIGHTS = np.array([0.0, 1.5, 3.0, 4.5], np.float32)
SUN = dict(sun_dir_x=math.sin(math.radians(35.0)), sun_dir_y=0.0, sun_dir_z=math.cos(math.radians(35.0)))


class Row:
    """One mode: `count` units of work per call; `make(module)` returns the
    call on that module's scene (None where the module has no such mode)."""

    def __init__(self, name, unit, count, make):
        self.name, self.unit, self.count, self.make = name, unit, count, make


def rows(trace_nv, trace_cpu, simulator, args):
    import leaf_transfer_requests
    import plant_processes
    from scenes import leaf_canopy, requirements, thermal_leaf_canopy

    size, leaves = 16 * args.scale, args.leaves
    photons = 50_000 * args.scale
    spp = 4

    def canopy(module, **kw):
        return leaf_canopy(module, leaves, size=size, **kw)

    def energy_canopy(module):
        scene = canopy(module, build=False)
        scene.set_populate_primitive_soa(True)
        scene.set_field_program_requirements(**requirements(workflow="energy_balance"))
        scene.build()
        return scene

    def call(module, nv_method, cpu_function, *a, **kw):
        if module is trace_nv:
            return lambda scene: getattr(simulator, nv_method)(scene, *a, **kw)
        if cpu_function is None:
            return None
        return lambda scene: getattr(trace_cpu, cpu_function)(scene, *a, **kw)

    def on(build, runner):
        def make(module):
            run = runner(module)
            if run is None:
                return None
            scene = build(module)
            return lambda: run(scene)
        return make

    # The single-band call takes a float in _trace_nv and a one-band list in
    # _trace_cpu; the multiband spectra an array and a list.
    def scalar(module, value):
        return value if module is trace_nv else [value]

    def spectrum(module, values):
        return np.float32(values) if module is trace_nv else [float(v) for v in values]

    eb_samples = 8
    primitives = 2 + leaves
    lidar_pulses = 200 * args.scale
    rng = np.random.default_rng(3)
    targets = np.column_stack([rng.uniform(0, 10, (lidar_pulses, 2)), np.zeros(lidar_pulses)])
    axis = np.column_stack([rng.uniform(-0.3, 0.3, (lidar_pulses, 2)), -np.ones(lidar_pulses)])
    axis /= np.linalg.norm(axis, axis=1, keepdims=True)
    origins = (targets - 20 * axis).astype(np.float32).ravel()
    directions = axis.astype(np.float32).ravel()
    times = np.zeros(lidar_pulses)
    leaf_bands, leaf_rays, leaf_n = 2, 16, 200 * args.scale

    def leaf_make(module):
        scene, instance = leaf_transfer_requests.vegetation_scene(module, leaf_bands)
        arguments = leaf_transfer_requests.canopy_samples(leaf_n, instance, leaf_bands, leaf_rays)
        if module is trace_nv:
            return lambda: simulator.run_turbid_leaf_rrt(scene, **arguments)
        return lambda: trace_cpu.run_turbid_leaf_rrt_cpu(scene, **arguments)

    physiology = plant_processes.solver_request(20_000 * args.scale, np.random.default_rng(7))
    cpu_process_scene = trace_cpu.EmbreeSceneManager()

    def physiology_make(module):
        if module is trace_nv:
            return lambda: trace_nv.solve_physiology_optix(simulator, physiology)
        return lambda: trace_cpu.solve_physiology_cpu(cpu_process_scene, physiology)

    microwave = dict(frequency=1.4e9, n_channels=2, spp=spp, max_depth=4)
    sar = dict(microwave, n_channels=4, max_depth=1)
    return [
        Row("backward", "samples", size * size * spp,
            on(canopy, lambda m: call(m, "simulate", "simulate_cpu", spp=spp))),
        Row("backward thermal", "samples", size * size * spp,
            on(lambda m: thermal_leaf_canopy(canopy(m), size=size),
               lambda m: call(m, "simulate", "simulate_cpu", spp=spp))),
        Row("forward", "photons", photons,
            on(canopy, lambda m: call(m, "simulate_forward", "simulate_forward_cpu", 16, 16, HEIGHTS, photons, 2,
                                      prob_sun=0.7))),
        Row("flux", "photons", photons,
            on(canopy, lambda m: call(m, "simulate_flux", "simulate_flux_cpu", 16, 16, photons, 2, prob_sun=0.7))),
        Row("four-component", "pixel samples", size * size * 16,
            on(canopy, lambda m: call(m, "simulate_four_component", "simulate_four_component_cpu", num_samples=16,
                                      terrain_instance_id=0))),
        Row("energy balance", "primitive samples", primitives * eb_samples,
            on(energy_canopy, lambda m: call(m, "run_energy_balance", "run_energy_balance_cpu",
                                             n_samples=eb_samples, sun_irradiance=scalar(m, 800.0),
                                             sky_diffuse_radiance=scalar(m, 50.0), **SUN))),
        Row("energy balance multiband", "primitive samples", primitives * eb_samples,
            on(energy_canopy, lambda m: call(m, "run_energy_balance_multiband", "run_energy_balance_multiband_cpu", 2,
                                             n_samples=eb_samples, sun_irradiance=spectrum(m, [800, 400]),
                                             sky_diffuse_radiance=spectrum(m, [50, 25]), **SUN))),
        Row("leaf transfer", "sample rays", leaf_n * leaf_rays * 2 * leaf_bands, leaf_make),
        Row("lidar waveform", "pulses", lidar_pulses,
            on(canopy, lambda m: call(m, "simulate_lidar", "simulate_lidar_cpu", origins, directions, times,
                                      lidar_pulses, beam_samples_per_dim=4))),
        Row("lidar direct", "pulses", lidar_pulses,
            on(canopy, lambda m: call(m, "simulate_lidar", "simulate_lidar_cpu", origins, directions, times,
                                      lidar_pulses, direct_mode=True))),
        Row("passive microwave", "pixel samples", size * size * spp,
            on(canopy, lambda m: call(m, "simulate_microwave", None, **microwave))),
        Row("active microwave", "pixel samples", size * size * spp,
            on(canopy, lambda m: call(m, "simulate_active_microwave", None, **sar))),
        Row("physiology", "elements", 20_000 * args.scale, physiology_make),
    ]


def main():
    import _trace_cpu

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--leaves", type=int, default=1000)
    parser.add_argument("--scale", type=int, default=1, help="multiplies every row's work")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--only", nargs="*", default=None, help="rows whose name starts with one of these")
    args = parser.parse_args()

    trace_nv, programs = emulated_trace_nv()
    simulator = trace_nv.Simulator(trace_nv.OptiXContext(), str(programs))
    print(f"canopy of {args.leaves} leaves, scale {args.scale}, best of {args.repeat}", flush=True)
    print("{:<26} {:>12} {:>12} {:>9}  {}".format("mode", "_trace_nv /s", "_trace_cpu /s", "nv / cpu", "unit"),
          flush=True)
    for row in rows(trace_nv, _trace_cpu, simulator, args):
        if args.only and not any(row.name.startswith(prefix) for prefix in args.only):
            continue
        rates = []
        for module in (trace_nv, _trace_cpu):
            run = row.make(module)
            if run is None:
                rates.append(None)
                continue
            run()  # programs, pipelines and buffers made outside the timing
            rates.append(row.count / best_seconds(run, args.repeat))
        nv, cpu = rates
        print("{:<26} {:>12.3e} {:>12} {:>9}  {}".format(
            row.name, nv, f"{cpu:.3e}" if cpu else "-", f"{nv / cpu:.3g}" if cpu else "-", row.unit), flush=True)
    for script in sorted(pathlib.Path(__file__).parent.glob("optix_*.py")):
        print(f"== {script.stem}", flush=True)
        subprocess.run([sys.executable, str(script)], check=False)


if __name__ == "__main__":
    main()
