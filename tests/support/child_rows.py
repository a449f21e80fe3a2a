"""Rows of a parametrized test run one after another in one child process
(support/nv_emulation.py) instead of a child each: a module-scoped fixture
runs the rows the session selected, and each case reads its own outcome."""

import textwrap


def selected(request, test, param, key=lambda value: value):
    """key(value) of `param` of each case of `test`, in the requesting
    fixture's module, that this session runs."""
    return {key(item.callspec.params[param]) for item in request.session.items
            if item.module is request.module and item.originalname == test}


def rows_source(bodies, start=""):
    """Child source running each of bodies ({name: source that sets
    `result`}) in a function of its own, which first runs `start`, and
    setting `result` to {name: [True, its result]}, or [False, the traceback]
    for a row that raised."""
    functions = "".join(f"""
def row_{i}():
{textwrap.indent(textwrap.dedent(start), "    ")}
{textwrap.indent(textwrap.dedent(body), "    ")}
    return result
""" for i, body in enumerate(bodies.values()))
    run = f"""
import traceback
result = {{}}
for i, name in enumerate({list(bodies)!r}):
    try:
        result[name] = [True, globals()[f"row_{{i}}"]()]
    except BaseException:
        result[name] = [False, traceback.format_exc()]
"""
    # The child dedents its whole source: these lines join it at the
    # indentation of the sources they follow.
    return textwrap.indent(functions + run, " " * 8)


def row_result(results, name):
    """The result of row `name`; fails with its traceback if it raised."""
    ran, result = results[name]
    assert ran, f"{name} raised in the child:\n{result}"
    return result
