"""A module's Python surface written as data, and the readers of what the
binding library registered, shared by the surface tests of the modules.

Kinds: i32, i64, u32, u64 (ints of that native width; the signature shows an
int), f32 (a float narrowed to single precision), bool, str, list, dict,
object, iterable, the class names, and arrays written as their element type
with []. A default marked "(f32)" is the double nearest the single-precision
value; EMPTY_F32 and EMPTY_I32 are empty arrays of shape (0,). A row whose
parameters are a tuple (POSITIONAL, parameters) takes them by position
only."""

import re

import numpy as np
from hostile_sweep import positional_only, split_arguments

POSITIONAL = None
EMPTY = {"EMPTY_F32": "array([], dtype=float32)", "EMPTY_I32": "array([], dtype=int32)"}
ELEMENTS = {"f32": "float32", "f64": "float64", "i32": "int32", "u32": "uint32"}
# What the binding library's annotations say of a kind, whatever their spelling.
CATEGORIES = {"i32": "int", "i64": "int", "u32": "int", "u64": "int", "f32": "float"}


def parse_parameters(text):
    """[(name, kind, default text or None)] of a table row."""
    out = []
    for part in split_arguments(text):
        name, _, rest = part.partition(":")
        kind, _, default = rest.partition("=")
        default = default.strip() or None
        if default is not None and default.endswith("(f32)"):
            default = repr(float(np.float32(float(default[:-5]))))
        out.append((name.strip(), kind.strip(), EMPTY.get(default, default)))
    return out


def expected_parameters(params):
    """(positional only, [(name, kind, default)]) of a row's parameters."""
    if isinstance(params, tuple):
        return True, parse_parameters(params[1])
    return False, parse_parameters(params)


def expected_rows(rows):
    """{name: (positional only, [(name, kind, default)])} of a table."""
    return {name: expected_parameters(params) for name, params in rows}


def registered_signature(function, method=True):
    """[(name, annotation, default text or None)] from the binding's signature
    line, without self for a method."""
    line = signature_line(function)
    inner = line[line.index("(") + 1:line.rindex(")")]
    out = []
    for part in split_arguments(inner):
        if part in ("*", "/"):
            continue
        name, _, rest = part.partition(":")
        annotation, _, default = rest.partition(" = ")
        out.append((name.strip(), annotation.strip(), default.strip() or None))
    return out[1:] if method else out


def calling_fault(function, positional, method=True):
    """What differs between how a callable takes its parameters and its row's
    calling convention (all by position only, or all by name too), or None."""
    names = [name for name, _, _ in registered_signature(function, method)]
    only = [name for name in names if name in positional_only(function)]
    if only == (names if positional else []):
        return None
    return f"positional only {only}, want {names if positional else []}"


def signature_line(function):
    """The binding's signature line of a callable's docstring."""
    return function.__doc__.strip().splitlines()[0]


def description(function):
    """A callable's docstring after its signature line, stripped."""
    return function.__doc__.strip().partition("\n")[2].strip()


def category_of_kind(kind):
    if kind.endswith("[]"):
        return "array of " + ELEMENTS[kind[:-2]]
    return CATEGORIES.get(kind, kind)


def category_of_annotation(annotation):
    array = re.fullmatch(r"typing\.Annotated\[numpy\.typing\.ArrayLike, numpy\.(\w+).*\]", annotation)
    if array:
        return "array of " + array.group(1)
    for prefix, category in (("typing.SupportsInt", "int"), ("typing.SupportsFloat", "float"),
                             ("collections.abc.Iterable", "iterable")):
        if annotation.startswith(prefix):
            return category
    return re.sub(r"^_trace_\w+\.", "", annotation)


def registered_methods(cls):
    """The methods of a class in registration order (with __init__)."""
    return [name for name, value in vars(cls).items()
            if callable(value) and not name.startswith("_pybind11") and (name == "__init__" or name[0] != "_")]
