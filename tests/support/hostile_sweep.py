"""The bad-argument sweep, run in child processes by tests/test_hostile_sweep.py.

    python hostile_sweep.py MODULE RESULTS ROUND:START [ROUND:START ...]

The public callables of MODULE (module functions, and the methods and
property getters of every class) are listed in a fixed order. For each
ROUND:START in turn, the callables from START to the end of that list are
called once per hostile value of each of their arguments (the other
arguments keep benign values), every method also with None and with an
unconstructed instance (`Cls.__new__(Cls)`) as self. One JSON line goes to
the file RESULTS first, {"count": the number of callables}, then one per
call (the modules print diagnostics of their own to stdout): {"round",
"call", "kind", "tag", "outcome"} with outcome "accepted", the exception's
type name, or "changed" when a refused scene call changed the scene. Before
each call "CALL <round> <index> <label>" goes to stderr, so that a crash or
a hang (SIGALRM ends the process after ALARM_SECONDS) names the call that
caused it. ROUND "light" takes the usual values (LIGHT); "heavy" takes the
others and the huge arrays again at a larger size, and leaves to the light
round the calls no value of it changes (self, the joint calls, calls of no
argument). The rounds of one child share its start, its imports and its
Vulkan programs.
"""

import json
import math
import os
import re
import signal
import sys
import warnings

import numpy as np

import scenes
from sanitizers import SLOWDOWN

# A bounded call takes seconds at most, a large Vulkan program compiled cold
# on a busy two-core machine included (20 s was seen to end such a call
# under a load of 25). The sanitizer runtimes, preloaded into an
# uninstrumented interpreter, slow every call several times over (lavapipe's
# shader compiler most): a bounded call is then given longer before it
# counts as a hang.
ALARM_SECONDS = 60 * SLOWDOWN


class ProgressStop(Exception):
    pass


def stop_at_first_report(*_):
    raise ProgressStop


class LyingSequence:
    """Three floats behind a __len__ that claims 2^40: a reader that trusts
    the length for a reservation runs out of memory."""

    def __len__(self):
        return 2**40

    def __getitem__(self, i):
        if not 0 <= i < 3:
            raise IndexError(i)
        return 1.0

    def __iter__(self):
        return iter([1.0, 1.0, 1.0])


def unaligned(dtype, n):
    """An n-element array of dtype whose data starts one byte off alignment."""
    raw = np.zeros(n * np.dtype(dtype).itemsize + 1, np.uint8)
    return raw[1:].view(dtype)


# The values of the default round; the heavy round takes the others, and the
# huge arrays again at its own size.
LIGHT = {"None", "-1", "2^31", "2^63", "np.float32 4.9", "nan", "inf", "-0.0", "2", "int", "empty", "3-d",
         "int64 2^32+2", "complex", "object None", "str", "datetime", "strided", "unaligned f32", "(N, 12) unaligned",
         "huge broadcast", "zero-stride 2^34", "lying len", "string array", "[None]", "[nan]", "list", "bad values"}


HUGE = {"huge broadcast", "huge rows"}


