"""Ray queries of _trace_vk against one spread-out leaf mesh and against the
same leaves split into K spatially compact meshes (a K-cell grid over the
tile, one bottom level each).

Leaves of circumradius 4 cm fill a 10 m x 10 m tile between 0.5 and 4 m over
a ground quad, as the closure benchmarks' canopy; --rays rays start inside
the canopy in uniformly random directions (as longwave exchange traces them)
and go through trace_closest, best of --repeat calls. Prints the rate of
each leaf count and split beside the load average. The hit of a ray is the
same whatever the split; its primitive and instance numbers are not, so a
split inside the module would have to map them back.

usage: ./dev bench vulkan_split_leaves [--rays N] [--repeat K]
"""

import argparse
import os

import numpy as np

import _trace_vk
from baseline import best_seconds
from scenes import LAMBERTIAN, add_mesh, finish, new_scene, quad, random_leaves, requirements

TILE = 10.0


def canopy(leaves, splits):
    """The leaf triangles in splits x splits meshes of the tile's grid cells."""
    v, _ = random_leaves(np.random.default_rng(3), leaves, (0, 0, 0.5), (TILE, TILE, 4.0), 0.04)
    scene = new_scene(_trace_vk)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.2, 0.4], np.float32))
    material = scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    add_mesh(scene, quad(0, 0, TILE, TILE), material_id=material, normals=True)
    triangles = v.reshape(-1, 3, 3)
    centres = triangles.mean(axis=1)
    column = np.minimum((centres[:, :2] / TILE * splits).astype(int), splits - 1)
    cell = column[:, 0] * splits + column[:, 1]
    for c in range(splits * splits):
        part = triangles[cell == c].reshape(-1, 3)
        if len(part):
            add_mesh(scene, (part, np.arange(len(part), dtype=np.int32).reshape(-1, 3)), material_id=material,
                     normals=True)
    return finish(scene, True, requirements(), True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rays", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    n = args.rays
    origins = np.column_stack([rng.uniform(0, TILE, (n, 2)), rng.uniform(0.5, 4.0, n)]).astype(np.float32)
    directions = rng.normal(size=(n, 3))
    directions = (directions / np.linalg.norm(directions, axis=1, keepdims=True)).astype(np.float32)
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"{n} rays from inside the canopy, best of {args.repeat} (load average {load})")
    for leaves in (200, 2000):
        rates = {}
        for splits in (1, 4, 8):
            scene = canopy(leaves, splits)
            rates[splits] = n / best_seconds(lambda: scene.trace_closest(origins, directions), args.repeat)
            print(f"  {leaves:5d} leaves in {splits * splits:2d} meshes: {rates[splits] / 1e6:6.2f} M rays/s "
                  f"({rates[splits] / rates[1]:.2f} x one mesh)")


if __name__ == "__main__":
    main()
