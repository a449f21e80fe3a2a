"""Calls on threads of their own, and a progress function that holds a run
mid-way: a test meets a call while it is under way through events, never
through timing."""

import threading

# Long enough never to end a wait that the mechanism ends; a broken one
# fails the test with this wait's error instead of hanging it.
WAIT = 300.0


class CallThread(threading.Thread):
    """fn() on a thread of its own, started at once."""

    def __init__(self, fn):
        super().__init__(daemon=True)
        self.fn, self.result, self.error = fn, None, None
        self.start()

    def run(self):
        try:
            self.result = self.fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test's thread
            self.error = e

    def outcome(self):
        """The call's result, or its exception raised here."""
        self.join(WAIT)
        assert not self.is_alive(), "the call never returned"
        if self.error is not None:
            raise self.error
        return self.result


class Held:
    """A progress function that holds its run at its first report until `go`
    is set; `then` (if given) is called on the release and may raise."""

    def __init__(self, then=None):
        self.reached, self.go, self.then = threading.Event(), threading.Event(), then

    def __call__(self, done, total, elapsed_ms):
        if not self.reached.is_set():
            self.reached.set()
            assert self.go.wait(WAIT), "never released"
            if self.then is not None:
                self.then()

    def wait_reached(self):
        assert self.reached.wait(WAIT), "the run never reported progress"
