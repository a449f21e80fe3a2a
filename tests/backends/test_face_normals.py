"""Vertex normals that are the face normals (flat leaves) shade as the mesh
without normals does, on every module: the hits take the geometric normal,
bit for bit, and so do the images. Normals that bend across a triangle are
still interpolated."""

from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

from closest_hit_cases import canopy_hits, down_rays
from scenes import NO_NORMALS, leaf_canopy, random_leaves, vertex_normals


def no_normals(vertices, triangles):
    return NO_NORMALS


def flipped_face_normals(vertices, triangles):
    # Antiparallel on every other leaf: still the face's line.
    n = vertex_normals(vertices, triangles)
    n[triangles[1::2].ravel()] *= -1
    return n


def bent_normals(vertices, triangles):
    # Each corner of a leaf leans another way.
    n = vertex_normals(vertices, triangles).astype(np.float64)
    n[triangles[:, 0]] += [0.3, 0, 0]
    n[triangles[:, 1]] += [0, 0.3, 0]
    return (n / np.linalg.norm(n, axis=1, keepdims=True)).astype(np.float32)


# The leaves' normals of each canopy: the first two must shade as the third.
LEAF_NORMALS = {"face normals": True, "face normals, half flipped": flipped_face_normals, "none": no_normals,
                "bent": bent_normals}


def canopy(backend, leaf_normals):
    # A few hundred pixels: lavapipe's ray queries are slow.
    return leaf_canopy(backend.module, 150, leaf_size=0.6, tiles=2, size=16, leaf_normals=leaf_normals)


def image(backend, scene):
    return backend.run("camera", scene, spp=2, max_depth=3)["payload"]


@dataclass(frozen=True)
class Case:
    name: str
    backends: tuple
    query: Callable  # (backend, scene) -> array

    def run(self, backend):
        """The query's result on the canopy of every kind of leaf normals, stacked."""
        return np.stack([np.asarray(self.query(backend, canopy(backend, n)), np.float64)
                         for n in LEAF_NORMALS.values()])


CASES = [
    # _trace_nv's scenes offer no closest-hit query.
    Case("closest hits", ("_trace_cpu", "_trace_vk"), canopy_hits),
    # The Vulkan camera needs vertex normals on every mesh.
    Case("image", ("_trace_cpu", "_trace_nv"), image),
]


def interpolated_normals(hits):
    """The bent leaves' normals at the hits on them (rows of closest()), from
    the hit points' barycentric weights, facing the geometric normals."""
    # The leaves as leaf_canopy draws them for canopy().
    v, i = random_leaves(np.random.default_rng(3), 150, (0, 0, 0.5), (10.0, 10.0, 4.0), 0.6)
    n = bent_normals(v, i).astype(np.float64)
    triangles = i[hits[:, 8].astype(int)]
    origins, directions = down_rays()
    corners = v[triangles].astype(np.float64)
    e1, e2 = corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]
    d = origins[hits[:, 9].astype(int)] + hits[:, :1] * directions[0] - corners[:, 0]
    gram = np.stack([np.stack([np.sum(a * b, 1) for b in (e1, e2)], 1) for a in (e1, e2)], 1)
    uv = np.linalg.solve(gram, np.stack([np.sum(d * e1, 1), np.sum(d * e2, 1)], 1)[..., None])[..., 0]
    corner_normals = n[triangles]
    blend = ((1 - uv.sum(1))[:, None] * corner_normals[:, 0] + uv[:, :1] * corner_normals[:, 1]
             + uv[:, 1:] * corner_normals[:, 2])
    blend /= np.linalg.norm(blend, axis=1, keepdims=True)
    return blend * np.sign(np.sum(blend * hits[:, 4:7], 1))[:, None]


@pytest.mark.parametrize("case, backend", [
    pytest.param(case, name, id=f"{case.name}-{name}") for case in CASES for name in case.backends
], indirect=["backend"])
def test_face_normals_shade_as_no_normals_and_bent_ones_blend(case, backend):
    face, flipped, none, bent = backend.measure(case)
    assert np.isfinite(none).all() and np.abs(none).max() > 0
    np.testing.assert_array_equal(face, none)
    np.testing.assert_array_equal(flipped, none)
    assert not np.array_equal(bent, none)
    if case.name == "closest hits":
        rows = np.column_stack([bent, np.arange(len(bent))])
        on_leaves = rows[(bent[:, 7] == 1) & (bent[:, 0] < 50.0)]
        assert len(on_leaves) > 10
        np.testing.assert_allclose(on_leaves[:, 1:4], interpolated_normals(on_leaves), atol=2e-5)
