"""What a test run under a sanitizer (`ORVIK_SANITIZE=1` or `thread`, see
tools/test.sh) changes for the tests: its runtime is preloaded into Python,
which is not instrumented, and every process that inherits the preload runs
several times slower."""

import os

_PRELOAD = os.environ.get("LD_PRELOAD", "")
# GCC 14's address sanitizer does not hold its allocator's locks across a
# fork: a child forked while another thread is inside malloc can wait on
# them for ever, whatever the code under test does.
UNDER_ADDRESS_SANITIZER = "libasan" in _PRELOAD
UNDER_THREAD_SANITIZER = "libtsan" in _PRELOAD
SANITIZED = UNDER_ADDRESS_SANITIZER or UNDER_THREAD_SANITIZER

# How many times a child process's safety-net time limit grows: the
# sanitizers' slowdown of our code, with room for a loaded machine.
SLOWDOWN = 15 if UNDER_THREAD_SANITIZER else 5 if UNDER_ADDRESS_SANITIZER else 1


def without_preload(environment=None):
    """environment (os.environ by default) without LD_PRELOAD: for programs
    that are not ours, such as /bin/sh, which the thread sanitizer's runtime
    ends with a segmentation fault when preloaded into them."""
    return {k: v for k, v in (os.environ if environment is None else environment).items() if k != "LD_PRELOAD"}
