"""The host-emulation build of _trace_nv, run in a child process: it shares its
module name with the device build, so the two cannot live in one process."""

import importlib.util
import json
import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
import pytest

from child_rows import rows_source
from sanitizers import SLOWDOWN


def emulation_dir():
    """<build>/python-emulation, beside the <build>/python that holds the device build."""
    spec = importlib.util.find_spec("_trace_nv")
    if spec is None or spec.origin is None:
        return None
    return pathlib.Path(spec.origin).parent.parent / "python-emulation"


CHILD_HELPERS = """
def error(call):
    try:
        call()
    except Exception as e:
        return [type(e).__name__, str(e)]
    return None


def arrays(result):
    # The result's arrays in a fixed order, without records and timings.
    import numpy as np
    if isinstance(result, dict):
        return [a for k in sorted(result) if not k.startswith("_") for a in arrays(result[k])]
    if isinstance(result, (list, tuple)):
        return [a for v in result for a in arrays(v)]
    if isinstance(result, np.ndarray):
        return [result]
    return [np.asarray(result)]


def listed(value):
    if isinstance(value, dict):
        return {k: listed(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [listed(v) for v in value]
    return value.tolist() if hasattr(value, "tolist") else value
"""


# A child that runs one source after another, each in a namespace of its own,
# as a new child would: the seams reset and the passes forced or not, the
# environment, working folder and path as they were, its warnings shown
# anew; its own standard output and error files. A source that raised or
# left threads, signal handlers or device allocations behind ends the
# child, and the next source starts a new one. Replies are lines of JSON on
# the file descriptor argv[3].
SERVER = """
import builtins, gc, json, linecache, os, signal, sys, threading, traceback, warnings
sys.path.insert(0, sys.argv[1])
sys.path.append(sys.argv[2])
replies = os.fdopen(int(sys.argv[3]), "w")
OUT, ERR = sys.argv[4], sys.argv[5]
PATH, ENVIRONMENT, FOLDER = list(sys.path), dict(os.environ), os.getcwd()
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGALRM, signal.SIGCHLD)
HANDLERS = [signal.getsignal(s) for s in SIGNALS]
requests = os.fdopen(os.dup(0), "r")
os.dup2(os.open(os.devnull, os.O_RDONLY), 0)


def redirect(target, fd):
    opened = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    os.dup2(opened, fd)
    os.close(opened)


def left_behind():
    if threading.active_count() > 1:
        return "threads"
    if [signal.getsignal(s) for s in SIGNALS] != HANDLERS:
        return "signal handlers"
    if "_trace_nv" in sys.modules or "_orvik_nv_seam" in sys.modules:
        import _orvik_nv_seam
        if tuple(_orvik_nv_seam.live_allocations()) != (0, 0):
            return "device allocations"
    return None


for line in requests:
    request = json.loads(line)
    sys.stdout.flush()
    sys.stderr.flush()
    redirect(OUT, 1)
    redirect(ERR, 2)
    for name in ("_orvik_nv_seam", "_orvik_interrupt_seam"):
        if name in sys.modules:
            sys.modules[name].reset()
    scope = {"__name__": "__main__", "__builtins__": builtins, "json": json, "sys": sys}
    text = None
    # Tracebacks show the source's lines.
    lines = request["source"].splitlines(True)
    linecache.cache["<emulated run>"] = (len(request["source"]), None, lines, "<emulated run>")
    try:
        with warnings.catch_warnings():
            exec(compile(request["source"], "<emulated run>", "exec"), scope)
            text = json.dumps(scope["result"])
    except BaseException:
        traceback.print_exc()
    scope.clear()
    del scope
    gc.collect()
    sys.stdout.flush()
    sys.stderr.flush()
    left = left_behind() if text is not None else "an exception"
    os.environ.clear()
    os.environ.update(ENVIRONMENT)
    os.chdir(FOLDER)
    sys.path[:] = PATH
    replies.write(json.dumps({"result": text, "left": left}) + "\\n")
    replies.flush()
    if left is not None:
        break
"""


