"""The order in which pytest-xdist hands out test files: the longest first,
which leaves the shortest tail of one worker finishing after the others.

A file's length is its seconds in the last run that ran it, kept in the
file tools/test.sh names in ORVIK_FILE_SECONDS (in the build folder); files
it does not know yet (a new build folder, a new file) come after those of
`longest_first`, by their number of tests, as pytest-xdist orders them."""

import json
import os
import pathlib


def recorded():
    """{file: seconds} of the last runs, empty without a record."""
    path = os.environ.get("ORVIK_FILE_SECONDS")
    try:
        seconds = json.loads(pathlib.Path(path).read_text()) if path else {}
    except (OSError, ValueError):
        return {}
    return seconds if isinstance(seconds, dict) else {}


def order(queue, longest_first):
    """Reorders the OrderedDict queue of files in place: the recorded
    files longest first, then longest_first, then the rest as they were."""
    seconds = recorded()
    for scope in reversed(longest_first):
        if scope in queue and scope not in seconds:
            queue.move_to_end(scope, last=False)
    for scope in sorted((s for s in queue if s in seconds), key=lambda s: seconds[s]):
        queue.move_to_end(scope, last=False)


class Recorder:
    """Sums each file's setup, call and teardown seconds in the controlling
    process and merges them into the record when the run ends. A run that
    deselected tests records nothing: its files' sums would be short."""

    def __init__(self, config):
        self.config = config
        self.seconds = {}

    def pytest_runtest_logreport(self, report):
        scope = report.nodeid.split("::", 1)[0]
        self.seconds[scope] = self.seconds.get(scope, 0.0) + report.duration

    def pytest_sessionfinish(self, session):
        path = os.environ.get("ORVIK_FILE_SECONDS")
        option = self.config.option
        if not path or not self.seconds or option.keyword or option.markexpr or option.deselect:
            return
        merged = recorded()
        merged.update({scope: round(s, 2) for scope, s in self.seconds.items()})
        try:
            pathlib.Path(path).write_text(json.dumps(merged, indent=0, sort_keys=True))
        except OSError:
            pass
