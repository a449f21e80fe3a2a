"""Leaf-area sampling on the CPU through _debug_turbid_samples_embree.

1. Candidates per second of the CPU generator, with one thread and with
   every hardware thread (each in a child process started with
   OMP_NUM_THREADS, which sets the loop's team): a geodesic sphere of 1280
   triangles in its box, quality "high" (16384 samples; the first chunk of
   65536 candidates holds them).
2. Sampling time per boundary triangle at sample_budget 1, where the
   boundary validation and planning are all the work: geodesic spheres of
   9680 and 100820 triangles. The ratio of the two figures shows how far
   the work is from linear in the triangles (1 for linear).

usage: ./dev bench turbid_sampling [--repeat K]
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

import _trace_cpu


ICOSAHEDRON_FACES = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4),
                     (11, 10, 2), (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9),
                     (4, 9, 5), (2, 4, 11), (6, 2, 10), (8, 6, 7), (9, 8, 1)]


def geodesic_sphere(k):
    """The icosahedron with each face cut into k^2 triangles, on the unit
    sphere: 20 k^2 outward triangles of about equal size."""
    g = (1 + 5 ** 0.5) / 2
    corners = np.array([[-1, g, 0], [1, g, 0], [-1, -g, 0], [1, -g, 0], [0, -1, g], [0, 1, g], [0, -1, -g],
                        [0, 1, -g], [g, 0, -1], [g, 0, 1], [-g, 0, -1], [-g, 0, 1]], np.float64)
    index, points = {}, []

    def vertex(face, i, j):
        # Weights (k - i - j, i, j) of the face's corners; points on a corner
        # or an edge get the key of that corner or edge, so that the faces
        # sharing it share the vertex.
        weights = {face[0]: k - i - j, face[1]: i, face[2]: j}
        used = tuple(sorted((c, w) for c, w in weights.items() if w))
        if used not in index:
            p = sum(w * corners[c] for c, w in used)
            index[used] = len(points)
            points.append(p / np.linalg.norm(p))
        return index[used]

    triangles = []
    for face in ICOSAHEDRON_FACES:
        for i in range(k):
            for j in range(k - i):
                triangles.append((vertex(face, i, j), vertex(face, i + 1, j), vertex(face, i, j + 1)))
                if i + j < k - 1:
                    triangles.append((vertex(face, i + 1, j), vertex(face, i + 1, j + 1), vertex(face, i, j + 1)))
    return np.array(points, np.float32), np.array(triangles, np.uint32)


def sphere_request(k):
    vertices, triangles = geodesic_sphere(k)
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    component = {"instance_id": 1, "model_id": 2, "medium_id": 3, "geometry_id": 4,
                 "bounds_min": low.tolist(), "bounds_max": high.tolist(), "leaf_area_density": 1.0,
                 "leaf_length": 0.05, "leaf_width": 0.02, "leaf_angle_distribution": "plagiophile"}
    return {"components": [component], "vertices": vertices, "triangles": triangles}


def best_seconds(call, repeat):
    """Best of `repeat` runs, so that one slow run does not set the figure."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best, result


def candidate_rate(repeat):
    scene = _trace_cpu.EmbreeSceneManager()
    request = sphere_request(8)
    seconds, result = best_seconds(lambda: _trace_cpu._debug_turbid_samples_embree(scene, request, "high", 1),
                                   repeat)
    return int(result["payload"]["candidates_tested"].sum()) / seconds


def rate_with_threads(threads, repeat):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--candidate-rate", "--repeat", str(repeat)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return float(out.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--candidate-rate", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.candidate_rate:
        print(candidate_rate(args.repeat))
        return

    threads = os.cpu_count()
    one = rate_with_threads(1, args.repeat)
    every = rate_with_threads(threads, args.repeat)
    print(f"candidates per second, sphere of {20 * 8 * 8} triangles; best of {args.repeat}")
    print(f"  1 thread   : {one / 1e6:8.2f} M/s")
    print(f"  {threads:2d} threads : {every / 1e6:8.2f} M/s")
    print(f"  ratio      : {every / one:8.2f}")

    scene = _trace_cpu.EmbreeSceneManager()
    per_triangle = []
    print(f"sampling time per triangle at sample_budget 1; best of {args.repeat}")
    for k in (22, 71):
        request = sphere_request(k)
        n = len(request["triangles"])
        seconds, _ = best_seconds(
            lambda: _trace_cpu._debug_turbid_samples_embree(scene, request, "preview", 1, 1), args.repeat)
        per_triangle.append(seconds / n)
        print(f"  {n:6d} triangles : {seconds * 1e3:8.1f} ms, {seconds / n * 1e6:6.2f} us per triangle")
    print(f"  ratio (10^5 / 10^4 per triangle): {per_triangle[1] / per_triangle[0]:.2f}")


if __name__ == "__main__":
    main()
