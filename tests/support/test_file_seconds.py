"""The order in which the test files are handed out, and the record of each
file's seconds that sets it."""

import collections
import json
import types

import pytest

import file_seconds

QUEUE = ["many.py", "long.py", "slow.py", "new.py", "few.py"]  # by number of tests


@pytest.mark.parametrize("record, longest_first, expected", [
    # No record (a new build folder): the listed files, then the rest as queued.
    (None, ["slow.py", "long.py"], ["slow.py", "long.py", "many.py", "new.py", "few.py"]),
    # A record orders what it knows, longest first; the list only what it does not.
    ({"many.py": 3.0, "long.py": 40.0, "few.py": 9.0}, ["slow.py"],
     ["long.py", "few.py", "many.py", "slow.py", "new.py"]),
    # A record that is not a table of seconds counts as none.
    ("[1, 2]", ["few.py"], ["few.py", "many.py", "long.py", "slow.py", "new.py"]),
])
def test_files_go_out_longest_first(tmp_path, monkeypatch, record, longest_first, expected):
    path = tmp_path / "seconds.json"
    if record is not None:
        path.write_text(record if isinstance(record, str) else json.dumps(record))
    monkeypatch.setenv("ORVIK_FILE_SECONDS", str(path))
    queue = collections.OrderedDict((name, {}) for name in QUEUE)
    file_seconds.order(queue, longest_first)
    assert list(queue) == expected


def report(nodeid, duration):
    return types.SimpleNamespace(nodeid=nodeid, duration=duration)


@pytest.mark.parametrize("option, recorded", [
    (dict(keyword="", markexpr="", deselect=None), {"a.py": 3.5, "b.py": 1.0, "old.py": 7.0}),
    # A run that left tests out would record its files short.
    (dict(keyword="slow", markexpr="", deselect=None), {"a.py": 9.0, "old.py": 7.0}),
    (dict(keyword="", markexpr="not slow", deselect=None), {"a.py": 9.0, "old.py": 7.0}),
])
def test_a_whole_run_merges_its_files_seconds_into_the_record(tmp_path, monkeypatch, option, recorded):
    path = tmp_path / "seconds.json"
    path.write_text(json.dumps({"a.py": 9.0, "old.py": 7.0}))
    monkeypatch.setenv("ORVIK_FILE_SECONDS", str(path))
    recorder = file_seconds.Recorder(types.SimpleNamespace(option=types.SimpleNamespace(**option)))
    for nodeid, duration in [("a.py::t[1]", 1.0), ("a.py::t[2]", 2.5), ("b.py::u", 1.0)]:
        recorder.pytest_runtest_logreport(report(nodeid, duration))
    recorder.pytest_sessionfinish(None)
    assert json.loads(path.read_text()) == recorded
