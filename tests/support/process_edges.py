"""A run at the edges of its process, each in a child process of its own: a
daemon thread still inside a run when the program returns, a fork inside a
run's progress function, a fork while another thread holds a scene. A
module's test gives the source of its scene and calls (SETUP below); every
wait here has a safety net, never a measure: the rule ends it at once."""

import json
import os
import subprocess
import sys
import textwrap
import zlib

from sanitizers import SLOWDOWN


# What a module's test defines in SETUP (indented as these sources, eight
# spaces): make_scene(), a new small scene; long_call(scene, progress), a
# call that reports progress and runs far longer than a test; short_call(scene),
# a call of moments whose result is an array.

# The program returns with a daemon thread inside a long run and a gzip file
# of results written but not closed, which Python finishes on the way out
# as far as it does without the module.
EXIT_WITH_A_DAEMON_IN_A_RUN = """
        import gzip, threading
        reported = threading.Event()
        scene = make_scene()
        threading.Thread(target=lambda: long_call(scene, lambda *_: reported.set()), daemon=True).start()
        assert reported.wait(120), "the run never reported progress"
        results = gzip.open(sys.argv[-1], "wt")
        results.write(RESULTS)
"""

# The program returns with a daemon thread inside a long run; an atexit
# handler registered before the module's import, so run after the module's
# own, prints how often the run reported progress while it waited a second.
COUNT_REPORTS_AFTER_THE_MODULES_EXIT = """
        import atexit, time
        REPORTS = []

        def count_reports():
            seen = len(REPORTS)
            time.sleep(1)
            print("RESULT", len(REPORTS) - seen, flush=True)

        atexit.register(count_reports)
"""
EXIT_WITH_A_REPORTING_DAEMON_IN_A_RUN = """
        import threading
        reported = threading.Event()
        scene = make_scene()

        def report(*_):
            REPORTS.append(None)
            reported.set()

        threading.Thread(target=lambda: long_call(scene, report), daemon=True).start()
        assert reported.wait(120), "the run never reported progress"
"""

# The results the program writes, made in the program by the same text.
RESULTS_TEXT = '"".join(f"{k} {k * k}\\n" for k in range(20000))'
RESULTS = eval(RESULTS_TEXT)  # noqa: S307 - this module's own text

# Helpers of the fork programs: the child tells the parent its outcomes on a
# pipe as JSON; the parent waits a while for them, then kills it.
FORKS = """
        import json, os, select, signal, threading, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # forking a process with threads
        NET = 60

        def outcome(call):
            try:
                call()
            except BaseException as e:
                return [type(e).__name__, str(e)]
            return "returned"

        def ctrl_c_in_a_long_call():
            # SIGINT to this process once a long call on a new scene is under
            # way; the call must end with KeyboardInterrupt.
            signal.signal(signal.SIGINT, signal.default_int_handler)
            scene, reported = make_scene(), threading.Event()
            threading.Thread(target=lambda: reported.wait(NET) and os.kill(os.getpid(), signal.SIGINT),
                             daemon=True).start()
            return outcome(lambda: long_call(scene, lambda *_: reported.set()))

        def in_child(body):
            # Forks; the child runs body() and writes what it returns; the
            # parent returns it, or "hung" when the child said nothing in NET
            # seconds.
            read, write = os.pipe()
            child = os.fork()
            if child == 0:
                os.close(read)
                try:
                    said = body()
                except BaseException as e:
                    said = ["child", type(e).__name__, str(e)]
                os.write(write, json.dumps(said).encode())
                os._exit(0)
            os.close(write)
            return child, read

        def answer(child, read):
            ready, _, _ = select.select([read], [], [], NET)
            said = json.loads(os.read(read, 1 << 20).decode()) if ready else "hung"
            if not ready:
                os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            os.close(read)
            return said
"""

# The progress function forks; the child goes back into the run, which its
# parent's threads were running: refused at once there. Then a long call of
# the child's own ends on Ctrl-C.
FORK_IN_PROGRESS = FORKS + """
        os.environ["OMP_NUM_THREADS"] = "4"
        scene, fork = make_scene(), {}

        class ParentStops(Exception):
            pass

        def progress(*_):
            if fork:
                return
            read, write = os.pipe()
            fork.update(pid=os.fork(), read=read, write=write)
            if fork["pid"] != 0:
                raise ParentStops()

        returned = outcome(lambda: long_call(scene, progress))
        if fork["pid"] == 0:
            os.write(fork["write"], json.dumps([returned, ctrl_c_in_a_long_call()]).encode())
            os._exit(0)
        os.close(fork["write"])
        result = answer(fork["pid"], fork["read"])
"""