class _Child:
    """One running SERVER: the sources of one test file."""

    def __init__(self, folder, owner):
        self.owner = owner
        self.files = tempfile.mkdtemp(prefix="orvik-emulated-")
        self.out, self.err = (os.path.join(self.files, name) for name in ("out", "err"))
        read, write = os.pipe()
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        with open(self.err, "w") as err:
            self.process = subprocess.Popen(
                [sys.executable, "-c", SERVER, str(folder), str(folder.parent / "test_modules"), str(write),
                 self.out, self.err], stdin=subprocess.PIPE, stdout=err, stderr=err, env=env,
                pass_fds=(write,), text=True)
        os.close(write)
        self.replies = read
        self.pending = b""
        # Sources it ran before the one running.
        self.served = 0

    def run(self, program, timeout):
        """(result JSON text or None, what the source left, its standard
        error text); None for what it left when the child died."""
        try:
            self.process.stdin.write(json.dumps({"source": program}) + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            return None, None, self.stderr()
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.replies], [], [], left)[0]:
                raise AssertionError(f"the emulated run did not end in {timeout} s:\n{self.stderr()[-4000:]}")
            chunk = os.read(self.replies, 1 << 20)
            if not chunk:
                self.process.wait()
                return None, None, self.stderr()
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        self.served += 1
        reply = json.loads(line)
        return reply["result"], reply["left"], self.stderr()

    def stderr(self):
        try:
            with open(self.err, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self, kill=False):
        """Ends the child: at the end of its input, as a child that ran its
        source ends, or killed."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(0 if kill else 60 * SLOWDOWN)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.replies)
        shutil.rmtree(self.files, ignore_errors=True)


def _test_file():
    """The file of the test running now (its fixtures included), or None."""
    current = os.environ.get("PYTEST_CURRENT_TEST")
    return current.split("::")[0] if current else None


class EmulatedModule:
    """Runs Python source in an interpreter whose sys.path starts with the
    emulation folder, so `import _trace_nv` and `import _orvik_nv_seam` find the
    emulation build, and ends with the test-only modules' folder
    (`import _orvik_interrupt_seam`). The source sets `result` to a JSON-serialisable value; it
    may use error(call), which returns [exception type name, message] of what
    call() raises, or None, arrays(result), the arrays of a result in a fixed
    order without its records, and listed(value), which turns the arrays of a
    result into lists.

    The sources of one test file run one after another in one child process,
    each as a new child would (see SERVER), which saves each the start of an
    interpreter, NumPy and the modules; a source that needs a process of its
    own (a fork, an exit, a signal from outside, a module's first load) asks
    for a new one with fresh=True. ORVIK_NV_FRESH_CHILDREN=1 runs every source
    in a new child (to tell a source's own failure from one that an earlier
    source of its file caused)."""

    def __init__(self, folder):
        self.folder = folder
        self.child = None

    def run(self, source, fixed_passes=True, fresh=False):
        """Returns (result, standard error text) of the source. With
        fixed_passes every launch runs its passes at their largest size, not
        sized by time, so that the launches and copies a test counts or fails
        by position do not depend on the machine's speed. With fresh it runs
        in a new child of its own, not in the test file's."""
        # The test-only modules (the interrupt seam among them) after the
        # emulation build, which must win the name _trace_nv.
        program = ""
        if fixed_passes:
            program += "import _orvik_interrupt_seam\n_orvik_interrupt_seam.force_pass_units(2**62)\n"
        program += CHILD_HELPERS + textwrap.dedent(source)
        timeout = 300 * SLOWDOWN
        if fresh or os.environ.get("ORVIK_NV_FRESH_CHILDREN") == "1":
            return self.run_alone(program, timeout)
        owner = _test_file()
        if self.child is not None and self.child.owner != owner:
            self.close()
        if self.child is None:
            self.child = _Child(self.folder, owner)
        before = self.child.served
        try:
            text, left, stderr = self.child.run(program, timeout)
        except AssertionError:
            self.close(kill=True)
            raise
        if left is not None or text is None:
            status = self.child.process.poll() if left is None else None
            self.close()
            if text is None:
                died = "" if left is not None else f", and the child ended with {status}"
                raise AssertionError(f"the emulated run failed (after {before} sources of its file in its child"
                                     f"{died}; ORVIK_NV_FRESH_CHILDREN=1 runs each alone):\n{stderr[-4000:]}")
        return json.loads(text), stderr

    def run_alone(self, program, timeout):
        program = ("import json, sys\nsys.path.insert(0, sys.argv[1])\nsys.path.append(sys.argv[2])\n" + program
                   + "\nprint('RESULT ' + json.dumps(result))\n")
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        test_modules = str(self.folder.parent / "test_modules")
        child = subprocess.run([sys.executable, "-c", program, str(self.folder), test_modules], capture_output=True,
                               text=True, env=env, timeout=timeout)
        assert child.returncode == 0, f"the emulated run failed ({child.returncode}):\n{child.stderr[-4000:]}"
        lines = [line for line in child.stdout.splitlines() if line.startswith("RESULT ")]
        assert lines, f"the emulated run printed no result:\n{child.stdout[-2000:]}"
        return json.loads(lines[-1][len("RESULT "):]), child.stderr

    def close(self, kill=False):
        """Ends the running child, if any."""
        if self.child is not None:
            self.child.close(kill)
            self.child = None

    def call_in_file(self, path, function, *args, modules=(), fixed_passes=True):
        """Returns function(*modules, *args) of the Python file at path (a
        test file or a support module), loaded in the child with the test
        support on its path; `modules` are names of modules imported there
        (`_trace_nv`, `_orvik_interrupt_seam`): the cases a test runs on the
        other modules, run on the emulation build."""
        support = str(pathlib.Path(__file__).parent)
        imported = ", ".join(modules)
        given = ", ".join([*modules, *(repr(a) for a in args)])
        result, _ = self.run(f"""
            import importlib.util
            sys.path[1:1] = [{support!r}]
            {"import " + imported if modules else ""}
            spec = importlib.util.spec_from_file_location("emulated_cases", {str(path)!r})
            cases = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(cases)
            result = cases.{function}({given})
        """, fixed_passes)
        return result


@pytest.fixture(scope="session")
def nv_emulation(request):
    folder = emulation_dir()
    if folder is None or not any(folder.glob("_trace_nv*.so")):
        pytest.skip("the host-emulation build of _trace_nv was not built: no CUDA toolkit on this machine")
    emulated = EmulatedModule(folder)
    request.config.pluginmanager.register(_EndsWithItsFile(emulated))
    yield emulated
    emulated.close()


class _EndsWithItsFile:
    """Ends a file's child after its last test, rather than when the next
    file that runs sources starts, which may be long after on this worker."""

    def __init__(self, emulated):
        self.emulated = emulated

    @pytest.hookimpl(trylast=True)
    def pytest_runtest_teardown(self, item, nextitem):
        if nextitem is None or nextitem.path != item.path:
            self.emulated.close()


def request_source(request):
    """A request dictionary as source text a child rebuilds (arrays as lists
    with their dtype and shape)."""
    items = ", ".join(f"{k!r}: np.asarray({v.tolist()!r}, np.{v.dtype}).reshape({v.shape!r})"
                      if isinstance(v, np.ndarray)
                      else f"{k!r}: {v!r}" for k, v in request.items())
    return "{" + items + "}"


def child_geometry(test_folder):
    """The start of a child's source (indented as the tests' sources): the
    modules, the support and test folders on the path, a cube of 12
    triangles and a quad of 2."""
    support = str(pathlib.Path(__file__).parent)
    return f"""
        import numpy as np, _trace_nv, _orvik_nv_seam as seam
        sys.path[1:1] = [{support!r}, {test_folder!r}]
        import scenes
        NO = scenes.NO_NORMALS
        cube = scenes.box((-0.5, -0.5, -0.5), (0.5, 0.5, 0.5))
        quad = scenes.quad(0, 0, 1, 1)
"""


class EmulatedBackend:
    """The host-emulation build of _trace_nv as a backend of the cross-backend
    tables (backend_modules.BACKEND_MODES): each case is measured whole in the
    test file's child process, where its test module is loaded again and the case, found
    by name in the table `table`, runs on backend_modules.Backend("_trace_nv").
    The measurement comes back as a NumPy array."""

    name = "_trace_nv"

    def __init__(self, emulated, table="CASES", items=()):
        self.emulated = emulated
        self.table = table
        # The session's tests: a source measures the cases the session runs
        # next on this backend too, up to BATCH, loading their test module
        # in the child once for them all.
        self.items = items

    # Shared by every instance: pytest makes the backend anew each time a
    # test of another backend came between.
    measured = {}
    taken = set()

    BATCH = 8

    def batch(self, test_file, case):
        """Names of the cases of test_file, this one first, that the session
        measures here and that are not measured yet."""
        names = [case.name]
        for item in self.items:
            params = getattr(getattr(item, "callspec", None), "params", {})
            name = getattr(params.get("case"), "name", None)
            if (len(names) < self.BATCH and name is not None and name not in names
                    and params.get("backend") == self.name and str(item.path) == test_file
                    and (test_file, self.table, name) not in self.taken):
                names.append(name)
        return names

    def measure(self, case):
        test_file = sys.modules[case.run.__module__].__file__
        key = (test_file, self.table, case.name)
        if key not in self.measured:
            names = self.batch(test_file, case)
            results = self.measure_in_child(test_file, names) if len(names) > 1 else {}
            for name, (ran, value) in results.items():
                # A case that fails in company is measured again on its own.
                if ran:
                    self.measured[(test_file, self.table, name)] = value
        self.taken.add(key)
        if key in self.measured:
            return np.asarray(self.measured.pop(key))
        return np.asarray(self.measure_in_child(test_file, [case.name], alone=True))

    def measure_in_child(self, test_file, names, alone=False):
        """{name: [True, measured] or [False, traceback]} of the named cases,
        measured one after another in one child; alone, the one case's
        measurement, and a failure fails the test."""
        support = str(pathlib.Path(__file__).parent)
        source = textwrap.dedent(f"""
            import importlib.util, numpy as np
            sys.path[1:1] = [{support!r}, {str(pathlib.Path(test_file).parent)!r}]
            from backend_modules import Backend
            spec = importlib.util.spec_from_file_location("emulated_cases", {test_file!r})
            cases = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(cases)


            def measured(name):
                case = next(c for c in getattr(cases, {self.table!r}) if c.name == name)
                return np.asarray(case.run(Backend("_trace_nv")), np.float64).tolist()
        """)
        if alone:
            return self.emulated.run(source + f"result = measured({names[0]!r})\n")[0]
        try:
            rows = rows_source({name: f"result = measured({name!r})" for name in names})
            # rows_source's lines stand at the indentation of the sources before them.
            return self.emulated.run(textwrap.indent(source, " " * 8) + rows)[0]
        except AssertionError:
            # The child died: each case is measured on its own.
            return {}

    def __repr__(self):
        return self.name
