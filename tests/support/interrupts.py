"""Ctrl-C during a long native call: as a user sends it, SIGINT from another
process once the call is under way; and at a chosen look
for it, through the test-only module _orvik_interrupt_seam, which every
module's interrupt poll obeys once it is imported."""

import os
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from call_threads import CallThread, Held
from sanitizers import without_preload


def default_sigint():
    """Installs Python's own SIGINT handler and returns the one it replaces.
    A run started in the background of a script (`&`, nohup, some CI
    runners) inherits SIGINT ignored, and Python then installs no handler:
    the signal would be dropped and the call would run to its end. The
    user's Ctrl-C reaches an interactive interpreter's default handler."""
    return signal.signal(signal.SIGINT, signal.default_int_handler)


def interrupted_at_poll(seam, call, poll):
    """Runs call() with the seam armed to make a Ctrl-C at its `poll`-th look
    from now; the call must end with that KeyboardInterrupt, and no look may
    find the interpreter lock held (the work between looks runs without it,
    so the process's other threads run meanwhile). Returns the seam's counts
    of the call: (looks, passes started, passes started after the Ctrl-C).
    The seam is reset before and after."""
    previous = default_sigint()
    seam.reset()
    seam.interrupt_at_poll(poll)
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
        assert seam.looks_holding_lock() == 0, "the call kept the interpreter lock between its looks for Ctrl-C"
        return seam.polls(), seam.passes_started(), seam.passes_after_interrupt()
    finally:
        seam.reset()
        signal.signal(signal.SIGINT, previous)


def passes_of(seam, call, units):
    """Runs call() with every pass forced to `units` units; returns its result
    and the passes it started."""
    seam.reset()
    seam.force_pass_units(units)
    try:
        result = call()
        return result, seam.passes_started()
    finally:
        seam.reset()


ENDED_BEFORE_THE_SIGNAL = "the call ended before the signal"


def seconds_to_interrupt(call, after=0.3):
    """Runs call() (which must take far longer than `after` seconds), sends
    SIGINT `after` seconds in, and returns the seconds from the signal to
    the KeyboardInterrupt that ended the call."""
    previous = default_sigint()
    # The sender's time goes to a file: the signal of a call that returned
    # first may interrupt the wait for the sender, and a pipe's text read
    # by the interrupted wait would be lost.
    with tempfile.TemporaryFile("w+") as said:
        sender = subprocess.Popen(
            ["/bin/sh", "-c", f"sleep {after}; date +%s.%N; kill -{int(signal.SIGINT)} {os.getpid()}"],
            stdout=said, text=True, env=without_preload())
        ended = None
        try:
            try:
                call()
            except KeyboardInterrupt:
                ended = time.time()
        finally:
            while True:
                try:
                    sender.wait()
                    break
                except KeyboardInterrupt:
                    # The signal of a call that had already returned.
                    pass
            signal.signal(signal.SIGINT, previous)
        said.seek(0)
        sent = said.read()
    if ended is None:
        pytest.fail(f"{ENDED_BEFORE_THE_SIGNAL}, {after} s in")
    if not sent.strip():
        pytest.fail(f"the process meant to send SIGINT failed (exit status {sender.returncode})")
    return ended - float(sent)


def ends_on_signal(call, after=0.3):
    """Runs call(), which would take far longer than `after` seconds, with a
    real SIGINT from another process `after` seconds in, and fails unless
    that signal ended it with KeyboardInterrupt. How soon it ends is a
    benchmark's figure (./dev bench interrupt); a run that never looks for
    the signal is ended by the test run's hang limit."""
    seconds_to_interrupt(call, after)


def _sigint_after_a_look(seam, looks_before, stop):
    """Sends SIGINT to this process once a look for Ctrl-C was made after
    looks_before (the waiting call is then inside its wait); nothing if stop
    is set first."""
    while seam.polls() <= looks_before:
        if stop.wait(0.01):
            return
    os.kill(os.getpid(), signal.SIGINT)


def ctrl_c_while_waiting(seam, held_call, waiting_call, real_signal=False):
    """held_call(progress) runs on a thread of its own and is held at its
    first report; waiting_call() then runs on this (the main) thread, where
    it waits for the held one, and a Ctrl-C comes meanwhile: at the waiting
    call's first look for it through the seam, or with real_signal a SIGINT
    sent to the process once it has looked. The waiting call must end with
    KeyboardInterrupt while the held call is still held, without keeping the
    interpreter lock between its looks. Returns the held call's result, once
    let go."""
    previous = default_sigint()
    held = Held()
    run = CallThread(lambda: held_call(held))
    stop = threading.Event()
    try:
        held.wait_reached()
        looks_holding_lock = seam.looks_holding_lock()
        if real_signal:
            threading.Thread(target=_sigint_after_a_look, args=(seam, seam.polls(), stop), daemon=True).start()
        else:
            seam.interrupt_at_poll(1)
        with pytest.raises(KeyboardInterrupt):
            waiting_call()
        assert run.is_alive() and not held.go.is_set(), "the waiting call was not interrupted during its wait"
        assert seam.looks_holding_lock() == looks_holding_lock, "the waiting call kept the interpreter lock"
    finally:
        stop.set()
        seam.interrupt_at_poll(0)
        held.go.set()
        signal.signal(signal.SIGINT, previous)
    return run.outcome()


def served_after(call):
    """call() from another thread: it waits forever for a gate that an
    interrupted wait left held (the test's wait limit then fails it)."""
    return CallThread(call).outcome()
