"""Cost of TurbidFields on the CPU: building a field over a published state
and looking it up at points.

For a box canopy sampled with about 10^4 and about 10^5 leaf-area samples
(at most 64 to a leaf cell), reports the field build time (tree, bins and
the commit of the staged registry) and the lookup rate of one call over
random points and normals inside the box, then the per-lookup cost ratio of
the larger field to the smaller.

usage: ./dev bench turbid_field [--lookups N] [--repeat N]
"""

import argparse
import time

import numpy as np

import _trace_cpu
from scenes import turbid_box_request

FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
          "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
          "emitted_longwave", "apar_total"]
CHANNELS = {"source": "temperature", "direct": "absorbed_sw_direct", "diffuse": "apar"}


def best_seconds(call, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best, result


def field_state(n):
    """Random channel values, temperatures of 280 to 320 K, all converged."""
    rng = np.random.default_rng(2)

    def side():
        values = {name: rng.uniform(0, 1, n).astype(np.float32) for name in FIELDS}
        values["temperature"] = rng.uniform(280, 320, n).astype(np.float32)
        values["converged"] = np.ones(n, np.float32)
        return values

    return {"p_sun": rng.uniform(0, 1, n).astype(np.float32), "sunlit": side(), "shaded": side()}


def field_scene(samples):
    scene = _trace_cpu.EmbreeSceneManager()
    config = {"quality": "preview", "sample_budget": samples, "seed": 1, "orientation_theta_bins": 4,
              "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64}
    (d,) = _trace_cpu._build_turbid_domains_embree(scene, [{"config": config, "request": turbid_box_request()}])
    n = d["sample_count"] if "sample_count" in d else len(
        _trace_cpu._debug_turbid_domain_samples_embree(scene, d["domain_id"])["weight"])
    token = _trace_cpu._build_turbid_state_embree(scene, d["domain_id"], field_state(n))
    return scene, token, n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lookups", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    rng = np.random.default_rng(3)
    positions = (rng.uniform(0.01, 0.99, (args.lookups, 3)) * [2, 1, 1]).astype(np.float32)
    normals = rng.normal(size=(args.lookups, 3)).astype(np.float32)

    per_lookup = []
    print(f"TurbidField on the CPU, box canopy [0,2]x[0,1]x[0,1]; best of {args.repeat}")
    for samples in (10_000, 100_000):
        scene, token, n = field_scene(samples)
        budget = [10**9]

        def build():
            budget[0] += 1  # a new budget rebuilds rather than reuses
            return _trace_cpu._build_turbid_field_embree(scene, token, CHANNELS, budget[0])

        build_seconds, field = best_seconds(build, args.repeat)
        cells = _trace_cpu._debug_turbid_field_embree(scene, field)["cell_count"]
        lookup_seconds, _ = best_seconds(
            lambda: _trace_cpu._lookup_turbid_field_embree(scene, field, positions, normals, "source"), args.repeat)
        per_lookup.append(lookup_seconds / args.lookups)
        print(f"  {n:7d} samples, {cells:5d} cells: build {build_seconds * 1e3:8.1f} ms, "
              f"lookups {args.lookups / lookup_seconds / 1e3:8.1f} k/s ({per_lookup[-1] * 1e6:.2f} us each)")
    print(f"  per-lookup cost ratio (10^5 / 10^4 samples): {per_lookup[1] / per_lookup[0]:.2f}")


if __name__ == "__main__":
    main()
