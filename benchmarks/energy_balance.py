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

Path segments: the functions keep no count. At max_depth 0 both trace one
ray per sample and face (2 x samples x triangles) and a sun visibility ray
from every sample on a face the sun shines on; run_energy_balance_cpu also
traces one from the hit of every sample ray that meets a surface. These
rays are counted on the benchmark's own rays and traced by raw_traversal in
the same mix: cosine-distributed rays from the triangles' centroids on both
faces, the sun rays from those of their starts that face the sun, and (for
run_energy_balance_cpu) the sun rays from their hits.

usage: ./dev bench energy_balance [--cells N] [--samples S] [--scaling-samples S] [--repeat K]
"""

import argparse

import numpy as np

import _trace_cpu
import baseline
from scenes import add_mesh, new_scene, requirements, terrain


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=100)
    parser.add_argument("--samples", type=int, default=16)
    parser.add_argument("--scaling-samples", type=int, default=48)
    parser.add_argument("--repeat", type=int, default=2)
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

    # Sample rays: cosine-distributed about each face's normal from its centroid.
    rng = np.random.default_rng(1)
    geometry = scene.primitive_geometry()
    centroids = np.repeat(geometry["vertices"].mean(axis=1), 2 * args.samples, axis=0)
    normals = np.repeat(geometry["normals"], 2 * args.samples, axis=0)
    normals[1::2] *= -1  # the other face
    sample_rays = baseline.rays(centroids + baseline.EPSILON * normals, baseline.cosine_directions(rng, normals))
    sun = np.array([0.3, 0.0, 1.0]) / np.hypot(0.3, 1.0)
    lit = normals @ sun > 0
    sun_rays = baseline.rays(sample_rays[lit, :3], np.tile(sun, (int(lit.sum()), 1)))
    points, hit_normals = baseline.hits(scene, sample_rays[:, :3], sample_rays[:, 3:6])
    hit_sun_rays = baseline.rays(points + baseline.EPSILON * np.where((hit_normals @ sun > 0)[:, None], hit_normals,
                                                                      -hit_normals), np.tile(sun, (len(points), 1)))
    mixes = {"run_energy_balance_cpu": [("sample", baseline.CLOSEST, sample_rays), ("sun", baseline.OCCLUDED, sun_rays),
                                        ("hit sun", baseline.OCCLUDED, hit_sun_rays)],
             "run_energy_balance_multiband_cpu at max_depth 0 (2 bands)": [("sample", baseline.CLOSEST, sample_rays),
                                                                          ("sun", baseline.OCCLUDED, sun_rays)]}

    print(f"{n} triangles, {args.samples} samples per face")
    many, one = baseline.thread_counts()
    one_ray = {"run_energy_balance_cpu": single, "run_energy_balance_multiband_cpu at max_depth 0 (2 bands)":
               lambda: multi(max_depth=0)}
    for name, run in one_ray.items():
        traced = sum(len(batch) for _, _, batch in mixes[name])
        segments = {t: traced / baseline.with_threads(t, lambda: baseline.best_seconds(run, args.repeat))
                    for t in (many, one)}
        raw = baseline.measure(scene, [batch for batch in mixes[name] if len(batch[2])])
        baseline.report(name, segments, raw, f"estimate: {traced / rays:.2f} per sample and face, sun rays included")
    full = {t: rays / baseline.with_threads(t, lambda: baseline.best_seconds(multi, args.repeat)) for t in (many, one)}
    print(f"run_energy_balance_multiband_cpu at max_depth 8 (2 bands): {full[many]:.3e} samples/s on {many} "
          f"threads, {full[one]:.3e} on 1")
    baseline.scaling("run_energy_balance_cpu sample rays", rays, single, args.repeat)
    baseline.scaling("run_energy_balance_multiband_cpu sample rays (radiation field)",
                     2 * n * args.scaling_samples, lambda: multi(args.scaling_samples), args.repeat)


if __name__ == "__main__":
    main()
