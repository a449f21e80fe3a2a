"""Cost of a thermal TurbidField source on the CPU.

On a box canopy sampled at two sizes (about 10^3 and 10^4 leaf-area
samples), runs the Turbid radiation and static-physiology stages once and
then times the thermal source build over W = 50 wavelengths (field reuse,
the Planck radiance of every sample at every wavelength, accumulation along
each sample's path in the tree, the commit of the staged registry), and
prints the ratio of the two build times.

usage: ./dev bench turbid_sources [--repeat N]
"""

import argparse
import time

import numpy as np

import _trace_cpu
from scenes import box, turbid_box_request
from turbid_chain import (FARQUHAR_OWNER, SAMPLING, box_scene, component, radiation_owner, radiation_request,
                          static_physiology_request)

WAVELENGTHS = np.linspace(8000.0, 14000.0, 50, dtype=np.float32)
EMISSIVITY = np.float32([0.97])


def chain(samples):
    scene = box_scene(_trace_cpu, reflectance=0.1)
    lo, hi = (1, 1, 0), (9, 9, 2)
    v, t = box(lo, hi)
    request = turbid_box_request(components=[component(lo=lo, hi=hi)], vertices=v, triangles=t)
    config = dict(SAMPLING, sample_budget=samples)
    (d,) = _trace_cpu._build_turbid_domains_embree(scene, [{"config": config, "request": request}])
    radiation = _trace_cpu._execute_turbid_radiation_field_embree(
        scene, d["domain_id"], radiation_request(owners=[radiation_owner(optics=0.1)]))["state_token"]
    token = _trace_cpu._execute_turbid_static_physiology_embree(
        scene, d["domain_id"], static_physiology_request(radiation, owners=[FARQUHAR_OWNER]))["state_token"]
    n = len(_trace_cpu._debug_turbid_domain_samples_embree(scene, d["domain_id"])["sample_id"])
    return scene, token, n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    seconds = []
    print(f"thermal TurbidField source on the CPU, W = {WAVELENGTHS.size}; best of {args.repeat}")
    for samples in (1_000, 10_000):
        scene, token, n = chain(samples)
        best = float("inf")
        for _ in range(args.repeat):
            start = time.perf_counter()
            field = _trace_cpu._build_turbid_thermal_source_embree(scene, token, WAVELENGTHS, EMISSIVITY, 10**9)
            best = min(best, time.perf_counter() - start)
        cells = _trace_cpu._debug_turbid_field_embree(scene, field)["cell_count"]
        seconds.append(best)
        print(f"  {n:6d} samples, {cells:4d} cells: {best * 1e3:8.2f} ms")
    print(f"  ratio (larger / smaller field): {seconds[1] / seconds[0]:.2f}")


if __name__ == "__main__":
    main()