def hostile_values(kind, heavy):
    """(label, value) pairs for one argument kind."""
    common = [("None", None), ("object", object())]
    ints = [("-1", -1), ("2^31-1", 2**31 - 1), ("2^31", 2**31), ("2^63", 2**63), ("-2^63", -2**63),
            ("float 1.5", 1.5), ("np.float32 4.9", np.float32(4.9)), ("str", "1"), ("nan", math.nan)]
    floats = [("nan", math.nan), ("inf", math.inf), ("-inf", -math.inf), ("-0.0", -0.0), ("1e39", 1e39),
              ("2^63", 2**63), ("str", "x"), ("complex", 1j)]
    # Far past every fixture's count; the data a binding copies stays a few MB.
    big = 2**20 if heavy else 2**16
    # Sequences whose data is small whatever they claim or view.
    small_data = [("lying len", LyingSequence()), ("string array", np.array([["temperature"]])),
                  ("zero-stride 2^34", np.broadcast_to(np.float32(1), (2**34,)))]
    arrays = [("empty", np.zeros(0, np.float32)), ("3-d", np.zeros((2, 2, 3), np.float32)),
              ("nan", np.full(12, np.nan, np.float32)), ("inf", np.full(12, np.inf, np.float32)),
              ("-0.0", np.full(12, -0.0, np.float32)), ("int64 2^32+2", np.full(12, 2**32 + 2, np.int64)),
              ("float64", np.arange(12, dtype=np.float64)), ("complex", np.ones(12, np.complex128) * 1j),
              ("object None", np.array([None] * 12, dtype=object)), ("str", np.array(["a"] * 12)),
              ("datetime", np.arange("2020-01-01", "2020-01-13", dtype="datetime64[D]")), ("bool", np.ones(12, bool)),
              ("strided", np.arange(36, dtype=np.float32)[::3]), ("reversed", np.arange(12, dtype=np.float32)[::-1]),
              ("unaligned f32", unaligned(np.float32, 12)), ("unaligned i32", unaligned(np.int32, 12)),
              ("(N, 12) unaligned", unaligned(np.float32, 24).reshape(2, 12)),
              ("huge broadcast", np.broadcast_to(np.float32(1), (big,))),
              ("huge rows", np.broadcast_to(np.float32(1), (big, 3))),
              ("zero-stride rows 2^33", np.broadcast_to(np.float32(1), (2**33, 3))), ("list", [1, 2, 3]),
              ("str scalar", "x")] + small_data
    kinds = {
        "int": ints,
        "float": floats,
        "bool": [("2", 2), ("str", "x"), ("nan", math.nan)],
        "str": [("int", 1), ("nul", "a\x00b"), ("bytes", b"x"), ("long", "x" * 100000)],
        "array": arrays,
        "list": [("tuple", (1.0,)), ("[None]", [None]), ("[nan]", [math.nan]), ("[-1, inf]", [-1.0, math.inf]),
                 ("nested", [[1.0]]), ("dict", {})] + small_data,
        "dict": [("list", []), ("bad values", {"type": object(), "x": math.nan}), ("nested", {"a": {"b": None}}),
                 ("lying len", LyingSequence())],
        "object": [("nan array", np.full(3, np.nan)), ("int", 7)] + small_data,
    }
    values = common + kinds.get(kind, [])
    if heavy:
        return [v for v in values if v[0] not in LIGHT or v[0] in HUGE]
    return [v for v in values if v[0] in LIGHT]


def split_arguments(text):
    """Splits the argument list of a pybind11 signature at top-level commas
    (not those inside brackets or a quoted default)."""
    parts, depth, quote, current = [], 0, None, ""
    for ch in text:
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def signature(function):
    """[(name, annotation, has_default)] of a pybind11 function, from its docstring."""
    doc = (function.__doc__ or "").strip().splitlines()
    if not doc or "(" not in doc[0]:
        return None
    line = doc[0]
    inner = line[line.index("(") + 1:line.rindex(")")]
    out = []
    for part in split_arguments(inner):
        if part in ("*", "/") or not part:
            continue
        name, _, rest = part.partition(":")
        annotation, _, default = rest.partition("=")
        out.append((name.strip(), annotation.strip(), bool(default.strip())))
    return out


def positional_only(function):
    """Names of a pybind11 function's parameters that take no keyword: those
    before "/" in its signature, and unnamed ones (argN)."""
    doc = (function.__doc__ or "").strip().splitlines()
    if not doc or "(" not in doc[0]:
        return set()
    parts = split_arguments(doc[0][doc[0].index("(") + 1:doc[0].rindex(")")])
    names = [part.partition(":")[0].strip() for part in parts]
    before = names[:names.index("/")] if "/" in names else []
    return set(before) | {n for n in names if re.fullmatch(r"arg\d+", n)}


def kind_of(annotation):
    if "SceneManager" in annotation:
        return "scene"
    if "ArrayLike" in annotation or "NDArray" in annotation:
        return "array"
    if "SupportsInt" in annotation:
        return "int"
    if "SupportsFloat" in annotation:
        return "float"
    if annotation.startswith("bool"):
        return "bool"
    if annotation.startswith("str"):
        return "str"
    if annotation.startswith("dict"):
        return "dict"
    if annotation.startswith(("list", "collections.abc.Sequence")):
        return "list"
    return "object"


# Benign values of required arguments, by kind, and of arguments whose
# default would make a call slow.
BENIGN = {"int": 1, "float": 1.0, "bool": False, "str": "", "dict": {}, "list": [], "object": None}
SMALL = {"num_photons": 100, "n_samples": 2, "num_samples": 2, "rays_per_sample": 2, "max_depth": 2,
         "beam_samples_per_dim": 1, "spp": 1}
