"""Ctrl-C during a long native call, as a test sends it: SIGINT from a timer
thread once the call is under way."""

import os
import signal
import threading
import time

import pytest

# How soon after the signal the call must have ended.
PROMPT_SECONDS = 2.0


def seconds_to_interrupt(call, after=0.3):
    """Runs call() (which must take far longer than `after` seconds), sends
    SIGINT `after` seconds in, and returns the seconds from the signal to
    the KeyboardInterrupt that ended the call."""
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(after, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
        return time.monotonic() - sent[0]
    finally:
        timer.cancel()
        timer.join()
