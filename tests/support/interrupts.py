"""Ctrl-C during a long native call, as a user sends it: SIGINT from another
process once the call is under way (a Python timer thread could not run: the
call keeps the interpreter lock from entry to return)."""

import os
import signal
import subprocess
import time

import pytest

# How soon after the signal the call must have ended.
PROMPT_SECONDS = 2.0


def seconds_to_interrupt(call, after=0.3):
    """Runs call() (which must take far longer than `after` seconds), sends
    SIGINT `after` seconds in, and returns the seconds from the signal to
    the KeyboardInterrupt that ended the call."""
    # A run started in the background of a script (`&`, nohup, some CI
    # runners) inherits SIGINT ignored, and Python then installs no handler:
    # the signal would be dropped and the call would run to its end. The
    # user's Ctrl-C reaches an interactive interpreter's default handler.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    sender = subprocess.Popen(
        ["/bin/sh", "-c", f"sleep {after}; date +%s.%N; kill -{int(signal.SIGINT)} {os.getpid()}"],
        stdout=subprocess.PIPE, text=True)
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
        ended = time.time()
    finally:
        sent, _ = sender.communicate()
        signal.signal(signal.SIGINT, previous)
    return ended - float(sent)
