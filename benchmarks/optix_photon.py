"""Photons per second of the forward (fPAR) and flux (irradiance-map) runs
of _trace_nv's host-emulation build (Simulator.simulate_forward and
simulate_flux) against _trace_cpu's simulate_forward_cpu and
simulate_flux_cpu on the same scene, in one run.

The scene is the procedural leaf canopy (leaf triangles over a ground tile
under sun and sky, prob_sun 0.7). The emulation runs the device programs
as host code, so the figure measures the shared photon body, the atomic
tallies and the emulated traversal, not a GPU. Pipelines are created
before the timing. Figures are reported, never asserted.

usage: ./dev bench optix_photon [--leaves N] [--photons N] [--repeat K]
"""

import argparse

import numpy as np

from baseline import best_seconds, emulated_trace_nv

HEIGHTS = np.array([0.0, 1.5, 3.0, 4.5], np.float32)


def main():
    import _trace_cpu
    from scenes import leaf_canopy

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--leaves", type=int, default=2000)
    parser.add_argument("--photons", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()

    trace_nv, programs = emulated_trace_nv()
    simulator = trace_nv.Simulator(trace_nv.OptiXContext(), str(programs))
    nv, cpu = leaf_canopy(trace_nv, args.leaves, size=8), leaf_canopy(_trace_cpu, args.leaves, size=8)
    n = args.photons
    runs = {
        "flux": (lambda photons: simulator.simulate_flux(nv, 16, 16, photons, 2, prob_sun=0.7),
                 lambda: _trace_cpu.simulate_flux_cpu(cpu, 16, 16, n, 2, prob_sun=0.7)),
        "forward": (lambda photons: simulator.simulate_forward(nv, 16, 16, layer_heights=HEIGHTS, num_photons=photons,
                                                               num_bands=2, prob_sun=0.7),
                    lambda: _trace_cpu.simulate_forward_cpu(cpu, 16, 16, HEIGHTS, n, 2, prob_sun=0.7)),
    }
    rates = {}
    for name, (run_nv, run_cpu) in runs.items():
        run_nv(1000)  # pipeline and buffers made outside the timing
        t_nv = best_seconds(lambda: run_nv(n), args.repeat)
        t_cpu = best_seconds(run_cpu, args.repeat)
        rates[name] = (n / t_nv, n / t_cpu)
    print(f"canopy of {args.leaves} leaves, {n} photons, 16 x 16 cells, best of {args.repeat}")
    for name, (nv_rate, cpu_rate) in rates.items():
        print(f"  {name:8s}: _trace_nv (emulated) {nv_rate:.3e} photons/s, _trace_cpu {cpu_rate:.3e} photons/s "
              f"(emulated / CPU {nv_rate / cpu_rate:.3f})")


if __name__ == "__main__":
    main()
