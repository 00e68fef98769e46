"""The errors weftlab reports: a message for the user and the exit status it ends with."""

from __future__ import annotations

EXIT_OK = 0
EXIT_FAILED = 1  # a check failed, a router is not running, a port was taken, ...
EXIT_USAGE = 2   # bad usage or bad input (a lab file with an error, a bad argument)


class LabError(Exception):
    """An error to print as "weftlab: MESSAGE" before exiting with status `code`.

    The message names the file, line or key it concerns and says what to do."""

    def __init__(self, message: str, code: int = EXIT_USAGE) -> None:
        super().__init__(message)
        self.message = message
        self.code = code


class RunError(LabError):
    """Something about running processes went wrong (exit status 1)."""

    def __init__(self, message: str) -> None:
        super().__init__(message, EXIT_FAILED)


class Stopped(BaseException):
    """A signal (SIGTERM, SIGHUP) that ends a command which must first undo what it began, as
    Ctrl-C does; the command line ends with status 128 + the signal's number."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum
