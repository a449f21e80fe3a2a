"""Thread scaling of simulate_four_component_cpu.

Classifies a 256 x 256 orthographic view of a repetitive 20 x 20 tile holding
a Lambertian ground and a canopy of randomly placed leaf triangles (the
scene of photon_tracers) into sunlit/shaded soil/leaf, with jittered camera
rays and one sun ray per hit, at 1, 2, 4, ... threads, and prints camera
rays per second with the load average they were measured under.

usage: ./dev bench four_component [--size N] [--samples S] [--leaves N] [--repeat K]
"""

import argparse

import _trace_cpu
import baseline
from scenes import leaf_canopy


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--samples", type=int, default=16)
    parser.add_argument("--leaves", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()

    scene = leaf_canopy(_trace_cpu, args.leaves, tile=20.0, heights=(0.5, 3.0), leaf_size=0.14, seed=11,
                        sun_zenith_deg=30.0, tiles=10, size=args.size)
    rays = args.size * args.size * args.samples
    print(f"scene: {scene.total_triangles()} triangles; {args.size} x {args.size} pixels, {args.samples} samples "
          f"each; best of {args.repeat}")
    baseline.scaling("four-component camera rays", rays,
                     lambda: _trace_cpu.simulate_four_component_cpu(scene, num_samples=args.samples,
                                                                    terrain_instance_id=0), args.repeat)


if __name__ == "__main__":
    main()
