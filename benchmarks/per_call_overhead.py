"""Per-call cost of _trace_cpu on scenes too small for tracing to matter.

Times 1,000 calls of simulate_cpu on a 4 x 4-pixel image of a two-triangle
ground (one sample per pixel) and 1,000 run_energy_balance_cpu calls on a
one-triangle scene, in --rounds interleaved rounds, and prints the time per
call (median [min-max] of the rounds): what every call spends on gathering
the scene and starting its workers rather than on rays. One round's figure
moves by 15 % from run to run on a shared machine.

usage: ./dev bench per_call_overhead [--calls N] [--rounds N]
"""

import argparse
import math
import os
import time

import numpy as np

import _trace_cpu
import baseline

NN = np.zeros((0, 3), np.float32)
REQUIREMENTS = dict(profile="constant", value_types=0, representations=0, mappings=0, filters=0, wraps=0,
                    quantities=0, models=1, domains=1, requires_footprint=False, semantic_version=1,
                    identity_sha256="0123456789abcdef" * 4)


def ground():
    """A 10 x 10 Lambertian quad under a sun at 30 degrees, seen from above by a 4 x 4 camera."""
    scene = _trace_cpu.EmbreeSceneManager()
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([0.3, 0.3, 1000.0, 500.0], np.float32))
    v = np.array([[0, 0, 0], [10, 0, 0], [0, 10, 0], [10, 10, 0]], np.float32)
    scene.add_instance(scene.add_mesh(v, NN, np.array([[0, 1, 2], [1, 3, 2]], np.int32), material_id=0))
    scene.add_material(14, 0, [], 0, "surface.lambertian")
    zenith = math.radians(30)
    scene.set_emitter(0, np.array([math.sin(zenith), 0.0, math.cos(zenith)]), 2)
    scene.set_sensor(0, 4, 4, 10.0, 10.0, np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 5, 0, 0, 0, 1], np.float64))
    scene.set_field_program_requirements(workflow="optical_surface", **REQUIREMENTS)
    scene.build()
    return scene


def triangle():
    """One triangle of material 0."""
    scene = _trace_cpu.EmbreeSceneManager()
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
    scene.add_instance(scene.add_mesh(v, NN, np.array([[0, 1, 2]], np.int32), material_id=0))
    scene.add_material(0, 0)
    scene.build()
    scene.set_field_program_requirements(workflow="energy_balance", **REQUIREMENTS)
    return scene


def per_call(calls, fn):
    """Seconds per call over `calls` calls, after one warm-up call."""
    fn()
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1000)
    baseline.add_rounds_argument(parser)
    args = parser.parse_args()
    os.environ.pop("ORVIK_MAX_DEPTH", None)

    image = ground()
    face = triangle()
    albedo = np.full(1, 0.2, np.float32)
    calls = {
        "simulate_cpu, 4x4 pixels, 1 spp:       ": lambda: _trace_cpu.simulate_cpu(image, spp=1, max_depth=2),
        "run_energy_balance_cpu, one primitive:": lambda: _trace_cpu.run_energy_balance_cpu(
            face, n_samples=1, sun_irradiance=[800.0], sky_diffuse_radiance=[50.0], sun_dir_x=0.3, sw_albedos=albedo),
    }
    seconds = {label: [] for label in calls}
    for _ in range(args.rounds):
        for label, call in calls.items():
            seconds[label].append(per_call(args.calls, call))

    print(f"{args.calls} calls each; {baseline.rounds_text(args.rounds)}")
    for label, values in seconds.items():
        print(f"{label} {baseline.spread(np.asarray(values) * 1e6, '{:.1f}')} us per call")


if __name__ == "__main__":
    main()
