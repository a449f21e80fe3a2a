"""Elements per second of the leaf physiology solver of _trace_nv's
host-emulation build (solve_physiology_optix) against _trace_cpu's
solve_physiology_cpu on the same request, in one run.

Both run one Farquhar leaf per element over the shared element body, with
and without the leaf energy balance; the emulation runs the kernel as host
code on its worker pool and adds the device copies, so the figure measures
the launch path, not a GPU. Figures are reported, never asserted.

usage: ./dev bench optix_plant_processes [--elements N] [--repeat K]
"""

import argparse

import numpy as np

from baseline import best_seconds, emulated_trace_nv
from plant_processes import solver_request


def main():
    import _trace_cpu

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elements", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    trace_nv, programs = emulated_trace_nv()
    simulator = trace_nv.Simulator(trace_nv.OptiXContext(), str(programs))
    scene = _trace_cpu.EmbreeSceneManager()
    n = args.elements
    plain = solver_request(n, np.random.default_rng(7))
    rng = np.random.default_rng(8)
    energy = dict(plain, dynamic_energy_balance=True,
                  absorbed_shortwave=rng.uniform(100.0, 600.0, n).astype(np.float32),
                  absorbed_longwave=rng.uniform(300.0, 450.0, n).astype(np.float32),
                  air_temperature=rng.uniform(285.0, 305.0, n).astype(np.float32),
                  vapor_pressure=rng.uniform(800.0, 2000.0, n).astype(np.float32),
                  emissivity=np.full(n, 0.97, np.float32), sidedness=np.full(n, 2.0, np.float32),
                  leaf_width=np.full(n, 0.05, np.float32), stomata_sides=np.full(n, 1.0, np.float32))
    print(f"{n} elements, best of {args.repeat}")
    for name, request in (("photosynthesis", plain), ("energy balance", energy)):
        trace_nv.solve_physiology_optix(simulator, request)  # first-call costs outside the timing
        t_nv = best_seconds(lambda: trace_nv.solve_physiology_optix(simulator, request), args.repeat)
        t_cpu = best_seconds(lambda: _trace_cpu.solve_physiology_cpu(scene, request), args.repeat)
        print(f"  {name}: _trace_nv (emulated) {n / t_nv:.3e} elements/s, _trace_cpu {n / t_cpu:.3e} elements/s "
              f"(emulated / CPU {t_cpu / t_nv:.3f})")


if __name__ == "__main__":
    main()
