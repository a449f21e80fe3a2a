"""The closest-hit batch (trace_closest of _trace_cpu and _trace_vk) over a
ray that goes straight down onto a surface: the arguments a ray query cannot
take, each refused with the same message on both modules, and the intervals
it can, with what they return; and the hits of a grid of slanting rays over
a 10 x 10 canopy tile."""

import numpy as np

NAN, INF = float("nan"), float("inf")
INTERVAL = "t_min must be finite and not negative and t_max not below t_min"

# (case, argument, value in place of the valid one, message)
REFUSED = [
    ("NaN origin", "origins", [NAN, 0.0, 0.0], "origins contains a non-finite value"),
    ("infinite origin", "origins", [0.0, 0.0, INF], "origins contains a non-finite value"),
    ("zero direction", "directions", [0.0, 0.0, 0.0], "directions contains a zero direction"),
    ("NaN direction", "directions", [0.0, NAN, -1.0], "directions contains a non-finite value"),
    ("infinite direction", "directions", [0.0, -INF, -1.0], "directions contains a non-finite value"),
    ("t_min -1", "t_min", -1.0, INTERVAL),
    ("t_min NaN", "t_min", NAN, INTERVAL),
    ("t_min inf", "t_min", INF, INTERVAL),
    ("t_max NaN", "t_max", NAN, INTERVAL),
    ("t_max -inf", "t_max", -INF, INTERVAL),
    ("t_max -1", "t_max", -1.0, INTERVAL),
    ("t_max 0, below the default t_min", "t_max", 0.0, INTERVAL),
]


def query(origin, direction, argument=None, value=None):
    """The keyword arguments of one ray from origin along direction, with
    argument replaced by value (an origin or direction row, or a bound)."""
    args = {"origins": np.float32([origin]), "directions": np.float32([direction])}
    if argument in args:
        args[argument] = np.float32([value])
    elif argument is not None:
        args[argument] = value
    return args


def check_refusals(scene, origin, direction, errors):
    """Returns the cases whose refusal differs from REFUSED, with what came;
    after each refusal the valid ray must still hit."""
    wrong = {}
    for case, argument, value, message in REFUSED:
        try:
            scene.trace_closest(**query(origin, direction, argument, value))
            wrong[case] = "accepted"
        except errors as e:
            if str(e) != message:
                wrong[case] = str(e)
        if not scene.trace_closest(**query(origin, direction))["hit"].all():
            wrong[case] = "the valid ray misses after the refusal"
    return wrong


def check_intervals(scene, origin, direction, distance):
    """Returns the intervals whose (hit, t) differ from what they should give
    for a surface `distance` lengths of direction along the ray: a miss
    reports t_max."""
    cases = [((0.0, INF), (True, distance)), ((0.0, distance / 2), (False, distance / 2)),
             ((1e30, 1e30), (False, 1e30)), ((distance / 2, distance / 2), (False, distance / 2))]
    wrong = {}
    for (t_min, t_max), expected in cases:
        r = scene.trace_closest(**query(origin, direction), t_min=t_min, t_max=t_max)
        got = (bool(r["hit"][0]), float(r["t"][0]))
        if got[0] != expected[0] or not np.isclose(got[1], np.float32(expected[1]), rtol=1e-6):
            wrong[(t_min, t_max)] = got
    return wrong


def down_rays():
    """A 12 x 12 grid of rays from 6 m up over the tile [0, 10]^2, slanting
    a little off straight down: (origins, directions)."""
    x, y = np.meshgrid(np.linspace(0.05, 9.95, 12), np.linspace(0.05, 9.95, 12))
    origins = np.stack([x.ravel(), y.ravel(), np.full(x.size, 6.0)], 1).astype(np.float32)
    directions = np.tile(np.float32([0.1, 0.05, -1.0]), (x.size, 1))
    return origins, directions


def canopy_hits(backend, scene):
    """The closest hits of down_rays() on scene, a row per ray: t, shading
    normal, geometric normal, instance, primitive."""
    # A miss reports t_max as its distance: one the hits' scale.
    r = scene.trace_closest(*down_rays(), t_max=50.0)
    return np.concatenate([r["t"][:, None], r["normal"], r["geometric_normal"], r["instance_id"][:, None],
                           r["primitive_id"][:, None]], 1)
