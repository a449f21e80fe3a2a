"""Array arguments whose conversion raises. Every array of the parity table's
valid calls (support/parity_table.py), given directly or inside a request
dictionary, is replaced in turn by an object whose __array__ and sequence
protocol raise a chosen exception: a Ctrl-C, MemoryError or an exception of
its own. The call must end with that very exception, not with a refusal of
the argument (which would drop a Ctrl-C that lands while NumPy converts).
What NumPy cannot convert stays a refusal. conversion_outcomes(module) runs
them all on a module (_trace_nv's emulation in a child process,
tests/test_conversion_errors.py)."""

import os
import signal

import numpy as np

import parity_table


class ConversionFault(Exception):
    """An __array__'s own exception."""


class RaisingArray:
    """Raises `error` from every way of reading it as an array."""

    def __init__(self, error):
        self.error = error
        self.read = False

    def fail(self):
        self.read = True
        raise self.error

    def __array__(self, dtype=None, copy=None):
        self.fail()

    def __len__(self):
        self.fail()

    def __getitem__(self, i):
        self.fail()

    def __iter__(self):
        self.fail()


ERRORS = {"KeyboardInterrupt": KeyboardInterrupt, "MemoryError": MemoryError, "own exception": ConversionFault}


class NoArray:
    def __array__(self, dtype=None, copy=None):
        return 5


class UnknownElements:
    __array_interface__ = {"shape": (3,), "typestr": "<zz", "version": 3, "data": (0, True)}


# What NumPy cannot convert (its ValueError or TypeError), each refused by
# the module in its own words; NumPy's words for each.
NOT_CONVERTIBLE = {"ragged rows": [[0.0, 0.0, 0.0], [1.0, 0.0]], "__array__ returning no array": NoArray(),
                   "unknown element type": UnknownElements()}
NUMPY_WORDS = ("inhomogeneous", "not producing an array", "not understood")


def numeric_array(value):
    """Whether value is an array argument: an ndarray, or a list that NumPy
    reads as numbers."""
    if isinstance(value, np.ndarray):
        return value.dtype.kind in "biuf"
    if not isinstance(value, list) or not value:
        return False
    try:
        return np.asarray(value).dtype.kind in "biuf"
    except (TypeError, ValueError):
        return False


def array_places(value, path=()):
    """The paths (tuples of argument names and dictionary keys) of the array
    arguments in value, a dictionary of arguments."""
    places = []
    for key, item in value.items():
        if numeric_array(item):
            places.append((*path, key))
        elif isinstance(item, dict):
            places += array_places(item, (*path, key))
    return places


def replaced(args, path, value):
    """A copy of args with the item at path replaced by value."""
    head, *rest = path
    out = dict(args)
    out[head] = replaced(args[head], rest, value) if rest else value
    return out


def conversion_outcomes(module):
    """{"lost": [[twin, argument path, exception, what the call did
    instead]], "not refused": [[twin, argument path, value, outcome]],
    "calls": n} over every array argument of every twin the module offers:
    each exception of ERRORS must leave the call as it is (lost lists those
    that did not) and each value of NOT_CONVERTIBLE must be refused by the
    module, not by NumPy's own error."""
    kit = parity_table.Kit(module)
    out = {"lost": [], "not refused": [], "calls": 0}
    for twin in parity_table.TWINS:
        if kit.name not in twin.calls:
            continue
        scene = twin.scene(kit) if twin.scene is not None else None
        given = set(parity_table.module_names(twin, kit))
        places = array_places({k: v for k, v in twin.valid(kit, scene).items() if k in given})
        cases = [(path, name, RaisingArray(kind(f"converting {'.'.join(map(str, path))}")))
                 for path in places for name, kind in ERRORS.items()]
        cases += [(path, label, value) for path in places for label, value in NOT_CONVERTIBLE.items()]
        for path, label, value in cases:
            if scene is None and twin.scene is not None:
                scene = twin.scene(kit)
            where = ".".join(map(str, path))
            out["calls"] += 1
            try:
                parity_table.call(kit, twin, scene, replaced(twin.valid(kit, scene), path, value))
                outcome = "accepted"
                # The call went through: the next one gets a fresh scene.
                scene = None
            except BaseException as e:  # noqa: BLE001 - the exception is the outcome
                if isinstance(value, RaisingArray) and (e is value.error or not value.read and isinstance(e, TypeError)):
                    # Its own exception, or a refusal of its type (a list
                    # argument) before anything read it.
                    continue
                if (not isinstance(value, RaisingArray) and isinstance(e, Exception)
                        and not any(w in str(e) for w in NUMPY_WORDS)):
                    continue
                outcome = f"{type(e).__name__}: {e}"[:300]
            out["lost" if isinstance(value, RaisingArray) else "not refused"].append([twin.name, where, label, outcome])
    return out


class SignallingArray:
    """Sends SIGINT to this process from its __array__, as a Ctrl-C that
    lands while NumPy converts it; then converts."""

    def __init__(self, values):
        self.values = values

    def __array__(self, dtype=None, copy=None):
        os.kill(os.getpid(), signal.SIGINT)
        return np.asarray(self.values, dtype)


def ctrl_c_in_conversion(module):
    """[type name, message] of what add_mesh raises when a Ctrl-C lands
    while its vertices convert (Python's own SIGINT handler installed)."""
    kit = parity_table.Kit(module)
    scene = parity_table.unbuilt_ground(kit)
    args = parity_table.mesh(kit, scene)
    args["vertices"] = SignallingArray(args["vertices"])
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        parity_table.call(kit, next(t for t in parity_table.TWINS if t.name == "add_mesh"), scene, args)
    except BaseException as e:  # noqa: BLE001 - the exception is the outcome
        return [type(e).__name__, str(e)]
    finally:
        signal.signal(signal.SIGINT, previous)
    return ["accepted", ""]
