"""The three modules answer the same arguments alike: every row of the parity
table (support/parity_table.py) is refused by every module that has it, or
accepted by all of them with results that agree and are not empty where the
valid call's are not; a direction scaled by 2, 1e-20 or 1e20 gives each
module the valid call's result. The host-emulation build of _trace_nv runs
its rows in a child process; the other two run each twin in its own test.
The calls of support/twin_kinds.py are answered in one kind on every module
(a value, or a refusal of one exception type), with the values and messages
its table gives each module."""

import pathlib

import pytest

import parity_table
import twin_kinds
from backend_modules import import_backend

SUPPORT = str(pathlib.Path(parity_table.__file__).parent)


@pytest.fixture(scope="module")
def emulated(nv_emulation):
    """_trace_nv's outcomes, labels, calls made without a current device and
    answers of twin_kinds, from one child."""
    # Each twin on a thread of its own: the emulation records every device
    # call made on a thread where no device was made current.
    answer, _ = nv_emulation.run(f"""
        sys.path[1:1] = [{SUPPORT!r}]
        import _trace_nv, _orvik_nv_seam, parity_table, twin_kinds
        result = {{"outcomes": parity_table.outcomes(_trace_nv, fresh_threads=True),
                   "labels": parity_table.labels(_trace_nv),
                   "without_device": _orvik_nv_seam.calls_without_current_device()}}
        result["kinds"] = twin_kinds.answers(_trace_nv)
    """, fixed_passes=False)
    return answer


@pytest.fixture(scope="module")
def table(emulated):
    """{"labels": {module: labels}, "without_device": ..., "outcomes": twin ->
    {module: {twin: its outcomes}}}: the emulated rows run at once in their
    child, the other two modules' twin by twin, each in its own test."""
    answer = {"_trace_nv": emulated}
    modules = {name: import_backend(name) for name in ("_trace_cpu", "_trace_vk")}
    labels = {name: parity_table.labels(module) for name, module in modules.items()}
    labels["_trace_nv"] = answer["_trace_nv"]["labels"]

    def outcomes(twin):
        found = {name: parity_table.outcomes(module, names=[twin]) for name, module in modules.items()}
        emulated_twins = answer["_trace_nv"]["outcomes"]
        found["_trace_nv"] = {twin: emulated_twins[twin]} if twin in emulated_twins else {}
        return found

    return {"outcomes": outcomes, "labels": labels, "without_device": answer["_trace_nv"]["without_device"]}


def test_every_nv_call_makes_its_device_current(table):
    """Every call of _trace_nv on a thread other than its context's (setters
    that upload, builds, simulations, processes, Turbid stages, drops) makes
    the context's device current before its device work: on a machine of
    several GPUs it would otherwise run on device 0."""
    assert table["without_device"] == {}


def test_the_list_covers_every_twin_callable(table):
    assert parity_table.uncovered(table["labels"]) == []
    assert parity_table.missing(table["labels"]) == []


@pytest.mark.parametrize("twin", [t.name for t in parity_table.TWINS])
def test_the_modules_answer_each_row_alike(table, twin):
    outcomes = table["outcomes"](twin)
    found = [f"{row}: {what}: {shown}" for name, row, what, shown in parity_table.disagreements(outcomes)
             if name == twin]
    assert found == []


@pytest.fixture(scope="module")
def kinds(emulated):
    """{module: twin_kinds.answers(module)}, _trace_nv's from its child."""
    found = {name: twin_kinds.answers(import_backend(name)) for name in ("_trace_cpu", "_trace_vk")}
    found["_trace_nv"] = emulated["kinds"]
    return found


@pytest.mark.parametrize("row", list(twin_kinds.CALLS))
def test_the_twins_answer_each_call_in_one_kind(kinds, row):
    expected = twin_kinds.ANSWERS[row]
    assert len({kind for kind, _ in expected.values()}) == 1, "the table gives the modules different kinds"
    assert {m: kinds[m].get(row) for m in expected} == expected
    # A module without the call has no row.
    assert all(row not in kinds[m] for m in parity_table.MODULES if m not in expected)