# Counts that scale a run's work: a huge value is a long run the caller asked
# for (interruptible, tested apart), not a fault; the sweep keeps work small.
WORK_COUNTS = {"n_samples", "num_samples", "rays_per_sample", "beam_samples_per_dim", "max_depth", "max_bounces",
               "rr_depth"}


def huge_mesh():
    """10^8 rows on every array of a mesh at once, beyond what a device's
    geometry tables address; zero-stride, so the data is one row each (the
    CPU module takes such a mesh: it copies its rows)."""
    rows = 10**8
    return {"vertices": np.broadcast_to(np.float32(1), (rows, 3)),
            "normals": np.broadcast_to(np.float32(0), (rows, 3)),
            "indices": np.broadcast_to(np.int32(0), (rows, 3))}


# Values that are hostile only together (alone, each fails a cheaper check),
# by callable: (tag, arguments). Accepting one is a fault.
JOINT = {"VulkanSceneManager.add_mesh": [("10^8 rows each", huge_mesh)]}


# Test hooks that exhaust or fail something process-wide.
FAULT_INJECTION = ("_test_", "_fail_next_", "_set_")


def benign(name, kind, scene):
    if kind == "scene":
        return scene
    if kind == "array":
        return np.zeros(3, np.float32)
    return SMALL.get(name, BENIGN[kind])


SNAPSHOT_GETTERS = ["num_instances", "total_triangles", "n_primitives", "is_built", "geometry_build_revision", "aabb",
                    "repetitive_config", "sensor_config", "material_medium_ids", "num_optical_turbid_media",
                    "band_wavelengths", "thermal_mode", "get_primitive_temperatures", "get_primitive_emissivities",
                    "get_primitive_areas", "get_primitive_mat_ids", "get_instance_primitive_offsets"]


def snapshot(scene):
    """The scene's observable state, as comparable text."""
    state = {}
    for g in SNAPSHOT_GETTERS:
        if hasattr(scene, g):
            value = getattr(scene, g)()
            state[g] = repr(value.tolist() if isinstance(value, np.ndarray) else value)
    return state


def scene_manager_class(module):
    return next((getattr(module, n) for n in dir(module) if n.endswith("SceneManager")), None)


def callables(module):
    """(label, function, owning class or None, is property) of every public
    callable, in a fixed order."""
    out = []
    for name in sorted(dir(module)):
        if name.startswith("__"):
            continue
        obj = getattr(module, name)
        if isinstance(obj, type):
            for member in sorted(dir(obj)):
                if member.startswith(("__", "_pybind11")) and member != "__init__":
                    continue
                raw = obj.__dict__.get(member, getattr(obj, member))
                if isinstance(raw, property) and raw.fget is not None:
                    out.append((f"{name}.{member}", raw.fget, obj, True))
                elif callable(getattr(obj, member)) and not isinstance(getattr(obj, member), type):
                    out.append((f"{name}.{member}", getattr(obj, member), obj, False))
        elif callable(obj):
            out.append((name, obj, None, False))
    return out


class Fixtures:
    """The scene and the instances a child makes: one Vulkan context per child."""

    def __init__(self, module):
        self.module = module
        self.context = None

    def vulkan_context(self):
        if self.context is None:
            self.context = self.module.VulkanContext()
        return self.context

    def scene(self):
        if scene_manager_class(self.module) is None:
            return None
        if self.module.__name__ == "_trace_vk":
            return scenes.lambertian_ground(self.module, 0.3, size=4, context=self.vulkan_context())
        try:
            return scenes.lambertian_ground(self.module, 0.3, size=4)
        except RuntimeError:
            # The device build of _trace_nv without a device: no context, so no scene.
            return None

    def instance(self, cls):
        try:
            if cls.__name__ == "VulkanContext":
                return self.vulkan_context()
            return cls()
        except Exception:
            return None


RESULTS = []  # the open results file
ROUND = ["light"]  # the round under way


def record(result):
    RESULTS[0].write(json.dumps({"round": ROUND[0], **result}) + "\n")
    RESULTS[0].flush()


