"""The host-emulation build of _trace_nv, run in a child process: it shares its
module name with the device build, so the two cannot live in one process."""

import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import textwrap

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


class EmulatedModule:
    """Runs Python source in a new interpreter whose sys.path starts with the
    emulation folder, so `import _trace_nv` and `import _orvik_nv_seam` find the
    emulation build, and ends with the test-only modules' folder
    (`import _orvik_interrupt_seam`). The source sets `result` to a JSON-serialisable value; it
    may use error(call), which returns [exception type name, message] of what
    call() raises, or None, arrays(result), the arrays of a result in a fixed
    order without its records, and listed(value), which turns the arrays of a
    result into lists."""

    def __init__(self, folder):
        self.folder = folder

    def run(self, source, fixed_passes=True):
        """Returns (result, standard error text) of the child. With
        fixed_passes every launch runs its passes at their largest size, not
        sized by time, so that the launches and copies a test counts or fails
        by position do not depend on the machine's speed."""
        # The test-only modules (the interrupt seam among them) after the
        # emulation build, which must win the name _trace_nv.
        program = "import json, sys\nsys.path.insert(0, sys.argv[1])\nsys.path.append(sys.argv[2])\n"
        if fixed_passes:
            program += "import _orvik_interrupt_seam\n_orvik_interrupt_seam.force_pass_units(2**62)\n"
        program += CHILD_HELPERS + textwrap.dedent(source)
        program += "\nprint('RESULT ' + json.dumps(result))\n"
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        test_modules = str(self.folder.parent / "test_modules")
        child = subprocess.run([sys.executable, "-c", program, str(self.folder), test_modules], capture_output=True,
                               text=True, env=env, timeout=300 * SLOWDOWN)
        assert child.returncode == 0, f"the emulated run failed ({child.returncode}):\n{child.stderr[-4000:]}"
        lines = [line for line in child.stdout.splitlines() if line.startswith("RESULT ")]
        assert lines, f"the emulated run printed no result:\n{child.stdout[-2000:]}"
        return json.loads(lines[-1][len("RESULT "):]), child.stderr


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
def nv_emulation():
    folder = emulation_dir()
    if folder is None or not any(folder.glob("_trace_nv*.so")):
        pytest.skip("the host-emulation build of _trace_nv was not built: no CUDA toolkit on this machine")
    return EmulatedModule(folder)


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
    tables (backend_modules.BACKEND_MODES): each case is measured whole in a
    child process, where its test module is loaded again and the case, found
    by name in the table `table`, runs on backend_modules.Backend("_trace_nv").
    The measurement comes back as a NumPy array."""

    name = "_trace_nv"

    def __init__(self, emulated, table="CASES", items=()):
        self.emulated = emulated
        self.table = table
        # The session's tests: a child measures the cases the session runs
        # next on this backend too, up to BATCH, each starting a child's
        # life (an interpreter and its imports) once for them all.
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