# Another thread's call holds the scene (held in its progress function) when
# the process forks: the child's call on that scene is refused at once, a
# long call ends on Ctrl-C, and a new scene's call returns what it returns in
# the parent.
FORK_WHILE_A_THREAD_HOLDS_A_SCENE = FORKS + """
        import numpy as np
        os.environ["OMP_NUM_THREADS"] = "4"
        scene, fresh = make_scene(), make_scene()
        expected = np.asarray(short_call(fresh)).tolist()
        reached, go = threading.Event(), threading.Event()

        def held(*_):
            reached.set()
            go.wait(NET)

        running = threading.Thread(target=lambda: outcome(lambda: long_call(scene, held)), daemon=True)
        running.start()
        assert reached.wait(NET), "the run never reported progress"
        child = in_child(lambda: [outcome(lambda: short_call(scene)), ctrl_c_in_a_long_call(),
                                  np.asarray(short_call(make_scene())).tolist() == expected])
        result = answer(*child)
        go.set()
"""

# Another thread runs calls on a scene of its own while the process forks,
# again and again: each child builds a new scene and calls on it, and gets
# what the parent got (a lock of the parent's threads held at a fork would
# hold the child for ever).
FORKS_DURING_ANOTHER_THREADS_CALLS = FORKS + """
        import numpy as np
        scene = make_scene()
        expected = np.asarray(short_call(make_scene())).tolist()
        stop = threading.Event()

        def calls():
            while not stop.is_set():
                short_call(scene)

        running = threading.Thread(target=calls, daemon=True)
        running.start()
        result = [answer(*in_child(lambda: np.asarray(short_call(make_scene())).tolist() == expected))
                  for _ in range(8)]
        stop.set()
        running.join(NET)
"""


def run_program(setup, program, path, prefix="", timeout=240 * SLOWDOWN):
    """Runs prefix + setup + program in a new interpreter with this
    interpreter's environment (the modules and the test support importable)
    and `path` as its last argument; returns the completed process."""
    source = f"import sys\nRESULTS = {RESULTS_TEXT}\n"
    source += textwrap.dedent(prefix) + textwrap.dedent(setup) + textwrap.dedent(program)
    if "result = " in program:
        source += "\nimport json\nprint('RESULT ' + json.dumps(result))\n"
    return subprocess.run([sys.executable, "-c", source, str(path)], capture_output=True, text=True,
                          timeout=timeout)


def exit_status_and_file(setup, tmp_path, prefix=""):
    """(exit status, standard error, the text of the gzip file as far as it
    was written) of a program that returns with a daemon thread in a run and
    its gzip file open. Python 3.13 leaves such a file without its end
    whenever a daemon thread waits outside the interpreter lock at exit (a
    thread in time.sleep as much as one in a run), so the test asks for what
    it wrote, in order, not for the whole."""
    path = tmp_path / "results.gz"
    child = run_program(setup, EXIT_WITH_A_DAEMON_IN_A_RUN, path, prefix)
    data = path.read_bytes() if path.exists() else b""
    text = zlib.decompressobj(zlib.MAX_WBITS | 16).decompress(data).decode() if data else ""
    return child.returncode, child.stderr, text


def reports_after_the_modules_exit(setup, tmp_path, prefix=""):
    """How often a daemon thread's run reported progress in the second after
    the module's exit handler ran: once at most, for a report it had asked
    for before; a run that went on would report every pass."""
    child = run_program(setup, EXIT_WITH_A_REPORTING_DAEMON_IN_A_RUN, tmp_path / "unused",
                        textwrap.dedent(COUNT_REPORTS_AFTER_THE_MODULES_EXIT) + textwrap.dedent(prefix))
    assert child.returncode == 0, f"the program failed ({child.returncode}):\n{child.stderr[-4000:]}"
    lines = [line for line in child.stdout.splitlines() if line.startswith("RESULT ")]
    assert lines, f"the program printed no count:\n{child.stdout[-2000:]}\n{child.stderr[-2000:]}"
    return int(lines[-1].split()[1])


def fork_outcome(setup, program, tmp_path, prefix=""):
    """What the forked child of `program` told its parent (or "hung")."""
    child = run_program(setup, program, tmp_path / "unused", prefix)
    assert child.returncode == 0, f"the program failed ({child.returncode}):\n{child.stderr[-4000:]}"
    lines = [line for line in child.stdout.splitlines() if line.startswith("RESULT ")]
    assert lines, f"the program printed no result:\n{child.stdout[-2000:]}\n{child.stderr[-2000:]}"
    return json.loads(lines[-1][len("RESULT "):])