def call(index, label, kind, tag, function, args, kwargs, scene):
    sys.stderr.write(f"CALL {ROUND[0]} {index} {label}\n")
    sys.stderr.flush()
    before = snapshot(scene) if scene is not None else None
    signal.alarm(ALARM_SECONDS)
    try:
        function(*args, **kwargs)
        outcome = "accepted"
    except BaseException as error:  # noqa: BLE001 - the type is the outcome
        outcome = type(error).__name__
    signal.alarm(0)
    if outcome != "accepted" and scene is not None and snapshot(scene) != before:
        outcome = "changed"
    record({"call": label, "kind": kind, "tag": tag, "outcome": outcome})
    return outcome


def sweep_callable(index, label, function, owner, is_property, fixtures, heavy):
    arguments = signature(function) if not is_property else [("self", "", False)]
    if arguments is None:
        return
    is_method = bool(arguments) and arguments[0][0] == "self"
    if is_method:
        arguments = arguments[1:]
    if heavy and not arguments:
        # Nothing of these depends on the round: the light one made them.
        return
    if owner is not None and label.endswith(".__init__"):
        if heavy:
            return
        # Constructors are overloads with self first: None as self only.
        call(index, f"{label}(self=None)", "self", "None", function, [None], {}, None)
        return
    if not arguments and not is_method:
        if label.startswith(FAULT_INJECTION):
            # It would change the process for the rest of the slice.
            record({"call": f"{label}()", "kind": "none", "tag": "", "outcome": "not called"})
        else:
            call(index, f"{label}()", "none", "", function, [], {}, None)
        return
    scene_class = owner is not None and owner.__name__.endswith("SceneManager")
    if is_method and not heavy:
        # No native object behind self: None, and an instance whose __init__ never ran.
        for tag, self_value in (("None", None), ("unconstructed", owner.__new__(owner))):
            call(index, f"{label}(self={tag})", "self", tag, function, [self_value],
                 {n: benign(n, kind_of(a), None) for n, a, d in arguments if not d}, None)
    if scene_class and not heavy:
        for tag, make in JOINT.get(label, []):
            scene = fixtures.scene()
            if scene is not None:
                call(index, f"{label}({tag})", "joint", tag, function, [scene], make(), scene)
    takes_progress = any(name == "progress" for name, _, _ in arguments)
    for position, (name, annotation, has_default) in enumerate(arguments):
        kind = kind_of(annotation)
        values = hostile_values(kind, heavy)
        if kind == "scene":
            values = values + [("unconstructed", "unconstructed")]
        if name in WORK_COUNTS or (kind == "int" and not takes_progress and name in SMALL):
            values = [(t, v) for t, v in values if not (isinstance(v, int) and v > 1000)]
        scene = None
        for tag, value in values:
            if owner is not None and not scene_class:
                target = fixtures.instance(owner)
                if target is None:
                    break
            else:
                # A refused call left the scene as it was; an accepted one may not have.
                if scene is None:
                    scene = fixtures.scene()
                if scene is None and scene_class:
                    break
                target = scene
            if isinstance(value, str) and value == "unconstructed":
                cls = scene_manager_class(fixtures.module)
                value = cls.__new__(cls)
            args, kwargs = ([target] if is_method else []), {}
            for other, (other_name, other_annotation, other_default) in enumerate(arguments):
                if other == position:
                    kwargs[other_name] = value
                elif other_name == "progress":
                    kwargs[other_name] = stop_at_first_report
                elif not other_default or other_name in SMALL:
                    kwargs[other_name] = benign(other_name, kind_of(other_annotation), scene)
            if positional_only(function) & {n for n, _, _ in arguments}:
                # Positional-only arguments: pass everything in order.
                args = args + [kwargs.pop(n, benign(n, kind_of(a), scene)) for n, a, _ in arguments]
                kwargs = {}
            if call(index, f"{label}({name}={tag})", kind, tag, function, args, kwargs, scene) == "accepted":
                scene = None


def main(argv):
    # A conversion that drops data silently is a fault, not a warning.
    warnings.simplefilter("error", np.exceptions.ComplexWarning)
    warnings.filterwarnings("error", "invalid value encountered in cast")
    module = __import__(argv[1])
    found = callables(module)
    RESULTS.append(open(argv[2], "a"))
    RESULTS[0].write(json.dumps({"count": len(found)}) + "\n")
    fixtures = Fixtures(module)
    for spec in argv[3:]:
        ROUND[0], _, start = spec.partition(":")
        for index in range(int(start), len(found)):
            label, function, owner, is_property = found[index]
            sweep_callable(index, label, function, owner, is_property, fixtures, ROUND[0] == "heavy")


if __name__ == "__main__":
    main(sys.argv)
