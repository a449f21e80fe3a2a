"""Device assembly of a resident TurbidField on Vulkan against the CPU build
of the same field.

One box canopy domain is sampled alike on both modules (about --samples
leaf-area samples, at most --leaf-cap to a leaf cell) and given the same
state; each repetition builds a new field revision (another budget), so the
Vulkan time covers the capacity plan, the Buffers, the assembly submission
(keys, bitonic owner sort, scan, cells, bins) and the read-back, and the CPU
time its host tree, bins and commit. Prints both times, the cell counts
(equal when the trees agree) and the ratio Vulkan / CPU, measured in this
one run. Then --lookups points of the box that the field answers (normals
drawn at random, kept where the CPU lookup finds a populated ancestor) are
looked up in one call on each module: the rates and their ratio. The load
average is printed beside the figures.

usage: ./dev bench vulkan_turbid_field [--samples N] [--leaf-cap C] [--repeat K] [--lookups N]
"""

import argparse
import os
import pathlib

import numpy as np

import _trace_cpu
import _trace_vk
from baseline import best_seconds
from scenes import turbid_box_request
from turbid_field import CHANNELS, field_state


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=20000)
    parser.add_argument("--leaf-cap", type=int, default=16)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--lookups", type=int, default=1000)
    args = parser.parse_args()
    config = {"quality": "preview", "sample_budget": args.samples, "seed": 1, "orientation_theta_bins": 4,
              "orientation_phi_bins": 8, "max_samples_per_leaf_cell": args.leaf_cap}
    batch = [{"config": config, "request": turbid_box_request()}]

    shader = pathlib.Path(_trace_vk.__file__).parent / "_trace_vk_shaders" / "trace.spv"
    context = _trace_vk.VulkanContext()
    vk = _trace_vk.VulkanSceneManager(context, str(shader))
    (d,) = _trace_vk._build_turbid_domains_vulkan(context, vk, str(shader.parent / "turbid_sampling.spv"), batch)
    n = len(_trace_vk._debug_turbid_domain_samples_vulkan(vk, d["domain_id"])["weight"])
    vk_token = _trace_vk._build_turbid_state_vulkan(vk, d["domain_id"], field_state(n))

    cpu = _trace_cpu.EmbreeSceneManager()
    (c,) = _trace_cpu._build_turbid_domains_embree(cpu, batch)
    cpu_token = _trace_cpu._build_turbid_state_embree(cpu, c["domain_id"], field_state(n))

    budgets = iter(range(10**9, 10**9 + 10 * args.repeat))
    built = {}

    def build(name, module, scene, token):
        built[name] = getattr(module, f"_build_turbid_field_{name}")(scene, token, CHANNELS, next(budgets))

    vk_seconds = best_seconds(lambda: build("vulkan", _trace_vk, vk, vk_token), args.repeat)
    cpu_seconds = best_seconds(lambda: build("embree", _trace_cpu, cpu, cpu_token), args.repeat)
    vk_cells = _trace_vk._debug_turbid_field_vulkan(vk, built["vulkan"])["cell_count"]
    cpu_cells = _trace_cpu._debug_turbid_field_embree(cpu, built["embree"])["cell_count"]
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"samples {n}, leaf cap {args.leaf_cap}: cells vulkan {vk_cells}, cpu {cpu_cells} (load average {load})")
    print(f"field build: vulkan {vk_seconds * 1e3:.1f} ms, cpu {cpu_seconds * 1e3:.1f} ms")
    print(f"ratio vulkan / cpu: {vk_seconds / cpu_seconds:.2f}")

    positions, normals = answered_points(cpu, built["embree"], args.lookups)
    rates = {}
    for name, module, scene in (("vulkan", _trace_vk, vk), ("embree", _trace_cpu, cpu)):
        lookup = getattr(module, f"_lookup_turbid_field_{name}")
        seconds = best_seconds(lambda: lookup(scene, built[name], positions, normals, "source"), args.repeat)
        rates[name] = len(positions) / seconds
    print(f"lookups of {len(positions)} points in one call: vulkan {rates['vulkan'] / 1e3:.1f} k/s, "
          f"cpu {rates['embree'] / 1e3:.1f} k/s, ratio vulkan / cpu {rates['vulkan'] / rates['embree']:.3f}")


def answered_points(cpu, field, count):
    """`count` points inside the box, with normals whose bin the field fills."""
    rng = np.random.default_rng(5)
    positions, normals = [], []
    while len(positions) < count:
        p = (rng.uniform(0.01, 0.99, (1, 3)) * [2.0, 1.0, 1.0]).astype(np.float32)
        n = rng.normal(size=(1, 3)).astype(np.float32)
        try:
            _trace_cpu._lookup_turbid_field_embree(cpu, field, p, n, "source")
        except ValueError:
            continue
        positions.append(p[0])
        normals.append(n[0])
    return np.array(positions), np.array(normals)

if __name__ == "__main__":
    main()
