"""The four-component classes of a square leaf above a ground against its
geometry: the square is sunlit leaf, its shadow, shifted h tan(theta) away
from the sun and wrapped over the tile walls of a repeated scene, is shaded
soil, the rest sunlit soil. Every edge lies on a pixel edge, so each pixel
holds one class: labels exactly, fractions up to a few samples that round
across an edge. Without a terrain instance (terrain_instance_id=-1) every
hit is leaf, the ground's included."""

import math

import numpy as np

from reference_cases import Case, bind, check, deterministic, parametrize
from scenes import square_over_ground

SIZE = 20          # pixels across the 10 m tile: 0.5 m each
SAMPLES = 64
SQUARE = ((1.0, 4.0), (3.0, 6.0))
SUNLIT_SOIL, SUNLIT_LEAF, SHADED_SOIL, SHADED_LEAF = 1, 2, 3, 4


def expected_labels(height, sun_zenith_deg, tiles, terrain=0):
    """Labels [y, x] of the pixel centres from the geometry alone."""
    centres = (np.arange(SIZE) + 0.5) * 10.0 / SIZE
    x, y = np.meshgrid(centres, centres)
    (x0, y0), (x1, y1) = SQUARE
    shift = height * math.tan(math.radians(sun_zenith_deg))
    # A ground point is shaded when its ray to the sun meets the square (or,
    # repeated, a copy of it one tile over).
    sx = x + shift
    if tiles:
        sx = np.mod(sx, 10.0)
    leaf = (x0 < x) & (x < x1) & (y0 < y) & (y < y1)
    shaded = ~leaf & (x0 < sx) & (sx < x1) & (y0 < y) & (y < y1)
    labels = np.where(leaf, SUNLIT_LEAF, np.where(shaded, SHADED_SOIL, SUNLIT_SOIL))
    if terrain < 0:
        labels = np.where(labels == SUNLIT_SOIL, SUNLIT_LEAF, np.where(labels == SHADED_SOIL, SHADED_LEAF, labels))
    return labels


def expected(height, sun_zenith_deg, tiles, terrain=0):
    labels = expected_labels(height, sun_zenith_deg, tiles, terrain)
    fractions = np.stack([labels == k for k in range(1, 5)], axis=-1).astype(np.float64)
    return np.concatenate([labels[..., None], fractions], axis=-1)


def classes(height, sun_zenith_deg, tiles, terrain, backend):
    scene = square_over_ground(backend.module, height=height, sun_zenith_deg=sun_zenith_deg, square=SQUARE,
                               tiles=tiles, size=SIZE)
    r = backend.run("four_component", scene, num_samples=SAMPLES, terrain_instance_id=terrain)
    return np.concatenate([r["labels"][..., None], r["fractions"]], axis=-1).astype(np.float64)


def labels_and_fractions(measured, want):
    """Labels exactly; each fraction within three samples of 0 or 1."""
    labels = deterministic(rtol=0.0)(measured[..., 0], want[..., 0])
    if not labels:
        return labels
    return deterministic(rtol=0.0, atol=3.0 / SAMPLES)(measured[..., 1:], want[..., 1:])


# tan(63.435 deg) = 2: a 2 m square throws its shadow 4 m, wholly into the
# neighbouring tile, whose copy's shadow falls back into this one.
STEEP = math.degrees(math.atan(2.0))

CASES = [
    Case("shadow_shift_45", "four_component", "sunlit and shaded shares of a square 1.5 m up, sun at 45 degrees, "
         "its shadow across the tile wall", bind(classes, 1.5, 45.0, 4, 0), expected(1.5, 45.0, 4),
         labels_and_fractions),
    Case("shadow_shift_one_tile", "four_component", "the same square in a scene that is not repeated: the part of "
         "its shadow past the wall falls outside the scene", bind(classes, 1.5, 45.0, 0, 0), expected(1.5, 45.0, 0),
         labels_and_fractions),
    Case("shadow_shift_neighbour", "four_component", "a square 2 m up under a sun at tan theta 2: its shadow, 4 m "
         "off, comes from the neighbouring tile's copy", bind(classes, 2.0, STEEP, 100, 0),
         expected(2.0, STEEP, 100), labels_and_fractions),
    Case("no_terrain_instance", "four_component", "terrain_instance_id=-1 makes every hit leaf, the ground's too",
         bind(classes, 1.5, 45.0, 4, -1), expected(1.5, 45.0, 4, -1), labels_and_fractions),
]


@parametrize(CASES)
def test_four_component(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
