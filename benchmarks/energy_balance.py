"""Throughput of the per-triangle irradiance functions of _trace_cpu.

Builds a terrain of 2 * cells^2 triangles, then times one shortwave
run_energy_balance_cpu call and one two-band run_energy_balance_multiband_cpu
call over every triangle, on every CPU the process may use and on one, and
prints sample rays per second for each (one ray per sample point and face;
the multiband paths are up to max_depth deep). Then the thread scaling of
both functions (the multiband one is the radiation-field process, with
--scaling-samples samples per face so that one thread works for about half
a second) at 1, 2, 4, ... threads, with the load average it was measured
under.

Path segments: run_energy_balance_cpu and the multiband function at
max_depth 0 are compared with raw traversal of their own rays
(baseline.Recorded: one call with the ray recorder on counts its
closest-hit and occlusion queries per sample and face and keeps them in
order; raw_traversal traces exactly those rays on the terrain's triangles,
flat and as the module builds them), medians of --rounds interleaved
rounds.

usage: ./dev bench energy_balance [--cells N] [--samples S] [--scaling-samples S] [--repeat K] [--rounds N]
"""

import argparse

import numpy as np

import _trace_cpu
import baseline
from scenes import add_mesh, new_scene, requirements, terrain


def main():
    baseline.preload_recorder()
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=100)
    parser.add_argument("--samples", type=int, default=16)
    parser.add_argument("--scaling-samples", type=int, default=48)
    parser.add_argument("--repeat", type=int, default=2)
    baseline.add_rounds_argument(parser)
    args = parser.parse_args()
    scene = new_scene(_trace_cpu)
    add_mesh(scene, terrain(args.cells), at=(0, 0, 0, 1))
    scene.add_material(0, 0)
    scene.set_num_bands(2)
    scene.build()
    scene.set_field_program_requirements(**requirements(workflow="energy_balance", identity_sha256="0" * 64))
    n = scene.n_primitives()
    rays = 2 * n * args.samples
    albedo = np.full(n, 0.2, np.float32)

    def single(**kw):
        _trace_cpu.run_energy_balance_cpu(scene, n_samples=args.samples, sun_irradiance=[800.0],
                                          sky_diffuse_radiance=[50.0], sun_dir_x=0.3, sw_albedos=albedo, **kw)

    def multi(samples=args.samples, **kw):
        _trace_cpu.run_energy_balance_multiband_cpu(scene, 2, n_samples=samples, sun_irradiance=[800.0, 400.0],
                                                    sky_diffuse_radiance=[50.0, 25.0], sun_dir_x=0.3,
                                                    sw_albedos=np.concatenate([albedo, 2 * albedo]), **kw)

    print(f"{n} triangles, {args.samples} samples per face")
    many, one = baseline.thread_counts()
    one_ray = {"run_energy_balance_cpu": single, "run_energy_balance_multiband_cpu at max_depth 0 (2 bands)":
               lambda: multi(max_depth=0)}
    for name, run in one_ray.items():
        baseline.Recorded(scene, run, rays, "sample and face").report(name, args.rounds)
    full = {t: rays / baseline.with_threads(t, lambda: baseline.best_seconds(multi, args.repeat)) for t in (many, one)}
    print(f"run_energy_balance_multiband_cpu at max_depth 8 (2 bands): {full[many]:.3e} samples/s on {many} "
          f"threads, {full[one]:.3e} on 1")
    baseline.scaling("run_energy_balance_cpu sample rays", rays, single, args.repeat)
    baseline.scaling("run_energy_balance_multiband_cpu sample rays (radiation field)",
                     2 * n * args.scaling_samples, lambda: multi(args.scaling_samples), args.repeat)


if __name__ == "__main__":
    main()
