"""Throughput of the backward image of _trace_nv's host-emulation build
(Simulator.simulate) against _trace_cpu's simulate_cpu, in one run.

Builds the procedural leaf canopy (leaf triangles over a ground tile, every
material Lambertian: the dynamic diffuse program) and its thermal twin (the
static thermal program) in both modules and prints backward samples per
second (pixels x spp / seconds) of each and their ratio. The emulation runs
the device programs as host code, so the figure measures the shared sample
body and the emulated traversal, not a GPU. Pipelines are created before
the timing. Figures are reported, never asserted.

usage: ./dev bench optix_backward [--leaves N] [--size N] [--spp N] [--repeat K]
"""

import argparse

from baseline import best_seconds, emulated_trace_nv


def main():
    import _trace_cpu
    from scenes import leaf_canopy, thermal_leaf_canopy

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--leaves", type=int, default=2000)
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--spp", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()

    trace_nv, programs = emulated_trace_nv()
    simulator = trace_nv.Simulator(trace_nv.OptiXContext(), str(programs))
    samples = args.size * args.size * args.spp
    print(f"canopy of {args.leaves} leaves, {args.size} x {args.size} pixels, spp {args.spp}, best of {args.repeat}")
    for name, make in (("diffuse", lambda m: leaf_canopy(m, args.leaves, size=args.size)),
                       ("thermal", lambda m: thermal_leaf_canopy(leaf_canopy(m, args.leaves, size=args.size),
                                                                 size=args.size))):
        nv, cpu = make(trace_nv), make(_trace_cpu)
        for depth in (16, 1):
            simulator.simulate(nv, spp=1, max_depth=depth)  # pipeline and buffers made outside the timing
            t_nv = best_seconds(lambda: simulator.simulate(nv, spp=args.spp, max_depth=depth), args.repeat)
            t_cpu = best_seconds(lambda: _trace_cpu.simulate_cpu(cpu, spp=args.spp, max_depth=depth), args.repeat)
            print(f"  {name} depth {depth:2d}: _trace_nv (emulated) {samples / t_nv:.3e} samples/s, _trace_cpu "
                  f"{samples / t_cpu:.3e} samples/s (emulated / CPU {t_cpu / t_nv:.3f})")


if __name__ == "__main__":
    main()
