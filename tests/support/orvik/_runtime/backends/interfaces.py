"""The error type the native modules raise when a backend refuses a request."""


class BackendFeatureUnavailableError(RuntimeError):
    """A backend cannot serve a request; nothing fell back to another path.

    The native modules call it as ``(backend, feature, message)`` and then set
    ``execution`` (the run's ``_execution`` record) and ``native_error_flags``.
    """

    def __init__(self, backend, feature, message):
        super().__init__(message)
        self.backend = backend
        self.feature = feature
        self.execution = None
        self.native_error_flags = 0
